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

    // Starts `body` on a new thread, with the processors and the policy the starting thread had
    // before StayOnThisProcessor and SetWakeUpsPreempt changed them for a while. False when the
    // thread cannot be created or the previous body is still running.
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

// Whether the calling thread's wake-ups may take the processor from the thread that woke it
// (`preempt`, the normal policy), or wait until that thread blocks: a worker that wakes this
// thread and goes straight on (into its next request) keeps its processor until it blocks. On
// Linux the thread is a batch thread (SCHED_BATCH) for the second, which the scheduler never
// lets preempt on waking. Only a thread of the normal policy is changed, and only this call
// changes it back; asking for the state the thread is in costs nothing, so that many requests
// switch twice. Nothing changes where the system refuses.
// Threads: the calling thread's alone.
void SetWakeUpsPreempt(bool preempt);

// Keeps the calling thread on the processor it runs on (`stay`), or gives it back the
// processors it had before. Two threads that hand work to each other, one asleep while the other
// works, are quickest on one processor (see MoveToProcessor): a wake-up then wakes no other
// processor, which on a machine whose idle processors sleep costs more than the hand-over
// itself. True when the thread is kept so. Asking for the state the thread is in costs nothing;
// nothing changes where the system refuses.
// Threads: the calling thread's alone.
bool StayOnThisProcessor(bool stay);

// The processor the calling thread runs on now; -1 when the system does not tell.
int ThisProcessor();

// Moves the calling thread onto `processor` alone, where the thread it works for stays
// (StayOnThisProcessor); nothing for -1, or for the processor this call moved it to last.
// Threads: the calling thread's alone.
void MoveToProcessor(int processor);

// Tests can make thread creation fail to reach the callers' error paths.
void SetThreadStartFailureForTests(bool fail);

}  // namespace plat
