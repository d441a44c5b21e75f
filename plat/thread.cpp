#include "plat/thread.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace plat {

namespace {
std::atomic<bool> g_failStart{false};
}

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
    try {
        m_thread = std::thread([done, body = std::move(body)]() {
            body();
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_done = std::move(done);
    return true;
}

namespace {
// The calling thread made a batch thread by SetWakeUpsPreempt, until it makes it normal again.
thread_local bool t_batched = false;
}  // namespace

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

bool WorkerThread::IsDone() const {
    return !m_done || m_done->load(std::memory_order_acquire);
}

void WorkerThread::Join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace plat
