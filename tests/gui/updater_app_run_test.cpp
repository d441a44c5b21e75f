// The main dialog's run at the end of the start-up: modal, or modeless under the program's own
// loop with "autostart" (hidden with "silent"), and what an unattended run that finds no player
// ends with.
#include <gtest/gtest.h>

#include <signal.h>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "app/recovery_driver.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/running_objects.h"
#include "plat/services.h"
#include "plat/text.h"
#include "tests/gui/gui_support.h"
#include "tests/support/fat_check.h"
#include "tests/support/image_builder.h"
#include "tests/support/test_access.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace {

namespace fs = std::filesystem;

// A whole start-up on a machine with nothing attached: its waits on a fast clock, its lock and
// the recovery-access rule in folders of the test's own, its boxes recorded.
class MainDialogRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The firmware set the run reads from its current directory: a tagged image for every
        // file the drive table names.
        CKrConfigInfo config;
        for (const CKrDriveTableRow& row : config.GetDriveTable()) {
            if (!row.fileName.empty()) {
                krtest::WriteFile(m_images.Path() / row.fileName,
                                  krtest::TaggedImageOfSize(4096, {1, 2, 3}, {4, 5, 6}, 1));
            }
        }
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
    int Run(const std::wstring& commandLine, std::function<void(CKrUpdaterDlg&)> during = nullptr,
            plat::SignalWatcherFactory watchSignals = nullptr) {
        KrStartupEnvironment env;
        env.watchSignals = std::move(watchSignals);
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
            EXPECT_EQ(krtest::TestAccess::Progress(*app.m_engine), &KrNullProgress());
            EXPECT_TRUE(KrEngineCancelEvent(app.m_engine.get()) == nullptr);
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
    krtest::ScratchFolder m_images;
    krtest::ScopedHostFolder m_hostFolder{m_images.Path()};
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
        progress =
            krtest::TestAccess::Progress(*dialog.Engine()) == static_cast<CKrProgress*>(&dialog);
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
    const auto boxes = m_boxes.Requests();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.back().style & ui::kMbIconMask, ui::kMbIconExclamation);
    EXPECT_EQ(boxes.back().message.rfind(L"The device is not connected to a USB port.", 0), 0u);
    EXPECT_EQ(KrExitStatus(-53), 203);
}

// A firmware image that is not there makes every update impossible: an unattended run says so
// once and ends with its code at once, neither waiting for START nor blaming the player.
TEST_F(MainDialogRun, AnUnattendedRunWithAnImageMissingEndsWithTheFirmwareErrorOnce) {
    struct Case {
        const wchar_t* commandLine;
        size_t boxes;
    };
    for (const Case& c :
         {Case{L"/autostart /autoquit", 1}, Case{L"/autoall", 1}, Case{L"/silent", 0}}) {
        SCOPED_TRACE(plat::ToUtf8(c.commandLine));
        fs::remove(m_images.Path() / "bootmanager.qfw");
        g_exitCode = 0;
        ui::ClearQuit();
        ui::RecordingBoxes boxes;
        ui::BoxAnswerer* previous = ui::SetBoxAnswerer(&boxes);
        // Not -53: it did not wait out the 60 s for START.
        EXPECT_EQ(Run(c.commandLine), kErrCannotOpenFirmwareFile);
        (void)ui::SetBoxAnswerer(previous);
        const auto asked = boxes.Requests();
        ASSERT_EQ(asked.size(), c.boxes);
        for (const ui::BoxRequest& box : asked) {
            EXPECT_EQ(box.message, L"Unable to open bootmanager.qfw firmware file.");
        }
    }
}

// A watcher whose signals the test sends: its callback runs on a thread of its own, as the
// real watcher's does, and the end it is asked for is recorded instead of taken.
class TestSignals final : public plat::SignalWatcher {
public:
    explicit TestSignals(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {}
    ~TestSignals() override {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool IsRunning() const override { return true; }
    void EndProcessNow(int, std::string_view) override { ++ends; }
    void Send(int sig) {
        m_thread = std::thread([this, sig] { m_onSignal(sig); });
    }
    std::atomic<int> ends{0};

private:
    std::function<void(int)> m_onSignal;
    std::thread m_thread;
};

// A signal while the scan's error box is open (the box is the scan worker's, carried to the UI
// thread, and the worker waits for it): the box is answered as Close answers it, and the window
// closes after it; neither thread waits for the other for ever. A window that nobody asked to
// update ends as its Close would: the scan's error is no failed update.
TEST_F(MainDialogRun, ASignalWhileTheScansErrorBoxIsOpenAnswersItAndCloses) {
    fs::remove(m_images.Path() / "bootmanager.qfw");
    (void)ui::SetBoxAnswerer(nullptr);  // real boxes, drawn offscreen
    TestSignals* watcherSent = nullptr;
    bool boxAnswered = false;
    QString boxText;
    const auto factory = [&](std::function<void(int)> onSignal) {
        auto watcher = std::make_unique<TestSignals>(std::move(onSignal));
        watcherSent = watcher.get();
        return std::unique_ptr<plat::SignalWatcher>(std::move(watcher));
    };
    // The main window runs modal too: the box is the modal window that is a message box.
    std::function<void()> whenBoxOpens = [&] {
        auto* w = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (w == nullptr || !w->isVisible()) {
            QTimer::singleShot(1, whenBoxOpens);
            return;
        }
        boxText = w->text();
        watcherSent->Send(SIGTERM);
        // The signal reaches the window through the UI thread, here inside the box's own loop.
        krtest::PumpUntil([&] { return !w->isVisible(); }, std::chrono::seconds(20));
        boxAnswered = !w->isVisible();
    };
    QTimer::singleShot(1, whenBoxOpens);
    EXPECT_EQ(Run(L"/std", nullptr, factory), 0);
    EXPECT_EQ(boxText, "Unable to open bootmanager.qfw firmware file.");
    EXPECT_TRUE(boxAnswered);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a box was left on screen";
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
