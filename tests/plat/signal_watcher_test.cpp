#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "tests/support/traced_child.h"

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

// A watcher that cannot have its files (the open-file limit, in a child) does not run, and the
// trace tells which call failed; one whose poll fails later (more files to wait on than the
// limit lets a poll take) ends its thread and tells that too.
TEST(SignalWatcherTest, AFailureOfItsFilesOrItsPollIsTraced) {
    struct Case {
        const char* what;
        int filesAllowed;         // beyond those held; -1: no limit at the start
        bool limitAfterTheStart;  // after a signal the limit is 1, below the poll's two files
        bool running;
        std::vector<std::vector<std::string>> traced;
    };
    const Case cases[] = {
        {"no file at all",
         0,
         false,
         false,
         {{"signals: signalfd failed: errno 24 ("}, {"signals: eventfd failed: errno 24 ("}}},
        {"the signalfd but no stop event",
         1,
         false,
         false,
         {{"signals: eventfd failed: errno 24 ("}}},
        {"a poll that fails after a signal",
         -1,
         true,
         true,
         {{"signals: poll of the signalfd failed: errno 22 ("}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const krtest::ChildRun run = krtest::RunTracedInChild([&] {
            if (!plat::lnx::BlockTerminationSignals()) {
                return 10;
            }
            {
                // A watcher through one signal while files are to spare: its types are met.
                std::atomic<int> warm{0};
                const auto watcher = plat::lnx::WatchTerminationSignals([&](int) { ++warm; });
                kill(getpid(), SIGHUP);
                if (!watcher->IsRunning() || !WaitUntil([&] { return warm == 1; })) {
                    return 9;
                }
            }
            if (c.filesAllowed >= 0 && !krtest::AllowOpenFilesBeyondThoseHeld(c.filesAllowed)) {
                return 11;
            }
            std::atomic<int> seen{0};
            std::atomic<bool> limitSet{true};
            // Lowered on the watcher's thread, between the poll that saw the signal and the
            // next one.
            const auto lowerTheLimit = [&] {
                rlimit limit{};
                (void)getrlimit(RLIMIT_NOFILE, &limit);  // the hard limit stays as it is
                limit.rlim_cur = 1;
                limitSet = setrlimit(RLIMIT_NOFILE, &limit) == 0;
            };
            const auto watcher = plat::lnx::WatchTerminationSignals([&](int) {
                if (c.limitAfterTheStart) {
                    lowerTheLimit();
                }
                ++seen;
            });
            if (watcher->IsRunning() != c.running) {
                return 12;
            }
            if (c.limitAfterTheStart) {
                kill(getpid(), SIGINT);
                if (!WaitUntil([&] { return seen == 1; })) {
                    return 13;
                }
                if (!limitSet) {
                    return 14;
                }
            }
            return 0;
        });
        EXPECT_EQ(run.status, 0) << run.Joined();
        for (const std::vector<std::string>& parts : c.traced) {
            EXPECT_EQ(run.With(parts).size(), 1u) << parts[0] << "\n" << run.Joined();
        }
        EXPECT_EQ(run.lines.size(), c.traced.size()) << run.Joined();
    }
}

}  // namespace
