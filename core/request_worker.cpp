#include "core/request_worker.h"

#include <utility>

bool KrRequestWorker::Start() {
    return m_thread.Start([this] { Run(); });
}

void KrRequestWorker::Post(KrPassThrough* request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request->ended = request->failed = false;
        m_next = request;
    }
    m_posted.Set();
    // A worker put on this processor takes the request before this thread goes on with its
    // own work (the display it keeps alive), so that the device does not wait for that work.
    plat::GiveWayToReadyThreads();
}

bool KrRequestWorker::PostAfter(KrPassThrough* current, KrPassThrough* next, RequestCheck check) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_after != nullptr) {
            return false;
        }
        next->ended = next->failed = false;
        if (!current->ended) {
            m_after = next;  // goes when `current` has ended well
            m_afterCheck = std::move(check);
            return true;
        }
        if (current->failed || (check && !check(*current))) {
            return false;
        }
        m_next = next;
    }
    m_posted.Set();
    plat::GiveWayToReadyThreads();  // as in Post
    return true;
}

bool KrRequestWorker::WaitForDone(const KrPassThrough* request, std::chrono::nanoseconds slice) {
    // Reset before looking: an end told before it is seen under the lock, and one told after
    // it wakes the wait.
    m_ended.Reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (request->ended) {
            return true;
        }
    }
    (void)m_ended.WaitRealTime(slice);  // the flag says whether it ended
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = request->ended;
    }
    if (ended) {
        // Woken onto the worker's processor, this thread would keep a queued request from the
        // device for as long as its work on the answer takes: the worker hands it over first.
        plat::GiveWayToReadyThreads();
    }
    return ended;
}

void KrRequestWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_posted.Set();
    m_thread.Join();
}

KrPassThrough* KrRequestWorker::NextRequest() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (KrPassThrough* request = std::exchange(m_next, nullptr)) {
                return request;
            }
            if (m_stop) {
                return nullptr;  // asked to stop, with nothing in flight
            }
        }
        (void)m_posted.Wait(plat::kInfinite);  // no time-out: always signalled
    }
}

void KrRequestWorker::Run() {
    KrPassThrough* request = nullptr;
    for (;;) {
        if (request == nullptr && (request = NextRequest()) == nullptr) {
            return;
        }
        request->result = plat::CurrentBlockDevices().PassThrough(request->handle, request->request,
                                                                  &request->reply);
        // The test the caller makes of the answer: whatever it calls a failure lets nothing
        // queued behind it go, nor does a reply the queue's check refuses.
        const bool good = request->result.ok && request->reply.status == 0;
        KrPassThrough* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            request->ended = true;
            request->failed = !good;
            if (KrPassThrough* after = std::exchange(m_after, nullptr)) {
                const RequestCheck check = std::exchange(m_afterCheck, nullptr);
                if (good && (!check || check(*request))) {
                    next = after;
                } else {
                    after->ended = true;  // dropped: it never goes
                }
            }
        }
        // The caller wakes while the queued request goes: the lock is not taken again before
        // it, so the two never wait for each other.
        m_ended.Set();
        request = next;
    }
}

namespace {
struct Shelf {
    std::mutex mutex;
    std::unique_ptr<KrRequestWorker> worker;
};

Shelf& TheShelf() {
    static Shelf* const shelf = new Shelf;
    return *shelf;
}
}  // namespace

std::unique_ptr<KrRequestWorker> KrWorkerShelf::Take() {
    Shelf& shelf = TheShelf();
    std::lock_guard<std::mutex> lock(shelf.mutex);
    return std::move(shelf.worker);
}

void KrWorkerShelf::Put(std::unique_ptr<KrRequestWorker> worker) {
    std::unique_ptr<KrRequestWorker> spare;
    {
        Shelf& shelf = TheShelf();
        std::lock_guard<std::mutex> lock(shelf.mutex);
        if (shelf.worker) {
            spare = std::move(worker);
        } else {
            shelf.worker = std::move(worker);
        }
    }
    spare.reset();  // joined outside the shelf's lock
}
