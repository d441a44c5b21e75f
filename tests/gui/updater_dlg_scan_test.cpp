// The main dialog's scan against the simulated player, driving the real window offscreen: what
// start-up shows with and without a player, a player plugged in afterwards in each of its modes,
// bursts of device changes, and closing the window while a scan runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/error_codes.h"
#include "plat/block_device.h"
#include "plat/event.h"
#include "plat/os.h"
#include "plat/services.h"
#include "tests/gui/dialog_run_rig.h"
#include "tests/gui/held_scan.h"
#include "tests/support/spy_block_devices.h"
#include "ui/message_box.h"

namespace {

using krtest::DialogRunOptions;
using krtest::DialogRunRig;

const int kLayouts[] = {kIddSmall, kIddStandard, kIddAdvanced};

// Waits off the UI thread, in real time, until done() answers true; false after ten seconds, so
// that what never comes fails the test instead of holding it.
bool WaitRealTimeUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

DialogRunOptions PlayerIn(sim::Mode mode, bool pluggedIn = true) {
    DialogRunOptions options;
    const uint16_t chip = mode == sim::Mode::Hid ? 0x7D00 : 0x3700;
    options.engine.state = krtest::EnginePlayer(mode, {8ull << 20}, chip);
    if (mode == sim::Mode::Limited) {
        options.engine.state.identity.protocolVersion = 2;
    }
    options.pluggedIn = pluggedIn;
    return options;
}

TEST(DialogScan, StartUpWithoutAPlayerAsksForOneInEveryLayout) {
    for (int layout : kLayouts) {
        SCOPED_TRACE(layout);
        DialogRunRig run(PlayerIn(sim::Mode::Hostlink, false));
        CKrUpdaterDlg& dialog = run.Open(layout);
        ASSERT_TRUE(run.WaitForIdleStatus(kStageConnectDevice)) << plat::ToUtf8(run.Status());
        EXPECT_FALSE(run.StartEnabled());
        EXPECT_EQ(dialog.GetDlgItem(kIdcCurrentFwVersion).GetText(), L"");
        if (layout != kIddSmall) {
            EXPECT_FALSE(dialog.GetDlgItem(kIdcFormatDataArea).IsEnabled());
            EXPECT_TRUE(dialog.GetDlgItem(kIdcShowVersionDetails).IsEnabled());
        }
        EXPECT_FALSE(run.Logged(L"START button enabled."));
        EXPECT_EQ(run.Scans(), 1);
        EXPECT_TRUE(run.NoDeviceOpen());
    }
}

// A player found at start-up in any mode ends "Ready" with START offered, its device objects
// closed; one that needs a switch or a boot image is in updater mode by then.
struct ModeRow {
    const char* name;
    sim::Mode mode;
    sim::Mode afterScan;
};
const ModeRow kModes[] = {
    {"hostlink", sim::Mode::Hostlink, sim::Mode::Hostlink},
    {"updater", sim::Mode::Updater, sim::Mode::Updater},
    {"limited", sim::Mode::Limited, sim::Mode::Limited},  // no switch takes it: shown as it is
    {"mtp", sim::Mode::Mtp, sim::Mode::Updater},
    {"recovery_class", sim::Mode::Recovery, sim::Mode::Updater},
    {"hid", sim::Mode::Hid, sim::Mode::Updater},
};

class DialogScanModes : public testing::TestWithParam<ModeRow> {};

TEST_P(DialogScanModes, APlayerPluggedInLaterIsFoundAfterTheDeviceChange) {
    const ModeRow& row = GetParam();
    DialogRunRig run(PlayerIn(row.mode, false));
    run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForIdleStatus(kStageConnectDevice));

    run.rig.Player().SetPluggedIn(true);  // the device change reaches the window
    ASSERT_TRUE(run.WaitForReady()) << plat::ToUtf8(run.Status());
    EXPECT_GE(run.LinesEqualTo(L"START button enabled."), 1);
    EXPECT_TRUE(run.NoDeviceOpen());
    EXPECT_EQ(run.rig.Player().State().mode, row.afterScan);
    EXPECT_TRUE(run.BoxMessages().empty());
}

// Scanned once: the changes the scan's own switch of the player makes (it leaves and comes back,
// told as device changes while the scan runs or just after) start no second scan.
TEST_P(DialogScanModes, APlayerThereAtStartUpIsReadyAfterOneScan) {
    const ModeRow& row = GetParam();
    DialogRunRig run(PlayerIn(row.mode));
    run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForReady()) << plat::ToUtf8(run.Status());
    EXPECT_TRUE(run.NoDeviceOpen());
    EXPECT_TRUE(run.dialog->GetDlgItem(kIdcFormatDataArea).IsEnabled());
    // Long enough on the world's clock for the player's return to be told and a further scan
    // to have begun.
    krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(run.Scans(), 1) << run.LogText();
    EXPECT_TRUE(run.StartEnabled());
}

INSTANTIATE_TEST_SUITE_P(Modes, DialogScanModes, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<ModeRow>& mode) {
                             return std::string(mode.param.name);
                         });

TEST(DialogScan, ABurstOfDeviceChangesGivesOneScan) {
    DialogRunRig run(PlayerIn(sim::Mode::Hostlink, false));
    run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForIdleStatus(kStageConnectDevice));
    ASSERT_EQ(run.Scans(), 1);

    run.rig.World().DeviceChanges().Notify(5);
    // The changes reach the window later: until then it still shows the first scan's result,
    // so the wait is for the scan they start to have begun and ended, however long it takes.
    ASSERT_TRUE(run.PumpUntilIdleAnd([&] { return run.Scans() >= 2; })) << run.LogText();
    // Long enough on the world's clock for a further scan to have begun.
    krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(run.Scans(), 2);
    EXPECT_EQ(run.Status(), run.StatusText(kStageConnectDevice));
}

// A change after the search's last look at the devices: the scan goes on with what it found,
// then scans once more. A change that leaves the found player where it was starts none.
TEST(DialogScan, AChangeAfterTheSearchsLastLookGivesOneMoreScanWhenThePlayerHasGone) {
    struct Case {
        const char* name;
        bool unplug;  // the change is the player's going, or some other device's
        int scans;
        int status;
    };
    const Case cases[] = {
        {"the player unplugged", true, 2, kStageConnectDevice},
        {"another device", false, 1, kStageReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRunRig run(PlayerIn(sim::Mode::Hostlink));
        // The search has made its last look, and told the window so, when it logs that the
        // player it found takes updating commands: the change comes then, on the scan worker,
        // so that no notice of the world's own can come between. The world tells of an unplug
        // from its own watcher, whenever that looks: the test's changes follow once the window
        // has been told of it, so that every change is told while this scan runs, in this
        // order. The hook runs on whichever thread logs: the scan worker and the animation.
        std::atomic<bool> told{false};
        std::atomic<bool> unplugTold{false};
        run.rig.Log().hook = [&](const std::wstring& line) {
            if (line.find(L"Found an UPDATER MSC device") == 0 && !told.exchange(true)) {
                if (c.unplug) {
                    const uint64_t before = run.dialog->m_changesTold.load();
                    run.rig.Player().SetPluggedIn(false);
                    unplugTold =
                        WaitRealTimeUntil([&] { return run.dialog->m_changesTold > before; });
                }
                run.rig.World().DeviceChanges().Notify(3);
            }
        };
        run.Open(kIddSmall);
        ASSERT_TRUE(run.WaitForIdleStatus(c.status))
            << plat::ToUtf8(run.Status()) << ", scans " << run.Scans() << "\n"
            << run.LogText();
        krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(told);
        EXPECT_EQ(unplugTold, c.unplug) << "the world never told of the unplug";
        EXPECT_EQ(run.Scans(), c.scans) << run.LogText();
        EXPECT_EQ(run.StartEnabled(), c.status == kStageReady);
        run.rig.Log().hook = nullptr;
    }
}

TEST(DialogScan, AFailedSearchIsReportedAndTheScanShowsWhatItFound) {
    // A player in recovery mode needs the updater image as its boot image, and it is missing.
    DialogRunRig run(PlayerIn(sim::Mode::Recovery));
    std::filesystem::remove(run.rig.Folder() / "updater.qfw");
    run.Open(kIddStandard);
    ASSERT_TRUE(run.PumpUntilIdleAnd([&] { return !run.BoxMessages().empty(); }));
    krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    // The search's error, naming the missing image; the versions' read of the same image says
    // it no second time.
    const std::vector<std::wstring> boxes = run.BoxMessages();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Unable to open updater.qfw firmware file.");
    // The player is there: the status says the scan failed, not that it is missing.
    EXPECT_EQ(run.Status(), run.StatusText(kStageError));
    EXPECT_FALSE(run.StartEnabled());
    EXPECT_EQ(run.dialog->GetDlgItem(kIdcCurrentFwVersion).GetText(), L"");
    EXPECT_TRUE(run.NoDeviceOpen());
}

TEST(DialogScan, ClosingDuringAScanEndsTheSearchAndShowsNothingMore) {
    DialogRunRig run(PlayerIn(sim::Mode::Hostlink));
    krtest::HeldUntilClosing devices(&plat::CurrentBlockDevices());
    const plat::ScopedServices installed({.blockDevices = &devices});
    const krtest::CloseWindowFirst closeFirst{run};
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    devices.Watch(dialog.m_stopEvent);
    ASSERT_TRUE(krtest::PumpUntil(
        [&] { return devices.held.IsSet() && run.Status() == run.StatusText(kStageSearching); }));
    dialog.OnClose();
    EXPECT_TRUE(devices.heldUntilClosing) << "the scan's request went on before the close";
    EXPECT_FALSE(dialog.HasWindow());
    EXPECT_FALSE(dialog.m_scanThread);
    EXPECT_FALSE(run.Logged(L"START button enabled."));
    EXPECT_TRUE(run.BoxMessages().empty());
}

TEST(DialogScan, EscapeDuringAScanEndsTheWindowAfterTheWorker) {
    DialogRunRig run(PlayerIn(sim::Mode::Mtp));
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    // The scan searches, then waits for the player it switched over.
    ASSERT_TRUE(krtest::PumpUntil([&] {
        const std::wstring status = run.Status();
        return status == run.StatusText(kStageSearching) ||
               status == run.StatusText(kStageInitializing);
    }));
    dialog.PressEscape();
    EXPECT_FALSE(dialog.HasWindow());
    EXPECT_FALSE(dialog.m_scanThread);
}

// A termination signal reaches the window as CloseOnSignal, on the UI thread: here while the
// format question (the window's own box, asked from its check box's handler) is open. The
// question is answered No, and the window goes after the box, never from under it.
TEST(DialogScan, ASignalDuringTheFormatQuestionAnswersNoAndThenCloses) {
    DialogRunRig run(PlayerIn(sim::Mode::Hostlink));
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForReady());
    ui::BoxAnswerer* previous = ui::SetBoxAnswerer(nullptr);  // a real box, drawn offscreen
    bool windowStayedUnderTheBox = false;
    krtest::WhenModalOpens([&](QWidget*) {
        dialog.CloseOnSignal();
        windowStayedUnderTheBox = dialog.HasWindow();
    });
    dialog.Click(kIdcFormatDataArea);
    (void)ui::SetBoxAnswerer(previous);
    ASSERT_TRUE(krtest::PumpUntil([&] { return !dialog.HasWindow(); }));
    EXPECT_TRUE(windowStayedUnderTheBox);
    EXPECT_EQ(dialog.m_formatCheck.GetCheck(), ui::kUnchecked) << "answered No";
    EXPECT_FALSE(dialog.m_scanThread);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(DialogScan, ScansOnEverySystemKindFindThePlayer) {
    for (const plat::OsVersion os : {plat::OsVersion{6, 0, false}, plat::OsVersion{6, 0, true},
                                     plat::OsVersion{5, 0, false}}) {
        DialogRunRig run(PlayerIn(sim::Mode::Mtp));
        plat::SetOsVersionForTests(os);
        run.Open(kIddSmall);
        EXPECT_TRUE(run.WaitForReady());
        run.Close();
        EXPECT_FALSE(run.dialog);
    }
}

}  // namespace
