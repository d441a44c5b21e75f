#include "plat/thread.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace plat {

namespace {
std::atomic<bool> g_failStart{false};

// The processors the calling thread had before StayOnThisProcessor kept it on one: what a thread
// it starts meanwhile runs on, rather than that one processor for its whole life.
struct KeptOnProcessor {
    bool kept = false;
#ifdef __linux__
    cpu_set_t former;
#endif
};
thread_local KeptOnProcessor t_kept;
// The processor MoveToProcessor last moved the calling thread to.
thread_local int t_movedTo = -1;
// The calling thread made a batch thread by SetWakeUpsPreempt, until it makes it normal again;
// a thread it starts meanwhile is a normal one.
thread_local bool t_batched = false;
}  // namespace

void SetThreadStartFailureForTests(bool fail) {
    g_failStart = fail;
}

WorkerThread::~WorkerThread() {
    Join();
}

bool WorkerThread::Start(std::function<void()> body) {
    if (m_thread.joinable() && IsDone()) {
        m_thread.join();  // a finished body may be followed by the next one
    }
    if (m_thread.joinable() || g_failStart.load()) {
        return false;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A thread inherits its starter's processors and policy: not the ones the starter holds for
    // a while only.
    const KeptOnProcessor kept = t_kept;
    const bool batched = t_batched;
    try {
        m_thread = std::thread([done, kept, batched, body = std::move(body)]() {
#ifdef __linux__
            if (kept.kept) {
                (void)sched_setaffinity(0, sizeof kept.former, &kept.former);
            }
#endif
            if (batched) {
                const sched_param param{};
                (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            }
            body();
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_done = std::move(done);
    return true;
}

void SetWakeUpsPreempt(bool preempt) {
#ifdef SCHED_BATCH
    if (preempt != t_batched) {
        return;  // as asked already
    }
    sched_param param{};
    if (preempt) {
        t_batched = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) != 0;
        return;
    }
    int policy = 0;
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_OTHER) {
        t_batched = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
    }
#else
    (void)preempt;
#endif
}

bool StayOnThisProcessor(bool stay) {
#ifdef __linux__
    if (stay == t_kept.kept) {
        return stay;
    }
    if (!stay) {
        (void)sched_setaffinity(0, sizeof t_kept.former, &t_kept.former);
        t_kept.kept = false;
        return false;
    }
    const int processor = sched_getcpu();
    if (processor < 0 || processor >= CPU_SETSIZE ||
        sched_getaffinity(0, sizeof t_kept.former, &t_kept.former) != 0) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    t_kept.kept = sched_setaffinity(0, sizeof one, &one) == 0;
    return t_kept.kept;
#else
    (void)stay;
    return false;
#endif
}

int ThisProcessor() {
#ifdef __linux__
    return sched_getcpu();
#else
    return -1;
#endif
}

void MoveToProcessor(int processor) {
#ifdef __linux__
    if (processor < 0 || processor >= CPU_SETSIZE || processor == t_movedTo) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) {
        t_movedTo = processor;
    }
#else
    (void)processor;
#endif
}

bool WorkerThread::IsDone() const {
    return !m_done || m_done->load(std::memory_order_acquire);
}

void WorkerThread::Join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace plat
