// The built program, started as a user starts it: its refusals, its exit status, its
// single instance across processes and its answer to termination signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/player_state.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

TEST_F(ProgramTest, ARefusedStartEndsWithTheRefusalsStatusAndSaysWhy) {
    KRTEST_SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string said;  // on stderr, where nobody can see a box
    };
    const fs::path open = Folder() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const Case cases[] = {
        {"usage", {"/?"}, {}, 0, "Information: Command Line Usage: \r\n\nkrvx-updater [/"},
        {"usage, silent", {"/silent", "-?"}, {}, 0, "Command Line Usage: "},
        {"two layouts",
         {"/std", "/adv", "/silent"},
         {},
         253,
         "Error: Internal program error: Request is invalid"},
        {"unsupported system",
         {},
         {{"KRVX_OS_VERSION", "6.1"}},
         229,
         "Error: This operating system is not supported."},
        {"no lock to be had",
         {},
         {{"KRVX_INSTANCE_DIR", open.string()}},
         205,
         "Error: Internal program error : Unable to create Mutex Object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program::Options options = Base(c.args);
        for (const auto& [key, value] : c.env) {
            options.env[key] = value;
        }
        Program program(Folder(), "p", options);
        EXPECT_EQ(program.Wait(), std::optional<int>(c.status));
        EXPECT_NE(program.Stderr().find(c.said), std::string::npos) << program.Stderr();
    }
}

// The simulated player's own files are opened as regular files only: a FIFO (which would hang
// the program), a folder or a link where player.json or faults.json should be ends the run
// with a clear error and a status that is no success, with no player put on any bus.
TEST_F(ProgramTest, ASimulatedPlayersFileThatIsNoRegularFileEndsTheRunSayingSo) {
    KRTEST_SKIP_UNLESS_ROOT();
    const fs::path player = Folder() / "player";
    const fs::path elsewhere = Folder() / "elsewhere";
    fs::create_directory(elsewhere);
    struct Kind {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
        const char* said;
    };
    const Kind kinds[] = {
        {"a FIFO",
         [](const fs::path& at, const fs::path&) {
             fs::remove(at);
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         },
         "it is no regular file"},
        {"a folder",
         [](const fs::path& at, const fs::path&) {
             fs::remove(at);
             fs::create_directory(at);
         },
         "it is a folder"},
        {"a link to a good copy",
         [](const fs::path& at, const fs::path& copies) {
             fs::rename(at, copies / at.filename());
             fs::create_symlink(copies / at.filename(), at);
         },
         "it is a link"},
    };
    for (const char* file : {sim::kStateFileName, "faults.json"}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + " as " + file);
            fs::remove_all(player);
            std::string error;
            ASSERT_TRUE(sim::SavePlayer(player, sim::PlayerState::Factory(), &error)) << error;
            std::ofstream(player / "faults.json") << "[]\n";  // no faults
            kind.plant(player / file, elsewhere);

            Program::Options options = Base({"-silent"});
            options.env["KRVX_SIMULATED_PLAYER"] = player.string();
            Program program(Folder(), "p", options);
            const std::optional<int> status = program.Wait();
            ASSERT_TRUE(status.has_value()) << "it hangs, or a signal ended it";
            EXPECT_NE(*status, 0);
            EXPECT_NE(
                program.Stderr().find("krvx-updater: KRVX_SIMULATED_PLAYER=" + player.string() +
                                      " is not a simulated player: cannot read " +
                                      (player / file).string() + ": " + kind.said + "\n"),
                std::string::npos)
                << program.Stderr();
            EXPECT_FALSE(fs::exists(player / "commands.log")) << "the player was opened";
        }
    }
}

// A first instance that keeps its window open: a simulated player in hostlink mode, and
// nobody presses START.
class TwoInstancesTest : public ProgramTest {
protected:
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();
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

    // A termination signal is the window's Close: nobody asked this window to update, so the
    // program ends as after Close, with nothing failed.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), std::optional<int>(0));
}

// A start asked to update that hands over to the running instance updated nothing: a script
// must read a failure (-64), and the log says why. No box stands in front of the window that
// has just been raised.
TEST_F(TwoInstancesTest, AnUnattendedSecondStartEndsWithTheOtherInstanceCode) {
    auto first = StartFirst("C");
    ASSERT_NE(first, nullptr);
    for (const char* option : {"-silent", "-autostart", "-autoall"}) {
        SCOPED_TRACE(option);
        const fs::path log = Folder() / "second.log";
        fs::remove(log);
        Program::Options options = Options("C");
        options.args = {option, "-log", log.string()};
        Program second(Folder(), "second", options);
        EXPECT_EQ(second.Wait(), std::optional<int>(-64 & 0xFF)) << second.Stderr();
        EXPECT_NE(ReadText(log).find("Another copy of this program is running and was brought "
                                     "to the foreground; this one updated nothing."),
                  std::string::npos)
            << ReadText(log);
        EXPECT_EQ(second.Stderr().find("Error"), std::string::npos) << second.Stderr();
        EXPECT_TRUE(first->Running());
    }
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
