#include "core/request_queue.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "core/ddi_api.h"

namespace {
// How long a settling wait sleeps between two looks: the request's own time-out bounds the
// whole wait, this only its steps.
constexpr std::chrono::milliseconds kSettleSlice{10};
}  // namespace

KrRequest* KrRequestQueue::Begin(const CKrDdiApi* command, KrRequestWorker* worker, bool* queued) {
    *queued = false;
    if (m_held.exchange(true, std::memory_order_acq_rel)) {
        return nullptr;
    }
    if (KrRequest* request = Find(KrRequest::State::kQueued);
        request != nullptr && command != nullptr && request->command == command) {
        // The command it was made for, with the same block: anything else was never meant to go
        // in its place.
        const CKrByteArray* buffer = command->GetCommandBuffer();
        const uint32_t cdb = request->block.request.cdbLength;
        if (buffer != nullptr && buffer->GetCount() >= cdb &&
            std::memcmp(buffer->Data(), request->block.cdb, cdb) == 0) {
            request->state = KrRequest::State::kInFlight;
            *queued = true;
            return request;
        }
    }
    Settle(worker);
    KrRequest* request = Find(KrRequest::State::kFree);  // both are, once nothing is queued
    request->state = KrRequest::State::kInFlight;
    request->command = command;
    return request;
}

KrRequest* KrRequestQueue::End(const CKrDdiApi* command) {
    KrRequest* request = Find(KrRequest::State::kInFlight);
    return request != nullptr && request->command == command ? request : nullptr;
}

void KrRequestQueue::Give() {
    if (KrRequest* request = Find(KrRequest::State::kInFlight)) {
        Free(request);
    }
    m_held.store(false, std::memory_order_release);
}

KrRequest* KrRequestQueue::Spare() {
    const KrRequest* inFlight = Find(KrRequest::State::kInFlight);
    if (inFlight == nullptr || inFlight->block.carried || Find(KrRequest::State::kQueued)) {
        return nullptr;
    }
    return Find(KrRequest::State::kFree);
}

bool KrRequestQueue::Hold(KrRequest* spare, const CKrDdiApi* next,
                          std::unique_ptr<CKrByteArray> reply, KrRequestWorker* worker,
                          KrRequestWorker::RequestCheck check) {
    KrRequest* inFlight = Find(KrRequest::State::kInFlight);
    if (inFlight == nullptr ||
        !worker->PostAfter(&inFlight->block, &spare->block, std::move(check))) {
        return false;
    }
    spare->state = KrRequest::State::kQueued;
    spare->command = next;
    spare->reply = std::move(reply);
    return true;
}

void KrRequestQueue::Settle(KrRequestWorker* worker) {
    KrRequest* queued = Find(KrRequest::State::kQueued);
    if (queued == nullptr) {
        return;
    }
    if (worker != nullptr) {
        // Never more than the device's time-out: it went, or it was dropped and has ended. The
        // reply goes only then: a request that went may still be filling it.
        while (!worker->WaitForDone(&queued->block, kSettleSlice)) {
        }
    }
    Free(queued);
}

bool KrRequestQueue::Forget(KrRequestWorker* worker) {
    if (m_held.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    Settle(worker);
    m_held.store(false, std::memory_order_release);
    return true;
}

const KrRequest* KrRequestQueue::InFlight() const {
    return Find(KrRequest::State::kInFlight);
}

KrRequest* KrRequestQueue::Find(KrRequest::State state) {
    for (KrRequest& request : m_requests) {
        if (request.state == state) {
            return &request;
        }
    }
    return nullptr;
}

const KrRequest* KrRequestQueue::Find(KrRequest::State state) const {
    for (const KrRequest& request : m_requests) {
        if (request.state == state) {
            return &request;
        }
    }
    return nullptr;
}

void KrRequestQueue::Free(KrRequest* request) {
    request->state = KrRequest::State::kFree;
    request->command = nullptr;
    request->reply.reset();
}
