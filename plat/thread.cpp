#include "plat/thread.h"

#include <cerrno>
#include <system_error>

#include "plat/trace.h"

namespace plat {

namespace {
constexpr const char* kBackend = "thread";
std::atomic<bool> g_failStart{false};
}  // namespace

void SetThreadStartFailureForTests(bool fail) {
    g_failStart = fail;
}

void GiveWayToReadyThreads() {
    std::this_thread::yield();
}

WorkerThread::~WorkerThread() {
    Join();
}

bool WorkerThread::Start(std::function<void()> body) {
    if (m_thread.joinable() && IsDone()) {
        m_thread.join();  // a finished body may be followed by the next one
    }
    if (m_thread.joinable()) {
        return false;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        if (g_failStart.load()) {
            // What the system answers when it has no thread to give.
            throw std::system_error(EAGAIN, std::generic_category());
        }
        m_thread = std::thread([done, body = std::move(body)]() {
            body();
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        // Out of threads or memory (EAGAIN): the caller fails its request with its own code; the
        // system's reason is only here.
        TraceErrno(kBackend, "pthread_create", "", e.code().value());
        return false;
    }
    m_done = std::move(done);
    return true;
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
