// The krvx-sim command, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/player_state.h"
#include "tests/sim/sim_tool_run.h"
#include "tests/support/fat_check.h"

namespace {

namespace fs = std::filesystem;

using krtest::Tool;
using krtest::ToolRun;

// Drives the create and show commands through the shell and compares what they print with what the
// simulator's own loader reads from the folder. Each test has a temporary directory of its own, in
// which the player folder does not exist until a create, or the test itself, makes it. A
// successful create is judged by the loaded state, and a refused one by its status, its message
// and the state of the folder afterwards.
class SimToolTest : public ::testing::Test {
protected:
    std::string Player() const { return (m_dir / "player").string(); }
    // Has to be declared before m_dir, whose initialiser calls Path() on it.
    krtest::TempDir m_temp;
    const fs::path m_dir = m_temp.Path();
};

TEST_F(SimToolTest, CreateThenShow) {
    ToolRun r = Tool({"create", Player()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "created a hostlink player in " + Player() + "\n");

    sim::PlayerState s;
    std::string error;
    ASSERT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
    // A create without options must equal the factory state with a data drive of 64 MiB, field for
    // field.
    EXPECT_TRUE(s == sim::PlayerState::Factory(64ull * 1024 * 1024));

    r = Tool({"show", Player()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("mode: hostlink\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"Morvane\" \"Orvix\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("protocol 4"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("tag 0x50"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("67108864 bytes"), std::string::npos) << r.output;  // 64 MB data
    size_t driveLines = 0;
    // Each drive line starts with two spaces and a '#'. The step of one after a match moves past
    // its line break, so the same line is not found twice.
    for (size_t pos = 0; (pos = r.output.find("\n  #", pos)) != std::string::npos; ++pos) {
        ++driveLines;
    }
    EXPECT_EQ(driveLines, s.drives.size());
}

TEST_F(SimToolTest, CreateOptions) {
    struct Case {
        std::vector<std::string> options;
        const char* mode;
        uint8_t protocol;
        uint64_t dataBytes;
    };
    // The last case takes the upper ends of the ranges: 255 for the one-byte protocol, and 1048576
    // MB, which is 2^20 * 2^20 = 2^40 bytes.
    const std::vector<Case> cases = {
        {{"--mode", "mtp"}, "mtp", 4, 64ull << 20},
        {{"--mode", "recovery", "--protocol", "2"}, "recovery", 2, 64ull << 20},
        {{"--data-mb", "1"}, "hostlink", 4, 1ull << 20},
        {{"--protocol", "255", "--data-mb", "1048576", "--mode", "hid"}, "hid", 255, 1ull << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // All cases write to the same folder, so from the second one on the create would be
        // refused without --force.
        std::vector<std::string> args = {"create", Player(), "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.output;
        sim::PlayerState s;
        std::string error;
        ASSERT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
        EXPECT_STREQ(sim::ModeName(s.mode), c.mode);
        EXPECT_EQ(s.identity.protocolVersion, c.protocol);
        EXPECT_EQ(s.drives.at(0).sizeBytes, c.dataBytes);
        EXPECT_NE(Tool({"show", Player()}).output.find(std::string("mode: ") + c.mode),
                  std::string::npos);
    }
}

TEST_F(SimToolTest, AnExistingPlayerIsKeptUnlessForced) {
    ASSERT_EQ(Tool({"create", Player(), "--mode", "mtp"}).status, 0);
    ToolRun r = Tool({"create", Player(), "--mode", "hid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("already holds a player"), std::string::npos) << r.output;
    sim::PlayerState s;
    std::string error;
    ASSERT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
    // The description is loaded again after the refusal: it must still say MTP, the mode of the
    // first create, and not HID.
    EXPECT_EQ(s.mode, sim::Mode::Mtp);
    ASSERT_EQ(Tool({"create", Player(), "--mode", "hid", "--force"}).status, 0);
    ASSERT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
    EXPECT_EQ(s.mode, sim::Mode::Hid);
}

TEST_F(SimToolTest, BadCommandLinesAreRefusedAndCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* mention;
    };
    const std::string p = Player();
    // The numbers lie just outside what CreateOptions accepts: 0 and 1048577 for the size, 256 for
    // the protocol. The twenty nines exceed 64 bits, and "12abc" starts with a valid number, so a
    // parser that stops at the first letter would take it. The empty protocol reaches the command
    // as an argument of its own, because the runner quotes each one.
    const std::vector<Case> cases = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "usage:"},
        {{"create"}, 2, "usage:"},
        {{"create", p, "--mode"}, 2, "usage:"},
        {{"create", p, "--mode", "sleeping"}, 2, "unknown mode \"sleeping\""},
        {{"create", p, "--data-mb", "0"}, 2, "--data-mb"},
        {{"create", p, "--data-mb", "1048577"}, 2, "--data-mb"},
        {{"create", p, "--data-mb", "12abc"}, 2, "--data-mb"},
        {{"create", p, "--data-mb", "-1"}, 2, "--data-mb"},
        {{"create", p, "--data-mb", "99999999999999999999"}, 2, "--data-mb"},
        {{"create", p, "--protocol", "256"}, 2, "--protocol"},
        {{"create", p, "--protocol", ""}, 2, "--protocol"},
        {{"create", p, "--colour", "red"}, 2, "usage:"},
        {{"show"}, 2, "usage:"},
        {{"show", p, "extra"}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ToolRun r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.mention), std::string::npos) << r.output;
        // The path is shared by all cases, so this also shows that nothing was left by the cases
        // before.
        EXPECT_FALSE(fs::exists(fs::path(p) / "player.json"));
    }
}

TEST_F(SimToolTest, ShowReportsAFolderThatHoldsNoPlayer) {
    ToolRun r = Tool({"show", Player()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot read"), std::string::npos) << r.output;

    fs::create_directories(Player());
    // This is valid JSON with a mode but no identity, so the error has to name the missing part.
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the command runs.
    std::ofstream(fs::path(Player()) / "player.json") << "{\"mode\": \"hostlink\"}";
    r = Tool({"show", Player()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("identity"), std::string::npos) << r.output;
}

}  // namespace
