// The built program, started as a user starts it: its refusals, its exit status, its
// single instance across processes and its answer to termination signals.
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/player_state.h"
#include "tests/support/fat_check.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;
// Real time a started program gets for what it is asked to do here.
constexpr auto kProgramTimeout = std::chrono::seconds(60);

std::string ReadText(const fs::path& path) {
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
            std::string program = KRVX_UPDATER;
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
    }
    fs::path Instances() const { return m_dir.Path() / "run"; }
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
                       {"KRVX_UDEV_RULES_DIR", (Folder() / "rules.d").string()},
                       {"KRVX_SIMULATED_PLAYER", ""}};
        options.cwd = Folder();
        return options;
    }

    krtest::TempDir m_dir;
};

TEST_F(ProgramTest, ARefusedStartEndsWithTheRefusalsStatusAndSaysWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool asNobody;
        int status;
        std::string said;  // on stderr, where nobody can see a box
    };
    const fs::path open = Folder() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const Case cases[] = {
        {"usage", {"/?"}, {}, false, 0, "Information: Command Line Usage: \r\n\nkrvx-updater [/"},
        {"usage, silent", {"/silent", "-?"}, {}, false, 0, "Command Line Usage: "},
        {"two layouts",
         {"/std", "/adv", "/silent"},
         {},
         false,
         253,
         "Error: Internal program error: Request is invalid"},
        {"unsupported system",
         {},
         {{"KRVX_OS_VERSION", "6.1"}},
         false,
         229,
         "Error: This operating system is not supported."},
        {"no lock to be had",
         {},
         {{"KRVX_INSTANCE_DIR", open.string()}},
         false,
         205,
         "Error: Internal program error : Unable to create Mutex Object."},
        {"not an administrator",
         {"/silent"},
         {},
         true,
         198,
         "Error: You must have administrative user priveleges in order to perform a firmware "
         "update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && geteuid() != 0) {
            continue;  // only root can start it as another user
        }
        Program::Options options = Base(c.args);
        for (const auto& [key, value] : c.env) {
            options.env[key] = value;
        }
        options.asNobody = c.asNobody;
        if (c.asNobody) {
            options.cwd = "/";
        }
        Program program(Folder(), "p", options);
        EXPECT_EQ(program.Wait(), std::optional<int>(c.status));
        EXPECT_NE(program.Stderr().find(c.said), std::string::npos) << program.Stderr();
    }
}

// A first instance that keeps its window open: a simulated player in hostlink mode, and
// nobody presses START.
class TwoInstancesTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const fs::path player = Folder() / "player";
        fs::create_directory(player);
        std::string error;
        ASSERT_TRUE(sim::SavePlayer(player, sim::PlayerState::Factory(), &error)) << error;
        m_player = player;
    }

    Program::Options Options(const char* locale) const {
        Program::Options options = Base({});
        options.env["LC_ALL"] = locale;
        options.env["KRVX_SIMULATED_PLAYER"] = m_player.string();
        return options;
    }

    // Starts the first instance and waits until its window is up: a second start in the same
    // language then raises it. Null (a failure) when it never gets that far.
    std::unique_ptr<Program> StartFirst(const char* locale) {
        auto first = std::make_unique<Program>(Folder(), "first", Options(locale));
        const fs::path socket = Instances() / "krvx-updaterMorvaneOrvix.sock";
        const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
        int tries = 0;
        while (std::chrono::steady_clock::now() < deadline && first->Running()) {
            // Once the first holds the lock, a probe can only ask it: raised (0), or not yet a
            // window to raise (-52).
            if (fs::exists(socket)) {
                Program probe(Folder(), "probe" + std::to_string(tries++), Options(locale));
                if (probe.Wait() == std::optional<int>(0) && first->Running()) {
                    return first;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << (first->Running() ? "the first instance never raised its window"
                                           : "the first instance ended by itself: ")
                      << first->Stderr();
        return nullptr;
    }

    fs::path m_player;
};

TEST_F(TwoInstancesTest, ASecondStartRaisesTheFirstAndEndsAtOnce) {
    auto first = StartFirst("C");
    ASSERT_NE(first, nullptr);
    Program second(Folder(), "second", Options("C"));
    EXPECT_EQ(second.Wait(), std::optional<int>(0));
    EXPECT_EQ(second.Stderr().find("Error"), std::string::npos) << second.Stderr();
    EXPECT_TRUE(first->Running());

    // A termination signal is the window's Cancel: with no update running, the program ends
    // as after Close, with its exit code.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), std::optional<int>(0));
}

TEST_F(TwoInstancesTest, AFirstInstanceWithoutTheAskedForWindowGivesMinus52) {
    // The first shows its window under its German caption; an English start looks for the
    // English one and finds no window to raise.
    auto first = StartFirst("de_DE.UTF-8");
    ASSERT_NE(first, nullptr);
    Program second(Folder(), "second", Options("C"));
    EXPECT_EQ(second.Wait(), std::optional<int>(204));
    EXPECT_NE(second.Stderr().find(
                  "Error: Found another application running but unable to bring it to foreground."),
              std::string::npos)
        << second.Stderr();
    first->Signal(SIGINT);
    EXPECT_EQ(first->Wait(), std::optional<int>(0));
}

}  // namespace
