/*
 * Turns termination signals into calls of a callback on an ordinary thread, where it is not bound
 * by the limits of a signal handler. BlockTerminationSignals must come first, since a signal that
 * is not blocked takes its normal action instead of waiting in the signalfd. The watcher's thread
 * polls the signalfd and an eventfd, through which the destructor ends it.
 */
#include "plat/linux/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "plat/trace.h"

namespace plat::lnx {

namespace {

// Shared by the mask and the signalfd: a signal in only one of them would be blocked and unread,
// or never reach the watcher.
sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

class SignalfdWatcher final : public SignalWatcher {
public:
    explicit SignalfdWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
        const sigset_t set = TerminationSignals();
        m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
        if (m_signalFd < 0) {
            TraceErrno("signals", "signalfd", "", errno);
        }
        m_stopFd = eventfd(0, EFD_CLOEXEC);
        if (m_stopFd < 0) {
            TraceErrno("signals", "eventfd", "", errno);
        }
        if (m_signalFd >= 0 && m_stopFd >= 0) {
            // Started last, when both descriptors that Run reads are set.
            m_thread = std::thread([this] { Run(); });
        }
    }

    // Waits for a callback still running, so it must not be called from the callback: the thread
    // would join itself. The descriptors are closed only after the join, as Run polls them until
    // then.
    ~SignalfdWatcher() override {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!write(m_stopFd, &one, sizeof(one));  // an eventfd write of 8 bytes cannot fail
            m_thread.join();
        }
        if (m_signalFd >= 0) {
            close(m_signalFd);
        }
        if (m_stopFd >= 0) {
            close(m_stopFd);
        }
    }

    bool IsRunning() const override { return m_thread.joinable(); }

    void EndProcessNow(int status, std::string_view message) override {
        for (size_t done = 0; done < message.size();) {
            const ssize_t n = write(STDERR_FILENO, message.data() + done, message.size() - done);
            if (n <= 0 && errno != EINTR) {
                break;  // nowhere to say it: the status still tells
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        // _exit skips exit handlers, static destructors and stdio buffers, which is why the
        // message goes out by plain write.
        _exit(status);
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            const int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                TraceErrno("signals", "poll of the signalfd", "", errno);
                return;
            }
            // The stop event is looked at first: a signal arriving together with it is not passed
            // on.
            if (fds[1].revents & POLLIN) {
                return;
            }
            signalfd_siginfo info{};
            if (read(m_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                m_onSignal(static_cast<int>(info.ssi_signo));
            }
        }
    }

    std::function<void(int)> m_onSignal;
    int m_signalFd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};

}  // namespace

bool BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    // pthread_sigmask returns its error number and does not set errno.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

std::unique_ptr<SignalWatcher> WatchTerminationSignals(std::function<void(int)> onSignal) {
    return std::make_unique<SignalfdWatcher>(std::move(onSignal));
}

}  // namespace plat::lnx

namespace plat {

std::string_view TerminationSignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "unknown";
    }
}

}  // namespace plat
