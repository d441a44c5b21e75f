#include "plat/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace plat {

namespace {

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    const sigset_t set = TerminationSignals();
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_signalFd >= 0 && m_stopFd >= 0) {
        m_thread = std::thread([this] { Run(); });
    }
}

SignalWatcher::~SignalWatcher() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof(one));
        m_thread.join();
    }
    if (m_signalFd >= 0) {
        close(m_signalFd);
    }
    if (m_stopFd >= 0) {
        close(m_stopFd);
    }
}

void SignalWatcher::Run() {
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        signalfd_siginfo info{};
        if (read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            m_onSignal(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace plat
