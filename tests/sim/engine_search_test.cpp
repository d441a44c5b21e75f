// The engine's device search against one simulated player on every bus: from each mode the
// player can be in to one that takes an update, at a scan and at START, with the log lines
// that tell the user what happened; the recovery road's waits and the cancel event that ends
// each of them; the boot image failures that end a search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/clock.h"
#include "tests/sim/engine_rig.h"
#include "tests/sim/search_roads.h"

namespace {

using krtest::EngineRig;
using krtest::EngineRigOptions;
using krtest::ProgressCall;
using namespace krtest::search;

TEST(EngineSearch, FromEveryModeToAPlayerThatTakesAnUpdate) {
    std::vector<Road> roads = CommonRoads();
    const std::vector<Road> mtp = MtpRoads();
    roads.insert(roads.end(), mtp.begin(), mtp.end());
    for (const Road& c : roads) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(c.mode, {8ull << 20}, c.chipId);
        EngineRig rig(options);
        ASSERT_TRUE(rig.Ok());
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(c.updating), 0);
        EXPECT_EQ(rig.Updater().GetMode(), c.finalMode);
        EXPECT_EQ(EngineLines(rig), c.lines) << Join(EngineLines(rig));
        // A player that takes an update is really there, in the mode the engine says.
        if (c.finalMode == kModeUpdaterMsc || c.finalMode == kModeHostlinkMsc) {
            EXPECT_NE(rig.Updater().GetDriveLetter(), 0);
            EXPECT_EQ(rig.Updater().LoadFirmwareImages(), 0);
        }
    }
}

// A player that was switched to recovery mode and came back as a player: the user has to put
// it into recovery mode by hand. No recovery-class and no HID device shows up at all, and the
// check for a player still runs.
TEST(EngineSearch, APlayerThatComesBackAsAPlayerAfterTheResetToRecoveryIsReported) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Mtp, {8ull << 20});
    EngineRig rig(options);
    ASSERT_TRUE(rig.Ok());
    rig.Log().hook = [&](const std::wstring& line) {
        if (line == kWaitRecovery) {
            rig.Player().Reenumerate(sim::Mode::Hostlink, 0);
        }
    };
    const uint64_t start = plat::CurrentClock().NowMs();
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), kErrNeedsRecoveryMode);
    EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
    EXPECT_EQ(EngineLines(rig), (Lines{kLooking, kFoundMtp, kFoundMtp, kTryRecovery,
                                       L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)",
                                       kWaitRecovery, kFoundHostlink, kCameBackAsPlayer}))
        << Join(EngineLines(rig));
    // The 180 one-second tries for a recovery device ran first, then one more search and the
    // check for a player.
    EXPECT_EQ(rig.RecoverySearches().enumerations, 180 + 1);
    EXPECT_GE(plat::CurrentClock().NowMs() - start, 180u * 1000);
}

// The same at a scan: the engine looks once, one second after the switch; a player still
// restarting is no failure, the next device change starts a new scan.
TEST(EngineSearch, AScanLooksOnceAfterTheResetToRecovery) {
    EngineRig rig;
    ASSERT_TRUE(rig.Ok());
    rig.Config().SetAlwaysUseRecovery(1);
    {
        // The player takes longer than the one second to restart.
        sim::ScopedTimeHold hold(rig.World().Clock());
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kScan), 0);
    }
    EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
    EXPECT_EQ(EngineLines(rig), (Lines{kLooking, kFoundHostlink, kTryRecovery,
                                       L"Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)",
                                       kWaitRecovery, kShouldBeReady}))
        << Join(EngineLines(rig));
    // One search, and the check for a player that came back as a player.
    EXPECT_EQ(rig.RecoverySearches().enumerations, 2);
}

// A recovery device that shows up between the search and the check for a player is taken:
// the search goes on with it and downloads the boot image.
TEST(EngineSearch, ARecoveryDeviceFoundByTheCheckIsTaken) {
    EngineRig rig;
    ASSERT_TRUE(rig.Ok());
    rig.Config().SetAlwaysUseRecovery(1);
    rig.Log().hook = [&](const std::wstring& line) {
        if (line == kWaitRecovery) {
            plat::SleepMs(sim::SimPlayer::kReenumerationDelayMs + 1000);  // in recovery now
            rig.RecoverySearches().blindSearches = 1;  // but the first search misses it
        }
    };
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kScan), 0);
    EXPECT_EQ(rig.Updater().GetMode(), kModeUpdaterMsc);
    const Lines lines = EngineLines(rig);
    EXPECT_EQ(
        Lines(lines.begin() + 5, lines.end()),
        DownloadRoad(kFoundRecovery, L"Downloading firmware to a Player Recovery Class device..."))
        << Join(lines);
}

// Every failure of the boot image ends the search with its own code, at once: no HID search
// behind the recovery-class device, no 180 tries of a device that cannot be given its image.
TEST(EngineSearch, ABootImageThatCannotBeLoadedEndsTheSearch) {
    struct Case {
        const char* what;
        sim::Mode mode;
        bool empty;  // an empty image, else no image file at all
        int result;
    };
    const std::vector<Case> cases = {
        {"recovery class, no image", sim::Mode::Recovery, false, kErrCannotOpenFirmwareFile},
        {"recovery class, empty image", sim::Mode::Recovery, true, kErrCannotReadFirmwareFile},
        {"HID, empty image", sim::Mode::Hid, true, kErrCannotReadFirmwareFile},
        {"MTP switched to recovery, no image", sim::Mode::Mtp, false, kErrCannotOpenFirmwareFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state =
            krtest::EnginePlayer(c.mode, {8ull << 20}, c.mode == sim::Mode::Hid ? 0x7D00 : 0x3700);
        EngineRig rig(options);
        ASSERT_TRUE(rig.Ok());
        if (c.empty) {
            krtest::WriteFile(rig.Folder() / "updater.qfw", {});
        } else {
            std::filesystem::remove(rig.Folder() / "updater.qfw");
        }
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), c.result);
        EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
        EXPECT_EQ(EngineLines(rig).back(), kShouldBeReady);
        EXPECT_LT(rig.RecoverySearches().enumerations, 10);
        if (c.mode == sim::Mode::Recovery) {
            EXPECT_EQ(rig.HidSearches().enumerations, 0) << "no HID search behind it";
        }
        EXPECT_EQ(rig.World().Rom().ReceivedBytes().size(), 0u) << "nothing was sent";
    }
}

// --- the waits of the recovery road, and the cancel event that ends each ---

TEST(EngineSearchWaits, TheRecoveryWaitTries180TimesAndTheCancelEndsIt) {
    struct Case {
        const char* what;
        int cancelAtSearch;  // 0: never
        int searches;
        int result;
    };
    const std::vector<Case> cases = {
        {"no recovery device comes", 0, 180 + 2, 0},
        {"cancelled during the tries", 20, 20, kErrNoHidDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Mtp, {8ull << 20});
        EngineRig rig(options);
        ASSERT_TRUE(rig.Ok());
        // The player leaves for recovery mode and never arrives.
        rig.Log().hook = [&](const std::wstring& line) {
            if (line == kWaitRecovery) {
                rig.Player().SetPluggedIn(false);
            }
        };
        rig.RecoverySearches().onEnumerate = [&](int n) {
            if (n == c.cancelAtSearch) {
                rig.Cancel().Set();
            }
        };
        const uint64_t start = plat::CurrentClock().NowMs();
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), c.result);
        EXPECT_EQ(rig.RecoverySearches().enumerations, c.searches);
        EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
        EXPECT_EQ(EngineLines(rig).back(), kShouldBeReady);
        // Two one-second pauses, then a second between tries.
        EXPECT_GE(plat::CurrentClock().NowMs() - start, (2u + c.searches - 2) * 1000);
    }
}

TEST(EngineSearchWaits, TheNewDriveWaitGivesUpAfterTwoMinutesAndTheCancelEndsIt) {
    struct Case {
        const char* what;
        bool cancel;
        Lines after;  // the lines after the download
    };
    const std::vector<Case> cases = {
        {"no drive comes", false, {kWaitDrive, kWaitUpdater, kShouldBeReady}},
        // The line is written after a cancel too, and the settle ends at once.
        {"cancelled", true, {kWaitDrive, kDriveMounted, kWaitUpdater, kShouldBeReady}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Recovery, {8ull << 20});
        EngineRig rig(options);
        ASSERT_TRUE(rig.Ok());
        uint64_t waitStart = 0;
        rig.Log().hook = [&](const std::wstring& line) {
            if (line == kWaitDrive) {
                rig.Player().SetPluggedIn(false);  // the image never starts
                waitStart = plat::CurrentClock().NowMs();
                if (c.cancel) {
                    rig.Cancel().Set();
                }
            }
        };
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), 0);
        const uint64_t waited = plat::CurrentClock().NowMs() - waitStart;
        const Lines lines = EngineLines(rig);
        ASSERT_GE(lines.size(), c.after.size());
        EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.after.size()), lines.end()), c.after)
            << Join(lines);
        const std::wstring next = c.cancel ? kDriveMounted : kWaitUpdater;
        const auto steps = rig.Log().ProgressBetween(kWaitDrive, next);
        const auto polls = std::count(steps.begin(), steps.end(), ProgressCall{"StepStage", 1});
        if (c.cancel) {
            EXPECT_EQ(polls, 0) << "the cancel is seen before the first poll";
            EXPECT_TRUE(rig.Log().ProgressBetween(kDriveMounted, kWaitUpdater).empty())
                << "no settle after a cancel";
        } else {
            EXPECT_GE(waited, 120u * 1000);
            EXPECT_FALSE(rig.Log().Contains(kDriveMounted)) << "no settle without a drive";
            // Two polls a second for at most a little over two minutes (a loaded machine
            // makes each pass longer, never shorter).
            EXPECT_GE(polls, 1);
            EXPECT_LE(polls, 242);
        }
    }
}

TEST(EngineSearchWaits, ANewDriveSettlesForFiveSeconds) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Recovery, {8ull << 20});
    EngineRig rig(options);
    ASSERT_TRUE(rig.Ok());
    uint64_t mounted = 0;
    uint64_t settled = 0;
    rig.Log().hook = [&](const std::wstring& line) {
        if (line == kDriveMounted) {
            mounted = plat::CurrentClock().NowMs();
        } else if (line == kWaitUpdater) {
            settled = plat::CurrentClock().NowMs();
        }
    };
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), 0);
    EXPECT_EQ(rig.Updater().GetMode(), kModeUpdaterMsc);
    EXPECT_GE(settled - mounted, 5u * 1000);
    // Five one-second passes, each counted, although the line says ten seconds.
    EXPECT_EQ(rig.Log().ProgressBetween(kDriveMounted, kWaitUpdater),
              (std::vector<ProgressCall>(5, ProgressCall{"StepStage", 1})));
}

// A player switched to updater mode that never comes back: the wait ends after 180 passes of a
// second; the cancel ends it earlier.
TEST(EngineSearchWaits, TheUpdaterWaitIsBoundedAndTheCancelEndsIt) {
    struct Case {
        const char* what;
        int cancelAtSearch;
        int searches;
    };
    for (const Case& c : {Case{"never comes", 0, 181}, Case{"cancelled", 30, 30}}) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Mtp, {8ull << 20});
        EngineRig rig(options);
        ASSERT_TRUE(rig.Ok());
        rig.Log().hook = [&](const std::wstring& line) {
            if (line == kWaitUpdaterEarly) {
                rig.Player().SetPluggedIn(false);
            }
        };
        rig.RecoverySearches().onEnumerate = [&](int n) {
            if (n == c.cancelAtSearch) {
                rig.Cancel().Set();
            }
        };
        const uint64_t start = plat::CurrentClock().NowMs();
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kScan), 0);
        EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
        EXPECT_EQ(rig.RecoverySearches().enumerations, c.searches);
        EXPECT_GE(plat::CurrentClock().NowMs() - start, (c.searches - 1u) * 1000);
        EXPECT_EQ(EngineLines(rig).back(), kShouldBeReady);
    }
}

// A HID device that is there but cannot be opened (-14) while a recovery device is expected:
// the engine waits for it a second at a time, 180 times, then ends with that code.
TEST(EngineSearchWaits, AnUnopenableRecoveryDeviceIsWaitedForAndThenReported) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Mtp, {8ull << 20}, 0x7D00);
    EngineRig rig(options);
    ASSERT_TRUE(rig.Ok());
    rig.World().HidBus().FailDownloadOpen(true);
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), kErrNoRecoveryDevice);
    EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
    // The 180 tries of the switch, then per pass the search and the check, 181 passes.
    EXPECT_EQ(rig.HidSearches().enumerations, 180 + 181 * 2);
    EXPECT_EQ(EngineLines(rig).back(), kShouldBeReady);
}

}  // namespace

// A boot ROM that does not start the image keeps the player in recovery mode: the search sends
// the image three times and then says so, instead of downloading until it is cancelled.
TEST(EngineSearchWaits, ABootImageThePlayerDoesNotStartEndsTheSearchAfterThreeDownloads) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Recovery, {8ull << 20});
    EngineRig rig(options);
    ASSERT_TRUE(rig.Ok());
    rig.World().Rom().SetBootImages({});  // no image is one this player starts
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(kStart), kErrCannotWriteFirmwareData);
    const Lines lines = EngineLines(rig);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   std::wstring(L"Downloading firmware to a Player Recovery Class device...")),
        3)
        << Join(lines);
    EXPECT_TRUE(rig.Log().Contains(L"The device did not start the downloaded firmware."));
    EXPECT_EQ(rig.Updater().GetMode(), kModeNone);
}
