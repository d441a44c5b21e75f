// The log file as the program opens it, and the program as `cmake --install` puts it on a
// system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

// A program run against a folder player with no player in it: every start of the program ends
// by itself, with or without a window to show.
class LogFileTest : public ProgramTest {
protected:
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();
        ProgramTest::SetUp();
        const Program::Options create = Tool({"create", Player().string(), "--mode", "none"});
        Program tool(Folder(), "create", create);
        ASSERT_EQ(tool.Wait(), std::optional<int>(0)) << tool.Stderr();
    }
    fs::path Player() const { return Folder() / "player"; }
    Program::Options Tool(std::vector<std::string> args) const {
        Program::Options options = Base(std::move(args));
        options.executable = KRVX_SIM_TOOL;
        return options;
    }
    // A silent start that logs to `logArgument`; its exit status, and what it said on stderr in
    // *said when said is not null.
    std::optional<int> RunLoggingTo(const std::string& logArgument, std::string* said = nullptr) {
        Program::Options options = Base({"-silent", "-log", logArgument});
        options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
        Program program(Folder(), "run", options);
        const std::optional<int> status = program.Wait();
        if (said != nullptr) {
            *said = program.Stderr();
        }
        return status;
    }
};

TEST_F(LogFileTest, APlainPathGetsTheLogAndALinkIsNeverFollowed) {
    ASSERT_TRUE(RunLoggingTo("update.log").has_value());
    EXPECT_TRUE(fs::is_regular_file(Folder() / "update.log"));

    // Whoever can plant a link where the log goes must not get the program (often root) to
    // write through it: neither into a file that is there nor into a new one.
    const fs::path victim = Folder() / "victim";
    std::ofstream(victim) << "keep me\n";
    const fs::path elsewhere = Folder() / "elsewhere";
    fs::create_symlink(victim, Folder() / "to-victim.log");
    fs::create_symlink(elsewhere, Folder() / "dangling.log");
    for (const char* link : {"to-victim.log", "dangling.log"}) {
        SCOPED_TRACE(link);
        const std::optional<int> status = RunLoggingTo(link);
        EXPECT_TRUE(status.has_value()) << "the program did not end by itself";
        EXPECT_TRUE(fs::is_symlink(Folder() / link));
    }
    EXPECT_EQ(ReadText(victim), "keep me\n");
    EXPECT_FALSE(fs::exists(elsewhere));
}

// A log that opens but takes no write is named on stderr as unwritten, as a log that cannot be
// opened is, and the run ends as it does with a log.
TEST_F(LogFileTest, ALogThatTakesNoWriteIsSaidAndTheRunGoesOn) {
    std::string said;
    const std::optional<int> logged = RunLoggingTo("update.log", &said);
    ASSERT_TRUE(logged.has_value()) << "the program did not end by itself";
    EXPECT_EQ(said.find("the log file"), std::string::npos) << said;
    EXPECT_NE(ReadText(Folder() / "update.log"), "");

    struct Case {
        const char* log;
        const char* why;
    };
    const Case cases[] = {
        {"missing/update.log", "No such file or directory"},  // it does not open
        {"/proc/self/status", "Invalid argument"},            // it opens, and takes no write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(RunLoggingTo(c.log, &said), logged);
        const std::string line = std::string("krvx-updater: the log file \"") + c.log +
                                 "\" is not written: " + c.why + ".\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
    }
}

// Under a simulated player the recovery-access rule goes into the player's folder, and a link
// planted there in its place leads it nowhere else.
TEST_F(LogFileTest, TheSimulatedPlayersRuleStaysInThePlayersFolder) {
    const fs::path rule = "udev-rules.d/70-krmp3recx64.rules";
    ASSERT_TRUE(RunLoggingTo("update.log").has_value());
    EXPECT_TRUE(fs::is_regular_file(Player() / rule));

    fs::remove_all(Player() / "udev-rules.d");
    const fs::path elsewhere = Folder() / "system-rules";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, Player() / "udev-rules.d");
    ASSERT_TRUE(RunLoggingTo("update.log").has_value());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(Player() / "udev-rules.d"));
}

// What an independent XML parser reads at a path of a file: nullopt when the file is not
// well-formed XML.
std::optional<std::string> XPath(const fs::path& file, const std::string& expression,
                                 const fs::path& folder) {
    Program::Options options;
    options.executable = KRVX_XMLLINT;
    options.args = {"--nonet", "--xpath", expression, file.string()};
    Program xmllint(folder, "xmllint", options);
    if (xmllint.Wait() != std::optional<int>(0)) {
        return std::nullopt;
    }
    std::string value = xmllint.Stdout();
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();  // xmllint ends what it prints with a line feed
    }
    return value;
}

// Whether an ELF file still has its debugging information: the section names are in the file.
bool HasDebugSections(const fs::path& file) {
    return ReadText(file).find(".debug_info") != std::string::npos;
}

// `cmake --install` of this build into a prefix of the test's own.
TEST(InstallTest, TheProgramsThePolkitActionAndTheUdevRuleGoUnderThePrefix) {
    TempDir dir;
    const fs::path prefix = dir.Path() / "usr";
    Program::Options install;
    install.executable = KRVX_CMAKE_COMMAND;
    install.args = {"--install", KRVX_BINARY_DIR, "--prefix", prefix.string()};
    Program cmake(dir.Path(), "install", install);
    ASSERT_EQ(cmake.Wait(), std::optional<int>(0)) << cmake.Stdout() << cmake.Stderr();

    for (const char* program : {"bin/krvx-updater", "bin/krvx-sim"}) {
        SCOPED_TRACE(program);
        struct stat st {};
        ASSERT_EQ(stat((prefix / program).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0111, 0111u) << "every user may start it";
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << "root rights come from sudo or pkexec";
        EXPECT_FALSE(HasDebugSections(prefix / program)) << "installed with its debugging data";
    }

    // The action pkexec reads: well-formed, naming the installed program, for an administrator
    // only, keeping the user's display.
    const fs::path action = prefix / "share/polkit-1/actions/org.morvane.krvx-updater.policy";
    ASSERT_TRUE(fs::is_regular_file(action));
    const std::string exec = "/policyconfig/action[@id='org.morvane.krvx-updater']/annotate[@key=";
    EXPECT_EQ(
        XPath(action, "string(" + exec + "'org.freedesktop.policykit.exec.path'])", dir.Path()),
        std::optional<std::string>((prefix / "bin/krvx-updater").string()));
    EXPECT_EQ(XPath(action, "string(" + exec + "'org.freedesktop.policykit.exec.allow_gui'])",
                    dir.Path()),
              std::optional<std::string>("true"));
    for (const char* when : {"allow_any", "allow_inactive", "allow_active"}) {
        EXPECT_EQ(XPath(action, std::string("string(//defaults/") + when + ")", dir.Path()),
                  std::optional<std::string>("auth_admin"))
            << when;
    }
    // The rule under the name the program looks for, granting the recovery-mode devices.
    const std::string rule = ReadText(prefix / "lib/udev/rules.d/70-krmp3recx64.rules");
    EXPECT_NE(rule.find("ATTR{idVendor}==\"e5a7\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;

    // The installed programs run from there, with a lock folder of the test's own.
    KRTEST_SKIP_UNLESS_ROOT();
    const fs::path instances = dir.Path() / "run";
    fs::create_directory(instances);
    fs::permissions(instances, fs::perms::owner_all);
    Program::Options usage;
    usage.executable = (prefix / "bin/krvx-updater").string();
    usage.args = {"-?"};
    usage.env = {{"QT_QPA_PLATFORM", "offscreen"},
                 {"LC_ALL", "C"},
                 {"KRVX_INSTANCE_DIR", instances.string()}};
    usage.cwd = dir.Path();
    Program updater(dir.Path(), "usage", usage);
    EXPECT_EQ(updater.Wait(), std::optional<int>(0));
    EXPECT_NE(updater.Stderr().find("Command Line Usage:"), std::string::npos) << updater.Stderr();
    Program::Options firmware;
    firmware.executable = (prefix / "bin/krvx-sim").string();
    firmware.args = {"firmware", (dir.Path() / "fw").string()};
    Program sim(dir.Path(), "firmware", firmware);
    EXPECT_EQ(sim.Wait(), std::optional<int>(0)) << sim.Stderr();
    EXPECT_TRUE(fs::exists(dir.Path() / "fw" / "player.qfw"));
}

}  // namespace
