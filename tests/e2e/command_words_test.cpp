// The built program's arguments as a shell hands them over: each argument is one word, blanks
// and all, and a log option without its file name logs to the default file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/msc_commands.h"
#include "sim/msc_player.h"
#include "sim/sim_world.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

class CommandWordsTest : public SimPlayerProgramTest {
protected:
    // A player in player mode and, in the folder the program runs in, the firmware set.
    void MakePlayer() {
        Sim({"create", Player().string(), "--mode", "hostlink"});
        Sim({"firmware", Folder().string(), "--player", Player().string()});
    }
    // How many times the program asked the player to erase its whole media.
    int MediaErases() const {
        std::vector<sim::CommandRecord> records;
        std::string error;
        EXPECT_TRUE(sim::SimPlayer::ReadCommandLog(Player() / sim::SimWorld::kCommandLogFileName,
                                                   &records, &error))
            << error;
        return static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) {
            return r.opcode() == sim::cmd::kVendorOut && r.code() == sim::cmd::kEraseLogicalMedia;
        }));
    }
    // The files of the test's folder: those of the firmware set and the log, and the outputs.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(Folder())) {
            const fs::path& p = entry.path();
            if (entry.is_regular_file() && p.extension() != ".out" && p.extension() != ".err") {
                out.push_back(p.filename().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CommandWordsTest, AFileNameWithBlanksIsOneWordAndABareLogWritesTheDefaultFile) {
    struct Case {
        std::vector<std::string> args;
        const char* logFile;
    };
    const Case cases[] = {
        // The log's name holds what would be an option as a word of its own.
        {{"-silent", "-log", "up -erasemedia"}, "up -erasemedia"},
        {{"-silent", "-log"}, "updater_log.txt"},
        {{"-log", "-silent"}, "updater_log.txt"},  // the option after the log is no file name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logFile);
        fs::remove_all(Player());
        for (const auto& entry : fs::directory_iterator(Folder())) {
            if (entry.is_regular_file()) {
                fs::remove(entry.path());
            }
        }
        MakePlayer();
        std::vector<std::string> expected = Files();
        expected.push_back(c.logFile);
        std::sort(expected.begin(), expected.end());

        Program::Options options = Base(c.args);
        options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
        options.env["KRVX_SIM_TIME_SCALE"] = "10";
        Program program(Folder(), "update", options);
        EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();

        EXPECT_EQ(Files(), expected) << "the log, and no other file, is new";
        const std::string log = ReadText(Folder() / c.logFile);
        EXPECT_NE(log.find("*Complete"), std::string::npos) << log;
        EXPECT_EQ(log.find("Erasing entire media"), std::string::npos) << log;
        EXPECT_EQ(MediaErases(), 0);
    }
}

}  // namespace
