// The last stretch of the start-up: the main dialog's layout, its run (modal, or modeless under
// the program's own loop with "autostart", hidden with "silent") and its end.
#include <memory>

#include "app/cmd_line.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "ui/threads.h"

namespace {

// Layouts: 1 small, 2 standard, 3 advanced.
enum : int { kStyleSmall = 1, kStyleStandard = 2, kStyleAdvanced = 3 };

int TemplateOfStyle(int style) {
    switch (style) {
        case kStyleSmall:
            return kIddSmall;
        case kStyleAdvanced:
            return kIddAdvanced;
        default:
            return kIddStandard;
    }
}

}  // namespace

void CKrUpdaterApp::ChooseDialogStyle() {
    m_dialogStyle = m_config->GetDialogStyle();
    const KrResInfoValue bound = KrReadResInfo(kResInfoDialogStyle);
    // 0 keeps the configuration's layout, and so does a value that names none.
    if (bound.value && *bound.value >= kStyleSmall && *bound.value <= kStyleAdvanced) {
        m_dialogStyle = static_cast<int>(*bound.value);
    }
    if (m_cmdLine) {
        // The parser lets at most one of them through; the later test wins all the same.
        if (m_cmdLine->m_min) {
            m_dialogStyle = kStyleSmall;
        }
        if (m_cmdLine->m_std) {
            m_dialogStyle = kStyleStandard;
        }
        if (m_cmdLine->m_adv) {
            m_dialogStyle = kStyleAdvanced;
        }
    }
}

void CKrUpdaterApp::RunMainDialog() {
    ChooseDialogStyle();
    auto dialog = std::make_unique<CKrUpdaterDlg>(m_engine.get(), TemplateOfStyle(m_dialogStyle));
    m_dialog = dialog.get();
    (void)PumpMessages();  // a stop asked for meanwhile is read just below
    if (IsStopRequested()) {
        m_dialog = nullptr;  // told to stop before the window opened: it never does
        return;
    }
    m_dialog->SetMainWindow();
    m_engine->SetProgress(m_dialog);

    const bool autoStart = m_cmdLine && m_cmdLine->m_autoStart;
    if (autoStart) {
        m_dialog->SetModal(0);
        if (m_dialog->Create(!m_cmdLine->m_silent)) {
            // The whole update runs inside; an unattended run that finds no player closes the
            // window there itself, so that the loop below ends.
            (void)m_dialog->AutoStart();  // its outcome is the dialog's exit code
            ui::RunUntilQuit();
        }
    } else {
        m_dialog->SetModal(1);
        (void)m_dialog->DoModal();  // the window's answer is its Close; the outcome is its code
    }

    // The engine outlives the dialog: it forgets the dialog's progress and cancel event first.
    m_engine->SetProgress(nullptr);
    m_engine->SetCancelEvent(nullptr);
    m_dialog = nullptr;
    dialog.reset();
}
