#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "plat/signal_watcher.h"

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
        if (!plat::BlockTerminationSignals()) {
            return 1;
        }
        std::atomic<int> seen[3] = {0, 0, 0};
        {
            plat::SignalWatcher watcher([&](int sig) {
                seen[sig == SIGINT ? 0 : sig == SIGTERM ? 1 : 2]++;
            });
            if (!watcher.IsRunning()) {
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

}  // namespace
