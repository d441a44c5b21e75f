#pragma once
// The built program started as a user or a script starts it: a child process with its own
// arguments, environment and folder, its output in files, its exit status; and the fixture
// that gives every start a folder, an instance lock and no display of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fat_check.h"
#include "tests/support/needs_root.h"

namespace krtest {

namespace fs = std::filesystem;

inline constexpr uint32_t kNobody = 65534;

// Real time a started program gets for what it is asked to do here.
inline constexpr auto kProgramTimeout = std::chrono::seconds(60);

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One started program, its output in files of the test's folder.
class Program {
public:
    struct Options {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // set in the child ("" unsets)
        fs::path cwd;
        bool asNobody = false;
        std::string executable = KRVX_UPDATER;
    };

    Program(const fs::path& folder, const std::string& name, const Options& options)
        : m_out(folder / (name + ".out")), m_err(folder / (name + ".err")) {
        m_pid = fork();
        if (m_pid == 0) {
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
                _exit(120);
            }
            for (const auto& [key, value] : options.env) {
                if (value.empty()) {
                    unsetenv(key.c_str());
                } else {
                    setenv(key.c_str(), value.c_str(), 1);
                }
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (options.asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                _exit(121);
            }
            std::vector<char*> argv;
            std::string program = options.executable;
            argv.push_back(program.data());
            std::vector<std::string> args = options.args;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(122);
        }
    }
    ~Program() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // The exit status, or nullopt when it has not ended within the time-out (it is then killed)
    // or ended by a signal.
    std::optional<int> Wait(std::chrono::milliseconds timeout = kProgramTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_status = -SIGKILL;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *m_status < 0 ? std::nullopt : m_status;
    }
    bool Running() {
        int status = 0;
        if (m_status) {
            return false;
        }
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        return true;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    std::string Stdout() const { return ReadText(m_out); }
    std::string Stderr() const { return ReadText(m_err); }

private:
    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// A folder of the test's own for the instance lock, the log, the player and the outputs.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(Instances());
        fs::permissions(Instances(), fs::perms::owner_all);
        fs::create_directory(Runtime());
        fs::permissions(Runtime(), fs::perms::owner_all);
    }
    fs::path Instances() const { return m_dir.Path() / "run"; }
    // Qt's runtime folder for a start whose own would not do (a lock folder that is refused):
    // never the shared /tmp/runtime-root Qt makes without one.
    fs::path Runtime() const { return m_dir.Path() / "xdg-runtime"; }
    fs::path Folder() const { return m_dir.Path(); }

    // What every start gets: no display (windows are drawn offscreen and boxes answered on
    // stderr), the English texts, a lock folder of the test's own, the scaled clock.
    Program::Options Base(std::vector<std::string> args) const {
        Program::Options options;
        options.args = std::move(args);
        options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                       {"DISPLAY", ""},
                       {"WAYLAND_DISPLAY", ""},
                       {"LC_ALL", "C"},
                       {"KRVX_OS_VERSION", ""},
                       {"KRVX_INSTANCE_DIR", Instances().string()},
                       {"XDG_RUNTIME_DIR", Runtime().string()},
                       {"KRVX_UDEV_RULES_DIR", (Folder() / "rules.d").string()},
                       {"KRVX_SIMULATED_PLAYER", ""}};
        options.cwd = Folder();
        return options;
    }

    krtest::TempDir m_dir;
};

// A test of the built program against a simulated player in the test's folder, made and faulted
// with krvx-sim, the program writing its log under `logName`.
class SimPlayerProgramTest : public ProgramTest {
protected:
    explicit SimPlayerProgramTest(std::string logName = "update.log")
        : m_logName(std::move(logName)) {}
    // Every such test has the program work on the player.
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();
        ProgramTest::SetUp();
    }

    fs::path Player() const { return Folder() / "player"; }
    fs::path Log() const { return Folder() / m_logName; }

    void Sim(std::vector<std::string> args) {
        Program::Options options = Base(std::move(args));
        options.executable = KRVX_SIM_TOOL;
        Program tool(Folder(), "sim", options);
        ASSERT_EQ(tool.Wait(), std::optional<int>(0)) << tool.Stdout() << tool.Stderr();
    }
    // Waits (real time) until the log holds `text`; false when the program ended first.
    bool WaitForLog(Program& program, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadText(Log()).find(text) != std::string::npos) {
                return true;
            }
            if (!program.Running()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::string m_logName;
};

}  // namespace krtest
