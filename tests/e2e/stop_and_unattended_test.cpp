// The built program told to stop by a termination signal at chosen points, and unattended runs
// that cannot update: a firmware image missing, another instance running, no display. Timing
// comes from the program's log and the simulated player's clock, never from real sleeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Where a signal meets the search, and the player's faults that hold the program there: while
// the search is still going, every INQUIRY answers a tenth of a second late (real time at the
// player's clock); at its end, as the START that follows begins, the licence store's status
// (asked by START alone, before anything is written) answers 0.4 s late, and the program ends
// soon after the signal. That clock runs slow enough for a busy machine to offer START within
// the wait for it.
struct SignalPoint {
    const char* at;  // the log line the signal follows
    std::vector<std::string> fault;
    const char* timeScale;
};
const SignalPoint kDuringTheSearch{
    "*Searching", {"--opcode", "0x12", "--times", "0", "--delay-ms", "100000"}, "1000"};
const SignalPoint kAtTheEndOfTheSearch{
    "START button enabled.",
    {"--opcode", "0xC0", "--code", "0x40", "--times", "0", "--delay-ms", "4000"},
    "10"};

class StopTest : public SimPlayerProgramTest {
protected:
    StopTest() : SimPlayerProgramTest("run.log") {}

    // A factory player in `mode` and, where the program runs, the sample firmware set.
    void MakePlayer(const char* mode = "hostlink") {
        Sim({"create", Player().string(), "--mode", mode});
        Sim({"firmware", Folder().string(), "--player", Player().string()});
    }
    // The player's clock runs `timeScale` times the wall clock (see update_roads_test.cpp).
    Program::Options Updater(std::vector<std::string> args, const char* timeScale = "10") {
        Program::Options options = Base(std::move(args));
        options.env["KRVX_SIMULATED_PLAYER"] = Player().string();
        options.env["KRVX_SIM_TIME_SCALE"] = timeScale;
        return options;
    }
    size_t UpdatedDrives() const {
        sim::PlayerState s;
        std::string error;
        EXPECT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
        size_t n = 0;
        for (const sim::Drive& d : s.drives) {
            n += d.type == kSystemDrive && d.componentVersion == kSampleVersion &&
                 d.productVersion == kSampleVersion;
        }
        return n;
    }
    // A fresh player held at `point`, the program started with `args` and a log, and `signal`
    // sent once the log shows the point: the program closes by itself well within its time with
    // `status`, its log names the signal, and nothing was updated.
    void SignalAt(const SignalPoint& point, std::vector<std::string> args, int signal,
                  const char* name, int status) {
        fs::remove_all(Player());
        fs::remove(Log());
        MakePlayer();
        std::vector<std::string> fault = {"fault", Player().string()};
        fault.insert(fault.end(), point.fault.begin(), point.fault.end());
        Sim(fault);
        args.insert(args.end(), {"-log", "run.log"});
        Program program(Folder(), "run", Updater(args, point.timeScale));
        ASSERT_TRUE(WaitForLog(program, point.at)) << ReadText(Log());
        program.Signal(signal);
        EXPECT_EQ(program.Wait(), std::optional<int>(status)) << program.Stderr();
        EXPECT_EQ(program.Stderr().find("did not end by itself in time"), std::string::npos)
            << program.Stderr();
        const std::string log = ReadText(Log());
        EXPECT_NE(log.find("Ended by signal " + std::to_string(signal) + " (" + name +
                           ") before any update ran."),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("*Locking drives"), std::string::npos) << log;
        EXPECT_EQ(UpdatedDrives(), 0u);
    }
};

// A window that stays after its update (autostart without autoquit): a signal during the update
// waits for the update's end, then ends the program with the update's status.
TEST_F(StopTest, ASignalDuringAnUpdateEndsTheProgramWhenTheUpdateHasEnded) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove_all(Player());
        fs::remove(Log());
        MakePlayer();
        // Each sector write answers 50 ms late (real time at this clock), so that the update
        // still runs when the signal comes, and for longer after it than a program told to
        // stop is given to close when nothing writes (a second of real time). The clock runs
        // slow enough for a busy machine to offer START within the wait for it (60 s of it).
        Sim({"fault", Player().string(), "--opcode", "0xC1", "--code", "0x23", "--times", "0",
             "--delay-ms", "500"});
        Program program(Folder(), "update", Updater({"-autostart", "-log", "run.log"}, "10"));
        ASSERT_TRUE(WaitForLog(program, "*Writing: ")) << ReadText(Log());
        program.Signal(sig);
        EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();
        const std::string log = ReadText(Log());
        EXPECT_NE(log.find("*Complete"), std::string::npos) << log;
        EXPECT_GT(UpdatedDrives(), 0u) << log;
    }
}

// A scan whose device call does not return (the player's INQUIRY takes an hour on its clock,
// longer than the test waits): nothing has been written, so the program told to stop ends
// within seconds of that clock, with the signal's status.
TEST_F(StopTest, ASignalEndsAProgramStuckBeforeAnythingIsWritten) {
    MakePlayer();
    Sim({"fault", Player().string(), "--opcode", "0x12", "--times", "0", "--delay-ms", "3600000"});
    Program::Options options = Updater({"-log", "run.log"}, "100");
    // The end is taken at once, with the program's threads still there: under the thread
    // sanitizer that is no leak to report.
    const char* sanitizer = std::getenv("TSAN_OPTIONS");
    options.env["TSAN_OPTIONS"] =
        std::string(sanitizer != nullptr ? sanitizer : "") + " report_thread_leaks=0";
    Program program(Folder(), "stuck", options);
    ASSERT_TRUE(WaitForLog(program, "*Searching")) << ReadText(Log());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), std::optional<int>(128 + SIGTERM)) << program.Stderr();
    EXPECT_NE(program.Stderr().find("signal 15: the program did not end by itself in time"),
              std::string::npos)
        << program.Stderr();
    EXPECT_EQ(UpdatedDrives(), 0u);
}

// The scan's firmware error (its box, shown on stderr here) and then a signal: the program ends
// as after Close, at once and with nothing written. Nobody asked this window to update, and no
// update failed: 0.
TEST_F(StopTest, ASignalAfterTheScansFirmwareErrorEndsTheProgramAsClose) {
    MakePlayer();
    fs::remove(Folder() / "bootmanager.qfw");
    Program program(Folder(), "interactive", Updater({"-log", "run.log"}, "1000"));
    ASSERT_TRUE(WaitForLog(program, "Unable to open bootmanager.qfw firmware file."))
        << ReadText(Log());
    program.Signal(SIGHUP);
    EXPECT_EQ(program.Wait(), std::optional<int>(0)) << program.Stderr();
    EXPECT_EQ(program.Stderr().find("did not end by itself in time"), std::string::npos)
        << program.Stderr();
    EXPECT_EQ(UpdatedDrives(), 0u);
}

// A signal while the search of a run asked to update is still going, or as it ends and START is
// pressed: nothing is updated, and the program, closing by itself well within its time, ends
// with the signal's status as a shell gives it and says in its log which signal ended it.
TEST_F(StopTest, ASignalDuringTheSearchOfAnUnattendedRunEndsItWithTheSignalsStatus) {
    struct Case {
        int signal;
        const char* name;
        const char* option;
        const SignalPoint& point;
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", "-silent", kDuringTheSearch},
        {SIGINT, "SIGINT", "-silent", kDuringTheSearch},
        {SIGHUP, "SIGHUP", "-silent", kDuringTheSearch},
        {SIGTERM, "SIGTERM", "-silent", kAtTheEndOfTheSearch},
        {SIGINT, "SIGINT", "-autoall", kAtTheEndOfTheSearch},
        {SIGHUP, "SIGHUP", "-autoall", kAtTheEndOfTheSearch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.option + " at " + c.point.at);
        SignalAt(c.point, {c.option}, c.signal, c.name, 128 + c.signal);
    }
}

// A signal once START is offered in the window: a run that nobody asked to update ends as its
// Close would, nothing having failed (0); one asked to update (-autostart) has pressed START,
// which ends before anything is written, with the signal's status. Either log names the signal.
TEST_F(StopTest, ASignalOnceStartIsOfferedEndsTheRunWithTheStatusOfWhatItWasAsked) {
    struct Case {
        int signal;
        const char* name;
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", {}, 0},
        {SIGINT, "SIGINT", {}, 0},
        {SIGHUP, "SIGHUP", {}, 0},
        {SIGTERM, "SIGTERM", {"-autostart"}, 128 + SIGTERM},
        {SIGHUP, "SIGHUP", {"-autostart"}, 128 + SIGHUP},
    };
    for (const Case& c : cases) {
        const std::string options = c.options.empty() ? "no options" : c.options.front();
        SCOPED_TRACE(std::string(c.name) + ", " + options);
        SignalAt(kAtTheEndOfTheSearch, c.options, c.signal, c.name, c.status);
    }
}

// An unattended run that cannot update for want of a firmware image says so once, naming the
// image, with the player connected, and ends at once with that error's status (-11): an image
// the update writes, or the boot image a player in recovery mode (over the recovery class or
// HID) has to be given first.
TEST_F(StopTest, AnUnattendedRunWithAnImageMissingEndsWithTheFirmwareError) {
    struct Case {
        const char* mode;
        const char* image;
    };
    const Case cases[] = {
        {"hostlink", "bootmanager.qfw"},
        {"recovery", "updater.qfw"},
        {"hid", "updater.qfw"},
    };
    for (const Case& c : cases) {
        for (const char* option : {"-silent", "-autoall"}) {
            SCOPED_TRACE(std::string(c.mode) + " " + option);
            fs::remove_all(Player());
            fs::remove(Log());
            MakePlayer(c.mode);
            fs::remove(Folder() / c.image);
            Program program(Folder(), "unattended", Updater({option, "-log", "run.log"}, "100"));
            EXPECT_EQ(program.Wait(), std::optional<int>(-11 & 0xFF)) << program.Stderr();
            // Not after the 60 s of waiting for START, which end in "not connected" (-53).
            const std::string log = ReadText(Log());
            const std::string message =
                std::string("Unable to open ") + c.image + " firmware file.";
            EXPECT_EQ(Count(log, message), 1u) << log;
            EXPECT_EQ(log.find("*Please connect device"), std::string::npos) << log;
            EXPECT_EQ(log.find("not connected"), std::string::npos) << log;
            const size_t boxes = std::string(option) == "-silent" ? 0u : 1u;
            EXPECT_EQ(Count(program.Stderr(), "Error: " + message), boxes) << program.Stderr();
            EXPECT_EQ(UpdatedDrives(), 0u);
        }
    }
}

// Without a display only a run that takes every default and ends by itself may go on: any
// other start (one that would ask a question nobody sees, or wait for a Close nobody can press)
// says what to run instead, ends non-zero, and takes neither the instance lock nor any device.
TEST_F(StopTest, WithoutADisplayOnlyAnUnattendedRunGoesOn) {
    MakePlayer();
    struct Case {
        std::vector<std::string> args;
        bool refused;
    };
    const Case cases[] = {
        {{"-log", "run.log"}, true},
        {{"/adv", "-log", "run.log"}, true},
        {{"-autostart", "-log", "run.log"}, true},
        {{"-autostart", "-autoquit", "-log", "run.log"}, true},
        {{"-autostart", "-default", "-log", "run.log"}, true},
        {{"-silent", "-log", "run.log"}, false},
        {{"-autoall", "-log", "run.log"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        fs::remove(Log());
        fs::remove_all(Instances());
        fs::create_directory(Instances());
        fs::permissions(Instances(), fs::perms::owner_all);
        Program::Options options = Updater(c.args, "100");
        options.env["QT_QPA_PLATFORM"] = "";  // the platform is the program's own choice
        Program program(Folder(), "nodisplay", options);
        const std::optional<int> status = program.Wait();
        const std::string log = ReadText(Log());
        if (c.refused) {
            EXPECT_EQ(status, std::optional<int>(-71 & 0xFF));
            EXPECT_NE(program.Stderr().find("Error: There is no display to show the window on"),
                      std::string::npos)
                << program.Stderr();
            EXPECT_NE(program.Stderr().find("run it unattended with /silent or /autoall."),
                      std::string::npos)
                << program.Stderr();
            EXPECT_EQ(log.find("Looking for any"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(Instances() / "krvx-updaterMorvaneOrvix.lock"))
                << "the instance lock was taken";
        } else {
            EXPECT_EQ(status, std::optional<int>(0)) << program.Stderr();
            EXPECT_NE(log.find("*Complete"), std::string::npos) << log;
        }
    }
}

}  // namespace
