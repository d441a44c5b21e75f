#pragma once
// A worker thread whose end can be tested without blocking, as the core's polling loops need.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace plat {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Joins a thread that is still running: a worker never outlives what it works on.
    ~WorkerThread();

    // Starts `body` on a new thread. False when the thread cannot be created or the previous body
    // is still running.
    [[nodiscard]] bool Start(std::function<void()> body);
    // True once the body has returned (a zero-time wait on the thread).
    bool IsDone() const;
    // Waits for the body to return.
    void Join();
    bool IsStarted() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_done;
};

// While it lives, the calling thread's wake-ups do not take the processor from the thread that
// woke it: a worker that wakes this thread and goes straight on (with the request queued
// behind the one that ended) keeps its processor until it blocks, and this thread runs then.
// On Linux the thread is a batch thread (SCHED_BATCH) meanwhile, which the scheduler never
// lets preempt on waking; only a thread of the normal policy is changed, and it gets its own
// policy back at the end. Nothing changes where the system refuses, or when not `wanted`.
// Threads: the calling thread's alone; it ends on the thread that made it.
class WakeWithoutPreempting {
public:
    explicit WakeWithoutPreempting(bool wanted = true);
    ~WakeWithoutPreempting();
    WakeWithoutPreempting(const WakeWithoutPreempting&) = delete;
    WakeWithoutPreempting& operator=(const WakeWithoutPreempting&) = delete;

private:
    bool m_changed = false;
};

// Tests can make thread creation fail to reach the callers' error paths.
void SetThreadStartFailureForTests(bool fail);

}  // namespace plat
