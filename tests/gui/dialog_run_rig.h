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
#include "sim/sim_world.h"
#include "tests/gui/gui_support.h"
#include "tests/sim/engine_rig.h"
#include "tests/support/test_access.h"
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
            std::make_unique<CKrResource>(&rig.Config(), kEnglish, KrEngineErrors(&rig.Updater()));
        // The application's error report reads the failure's record (the image a -11 names)
        // from the engine it holds, as the program's holds the one its dialog drives: here the
        // rig's, which the rig keeps owning (let go of before the application goes).
        app.m_engine.reset(&rig.Updater());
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
        // Time runs again before the window closes: its worker's waits end on the clock.
        m_startHold->reset();
        Close();
        (void)app.m_engine.release();  // the rig's own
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
    // Stands the world's clock still until a scan offers START; call before Open. An unattended
    // run waits for START on that clock, whose 60 s are 60 ms of real time at the simulator's
    // scale: a scan slowed by a busy machine would miss them. Held, the wait sees START offered
    // on any machine. Time runs on from the UI thread once the scan's enabling of START has
    // reached the window (its write and this release are carried there in order), or once a
    // scan has ended without it, so that a test whose player is not found fails instead of
    // waiting for ever. Uses the log hook.
    void HoldTimeUntilStartIsOffered() {
        *m_startHold = std::make_unique<sim::ScopedTimeHold>(rig.World().Clock());
        std::shared_ptr<std::unique_ptr<sim::ScopedTimeHold>> hold = m_startHold;
        const std::wstring notFound = L"*" + StatusText(kStageConnectDevice);
        const std::wstring failed = L"*" + StatusText(kStageError);
        rig.Log().hook = [hold, notFound, failed](const std::wstring& line) {
            if (line == L"START button enabled." || line == notFound || line == failed) {
                ui::Post([hold] { hold->reset(); });
            }
        };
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
        return krtest::TestAccess::MscDev(e) == nullptr &&
               krtest::TestAccess::MtpDev(e) == nullptr &&
               krtest::TestAccess::RecoveryDev(e) == nullptr &&
               krtest::TestAccess::HidDev(e) == nullptr;
    }

    static constexpr uint16_t kEnglish = 0x0409;

    EngineRig rig;
    CKrUpdaterApp app;
    ui::RecordingBoxes boxes;
    std::unique_ptr<CKrUpdaterDlg> dialog;

private:
    CKrBaseToResource* m_previousBoxResource = nullptr;
    ui::BoxAnswerer* m_previousAnswerer = nullptr;
    // Touched on the UI thread only; shared with the release posted there, which may run after
    // the rig has gone.
    std::shared_ptr<std::unique_ptr<sim::ScopedTimeHold>> m_startHold =
        std::make_shared<std::unique_ptr<sim::ScopedTimeHold>>();
};

}  // namespace krtest
