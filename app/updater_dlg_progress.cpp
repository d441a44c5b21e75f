// The main dialog as the engine's progress interface: the status line and its log line, the two
// bars, the device mode, and the answer whether to go on. Called on whichever thread drives the
// engine (the scan worker, its animation, or the UI thread during START).
#include <string>
#include <utility>

#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "ui/application.h"
#include "ui/threads.h"

namespace {

// How long SetStage waits for the download animation to let go of the step bar.
constexpr uint64_t kStepBarLockMs = 1000;

// Stages whose status text names a drive-table row, and the first status code of each.
struct IndexedStage {
    int stage;
    int firstCode;
    bool fromBootManager;  // the rows count from the boot manager's row
};
constexpr IndexedStage kIndexedStages[] = {
    {7, 7, false},    // erasing a system drive
    {18, 18, false},  // writing a system drive
    {29, 30, true},   // erasing, counted from the boot manager
    {40, 41, true},   // writing, counted from the boot manager
    {56, 56, false},  // writing a FAT copy
};

// Stages that leave the overall bar alone: they belong to the search, not to the update.
bool CountsForOverallBar(int stage) {
    return stage < kStageInitializing || stage > kStageSearching;
}

}  // namespace

int KrIndexedStageCode(int stage, int index, uint8_t bootManagerRow) {
    const int row = index & 0xFF;
    for (const IndexedStage& s : kIndexedStages) {
        if (s.stage == stage) {
            return s.firstCode + row - (s.fromBootManager ? bootManagerRow : 0);
        }
    }
    return stage;
}

std::wstring KrDeviceModeText(const CKrUpdater& engine) {
    // The engine's mode tests in the order the display asks them.
    static constexpr std::pair<int (CKrUpdater::*)() const, const wchar_t*> kModes[] = {
        {&CKrUpdater::IsMtpMode, L"MTP"},         {&CKrUpdater::IsRecoveryClassMode, L"RCV"},
        {&CKrUpdater::IsHidMode, L"HID"},         {&CKrUpdater::IsLimitedMscMode, L"LIM"},
        {&CKrUpdater::IsHostlinkMscMode, L"MSC"}, {&CKrUpdater::IsUpdaterMscMode, L"UPD"},
    };
    for (const auto& [test, text] : kModes) {
        if ((engine.*test)() != 0) {
            return text;
        }
    }
    return {};
}

void CKrUpdaterDlg::SetTotalSteps(int total) {
    m_totalSteps = total;
    if (IsBusy() && m_small == 0) {
        m_overallBar.SetRange(0, total & 0xFFFF);
        (void)m_overallBar.SetStep(1);
    }
}

void CKrUpdaterDlg::SetIndexedStage(int stage, int steps, int index) {
    uint8_t bootManager = 0;
    if (Config() == nullptr || Config()->FindBootManagerDrive(&bootManager) != 0) {
        bootManager = 0;
    }
    SetStage(KrIndexedStageCode(stage, index, bootManager), steps);
}

void CKrUpdaterDlg::SetStage(int stage, int steps) {
    m_stage = stage;
    m_stageSteps = steps;
    if (IsStopped()) {
        return;  // the dialog is closing: nothing more is shown
    }

    std::wstring text;
    if (CKrResource* resource = Resource()) {
        resource->GetStatusString(stage, &text, 0);
    }
    const bool onUiThread = ui::IsUiThread();
    const bool stepsTotal = m_small == 0 && CountsForOverallBar(stage);
    // During an update the engine's next request follows at once: the stage, and the overall
    // bar's step for it, are shown by the next step, which comes while that request is on the
    // wire, so that the device does not wait for the window. Its end, and every stage of the
    // search, show at once.
    const bool owe = onUiThread && IsBusy() && stage != kStageError && stage != kStageComplete;
    if (owe) {
        const int owedSteps = m_owedStage ? m_owedStage->overallSteps : 0;
        m_owedStage = OwedStage{steps, text, owedSteps + (stepsTotal ? 1 : 0)};
    } else {
        if (onUiThread && m_owedStage) {
            // The stages passed over still count on the overall bar.
            for (int i = 0; i < m_owedStage->overallSteps; ++i) {
                StepTotal();
            }
            m_owedStage.reset();
        }
        ShowStage(steps, text);
    }
    m_engine->Log(L"*" + text);
    if (!owe) {
        (void)ui::PumpMessagesPaced();  // a posted quit stays for the next StepStage
        if (stepsTotal) {
            StepTotal();
        }
    }
    if (stage == kStageError || (stage == kStageComplete && m_small == 0)) {
        int low = 0;
        int high = 0;
        m_overallBar.GetRange(&low, &high);
        (void)m_overallBar.SetPos(high);
    }
}

void CKrUpdaterDlg::ShowStage(int steps, const std::wstring& text) {
    if (m_downloadMutexOpen) {
        // The download animation owns the bar's range; the stage only rewinds it, and leaves it
        // when the animation holds on to it too long. The wait serves the animation's own
        // calls to the window.
        if (ui::WaitServingUntil([this] { return m_downloadMutex.try_lock(); }, kStepBarLockMs)) {
            (void)m_stepBar.SetPos(0);
            m_downloadMutex.unlock();
        }
    } else {
        m_stepBar.SetRange(0, steps & 0xFFFF);
        (void)m_stepBar.SetStep(1);
        (void)m_stepBar.SetPos(0);
    }
    GetDlgItem(kIdcStatus).SetText(text);
}

void CKrUpdaterDlg::ShowOwedStage() {
    if (!ui::IsUiThread() || !m_owedStage) {
        return;
    }
    const OwedStage owed = std::move(*m_owedStage);
    m_owedStage.reset();
    ShowStage(owed.steps, owed.text);
    for (int i = 0; i < owed.overallSteps; ++i) {
        StepTotal();
    }
}

int CKrUpdaterDlg::StepStage(int steps) {
    (void)steps;  // the step bar moves with the animations, not with the work
    if (IsStopped()) {
        return 0;
    }
    ShowOwedStage();
    return ui::PumpMessagesPaced();
}

void CKrUpdaterDlg::StepTotal() {
    if (IsStopped() || m_small != 0) {
        return;
    }
    (void)m_overallBar.StepIt();
}

void CKrUpdaterDlg::ShowDeviceMode() {
    // The search tells the mode after each of its looks at the devices: a change told by now
    // is one that look has seen (the scan's rescan rule, updater_dlg_scan.cpp).
    m_changesAtLastLook = m_changesTold.load();
    if (IsStopped()) {
        return;
    }
    // The detail dump carries the mode in every layout; only the advanced layout shows it.
    const std::wstring text = KrDeviceModeText(*m_engine);
    m_details[9] = text;
    if (m_advanced == 0) {
        return;
    }
    ui::Item value = GetDlgItem(kIdcModeValue);
    ui::Item label = GetDlgItem(kIdcModeLabel);
    value.SetText(L"");
    label.Enable(true);
    if (text.empty()) {
        label.Enable(false);
    } else {
        value.SetText(text);
    }
}
