#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plat/linux/signal_watcher.h"

namespace {

// In a child process, so that the signals cannot reach the test program's other threads.
template <typename Fn>
int InChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SignalWatcherTest, TerminationSignalsReachTheCallbackInsteadOfEndingTheProcess) {
    const int result = InChild([] {
        if (!plat::lnx::BlockTerminationSignals()) {
            return 1;
        }
        std::atomic<int> seen[3] = {0, 0, 0};
        {
            const auto watcher = plat::lnx::WatchTerminationSignals([&](int sig) {
                seen[sig == SIGINT ? 0 : sig == SIGTERM ? 1 : 2]++;
            });
            if (!watcher->IsRunning()) {
                return 2;
            }
            // A thread started after the block inherits it: the signal still goes to the watcher.
            std::thread([] {
                kill(getpid(), SIGINT);
                kill(getpid(), SIGTERM);
            }).join();
            if (!WaitUntil([&] { return seen[0] == 1 && seen[1] == 1; })) {
                return 3;
            }
            kill(getpid(), SIGHUP);
            if (!WaitUntil([&] { return seen[2] == 1; })) {
                return 4;
            }
        }
        // With the watcher gone a signal waits, blocked, and does not end the process.
        kill(getpid(), SIGTERM);
        return seen[0] == 1 && seen[1] == 1 && seen[2] == 1 ? 0 : 5;
    });
    EXPECT_EQ(result, 0);
}

// The way out for a program that cannot get to its own end: the status as given, the message
// on stderr, and nothing of what the process still holds runs (no destructor, no atexit).
TEST(SignalWatcherTest, EndProcessNowEndsWithTheStatusAndSaysWhy) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        std::atexit([] { _exit(99); });
        (void)plat::lnx::BlockTerminationSignals();
        const auto watcher = plat::lnx::WatchTerminationSignals([](int) {});
        watcher->EndProcessNow(143, "ended: no update had begun\n");
        _exit(98);  // not reached
    }
    close(pipeFds[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        said.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(said, "ended: no update had begun\n");
}

}  // namespace
