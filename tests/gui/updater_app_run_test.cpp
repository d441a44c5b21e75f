// The main dialog's run at the end of the start-up: modal, or modeless under the program's own
// loop with "autostart" (hidden with "silent"), and what an unattended run that finds no player
// ends with.
#include <gtest/gtest.h>

#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/recovery_driver.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/running_objects.h"
#include "plat/services.h"
#include "tests/gui/gui_support.h"
#include "tests/support/fat_check.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace {

namespace fs = std::filesystem;

// A whole start-up on a machine with nothing attached: its waits on a fast clock, its lock and
// the recovery-access rule in folders of the test's own, its boxes recorded.
class MainDialogRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_dir.Path() / "run");
        fs::permissions(m_dir.Path() / "run", fs::perms::owner_all);
        fs::create_directory(m_dir.Path() / "rules");
        m_previousTarget = KrSetDriverTarget(KrDriverTarget{m_dir.Path() / "rules", [] {}});
        m_previousBoxes = ui::SetBoxAnswerer(&m_boxes);
        plat::CurrentRegistry().ResetToDefaults();
        plat::CurrentRunningObjectTable().Reset();
        g_exitCode = 0;
        ui::ClearQuit();
    }
    void TearDown() override {
        (void)ui::SetBoxAnswerer(m_previousBoxes);
        (void)KrSetDriverTarget(m_previousTarget);
        plat::CurrentRunningObjectTable().Reset();
        g_exitCode = 0;
        ui::ClearQuit();
    }

    // Runs the program with the command line; during the run, `during` is called on the UI
    // thread as soon as the main window exists. Returns the exit code.
    int Run(const std::wstring& commandLine, std::function<void(CKrUpdaterDlg&)> during = nullptr) {
        KrStartupEnvironment env;
        env.osType = [] { return kOsWinXp; };
        env.isAdministrator = [] { return true; };
        env.instanceFolder = m_dir.Path() / "run";
        CKrUpdaterApp app(commandLine, env);
        auto running = std::make_shared<bool>(true);
        if (during) {
            WhenWindowExists(&app, running, std::move(during));
        }
        (void)app.InitInstance();
        *running = false;
        EXPECT_EQ(app.m_dialog, nullptr) << "the dialog is gone after its run";
        if (app.m_engine) {
            EXPECT_EQ(app.m_engine->m_progress, &KrNullProgress());
            EXPECT_TRUE(app.m_engine->m_cancelEvent == nullptr);
        }
        return app.ExitInstance();
    }

    // Calls act once the run's main window exists; gives up when the run has ended first.
    static void WhenWindowExists(CKrUpdaterApp* app, std::shared_ptr<bool> running,
                                 std::function<void(CKrUpdaterDlg&)> act) {
        // A timer, not a posted call: a call that posts itself again would never let the
        // queue run empty.
        QTimer::singleShot(1, [app, running, act = std::move(act)]() mutable {
            if (!*running) {
                return;
            }
            if (app->m_dialog != nullptr && app->m_dialog->HasWindow()) {
                act(*app->m_dialog);
            } else {
                WhenWindowExists(app, running, std::move(act));
            }
        });
    }

    krtest::TempDir m_dir;
    plat::ScaledClock m_clock{1000};
    plat::ScopedServices m_services{plat::Services{&m_clock}};
    ui::RecordingBoxes m_boxes;
    ui::BoxAnswerer* m_previousBoxes = nullptr;
    KrDriverTarget m_previousTarget;
};

TEST_F(MainDialogRun, WithoutAutostartTheChosenLayoutRunsModallyUntilClosed) {
    int layout = 0;
    int modal = -1;
    bool visible = false;
    bool progress = false;
    const int code = Run(L"/adv", [&](CKrUpdaterDlg& dialog) {
        layout = dialog.Template().id;
        modal = dialog.IsModal();
        visible = dialog.IsWindowVisible();
        progress = dialog.Engine()->m_progress == static_cast<CKrProgress*>(&dialog);
        dialog.Click(kIdcClose);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(layout, kIddAdvanced);
    EXPECT_EQ(modal, 1);
    EXPECT_TRUE(visible);
    EXPECT_TRUE(progress);
}

TEST_F(MainDialogRun, AutostartRunsModelessAndShownUntilTheUserCloses) {
    int modal = -1;
    bool visible = false;
    const int code = Run(L"/autostart /min", [&](CKrUpdaterDlg& dialog) {
        modal = dialog.IsModal();
        visible = dialog.IsWindowVisible();
        EXPECT_EQ(dialog.Template().id, kIddSmall);
        dialog.PressEscape();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(modal, 0);
    EXPECT_TRUE(visible);
    EXPECT_TRUE(m_boxes.Requests().empty()) << "without autoquit the window waits for the user";
}

// Nobody is there to close the window of an unattended run: without a player it ends by itself
// with -53, said in a box unless silent.
TEST_F(MainDialogRun, AnUnattendedRunWithoutPlayerEndsWithNoPlayerFound) {
    EXPECT_EQ(Run(L"/autostart /autoquit"), -53);
    // The last box says why (the scans before may have had their own to say).
    const auto boxes = m_boxes.Requests();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().style & ui::kMbIconMask, ui::kMbIconExclamation);
    EXPECT_EQ(boxes.back().message.rfind(L"The device is not connected to a USB port.", 0), 0u);
    EXPECT_EQ(KrExitStatus(-53), 203);
}

TEST_F(MainDialogRun, ASilentRunWithoutPlayerEndsWithNoPlayerFoundAndNoBox) {
    bool seen = false;
    bool visible = true;
    EXPECT_EQ(Run(L"/silent",
                  [&](CKrUpdaterDlg& dialog) {
                      seen = true;
                      visible = dialog.IsWindowVisible();
                  }),
              -53);
    EXPECT_TRUE(m_boxes.Requests().empty());
    EXPECT_TRUE(seen) << "the window exists while the run waits for a player";
    EXPECT_FALSE(visible) << "and is never shown";
}

}  // namespace
