// START: the update on the UI thread, from the click to "Complete" or "Error". The scan worker
// is ended first (so that nothing else drives the engine), the engine finds the player again
// with the START-time steps, the flags are decided (app/update_flags.h), the update runs between
// the two shell notices, the player's settings file goes after an update that kept the data
// area, and the player is reset. With "autostart" the program presses START itself.
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "app/cmd_line.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "app/shell_notify.h"
#include "app/update_flags.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/file_access.h"
#include "ui/threads.h"
#include "ui/wait_cursor.h"

namespace {

// Texts of START (string ids).
enum : int {
    kIdsDatabaseNotice = 3636,
    kIdsDownloadStarted = 3207,
};

// After the shell was told the medium went, it is given this long to let go of it.
constexpr uint64_t kShellLetGoMs = 1000;
// AutoStart looks at START this often, this many times (60 s).
constexpr uint64_t kAutoStartPollMs = 100;
constexpr int kAutoStartPolls = 600;
// Chips from this id on keep their database themselves: no notice after the update.
constexpr uint16_t kFirstChipWithoutNotice = 0x7C00;
// The flags whose update leaves the player's content database to be rebuilt.
constexpr uint8_t kRebuildsDatabase = kKrFlagFormat | kKrFlagFullErase | kKrFlagEraseAll;
// The warning blinks every 500 ms (speed 2).
constexpr unsigned kWarningFlashSpeed = 2;

// The player's settings file at the root of its data drive, which an update that keeps the data
// area leaves behind with the old firmware's settings.
constexpr std::string_view kSettingsFile = "SETTINGS.DAT";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The system error that goes with a failed file operation, as the error record keeps it.
int SystemErrorOf(plat::FsResult result) {
    switch (result) {
        case plat::FsResult::kNotFound:
            return ENOENT;
        case plat::FsResult::kBadName:
            return EINVAL;
        case plat::FsResult::kWrongType:
            return EISDIR;
        case plat::FsResult::kUnavailable:
            return ENODEV;
        default:
            return EIO;
    }
}

// The flag decision's view of the dialog: the engine's queries, the Option boxes and the check
// boxes of the layout.
class DialogFlagEnvironment final : public KrUpdateFlagEnvironment {
public:
    explicit DialogFlagEnvironment(CKrUpdaterDlg& dialog) : m_d(dialog) {}

    int PrepareDeviceForUpdate() override { return m_d.m_engine->PrepareDeviceForUpdate(1); }
    bool IsStopped() override { return m_d.IsStopped(); }
    void ResetBars() override {
        (void)m_d.m_stepBar.SetPos(0);
        if (m_d.IsSmall() == 0) {
            (void)m_d.m_overallBar.SetPos(0);
        }
    }
    bool IsDeviceConnected() override { return m_d.m_engine->IsDeviceConnected() != 0; }
    int LoadFirmwareImages() override { return m_d.m_engine->LoadFirmwareImages(); }
    int GetJanusStatus(uint8_t* status) override { return m_d.m_engine->GetJanusStatus(status); }
    int IsReallocationNeeded(int* needed) override {
        return m_d.m_engine->IsReallocationNeeded(needed);
    }
    int Ask(int stringId) override {
        const std::wstring question = m_d.LoadText(stringId);
        // Where nobody can answer, nothing is erased.
        return CKrMessageBox::ShowPlain(kKrBoxOption, question, &m_d, ui::kIdNo);
    }
    bool IsFormatChecked() override { return m_d.m_formatCheck.GetCheck() == ui::kChecked; }
    void CheckFormat() override { m_d.m_formatCheck.SetCheck(ui::kChecked); }
    bool IsFullEraseChecked() override { return m_d.m_fullEraseCheck.GetCheck() == ui::kChecked; }
    void CheckFullErase() override { m_d.m_fullEraseCheck.SetCheck(ui::kChecked); }
    void EnableFileSystemBox() override { m_d.m_fileSystemBox.Enable(true); }

private:
    CKrUpdaterDlg& m_d;
};

}  // namespace

void CKrUpdaterDlg::OnStart() {
    if (m_closeRequested) {
        return;  // told to stop: no update begins
    }
    const ui::WaitCursor waitCursor;
    m_engine->Log(L"START button PRESSED.");
    const CKrCmdLineProcessor* options = Options();
    const bool takeDefaults = options != nullptr && options->m_default != 0;
    const bool autoQuit = options != nullptr && options->m_autoQuit != 0;

    // Asked before the worker is ended, so that a No leaves the window following the player.
    if (m_small == 0 && m_formatCheck.GetCheck() == ui::kChecked && Config() != nullptr &&
        Config()->GetFormatDataAreaDefault() != 0 && !takeDefaults) {
        const std::wstring question = LoadText(kIdsFormatCheckedQuestion);
        if (CKrMessageBox::ShowPlain(kKrBoxOption, question, this, ui::kIdNo) != ui::kIdYes) {
            return;
        }
    }
    // The worker may be in the middle of a scan (START was pressed as it enabled the button):
    // the scan ends first, whatever time it takes, so that only this thread drives the engine.
    EndScanWorker(false);
    if (m_closeRequested || IsStopped()) {
        return;  // the window closed while the scan ended (Close, a signal): no update begins
    }
    m_scanLetter = L'\0';  // the update moves the player: the next scan starts afresh

    DumpDetails(true);
    (void)BeginUpdate();  // it answers 0
    m_updateFlags = 0;

    m_downloadMutexOpen = true;
    StartAnimation(&DownloadAnimationThread);
    const int result = DoUpdate();
    StopAnimation();
    m_downloadMutexOpen = false;

    if (result != 0) {
        g_exitCode = result;
        ReportError(result);
    }
    if (result == kErrNeedsRecoveryMode) {
        m_engine->Log(L"Waiting for user to put device in recovery-mode manually...");
        m_quitEvent->Reset();
        m_rescanEvent->Reset();
        SetStage(kStageConnectDevice, 0);
        m_scanPending = 0;        // the new worker scans at the next device change
        (void)StartScanWorker();  // without a worker the window shows no player
    } else {
        ShowDataDriveDetailsAfterUpdate();
    }
    if (m_updateFlags != 0) {
        (void)m_engine->ChipReset();  // the player restarts into its new firmware or not at all
    }
    EndUpdate();
    if (m_writing) {
        m_writing = false;
        if (CKrUpdaterApp* app = KrTheApp()) {
            app->EndWrites();  // a termination signal may end the program from here on
        }
    }

    if (result == 0) {
        SetStage(kStageComplete, 1);
        (void)StepStage(1);  // the run is over: no cancel to hear
        uint16_t chipId = 0xFFFF;
        (void)m_engine->GetChipMajorRevId(&chipId);  // unknown: no notice
        if (chipId < kFirstChipWithoutNotice && !autoQuit && !m_closeRequested &&
            Config() != nullptr && Config()->GetShowDatabaseNotice() != 0 &&
            (m_updateFlags & kRebuildsDatabase) != 0) {
            const std::wstring notice = LoadText(kIdsDatabaseNotice);
            // OK is the box's one answer.
            (void)CKrMessageBox::ShowPlain(kKrBoxInformation, notice, this);
        }
    } else if (result != kErrNeedsRecoveryMode) {
        SetStage(kStageError, 1);
        (void)StepStage(1);  // the run is over: no cancel to hear
    }
    // A termination signal that came during the update closes the window now that it is over.
    if (autoQuit || m_closeRequested) {
        OnClose();
    }
}

int CKrUpdaterDlg::DecideUpdateFlags(uint8_t* flags) {
    const CKrCmdLineProcessor* options = Options();
    KrFlagOptions flagOptions;
    if (options != nullptr) {
        flagOptions.eraseMedia = options->m_eraseMedia != 0;
        flagOptions.takeDefaults = options->m_default != 0;
        flagOptions.recover2dd = options->m_recover2dd != 0;
    }
    const KrLayout layout = m_small != 0      ? KrLayout::Small
                            : m_advanced != 0 ? KrLayout::Advanced
                                              : KrLayout::Standard;
    DialogFlagEnvironment environment(*this);
    return KrDecideUpdateFlags(layout, flagOptions, environment, flags);
}

int CKrUpdaterDlg::DoUpdate() {
    const int decided = DecideUpdateFlags(&m_updateFlags);
    if (decided != 0) {
        return decided;
    }
    if (m_updateFlags == 0) {
        return 0;  // nothing to write: the user declined, or the dialog is closing
    }
    // The last moment a termination signal stops the program before anything is written; from
    // here on it waits for the update's end.
    CKrUpdaterApp* app = KrTheApp();
    if (IsStopped() || m_closeRequested || (app != nullptr && !app->BeginWrites())) {
        m_updateFlags = 0;  // nothing written: no reset of the player either
        return 0;
    }
    m_writing = true;
    // The shell hears of the player's data drive by its letter; a player without one has
    // nothing the shell could hold on to.
    const wchar_t letter = m_engine->GetDriveLetter();
    const std::wstring root = std::wstring(1, letter) + L":\\";
    if (letter != 0) {
        KrShellChangeNotify(kShcneMediaRemoved, kShcnfPathW | kShcnfFlush, root);
        plat::SleepMs(kShellLetGoMs);
    }
    const int result = m_engine->UpdateDevice(m_updateFlags);
    if (letter != 0) {
        KrShellChangeNotify(kShcneFreeSpace | kShcneUpdateDir | kShcneMediaInserted,
                            kShcnfPathW | kShcnfFlush, root);
    }
    (void)ShowVersions();  // a failure was reported by it

    if ((m_updateFlags & kKrFlagFormat) == 0 && result == 0 && letter != 0) {
        DeleteSettingsFile(letter);
    }
    return result;
}

void CKrUpdaterDlg::DeleteSettingsFile(wchar_t letter) {
    std::unique_ptr<plat::VolumeFiles> volume;
    if (plat::CurrentFileAccess().OpenVolume(letter, &volume) != plat::FsResult::kOk) {
        return;  // no file system to look in: no settings file either
    }
    plat::Directory& root = volume->Root();
    std::vector<plat::DirEntry> entries;
    if (root.List(&entries) != plat::FsResult::kOk) {
        return;
    }
    const plat::DirEntry* settings = nullptr;
    for (const plat::DirEntry& entry : entries) {
        if (entry.kind == plat::EntryKind::kFile && EqualsIgnoringCase(entry.name, kSettingsFile)) {
            settings = &entry;
            break;
        }
    }
    if (settings == nullptr) {
        return;
    }
    // A read-only, hidden or system file is deleted all the same.
    (void)root.SetAttributes(settings->name, 0);  // a failure shows in the delete
    m_engine->Log(L"Deleting the settings.dat file from the player's data drive.");
    plat::FsResult deleted = root.DeleteFile(settings->name);
    if (deleted == plat::FsResult::kOk) {
        deleted = volume->Flush();
    }
    if (deleted != plat::FsResult::kOk) {
        m_engine->Log(L" FAIL");
        if (CKrError* errors = KrEngineErrors(m_engine)) {
            errors->SetError(kErrCannotDeleteSettings, SystemErrorOf(deleted));
        }
        ReportError(kErrCannotDeleteSettings);
    }
}

int CKrUpdaterDlg::BeginUpdate() {
    (void)CKrProgress::BeginUpdate();  // the base marks the progress busy and answers 0
    CKrResource* resource = Resource();
    const std::wstring started = LoadText(kIdsDownloadStarted);
    m_engine->Log(started);
    std::wstring empty;
    if (resource != nullptr) {
        resource->GetStatusString(kStageSearchDone, &empty, 0);
    }
    GetDlgItem(kIdcStatus).SetText(empty);
    (void)m_stepBar.SetPos(0);

    const CKrCmdLineProcessor* options = Options();
    if (options != nullptr && options->m_langId != 0) {
        m_engine->SetLanguageId(options->m_langId);
    }
    if (m_small == 0) {
        m_formatCheck.Enable(false);
        if (m_advanced != 0) {
            m_fullEraseCheck.Enable(false);
        }
        (void)m_overallBar.SetPos(0);
        GetDlgItem(kIdcShowVersionDetails).Enable(false);
        GetDlgItem(kIdcDoNotDisconnect).Show(true);
        m_doNotDisconnect.FlashText(1, kWarningFlashSpeed);
        // The box's choice counts only when it offers a list and one of it is chosen; else the
        // user's language and the "lang" option stand.
        if (m_advanced != 0 && m_languageCount != 0 && m_languageBox.IsEnabled()) {
            const int selected = m_languageBox.GetCurSel();
            if (selected != ui::kCbErr) {
                m_engine->SetLanguageId(static_cast<uint16_t>(m_languageBox.GetItemData(selected)));
            }
        }
    }
    EnableOptions(false);
    GetDlgItem(kIdcStart).Enable(false);
    GetDlgItem(kIdcClose).Enable(false);
    return 0;
}

void CKrUpdaterDlg::EndUpdate() {
    ShowOwedStage();  // the last stage of an update that ended without one of its own
    if (m_small == 0) {
        GetDlgItem(kIdcShowVersionDetails).Enable(true);
        m_doNotDisconnect.FlashText(0, 0);
        GetDlgItem(kIdcDoNotDisconnect).Show(false);
        // The bold font stays: a second update after a manual recovery shows it again.
    }
    GetDlgItem(kIdcClose).Enable(true);
    SetFocus();
    CKrProgress::EndUpdate();
}

int CKrUpdaterDlg::AutoStart() {
    ui::Item start = GetDlgItem(kIdcStart);
    const CKrCmdLineProcessor* options = Options();
    const bool autoQuit = options != nullptr && options->m_autoQuit != 0;
    // A scan that has ended with a failure other than a missing player (a firmware image that
    // cannot be read) leaves START off for good: waiting on would only end in "not connected".
    const auto scanFailed = [this] {
        return m_scanPending.load() == 0 && !KrIsNoPlayerResult(m_scanError.load());
    };
    for (int poll = 0; poll < kAutoStartPolls && !start.IsEnabled(); ++poll) {
        (void)ui::WaitServingUntil([&] { return start.IsEnabled() || scanFailed(); },
                                   kAutoStartPollMs);  // a time-out only polls again
        if (ui::PumpMessages() == 0 || m_closeRequested) {
            return 0;  // the window went meanwhile, or is going
        }
        if (!start.IsEnabled() && scanFailed()) {
            if (autoQuit) {
                g_exitCode = m_scanError.load();  // the scan has reported it, once
                OnClose();
            }
            return 0;
        }
    }
    if (start.IsEnabled()) {
        OnStart();
        return 1;
    }
    // No player within the wait. Unattended, the run ends here and says why, rather than
    // waiting in a window nobody may see.
    if (autoQuit) {
        g_exitCode = kErrNotConnectedUpdate;
        ReportError(kErrNotConnectedUpdate);
        OnClose();
    }
    return 0;
}
