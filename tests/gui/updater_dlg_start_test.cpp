// START against the simulated player, driving the real window offscreen: every flag decision to
// a completed update checked on the player, the settings file, a failure at a command, the
// player that has to be put into recovery mode by hand, Close and Escape during an update, and
// the unattended runs with their exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/update_flags.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "plat/block_device.h"
#include "plat/event.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"
#include "sim/fat_volume_files.h"
#include "tests/gui/dialog_run_rig.h"
#include "tests/gui/held_scan.h"
#include "tests/support/spy_block_devices.h"
#include "tests/support/wrapped_host_files.h"
#include "ui/threads.h"

namespace {

using krtest::DialogRunOptions;
using krtest::DialogRunRig;

constexpr uint8_t kHostlinkTag = 0x01;

DialogRunOptions Player(const std::wstring& commandLine = L"", std::vector<int> answers = {}) {
    DialogRunOptions options;
    options.commandLine = commandLine;
    options.answers = std::move(answers);
    options.engine.state = krtest::EnginePlayer(sim::Mode::Hostlink, {8ull << 20});
    return options;
}

// What a row does to the player after its first update.
using PlayerChange = std::function<void(sim::PlayerState&)>;
// Its allocation table is no longer the drive table's: a drive went missing.
void DropLastDrive(sim::PlayerState& state) {
    state.drives.pop_back();
}
// Its licence store is corrupt.
void CorruptLicence(sim::PlayerState& state) {
    state.janusStatus = true;
}

// A player that has been written and formatted once, with a settings file and a song on its
// data drive, then given newer firmware files.
void PrepareWrittenPlayer(DialogRunRig& run, uint32_t settingsAttributes = plat::kFileAttrArchive) {
    CKrUpdater& engine = run.rig.Updater();
    ASSERT_EQ(engine.PrepareDeviceForUpdate(1), 0);
    ASSERT_EQ(engine.UpdateDevice(0x0F), 0);
    engine.CloseAllDevices();
    sim::FatVolume* volume = run.rig.World().DataVolume(0);
    ASSERT_NE(volume, nullptr);
    volume->SetLocked(false);
    ASSERT_TRUE(volume->Plant("settings.dat", "old settings", settingsAttributes));
    ASSERT_TRUE(volume->Plant("song.txt", "music", plat::kFileAttrArchive));
    run.rig.RewriteImages(40);
    run.rig.ClearLogs();
}

uint8_t NumberOfTag(sim::SimPlayer& player, uint8_t tag) {
    for (const sim::Drive& d : player.State().drives) {
        if (d.tag == tag) {
            return d.number;
        }
    }
    ADD_FAILURE() << "no drive tagged " << int{tag};
    return 0;
}

struct StartRow {
    const char* name;
    std::wstring commandLine;
    PlayerChange change;
    std::vector<int> answers;
    int layout;
    std::vector<int> clicks;  // boxes the user clicks before START
    uint8_t flags;
    std::vector<int> questions;  // the Option boxes asked, by string id
};

const StartRow kStartRows[] = {
    {"plain", L"", nullptr, {}, kIddStandard, {}, 0x01, {}},
    {"format_box",
     L"",
     nullptr,
     {kKrAnswerYes},
     kIddStandard,
     {kIdcFormatDataArea},
     0x03,
     {kIdsFormatQuestion}},
    {"format_option_advanced", L"-format", nullptr, {}, kIddAdvanced, {}, 0x03, {}},
    {"advanced_full_erase", L"", nullptr, {}, kIddAdvanced, {kIdcFullMediaErase}, 0x0F, {}},
    {"erasemedia_option", L"-erasemedia", nullptr, {}, kIddAdvanced, {}, 0x0F, {}},
    {"corrupt_licence_small_yes",
     L"",
     CorruptLicence,
     {kKrAnswerYes},
     kIddSmall,
     {},
     0x0F,
     {kIdsCorruptLicenceQuestion}},
    {"corrupt_licence_default", L"-default", CorruptLicence, {}, kIddStandard, {}, 0x0F, {}},
    {"corrupt_licence_no",
     L"",
     CorruptLicence,
     {kKrAnswerNo},
     kIddStandard,
     {},
     0x00,
     {kIdsCorruptLicenceQuestion}},
    {"reallocation_yes",
     L"",
     DropLastDrive,
     {kKrAnswerYes},
     kIddStandard,
     {},
     0x0B,
     {kIdsFormatNeededQuestion}},
    {"reallocation_default", L"-default", DropLastDrive, {}, kIddAdvanced, {}, 0x0B, {}},
    {"reallocation_small", L"", DropLastDrive, {}, kIddSmall, {}, 0x0B, {}},
    {"reallocation_no",
     L"",
     DropLastDrive,
     {kKrAnswerNo},
     kIddStandard,
     {},
     0x00,
     {kIdsFormatNeededQuestion}},
};

class DialogStartFlags : public testing::TestWithParam<StartRow> {};

TEST_P(DialogStartFlags, RunsToCompleteAndWritesWhatTheFlagsAsk) {
    const StartRow& row = GetParam();
    DialogRunRig run(Player(row.commandLine, row.answers));
    PrepareWrittenPlayer(run);
    if (row.change) {
        run.rig.Player().Update(row.change);
    }
    CKrUpdaterDlg& dialog = run.Open(row.layout);
    ASSERT_TRUE(run.WaitForReady());
    for (int id : row.clicks) {
        dialog.Click(id);
    }
    run.rig.ClearLogs();

    dialog.Click(kIdcStart);

    EXPECT_EQ(dialog.m_updateFlags, row.flags);
    EXPECT_EQ(run.Status(), run.StatusText(kStageComplete)) << run.LogText();
    EXPECT_EQ(g_exitCode, 0);
    std::vector<std::wstring> asked;
    for (int id : row.questions) {
        asked.push_back(run.Text(id));
    }
    // A player whose database has to be rebuilt says so afterwards.
    if ((row.flags & (kKrFlagFormat | kKrFlagFullErase | kKrFlagEraseAll)) != 0) {
        asked.push_back(run.Text(3636));
    }
    EXPECT_EQ(run.BoxMessages(), asked);
    EXPECT_TRUE(run.Logged(L"START button PRESSED."));
    EXPECT_FALSE(run.StartEnabled()) << "only a scan offers START again";
    EXPECT_TRUE(dialog.GetDlgItem(kIdcClose).IsEnabled());

    sim::SimPlayer& player = run.rig.Player();
    const int erases = player.CountCommands(0xC1, 0x07);
    const int allocations = player.CountCommands(0xC1, 0x06);
    const int resets = player.CountCommands(0xC1, 0x31);
    const std::vector<KrShellNotice> notices = KrShellNotices();
    if (row.flags == 0) {
        EXPECT_EQ(erases + allocations + resets, 0) << "nothing is written, nothing reset";
        EXPECT_TRUE(notices.empty());
        sim::FatVolume* kept = run.rig.World().DataVolume(0);
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(kept->ReadFile("settings.dat").has_value());
        return;
    }
    EXPECT_EQ(resets, 1);
    // A format erases and re-allocates the media; the Janus drive goes only with 0x08.
    const bool erasing = (row.flags & (kKrFlagFormat | kKrFlagFullErase | kKrFlagEraseAll)) != 0;
    EXPECT_EQ(erases > 0, erasing);
    EXPECT_EQ(allocations > 0, erasing);
    EXPECT_EQ(run.Logged(L"Erasing entire media INCLUDING the Janus drive."),
              (row.flags & kKrFlagEraseAll) != 0);
    // The system drives hold the new firmware; the settings file went with a plain update.
    const sim::Drive hostlink = player.State().drives.at(NumberOfTag(player, kHostlinkTag));
    EXPECT_EQ(hostlink.componentVersion.revision, run.rig.ImageVersionOf("hostlink.qfw").revision);
    sim::FatVolume* volume = run.rig.World().DataVolume(0);
    ASSERT_NE(volume, nullptr) << "the data area carries a file system";
    const bool formatted = (row.flags & kKrFlagFormat) != 0;
    EXPECT_EQ(volume->ReadFile("song.txt").has_value(), !formatted);
    EXPECT_FALSE(volume->ReadFile("settings.dat").has_value());
    // The shell heard of the data drive going and coming back, by its letter.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].event, kShcneMediaRemoved);
    EXPECT_EQ(notices[1].event, kShcneFreeSpace | kShcneUpdateDir | kShcneMediaInserted);
    EXPECT_EQ(notices[0].path.size(), 3u);
    EXPECT_EQ(notices[0].path.substr(1), L":\\");
    EXPECT_EQ(notices[1].path, notices[0].path);
}

INSTANTIATE_TEST_SUITE_P(Flags, DialogStartFlags, testing::ValuesIn(kStartRows),
                         [](const testing::TestParamInfo<StartRow>& start) {
                             return std::string(start.param.name);
                         });

TEST(DialogStart, AnUpdateThatKeepsTheDataAreaDeletesTheSettingsFile) {
    for (const uint32_t attributes :
         {plat::kFileAttrArchive, plat::kFileAttrReadOnly | plat::kFileAttrHidden}) {
        DialogRunRig run(Player());
        PrepareWrittenPlayer(run, attributes);
        CKrUpdaterDlg& dialog = run.Open(kIddStandard);
        ASSERT_TRUE(run.WaitForReady());
        dialog.Click(kIdcStart);
        EXPECT_EQ(dialog.m_updateFlags, 0x01);
        EXPECT_EQ(run.Status(), run.StatusText(kStageComplete));
        EXPECT_TRUE(run.Logged(L"Deleting the settings.dat file from the player's data drive."));
        sim::FatVolume* volume = run.rig.World().DataVolume(0);
        ASSERT_NE(volume, nullptr);
        EXPECT_FALSE(volume->ReadFile("settings.dat").has_value());
        EXPECT_EQ(volume->ReadFile("song.txt"), std::optional<std::string>("music"));
    }
}

TEST(DialogStart, AFormatLeavesNoSettingsFileToDelete) {
    DialogRunRig run(Player(L"-format"));
    PrepareWrittenPlayer(run);
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    dialog.Click(kIdcStart);
    EXPECT_EQ(dialog.m_updateFlags, 0x03);
    EXPECT_FALSE(run.Logged(L"Deleting the settings.dat file from the player's data drive."));
}

TEST(DialogStart, AFailureAtACommandShowsErrorAndSetsTheExitCode) {
    DialogRunRig run(Player());
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    // The first sector write of a system drive fails.
    sim::ScsiFault fault;
    fault.opcode = 0xC1;
    fault.code = 0x23;
    run.rig.Player().AddFault(fault);

    dialog.Click(kIdcStart);

    EXPECT_NE(g_exitCode, 0);
    EXPECT_NE(KrExitStatus(g_exitCode), 0);
    EXPECT_EQ(run.Status(), run.StatusText(kStageError));
    EXPECT_EQ(run.BoxMessages().size(), 1u) << "one report";
    EXPECT_EQ(run.rig.Player().CountCommands(0xC1, 0x31), 1) << "the player is reset";
    EXPECT_FALSE(dialog.GetDlgItem(kIdcDoNotDisconnect).IsVisible());
    int low = 0;
    int high = 0;
    dialog.m_overallBar.GetRange(&low, &high);
    EXPECT_EQ(dialog.m_overallBar.GetPos(), high) << "Error fills the overall bar";
    EXPECT_FALSE(dialog.m_scanThread) << "the worker stays stopped after a failed update";
}

TEST(DialogStart, APlayerThatComesBackAsAPlayerWaitsForManualRecovery) {
    DialogRunRig run(Player());
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForReady());
    // At START the player shows up as an MTP player whose switch to updater mode fails, is
    // sent to recovery mode and comes back as a player instead.
    run.rig.Log().hook = [&](const std::wstring& line) {
        if (line == L"START button PRESSED.") {
            run.rig.World().Mtp().InjectFault({.code = 0x97F4, .atCall = 1});
            run.rig.Player().Reenumerate(sim::Mode::Mtp, 0);
        } else if (line == L"Waiting for a Player Recovery Class device or a HID device...") {
            run.rig.Player().Reenumerate(sim::Mode::Hostlink, 0);
        }
    };
    const int scansBefore = run.Scans();

    dialog.Click(kIdcStart);
    run.rig.Log().hook = nullptr;

    EXPECT_EQ(g_exitCode, kErrNeedsRecoveryMode);
    EXPECT_EQ(run.Status(), run.StatusText(kStageConnectDevice));
    EXPECT_TRUE(run.Logged(L"Waiting for user to put device in recovery-mode manually..."));
    EXPECT_EQ(run.BoxMessages().size(), 1u);
    EXPECT_EQ(dialog.m_updateFlags, 0);
    EXPECT_EQ(run.rig.Player().CountCommands(0xC1, 0x31), 0) << "no reset";
    ASSERT_TRUE(dialog.m_scanThread) << "a new worker waits for the player";

    // It scans only at the next device change.
    krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(run.Scans(), scansBefore);
    run.rig.World().DeviceChanges().Notify();
    ASSERT_TRUE(run.WaitForReady());
    EXPECT_EQ(run.Scans(), scansBefore + 1);
}

TEST(DialogStart, CloseAndEscapeDoNothingWhileAnUpdateRuns) {
    DialogRunRig run(Player());
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    // The hook runs on whichever thread logs: the engine's and the download animation's.
    std::atomic<bool> tried{false};
    run.rig.Log().hook = [&](const std::wstring& line) {
        // the drives are being locked
        if (line == L"*" + run.StatusText(3) && !tried.exchange(true)) {
            EXPECT_TRUE(dialog.IsBusy());
            EXPECT_TRUE(dialog.GetDlgItem(kIdcDoNotDisconnect).IsVisible());
            dialog.PressEscape();
            dialog.PressCloseBox();
            dialog.Click(kIdcClose);
        }
    };
    dialog.Click(kIdcStart);
    run.rig.Log().hook = nullptr;
    EXPECT_TRUE(tried);
    EXPECT_TRUE(dialog.HasWindow());
    EXPECT_EQ(run.Status(), run.StatusText(kStageComplete));
    // Once it has ended, Escape ends the window.
    dialog.PressEscape();
    EXPECT_FALSE(dialog.HasWindow());
}

TEST(DialogStart, ADeviceChangeDuringAnUpdateStartsNoScan) {
    DialogRunRig run(Player());
    CKrUpdaterDlg& dialog = run.Open(kIddSmall);
    ASSERT_TRUE(run.WaitForReady());
    const int scans = run.Scans();
    run.rig.Log().hook = [&](const std::wstring& line) {
        if (line == L"*" + run.StatusText(3)) {
            run.rig.World().DeviceChanges().Notify(2);
        }
    };
    dialog.Click(kIdcStart);
    run.rig.Log().hook = nullptr;
    krtest::PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(run.Scans(), scans);
    EXPECT_EQ(run.Status(), run.StatusText(kStageComplete));
}

// Holds the first request of the window's scan until the worker is told to end (by START or by
// a Close), then has a termination signal's Close delivered as the program delivers it, posted
// to the UI thread: it runs inside the wait for the worker, on any machine, and the request goes
// on once that Close has begun. Ten seconds at most for each: a hold nobody ends fails the test
// instead of holding it for ever.
class SignalWhileTheWorkerEnds final : public krtest::SpyBlockDevices {
public:
    using krtest::SpyBlockDevices::SpyBlockDevices;
    // The window, known once it exists (before that the request waits).
    void Watch(CKrUpdaterDlg* dialog) {
        m_dialog = dialog;
        m_quit = dialog->m_quitEvent;
        m_watching.Set();
    }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        if (!m_heldOnce.exchange(true)) {
            held.Set();
            const auto limit = std::chrono::seconds(10);
            if (m_watching.WaitRealTime(limit) == plat::WaitResult::Signaled &&
                m_quit->WaitRealTime(limit) == plat::WaitResult::Signaled) {
                CKrUpdaterDlg* dialog = m_dialog;
                plat::Event* closing = &m_closing;
                ui::Post([dialog, closing] {
                    closing->Set();
                    dialog->CloseOnSignal();
                });
                closedWhileHeld = m_closing.WaitRealTime(limit) == plat::WaitResult::Signaled;
            }
        }
        return krtest::SpyBlockDevices::PassThrough(handle, request, reply);
    }
    plat::Event held{true, false};
    std::atomic<bool> closedWhileHeld{false};

private:
    plat::Event m_watching{true, false};
    plat::Event m_closing{true, false};
    // Written before m_watching is set, read after it.
    CKrUpdaterDlg* m_dialog = nullptr;
    plat::EventPtr m_quit;
    std::atomic<bool> m_heldOnce{false};
};

// A signal while the window waits for its scan worker to end, whichever handler waits: START
// pressed as the scan ends (a run that presses it by itself meets this at the end of every
// search), or a Close that a second signal follows. The signal's Close ends the worker inside
// that wait; the waiting handler then finds the worker gone, and START begins no update.
TEST(DialogStart, ASignalWhileTheScanWorkerEndsClosesTheWindowWithoutAnUpdate) {
    struct Case {
        const char* name;
        std::function<void(CKrUpdaterDlg&)> endWorker;
    };
    const Case cases[] = {
        {"START", [](CKrUpdaterDlg& dialog) { dialog.OnStart(); }},
        {"Close", [](CKrUpdaterDlg& dialog) { dialog.OnClose(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRunRig run(Player(L"-silent"));
        SignalWhileTheWorkerEnds devices(&plat::CurrentBlockDevices());
        const plat::ScopedServices installed({.blockDevices = &devices});
        const krtest::CloseWindowFirst closeFirst{run};
        CKrUpdaterDlg& dialog = run.Open(kIddStandard);
        devices.Watch(&dialog);
        ASSERT_TRUE(krtest::PumpUntil([&] { return devices.held.IsSet(); }));
        c.endWorker(dialog);
        EXPECT_TRUE(devices.closedWhileHeld) << "the scan's request went on before the signal";
        EXPECT_FALSE(dialog.HasWindow());
        EXPECT_FALSE(dialog.m_scanThread);
        EXPECT_FALSE(dialog.IsBusy());
        EXPECT_FALSE(run.Logged(run.Text(3207)))
            << "an update began";  // "Firmware Download Started"
        EXPECT_EQ(run.rig.Player().CountCommands(0xC1, 0x23), 0) << "a sector was written";
        EXPECT_EQ(g_exitCode, 0);
    }
}

// --- unattended runs ---

TEST(DialogAutoStart, PressesStartOnceThePlayerIsReadyAndQuits) {
    DialogRunRig run(Player(L"-autostart -autoquit"));
    run.HoldTimeUntilStartIsOffered();
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    EXPECT_EQ(dialog.AutoStart(), 1);
    EXPECT_FALSE(dialog.HasWindow()) << "autoquit closed the window";
    EXPECT_EQ(g_exitCode, 0);
    EXPECT_EQ(KrExitStatus(g_exitCode), 0);
    EXPECT_EQ(dialog.m_updateFlags, 0x01);
    EXPECT_TRUE(run.BoxMessages().empty()) << "no notice with autoquit";
}

// Without a player within the wait: an unattended run ends by itself with -53 (said in a box
// unless silent); a run with someone there leaves the window open.
struct NoPlayerRow {
    const wchar_t* commandLine;
    int layout;
    bool windowStays;
    int exitCode;
    size_t boxes;
};

TEST(DialogAutoStart, WithoutAPlayerWithinTheWait) {
    const NoPlayerRow rows[] = {
        {L"-silent", kIddStandard, false, kErrNotConnectedUpdate, 0},
        {L"-autostart -autoquit", kIddSmall, false, kErrNotConnectedUpdate, 1},
        {L"-autoall", kIddAdvanced, false, kErrNotConnectedUpdate, 1},
        {L"-autostart", kIddStandard, true, 0, 0},
    };
    for (const NoPlayerRow& row : rows) {
        SCOPED_TRACE(plat::ToUtf8(row.commandLine));
        DialogRunOptions options = Player(row.commandLine);
        options.pluggedIn = false;
        DialogRunRig run(std::move(options));
        CKrUpdaterDlg& dialog = run.Open(row.layout);
        EXPECT_EQ(dialog.AutoStart(), 0);
        EXPECT_EQ(dialog.HasWindow(), row.windowStays);
        EXPECT_EQ(g_exitCode, row.exitCode);
        EXPECT_EQ(KrExitStatus(g_exitCode) != 0, row.exitCode != 0);
        EXPECT_EQ(run.BoxMessages().size(), row.boxes);
        EXPECT_EQ(run.rig.Player().CountCommands(0xC1, 0x31), 0);
    }
}

// The rig's folder as a disk busy with other work gives it: every read of a file takes a
// fiftieth of a second of real time, twenty seconds of the player's clock if that ran on. Each
// read notes how far the player's time moved while it took.
class SlowDisk final : public krtest::WrappedHostFiles {
public:
    SlowDisk(const std::filesystem::path& folder, plat::Clock* clock)
        : WrappedHostFiles(&m_posix), m_posix(folder, nullptr), m_clock(clock) {}
    static constexpr std::chrono::milliseconds kReadTime{20};
    std::atomic<int> reads{0};
    std::atomic<uint64_t> longestMsDuringARead{0};

private:
    class Reader final : public plat::FileReader {
    public:
        Reader(std::unique_ptr<plat::FileReader> inner, SlowDisk* disk)
            : m_inner(std::move(inner)), m_disk(disk) {}
        plat::FsResult Read(void* buffer, size_t size, size_t* got) override {
            const uint64_t start = m_disk->m_clock->NowMs();
            std::this_thread::sleep_for(kReadTime);
            const plat::FsResult r = m_inner->Read(buffer, size, got);
            const uint64_t moved = m_disk->m_clock->NowMs() - start;
            ++m_disk->reads;
            uint64_t longest = m_disk->longestMsDuringARead;
            while (moved > longest &&
                   !m_disk->longestMsDuringARead.compare_exchange_weak(longest, moved)) {
            }
            return r;
        }
        plat::FsResult Status(plat::FileStatus* status) override { return m_inner->Status(status); }

    private:
        std::unique_ptr<plat::FileReader> m_inner;
        SlowDisk* m_disk;
    };
    class Folder final : public krtest::ForwardingDirectory {
    public:
        Folder(std::unique_ptr<plat::Directory> inner, SlowDisk* disk)
            : ForwardingDirectory(std::move(inner)), m_disk(disk) {}
        plat::FsResult OpenFile(std::string_view name,
                                std::unique_ptr<plat::FileReader>* reader) override {
            std::unique_ptr<plat::FileReader> inner;
            const plat::FsResult r = Inner().OpenFile(name, &inner);
            if (inner) {
                *reader = std::make_unique<Reader>(std::move(inner), m_disk);
            }
            return r;
        }

    private:
        SlowDisk* m_disk;
    };
    std::unique_ptr<plat::Directory> Wrap(std::unique_ptr<plat::Directory> base) override {
        return std::make_unique<Folder>(std::move(base), this);
    }

    plat::lnx::PosixFileAccess m_posix;
    plat::Clock* m_clock;
};

// The firmware files on a slow disk: their reads are the machine's time, not the player's, so
// that no wait on the player's fast clock runs out while they take (the wait for START, the
// update's own). The unattended run updates as on any disk.
TEST(DialogAutoStart, ReadsOfASlowDiskTakeNoneOfThePlayersTime) {
    DialogRunRig run(Player(L"-silent"));
    auto disk = std::make_unique<SlowDisk>(run.rig.Folder(), &run.rig.World().Clock());
    SlowDisk* reads = disk.get();
    run.rig.World().SetHostFiles(std::move(disk));
    run.HoldTimeUntilStartIsOffered();  // the scan's other work on a busy machine
    CKrUpdaterDlg& dialog = run.Open(kIddSmall);
    EXPECT_EQ(dialog.AutoStart(), 1);
    EXPECT_EQ(g_exitCode, 0);
    EXPECT_EQ(dialog.m_updateFlags, 0x01);
    EXPECT_GT(reads->reads, 0);
    EXPECT_EQ(reads->longestMsDuringARead, 0u);
}

TEST(DialogAutoStart, SilentWithAPlayerUpdatesWithoutAsking) {
    // "silent" takes the defaults: the corrupt licence store is answered Yes without a box.
    DialogRunRig run(Player(L"-silent"));
    PrepareWrittenPlayer(run);
    run.rig.Player().Update(CorruptLicence);
    run.HoldTimeUntilStartIsOffered();
    CKrUpdaterDlg& dialog = run.Open(kIddSmall);
    EXPECT_EQ(dialog.AutoStart(), 1);
    EXPECT_FALSE(dialog.HasWindow());
    EXPECT_EQ(dialog.m_updateFlags, 0x0F);
    EXPECT_EQ(g_exitCode, 0);
    EXPECT_TRUE(run.BoxMessages().empty());
}

}  // namespace
