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

    // Starts `body` on a new thread. False when the thread cannot be created (traced with the
    // system's code) or the previous body is still running.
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

// Tests can make thread creation fail to reach the callers' error paths.
void SetThreadStartFailureForTests(bool fail);

// Lets a thread that is ready to run on this processor run before the caller goes on (a yield:
// nothing waits when none is ready). For a side that has just woken, or handed work to, the
// other side of a hand-over: the scheduler often puts the two on one processor, where whichever
// runs first would keep the other waiting for as long as its own work takes. Any thread.
void GiveWayToReadyThreads();

}  // namespace plat
