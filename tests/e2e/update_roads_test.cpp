// The update as a script runs it: the built program started with -silent (or -autostart)
// against a folder player made by krvx-sim, checked by its exit status, its log and the
// player's state on disk afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/player_state.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

constexpr uint8_t kSystemDrive = 1;
const sim::Version kSampleVersion{1, 0, 0};  // what krvx-sim firmware gives a factory player

class UpdateRoadTest : public SimPlayerProgramTest {
protected:
    // A factory player in `mode` and, in the folder the program runs in, the sample firmware set
    // that its ROM also takes as boot images.
    void MakePlayer(std::vector<std::string> createOptions) {
        std::vector<std::string> args = {"create", Player().string()};
        args.insert(args.end(), createOptions.begin(), createOptions.end());
        Sim(args);
        Sim({"firmware", Folder().string(), "--player", Player().string()});
    }
    // The player's clock runs 100 times the wall clock: faster still, the one-second limits
    // of a recovery or HID write shrink below what a loaded machine gives a thread.
    // kUnattendedScale is for runs that must find the player within the autostart wait (60 s
    // of the player's clock, from the search through a recovery download to a Ready scan): a
    // machine busy with other tests starves a scan for seconds of real time.
    static constexpr const char* kUnattendedScale = "10";
    Program::Options Updater(std::vector<std::string> args, const char* timeScale = "100") {
        Program::Options options = Base(std::move(args));
        options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
        options.env["KRVX_SIM_TIME_SCALE"] = timeScale;
        return options;
    }
    sim::PlayerState State() const {
        sim::PlayerState s;
        std::string error;
        EXPECT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
        return s;
    }
    // How many system drives carry the sample set's versions.
    size_t UpdatedDrives() const {
        size_t n = 0;
        for (const sim::Drive& d : State().drives) {
            n += d.type == kSystemDrive && d.componentVersion == kSampleVersion &&
                 d.productVersion == kSampleVersion;
        }
        return n;
    }
    size_t SystemDrives() const {
        size_t n = 0;
        for (const sim::Drive& d : State().drives) {
            n += d.type == kSystemDrive;
        }
        return n;
    }
    // A program without its main window yet ends at once and searches for nothing.
    bool Searched() const { return ReadText(Log()).find("*Searching") != std::string::npos; }
};

TEST_F(UpdateRoadTest, ASilentUpdateFromEveryModeEndsWithZeroAndThePlayerUpdated) {
    struct Case {
        const char* mode;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"recovery", {"--mode", "recovery"}}, {"mtp", {"--mode", "mtp"}},
        {"hostlink", {"--mode", "hostlink"}}, {"limited", {"--mode", "limited"}},
        {"updater", {"--mode", "updater"}},   {"hid", {"--mode", "hid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(Player());
        fs::remove(Log());
        MakePlayer(c.options);
        Program program(Folder(), std::string("update-") + c.mode,
                        Updater({"-silent", "-log", "update.log"}, kUnattendedScale));
        EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();
        ASSERT_TRUE(Searched()) << ReadText(Log());
        EXPECT_EQ(UpdatedDrives(), SystemDrives()) << ReadText(Log());
        EXPECT_EQ(State().mode, sim::Mode::Hostlink) << "reset into player mode";
        const std::string log = ReadText(Log());
        EXPECT_NE(log.find("*Complete"), std::string::npos) << log;
        EXPECT_EQ(log.find("*Error"), std::string::npos) << log;
    }
}

TEST_F(UpdateRoadTest, AFailedCommandEndsWithItsCodesStatusAndSaysSoInTheLog) {
    MakePlayer({"--mode", "hostlink"});
    // The third write of drive sectors: the boot manager's image has gone, the rest not.
    Sim({"fault", Player().string(), "--opcode", "0xC1", "--code", "0x23", "--nth", "3",
         "--device-error", "0x106"});
    Program program(Folder(), "update",
                    Updater({"-silent", "-log", "update.log"}, kUnattendedScale));
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(Searched()) << ReadText(Log());
    // The device answered with a SCSI status: -23.
    EXPECT_EQ(status, std::optional<int>(-23 & 0xFF)) << program.Stderr();
    const std::string log = ReadText(Log());
    for (const char* line :
         {"SCSI SENSE ERROR! data: 70 00 09 00 00 00 00 0A 00 00 00 00 01 06 00 00 00 00",
          "(FAIL) Wrote 0x0(0) of", "*Error"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("*Complete"), std::string::npos) << log;
    EXPECT_LT(UpdatedDrives(), SystemDrives());
}

TEST_F(UpdateRoadTest, NoPlayerEndsWithMinus53sStatusWithinTheAutostartWait) {
    MakePlayer({"--mode", "none"});
    const auto start = std::chrono::steady_clock::now();
    Program program(Folder(), "update", Updater({"-silent", "-log", "update.log"}));
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(Searched()) << ReadText(Log());
    EXPECT_EQ(status, std::optional<int>(-53 & 0xFF)) << program.Stderr();
    // 60 s of autostart wait on a clock 100 times faster, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(UpdatedDrives(), 0u);
}

// Every INQUIRY answers a tenth of a second late (real time at this clock): a scan is slow to
// find the player. Ended by the signal before any update, a window that nobody asked to update
// ends as its Close would: nothing failed.
TEST_F(UpdateRoadTest, SigtermDuringAScanEndsTheProgramCleanly) {
    MakePlayer({"--mode", "hostlink"});
    Sim({"fault", Player().string(), "--opcode", "0x12", "--times", "0", "--delay-ms", "100000"});
    Program program(Folder(), "update", Updater({"-log", "update.log"}, "1000"));
    ASSERT_TRUE(WaitForLog(program, "*Searching")) << ReadText(Log());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();
    EXPECT_EQ(program.Stderr().find("did not end by itself"), std::string::npos)
        << program.Stderr();
    EXPECT_EQ(UpdatedDrives(), 0u);
}

// The same with -autoall: a program told to end presses no START once the scan has found the
// player.
TEST_F(UpdateRoadTest, SigtermDuringAnAutostartScanStartsNoUpdate) {
    MakePlayer({"--mode", "hostlink"});
    Sim({"fault", Player().string(), "--opcode", "0x12", "--times", "0", "--delay-ms", "100000"});
    Program program(Folder(), "update", Updater({"-autoall", "-log", "update.log"}, "1000"));
    ASSERT_TRUE(WaitForLog(program, "*Searching")) << ReadText(Log());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), std::optional<int>(128 + SIGTERM)) << program.Stderr();
    EXPECT_EQ(program.Stderr().find("did not end by itself"), std::string::npos)
        << program.Stderr();
    EXPECT_EQ(UpdatedDrives(), 0u);
    EXPECT_EQ(ReadText(Log()).find("*Locking drives"), std::string::npos) << ReadText(Log());
}

TEST_F(UpdateRoadTest, SigtermDuringAnUpdateWaitsForItsEnd) {
    MakePlayer({"--mode", "hostlink"});
    // Sector writes answer 50 ms late (real time at this clock), so that the update is still
    // running when the signal comes, and for longer after it than a program told to stop is
    // given to close when nothing writes (a second of real time).
    Sim({"fault", Player().string(), "--opcode", "0xC1", "--code", "0x23", "--times", "0",
         "--delay-ms", "500"});
    Program program(Folder(), "update",
                    Updater({"-silent", "-log", "update.log"}, kUnattendedScale));
    ASSERT_TRUE(WaitForLog(program, "*Writing: ")) << ReadText(Log());
    program.Signal(SIGTERM);
    EXPECT_TRUE(program.Running()) << "the signal cut the update";
    EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();
    EXPECT_EQ(UpdatedDrives(), SystemDrives()) << ReadText(Log());
    EXPECT_NE(ReadText(Log()).find("*Complete"), std::string::npos) << ReadText(Log());
}

}  // namespace
