#include "plat/child_process.h"

#include "tests/support/trace_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int spawnError = -1;
    int status = -1;
    std::string output;
};

// Runs /bin/sh -c script through the helper and collects what it writes to stdout.
Outcome RunShell(const std::string& script, std::vector<std::string> environment = {}) {
    Outcome outcome;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return outcome;
    }
    plat::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    spec.environment = std::move(environment);
    spec.stdoutFd = fds[1];
    pid_t pid = -1;
    outcome.spawnError = plat::SpawnChild(spec, &pid);
    (void)close(fds[1]);  // the child holds its own copy
    if (outcome.spawnError == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                outcome.output.append(buffer, static_cast<size_t>(n));
            }
        }
        outcome.status = plat::WaitChild(pid);
    }
    (void)close(fds[0]);  // read to its end
    return outcome;
}

// The program keeps the termination signals blocked and SIGPIPE ignored; this test does the
// same for its own thread while it runs, and puts a variable of its own in the environment.
class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &m_oldMask), 0);
        m_oldPipe = signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(setenv("KRVX_CHILD_MARKER", "planted", 1), 0);
    }
    void TearDown() override {
        (void)unsetenv("KRVX_CHILD_MARKER");                      // the next test sets it again
        (void)signal(SIGPIPE, m_oldPipe);                         // restores what the runner had
        (void)pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);  // likewise
    }

private:
    sigset_t m_oldMask{};
    void (*m_oldPipe)(int) = SIG_DFL;
};

TEST_F(ChildProcessTest, ChildStartsWithNoBlockedOrIgnoredSignal) {
    const Outcome outcome = RunShell("grep -E '^Sig(Blk|Ign):' /proc/self/status");
    ASSERT_EQ(outcome.spawnError, 0);
    EXPECT_EQ(outcome.status, 0);
    // The standard signals 1-31; the C library keeps two real-time ones of its own ignored
    // across the start, which nobody sends a tool.
    constexpr unsigned long long kStandardSignals = 0x7fffffffULL;
    const size_t blk = outcome.output.find("SigBlk:");
    const size_t ign = outcome.output.find("SigIgn:");
    ASSERT_NE(blk, std::string::npos) << outcome.output;
    ASSERT_NE(ign, std::string::npos) << outcome.output;
    EXPECT_EQ(std::stoull(outcome.output.substr(blk + 7), nullptr, 16) & kStandardSignals, 0u)
        << outcome.output;
    EXPECT_EQ(std::stoull(outcome.output.substr(ign + 7), nullptr, 16) & kStandardSignals, 0u)
        << outcome.output;
}

TEST_F(ChildProcessTest, ChildSeesOnlyTheFixedPathAndWhatItWasGiven) {
    const Outcome outcome = RunShell("env", {"LC_ALL=C", "MTOOLSRC=/dev/null"});
    ASSERT_EQ(outcome.spawnError, 0);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.find("KRVX_CHILD_MARKER"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
    EXPECT_NE(outcome.output.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_NE(outcome.output.find("MTOOLSRC=/dev/null\n"), std::string::npos);
    // Every line is one of those or what the shell adds of its own.
    const char* const allowed[] = {
        "PATH=", "LC_ALL=", "MTOOLSRC=", "PWD=", "OLDPWD=", "SHLVL=", "_="};
    size_t start = 0;
    while (start < outcome.output.size()) {
        const size_t end = outcome.output.find('\n', start);
        const std::string line = outcome.output.substr(start, end - start);
        bool known = false;
        for (const char* prefix : allowed) {
            known = known || line.rfind(prefix, 0) == 0;
        }
        EXPECT_TRUE(known) << line;
        start = end == std::string::npos ? outcome.output.size() : end + 1;
    }
}

TEST_F(ChildProcessTest, ExitStatusAndDeathBySignal) {
    struct Case {
        const char* script;
        int status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", -1},  // ends on SIGTERM: the child does not inherit the blocked mask
        {"kill -PIPE $$", -1},  // and not the ignored SIGPIPE either
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunShell(c.script);
        ASSERT_EQ(outcome.spawnError, 0) << c.script;
        EXPECT_EQ(outcome.status, c.status) << c.script;
    }
}

TEST_F(ChildProcessTest, RefusesWhatCannotBeStarted) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> argv;
        int error;
    };
    const Case cases[] = {
        {"looked up by PATH", "sh", {"sh"}, EINVAL},
        {"no argv", "/bin/sh", {}, EINVAL},
        {"missing program", "/nonexistent/krvx-tool", {"krvx-tool"}, ENOENT},
    };
    for (const Case& c : cases) {
        plat::ChildSpec spec;
        spec.path = c.path;
        spec.argv = c.argv;
        pid_t pid = -1;
        krtest::TraceRecorder trace;
        EXPECT_EQ(plat::SpawnChild(spec, &pid), c.error) << c.name;
        // A program that is not there is said with its path; a bad request is the caller's.
        EXPECT_EQ(trace.Lines().size(), c.error == ENOENT ? 1u : 0u) << c.name;
    }
}

TEST_F(ChildProcessTest, StdinComesFromTheGivenDescriptorOrNothing) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    (void)close(fds[1]);  // the child reads to the end
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    plat::ChildSpec spec;
    spec.path = "/bin/cat";
    spec.argv = {"cat"};
    spec.stdinFd = fds[0];
    spec.stdoutFd = out[1];
    pid_t pid = -1;
    ASSERT_EQ(plat::SpawnChild(spec, &pid), 0);
    (void)close(out[1]);  // the child holds its own copy
    (void)close(fds[0]);  // likewise
    char buffer[16];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    (void)close(out[0]);  // read
    EXPECT_EQ(plat::WaitChild(pid), 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "abc");

    // No descriptor given: /dev/null, so a tool that reads its input sees it empty at once.
    const Outcome none = RunShell("wc -c");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output.substr(none.output.find_first_not_of(" \t")), "0\n");
}

}  // namespace
