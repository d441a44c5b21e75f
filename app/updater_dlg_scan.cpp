// The main dialog's device scan: the worker that scans once at start-up and once after each
// device change, the step-bar animations of a scan and of an update, the pop-up closer, and the
// device-change handler.
//
// One thread drives the engine at a time: a scan holds m_engineLock from its first control
// write to its last, and START ends the worker before it touches the engine. Device changes
// reach the window only while a worker runs; they are posted to the UI thread from the device
// source's own thread.
#include <atomic>
#include <chrono>
#include <memory>

#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/error_codes.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/device_changes.h"
#include "plat/volumes.h"
#include "ui/threads.h"
#include "ui/wait_cursor.h"

namespace {

// The searching animation steps the bar every 600 ms over 10 steps; the download animation every
// 500 ms over 12, on the wall clock: it runs beside the update and is a person's, however fast
// the device's time runs (each step repaints the bar).
constexpr uint64_t kSearchAnimationMs = 600;
constexpr int kSearchAnimationSteps = 10;
constexpr std::chrono::milliseconds kDownloadAnimationPeriod{500};
constexpr int kDownloadAnimationSteps = 12;
// The pop-up closer looks this often while a scan runs.
constexpr uint64_t kPopupCloserMs = 25;
// A device that has just changed is given this long to settle before the next scan looks.
constexpr uint64_t kDeviceSettleMs = 3000;
// How long the download animation waits for SetStage to let go of the step bar.
constexpr uint64_t kStepBarLockMs = 1000;

// What the worker's device-change listener shares with it: whether the window may still be
// told (false once the worker has gone).
struct ChangeWatch {
    std::atomic<bool> delivering{true};
};

// Whether the drive letter is one of the machine's drives now.
bool DriveIsThere(wchar_t letter) {
    return letter >= L'A' && letter <= L'Z' &&
           (plat::CurrentVolumes().LogicalDriveMask() & (1u << (letter - L'A'))) != 0;
}

bool TakeStepBar(CKrUpdaterDlg* dialog) {
    return ui::WaitServingUntil([dialog] { return dialog->m_downloadMutex.try_lock(); },
                                kStepBarLockMs);
}

// A stage change on the UI thread may be waiting for the bar: it takes it at once, not at the
// end of its wait's slice.
void GiveStepBarBack(CKrUpdaterDlg* dialog) {
    dialog->m_downloadMutex.unlock();
    ui::WakeServingWaits();
}

// Waits for a thread the dialog started to end, serving the UI thread's calls meanwhile when it
// is the UI thread that waits; then it is gone.
void JoinServing(std::unique_ptr<plat::WorkerThread>* thread) {
    if (!*thread) {
        return;
    }
    plat::WorkerThread* t = thread->get();
    // No time-out: the wait ends only once the thread is done.
    (void)ui::WaitServingUntil([t] { return t->IsDone(); }, plat::kInfinite);
    (*thread)->Join();
    thread->reset();
}

}  // namespace

bool KrIsNoPlayerResult(int result) {
    return result == kOk || result == kErrDeviceNotConnected || result == kErrNotConnectedUpdate ||
           result == kErrNotConnectedVersions;
}

// --- the worker ---

unsigned CKrUpdaterDlg::ScanThread(CKrUpdaterDlg* dialog) {
    auto watch = std::make_shared<ChangeWatch>();
    std::unique_ptr<plat::DeviceChangeSubscription> subscription =
        plat::CurrentDeviceChanges().Subscribe([dialog, watch] {
            ++dialog->m_changesTold;
            ui::Post([dialog, watch] {
                if (watch->delivering) {
                    // Its answer is for the system, which asks nothing here.
                    (void)dialog->OnDeviceChange(kDbtDevNodesChanged, 0);
                }
            });
        });

    const auto quitting = [dialog] { return dialog->m_quitEvent->IsSet() || dialog->IsStopped(); };
    bool running = true;
    while (running) {
        if (dialog->m_rescanEvent->Wait(plat::kInfinite) != plat::WaitResult::Signaled) {
            continue;
        }
        if (dialog->m_quitEvent->IsSet()) {
            break;
        }
        for (;;) {
            dialog->m_changesAtLastLook = dialog->m_changesTold.load();
            dialog->Scan();
            if (quitting() || !dialog->ChangedSinceLastLook()) {
                break;
            }
            // A device changed after the search last looked: what the scan showed may be stale
            // already (an unplug in the middle of it), and a change absorbed into a running scan
            // is otherwise lost. One more scan, as a change would start once the device has
            // settled.
            dialog->DisableForRescan();
            if (dialog->m_quitEvent->Wait(kDeviceSettleMs) == plat::WaitResult::Signaled) {
                running = false;
                break;
            }
        }
        --dialog->m_scanPending;
        // A notice handled after the check above and before the scan was no longer due was
        // absorbed into this scan, which had already looked: it starts a scan of its own here.
        long idle = 0;
        if (running && !quitting() && dialog->ChangedSinceLastLook() &&
            dialog->m_scanPending.compare_exchange_strong(idle, 1)) {
            dialog->DisableForRescan();
            if (dialog->m_quitEvent->Wait(kDeviceSettleMs) == plat::WaitResult::Signaled) {
                running = false;
            } else {
                dialog->m_rescanEvent->Set();
            }
        }
    }
    subscription.reset();  // no listener call runs any more
    watch->delivering = false;
    return 0;
}

bool CKrUpdaterDlg::FoundPlayerIsThere() const {
    const wchar_t letter = m_scanLetter.load();
    return letter != 0 && DriveIsThere(letter);
}

bool CKrUpdaterDlg::ChangedSinceLastLook() const {
    // The changes a search's own switch of the player makes (it leaves and comes back) are often
    // told only after the search has found it back: a player still under the letter the scan
    // found it at is what the scan showed.
    return m_changesTold.load() != m_changesAtLastLook.load() && !FoundPlayerIsThere();
}

void CKrUpdaterDlg::DisableForRescan() {
    if (m_small == 0) {
        GetDlgItem(kIdcShowVersionDetails).Enable(false);
    }
    GetDlgItem(kIdcStart).Enable(false);
    EnableOptions(false);
}

void CKrUpdaterDlg::Scan() {
    const std::lock_guard<std::mutex> engineOwner(m_engineLock);
    if (m_small == 0) {
        GetDlgItem(kIdcShowVersionDetails).Enable(false);
    }
    StartAnimation(&SearchAnimationThread);
    const int osKind = CKrGlobals::GetOsType();
    if (osKind == kOsVista32 || osKind == kOsVista64) {
        m_popupCloserStop = std::make_shared<plat::Event>(true, false);
        auto closer = std::make_unique<plat::WorkerThread>();
        // The thread's exit code has no reader.
        if (closer->Start([this] { (void)PopupCloserThread(this); })) {
            m_popupCloser = std::move(closer);
        }
    }

    const int result = m_engine->PrepareDeviceForUpdate(0);

    if (m_popupCloser) {
        m_popupCloserStop->Set();
        JoinServing(&m_popupCloser);
    }
    m_popupCloserStop.reset();
    StopAnimation();

    if (IsStopped()) {
        return;  // the dialog is closing: nothing more is shown
    }
    m_scanLetter = m_engine->IsDeviceConnected() ? m_engine->GetDriveLetter() : L'\0';
    const int stage = m_stage;
    if (stage != kStageSearching && stage != kStageInitializing) {
        SetStage(kStageSearchDone, 0);
        (void)m_stepBar.SetPos(0);
        if (m_small == 0) {
            (void)m_overallBar.SetPos(0);
        }
    }
    if (result != 0) {
        ReportError(result);
    }
    const int versions = ShowVersions(result);
    m_scanError = result != 0 ? result : versions;

    bool ready = false;
    if (!m_engine->IsDeviceConnected()) {
        GetDlgItem(kIdcCurrentFwVersion).SetText(L"");
        EnableOptions(false);
        GetDlgItem(kIdcStart).Enable(false);
        if (m_stage == kStageSearching) {
            // A search that failed for another reason than a missing player (a firmware
            // image, say) says so; asking for a player that is there would mislead.
            if (KrIsNoPlayerResult(result)) {
                SetStage(kStageConnectDevice, 0);
            } else {
                SetStage(kStageError, 0);
                if (m_small == 0) {
                    (void)m_overallBar.SetPos(0);  // no update has run
                }
            }
        }
        ClearDetails();
    } else if (versions == 0) {
        RefreshDeviceDetails();
        ShowMediaType();
        ShowDataDriveDetails();
        EnableOptions(true);
        ready = true;
    }
    // A player that was found leaves no device object open between scans (START searches
    // again); START is offered only once they are closed.
    if (m_engine->IsDeviceConnected() || m_engine->IsRecoveryClassMode() || m_engine->IsHidMode()) {
        m_engine->CloseAllDevices();
    }
    if (ready) {
        GetDlgItem(kIdcStart).Enable(true);
        SetStage(kStageReady, 0);
        m_engine->Log(L"START button enabled.");
    }
    if (m_small == 0) {
        GetDlgItem(kIdcShowVersionDetails).Enable(true);
    }
    (void)ui::PumpMessages();  // a posted quit stays for the main loop
}

// --- the animations and the pop-up closer ---

void CKrUpdaterDlg::StartAnimation(unsigned (*entry)(CKrUpdaterDlg*)) {
    m_animStopEvent = std::make_shared<plat::Event>(false, false);
    auto thread = std::make_unique<plat::WorkerThread>();
    if (thread->Start([this, entry] { (void)entry(this); })) {  // its exit code has no reader
        m_animThread = std::move(thread);
    }
    // Without its thread the bar stands still; the scan or the update goes on all the same.
}

void CKrUpdaterDlg::StopAnimation() {
    if (m_animStopEvent) {
        m_animStopEvent->Set();
    }
    JoinServing(&m_animThread);
    m_animStopEvent.reset();
}

unsigned CKrUpdaterDlg::SearchAnimationThread(CKrUpdaterDlg* dialog) {
    const plat::EventPtr stop = dialog->m_animStopEvent;
    dialog->SetTotalSteps(1);
    dialog->SetStage(kStageSearching, kSearchAnimationSteps);
    while (stop->Wait(kSearchAnimationMs) == plat::WaitResult::Timeout && !dialog->IsStopped()) {
        (void)dialog->m_stepBar.StepIt();  // past its end the bar starts again at 0
        (void)dialog->StepStage(1);        // the loop watches the stop itself
    }
    return 0;
}

unsigned CKrUpdaterDlg::DownloadAnimationThread(CKrUpdaterDlg* dialog) {
    const plat::EventPtr stop = dialog->m_animStopEvent;
    dialog->m_stepBar.SetRange(0, kDownloadAnimationSteps);
    (void)dialog->m_stepBar.SetStep(1);
    (void)dialog->m_stepBar.SetPos(0);
    while (stop->WaitRealTime(kDownloadAnimationPeriod) == plat::WaitResult::Timeout &&
           !dialog->IsStopped()) {
        if (TakeStepBar(dialog)) {  // a step is skipped while SetStage holds the bar
            (void)dialog->m_stepBar.StepIt();
            GiveStepBarBack(dialog);
        }
    }
    if (TakeStepBar(dialog)) {
        (void)dialog->m_stepBar.SetPos(0);
        GiveStepBarBack(dialog);
    }
    return 0;
}

unsigned CKrUpdaterDlg::PopupCloserThread(CKrUpdaterDlg* dialog) {
    // The system's "Microsoft Windows" pop-ups that a player raises while it changes its USB
    // identity have no counterpart here: the closer keeps its rhythm and finds nothing to close.
    const plat::EventPtr stop = dialog->m_popupCloserStop;
    while (!stop->IsSet()) {
        plat::SleepMs(kPopupCloserMs);
    }
    return 0;
}

// --- device changes ---

bool CKrUpdaterDlg::OnDeviceChange(unsigned event, uintptr_t data) {
    (void)data;
    if (event != kDbtDevNodesChanged || !m_scanThread) {
        return true;
    }
    // A worker on its way out, a closing window and an update take no scan; nor does a change
    // that leaves the player the last scan found where it was (often the echo of that scan's
    // own switch of the player, told after the scan had ended).
    if ((m_quitEvent && m_quitEvent->IsSet()) || IsStopped() || IsBusy() || FoundPlayerIsThere()) {
        return true;
    }
    long idle = 0;
    if (!m_scanPending.compare_exchange_strong(idle, 1)) {
        return true;  // absorbed into the scan that is due or running
    }
    DisableForRescan();
    {
        const ui::WaitCursor waitCursor;
        plat::SleepMs(kDeviceSettleMs);
    }
    m_rescanEvent->Set();
    return true;
}

// --- reporting ---

void CKrUpdaterDlg::ReportError(int code) {
    if (CKrUpdaterApp* app = KrTheApp()) {
        app->ReportError(code, this);
    } else {
        // Without the application (a dialog of its own in a test) there is only the log.
        m_engine->Log(L"Error " + std::to_wstring(code));
    }
}
