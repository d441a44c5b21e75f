#pragma once
// The thread that carries the blocking pass-through calls of a transport (CKrScsi_Nt) off the
// calling thread, and the shelf that keeps one idle worker for the next transport.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/block_device.h"
#include "plat/event.h"
#include "plat/thread.h"

inline constexpr uint32_t kKrMaxCdbLength = 16;

// One request as the request worker carries it: the command block, where its data lies, the
// device's answer and the control call's result.
struct KrPassThrough {
    uint8_t cdb[kKrMaxCdbLength] = {};
    plat::ScsiRequest request;
    plat::ScsiReply reply;
    plat::DevHandle handle = plat::kInvalidHandle;
    plat::SysResult result;
    // The transfer's bytes when they go through a buffer of the request's own.
    std::vector<uint8_t> own;
    // The caller's: the request was carried on the calling thread, its result is in place.
    bool carried = false;
    // The worker's, under its lock, from the hand-over on: the request has ended (or was
    // dropped behind one that failed, never reaching the device), and whether it failed.
    bool ended = false;
    bool failed = false;
};

// It sleeps until a request is posted, carries it, tells the caller and sleeps again; it
// touches nothing but the requests it was handed. A request may be queued behind the one it
// carries: that one goes to the device the moment the first has ended well, before the caller
// has even woken, and is dropped when the first failed. Both sides block on events (a futex
// below), so that neither burns a processor while the player works: a request on the wire
// leaves the host idle. The scheduler often puts the two threads on one processor, where the
// one that runs keeps the other waiting: the caller, having handed a request over or been woken
// by a request's end, gives way there (plat::GiveWayToReadyThreads) before its own work, so
// that a request (the posted one, or the one queued behind the end) is never held back by it.
// Threads: the transport's calling thread and the worker's own; every member, and the flags of
// the requests handed over, are the mutex's.
class KrRequestWorker {
public:
    using RequestCheck = std::function<bool(const KrPassThrough&)>;

    KrRequestWorker() = default;
    KrRequestWorker(const KrRequestWorker&) = delete;
    KrRequestWorker& operator=(const KrRequestWorker&) = delete;
    ~KrRequestWorker() { Stop(); }

    [[nodiscard]] bool Start();
    // Hands a request over; the worker has ended the one before.
    void Post(KrPassThrough* request);
    // Queues `next` behind `current`, the request last handed over: carried as soon as that one
    // has ended well and passes `check` (when given), which runs under the lock. False when one
    // is queued already, or `current` failed or does not pass.
    bool PostAfter(KrPassThrough* current, KrPassThrough* next, RequestCheck check);
    // Waits up to `slice` of the wall clock for the request to end (or to be dropped): the
    // slice serves the display the caller keeps alive, not the device. One thread waits at a
    // time.
    bool WaitForDone(const KrPassThrough* request, std::chrono::nanoseconds slice);
    // Lets the thread go once the requests in flight and queued have ended.
    void Stop();

private:
    void Run();
    // The next request to carry, waiting for one; null once asked to stop with none left.
    KrPassThrough* NextRequest();

    std::mutex m_mutex;
    // Set when a request is handed over or the worker is asked to stop (auto-reset: the
    // worker's alone).
    plat::Event m_posted{false, false};
    // Set when a request has ended or was dropped (manual: the waiter resets it before it
    // looks).
    plat::Event m_ended{true, false};
    KrPassThrough* m_next = nullptr;   // to carry now
    KrPassThrough* m_after = nullptr;  // to carry once the one in flight ended well
    RequestCheck m_afterCheck;         // and its reply passed this
    bool m_stop = false;
    // Last: it is joined before the members its body uses go.
    plat::WorkerThread m_thread;
};

// The process's one idle request worker, kept for the next transport that needs one: every
// search and every close lets its transport's worker go, and a thread started for each of them
// costs more than most requests. Never destroyed: the worker waits for a request until the
// process ends.
// Threads: any thread.
class KrWorkerShelf {
public:
    // The idle worker, or null when there is none.
    static std::unique_ptr<KrRequestWorker> Take();
    // Keeps an idle `worker` when the shelf is empty; else it goes (joined outside the shelf's
    // lock).
    static void Put(std::unique_ptr<KrRequestWorker> worker);
};
