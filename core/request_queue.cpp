#include "core/request_queue.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/ddi_api.h"

KrPassThrough* KrRequestQueue::NextBlock(const KrPassThrough* busy) {
    if (m_blocks[m_nextBlock].get() == busy && busy != nullptr) {
        m_nextBlock ^= 1;
    }
    std::unique_ptr<KrPassThrough>& slot = m_blocks[m_nextBlock];
    if (!slot) {
        slot.reset(new (std::nothrow) KrPassThrough);
        if (!slot) {
            return nullptr;
        }
    }
    m_nextBlock ^= 1;
    return slot.get();
}

void KrRequestQueue::BeginReply(const CKrDdiApi* command, std::unique_ptr<CKrByteArray> reply) {
    m_inFlight = command;
    m_inFlightReply = std::move(reply);
}

std::unique_ptr<CKrByteArray> KrRequestQueue::EndReply(const CKrDdiApi* command) {
    if (m_inFlight != command) {
        return nullptr;  // what is in flight stays: its own end still comes
    }
    m_inFlight = nullptr;
    return std::move(m_inFlightReply);
}

void KrRequestQueue::Hold(const CKrDdiApi* command, std::unique_ptr<CKrByteArray> reply,
                          KrPassThrough* block) {
    m_queued = block;
    m_queuedCommand = command;
    m_queuedReply = std::move(reply);
}

KrPassThrough* KrRequestQueue::Take(const CKrDdiApi* command,
                                    std::unique_ptr<CKrByteArray>* reply) {
    if (m_queued == nullptr || command != m_queuedCommand) {
        return nullptr;
    }
    // The command it was made for, with the same block: anything else was never meant to go
    // in its place.
    const CKrByteArray* buffer = command->GetCommandBuffer();
    const uint32_t cdb = m_queued->request.cdbLength;
    if (buffer == nullptr || buffer->GetCount() < cdb ||
        std::memcmp(buffer->Data(), m_queued->cdb, cdb) != 0) {
        return nullptr;
    }
    m_queuedCommand = nullptr;
    *reply = std::move(m_queuedReply);
    return std::exchange(m_queued, nullptr);
}

KrPassThrough* KrRequestQueue::Drop(std::unique_ptr<CKrByteArray>* reply) {
    m_queuedCommand = nullptr;
    *reply = std::move(m_queuedReply);
    return std::exchange(m_queued, nullptr);
}
