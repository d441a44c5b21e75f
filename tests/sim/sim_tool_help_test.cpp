// krvx-sim's help for itself and each command, and folder names that look like options.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/sim_tool_run.h"
#include "tests/support/fat_check.h"

namespace {

namespace fs = std::filesystem;

using krtest::Tool;
using krtest::ToolRun;

// Checks what the command prints for a help request, for folder names that begin with a dash and
// for a missing or unknown command. Each run that could create something starts inside a fresh
// temporary directory, so a relative folder name would show up there, and the directory must stay
// empty whenever the command only explains or refuses.
TEST(SimToolHelp, HelpIsAskedForAndPrintedWithoutTouchingAFolder) {
    krtest::TempDir temp;
    struct Case {
        std::vector<std::string> args;
        const char* shows;  // the first line of the help
    };
    for (const Case& c : {
             Case{{"--help"}, "usage: krvx-sim create <folder>"},
             Case{{"-h"}, "usage: krvx-sim create <folder>"},
             Case{{"create", "--help"}, "usage: krvx-sim create <folder>"},
             Case{{"create", "-h"}, "usage: krvx-sim create <folder>"},
             Case{{"create", "player", "--mode", "mtp", "--help"}, "usage: krvx-sim create"},
             Case{{"show", "--help"}, "usage: krvx-sim show <folder>"},
             Case{{"firmware", "-h"}, "usage: krvx-sim firmware <folder>"},
             Case{{"fault", "--help"}, "usage: krvx-sim fault <folder>"},
         }) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The temporary directory is the working directory, so the relative name "player" in one
        // of the cases would be created there if the help request did not win over the create.
        const ToolRun r = Tool(c.args, temp.Path().string());
        EXPECT_EQ(r.status, 0) << r.output;
        // rfind with position 0 matches only at the start, so the usage has to be the first thing
        // printed.
        EXPECT_EQ(r.output.rfind(c.shows, 0), 0u) << r.output;
        EXPECT_TRUE(fs::is_empty(temp.Path())) << "help made something";
    }
    // A command's help is that command's alone.
    const ToolRun show = Tool({"show", "--help"});
    EXPECT_EQ(show.output.find("create"), std::string::npos) << show.output;
}

TEST(SimToolHelp, FolderNamesThatLookLikeOptionsAreRefused) {
    krtest::TempDir temp;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"create", "-x"},
             {"create", "--force"},
             {"show", "--mode"},
             {"firmware", "-v"},
             {"firmware", "images", "--player", "--force"},
             {"fault", "--clear", "--opcode", "1"},
         }) {
        // Every case has at least two arguments, which makes args[1] valid here. The refused name
        // is not always that one: in the case with "images" it is the value of --player.
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ToolRun r = Tool(args, temp.Path().string());
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("looks like an option, not a folder"), std::string::npos)
            << r.output;
        EXPECT_TRUE(fs::is_empty(temp.Path())) << "a folder named like an option was made";
    }
    // Such a folder can still be named on purpose.
    const ToolRun made = Tool({"create", "./-x"}, temp.Path().string());
    // The leading "./" keeps the argument from starting with a dash, while the folder made is
    // still called "-x".
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(fs::exists(temp.Path() / "-x" / "player.json"));
    // Without a command, or with an unknown one, the usage goes to stderr with status 2.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"make"}, {"--version"}}) {
        // The empty list runs the command with no arguments at all.
        const ToolRun r = Tool(args, temp.Path().string());
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(r.output.rfind("usage:", 0), 0u) << r.output;
    }
}

}  // namespace
