#pragma once
// The main dialog as the program runs it against the simulated player: the engine rig's world,
// firmware images and log (tests/sim/engine_rig.h), the application object for the error report
// and the exit code, the real string tables, a command line, and boxes answered from a script.
// The window runs modeless and hidden; the test's thread is the UI thread and keeps handling
// events while it waits (krtest::PumpUntil).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cmd_line.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "app/shell_notify.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/updater.h"
#include "plat/text.h"
#include "tests/gui/gui_support.h"
#include "tests/sim/engine_rig.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace krtest {

struct DialogRunOptions {
    std::wstring commandLine;
    EngineRigOptions engine;
    std::vector<int> answers;  // the boxes' answers, in order (then their unattended answer)
    bool pluggedIn = true;     // the player is attached when the window opens
};

class DialogRunRig {
public:
    explicit DialogRunRig(DialogRunOptions options = {})
        : rig(std::move(options.engine)), app(L""), boxes(std::move(options.answers)) {
        g_exitCode = 0;
        KrClearShellNotices();
        app.m_resource =
            std::make_unique<CKrResource>(&rig.Config(), kEnglish, rig.Updater().m_error.get());
        app.m_cmdLine = std::make_unique<CKrCmdLineProcessor>(options.commandLine, &rig.Config());
        rig.Config().SetResource(app.m_resource.get());
        rig.Updater().SetResource(app.m_resource.get());
        rig.Updater().SetCmdLineProcessor(app.m_cmdLine.get());
        m_previousBoxResource = CKrMessageBox::SetResource(app.m_resource.get());
        m_previousAnswerer = ui::SetBoxAnswerer(&boxes);
        rig.Player().SetJanusInitDelay(0);
        rig.Player().SetDataStoreInitDelay(0);
        if (!options.pluggedIn) {
            rig.Player().SetPluggedIn(false);
        }
    }
    ~DialogRunRig() {
        Close();
        (void)ui::SetBoxAnswerer(m_previousAnswerer);
        (void)CKrMessageBox::SetResource(m_previousBoxResource);
        rig.Updater().SetResource(nullptr);
        rig.Updater().SetCmdLineProcessor(nullptr);
        rig.Config().SetResource(nullptr);
        ui::ClearQuit();
    }
    DialogRunRig(const DialogRunRig&) = delete;
    DialogRunRig& operator=(const DialogRunRig&) = delete;

    // Opens the window in a layout, modeless and hidden, as the engine's progress interface; its
    // first scan starts at once.
    CKrUpdaterDlg& Open(int templateId) {
        dialog = std::make_unique<CKrUpdaterDlg>(&rig.Updater(), templateId);
        rig.Updater().SetProgress(dialog.get());
        dialog->SetModal(0);
        EXPECT_TRUE(dialog->Create(false));
        return *dialog;
    }
    // Closes the window (the worker ends first) and deletes the dialog.
    void Close() {
        if (dialog && dialog->HasWindow()) {
            dialog->OnClose();
        }
        dialog.reset();
        rig.Updater().SetProgress(nullptr);
    }

    // --- what the window shows ---
    std::wstring Status() { return dialog->GetDlgItem(kIdcStatus).GetText(); }
    bool StartEnabled() { return dialog->GetDlgItem(kIdcStart).IsEnabled(); }
    // No scan is due or running. The worker's last writes to the window may still be on their
    // way then: PumpUntilIdleAnd handles them before it answers.
    bool Idle() { return dialog->m_scanPending.load() == 0; }
    bool PumpUntilIdleAnd(const std::function<bool()>& done) {
        const bool ok = PumpUntil([&] { return Idle() && done(); });
        (void)ui::PumpMessages();
        return ok;
    }
    std::wstring Text(int id) {
        std::wstring text;
        (void)app.m_resource->LoadString(id, &text);
        return text;
    }
    std::wstring StatusText(int stage) {
        std::wstring text;
        app.m_resource->GetStatusString(stage, &text, 0);
        return text;
    }
    // Waits until no scan is due or running and the window shows the status.
    bool WaitForIdleStatus(int stage) {
        const std::wstring want = StatusText(stage);
        return PumpUntilIdleAnd([&] { return Status() == want; }) && Status() == want;
    }
    // Waits until START is offered after a scan that found the player.
    bool WaitForReady() {
        const bool ready =
            PumpUntilIdleAnd([&] { return StartEnabled(); }) && Status() == StatusText(kStageReady);
        if (!ready) {
            ADD_FAILURE() << "not ready: \"" << plat::ToUtf8(Status()) << "\"\n" << LogText();
        }
        return ready;
    }
    std::string LogText() {
        std::string out;
        for (const std::wstring& line : rig.Lines()) {
            out += plat::ToUtf8(line) + "\n";
        }
        return out;
    }

    // --- what was logged and asked ---
    int LinesEqualTo(const std::wstring& line) {
        const auto lines = rig.Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    bool Logged(const std::wstring& line) { return LinesEqualTo(line) > 0; }
    // The scans so far: each begins with the searching status.
    int Scans() { return LinesEqualTo(L"*" + StatusText(kStageSearching)); }
    // The messages of the boxes shown so far.
    std::vector<std::wstring> BoxMessages() {
        std::vector<std::wstring> out;
        for (const ui::BoxRequest& r : boxes.Requests()) {
            out.push_back(r.message);
        }
        return out;
    }
    bool NoDeviceOpen() {
        const CKrUpdater& e = rig.Updater();
        return e.m_mscDev == nullptr && e.m_mtpDev == nullptr && e.m_recoveryDev == nullptr &&
               e.m_hidDev == nullptr;
    }

    static constexpr uint16_t kEnglish = 0x0409;

    EngineRig rig;
    CKrUpdaterApp app;
    ui::RecordingBoxes boxes;
    std::unique_ptr<CKrUpdaterDlg> dialog;

private:
    CKrBaseToResource* m_previousBoxResource = nullptr;
    ui::BoxAnswerer* m_previousAnswerer = nullptr;
};

}  // namespace krtest
