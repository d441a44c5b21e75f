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

WakeWithoutPreempting::WakeWithoutPreempting(bool wanted) {
#ifdef SCHED_BATCH
    int policy = 0;
    sched_param param{};
    if (!wanted || pthread_getschedparam(pthread_self(), &policy, &param) != 0 ||
        policy != SCHED_OTHER) {
        return;
    }
    m_changed = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
#else
    (void)wanted;
#endif
}

WakeWithoutPreempting::~WakeWithoutPreempting() {
#ifdef SCHED_BATCH
    if (m_changed) {
        const sched_param param{};
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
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
