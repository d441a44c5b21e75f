#pragma once
// The services the main dialog runs on, as the application builds them: configuration, engine,
// the real string tables in one language, a command line, a log kept in memory, and boxes that
// are answered from a script and recorded. The recovery-access rule goes into a folder of the
// rig's own.
#include <memory>
#include <string>
#include <vector>

#include "app/cmd_line.h"
#include "app/message_box.h"
#include "app/recovery_driver.h"
#include "app/resource.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "tests/support/fat_check.h"
#include "tests/support/recording_logger.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace krtest {

class DialogRig {
public:
    explicit DialogRig(const std::wstring& commandLine = L"", uint16_t langId = 0x0409,
                       std::vector<int> answers = {})
        : m_services(plat::Services{&m_clock}),
          engine(&config),
          resource(&config, langId, KrEngineErrors(&engine)),
          cmdLine(commandLine, &config),
          boxes(std::move(answers)) {
        config.SetResource(&resource);
        engine.SetResource(&resource);
        engine.SetCmdLineProcessor(&cmdLine);
        engine.SetLogger(&log);
        m_previousBoxResource = CKrMessageBox::SetResource(&resource);
        m_previousTarget = KrSetDriverTarget(KrDriverTarget{m_rules.Path(), [] {}});
        m_previousAnswerer = ui::SetBoxAnswerer(&boxes);
    }
    ~DialogRig() {
        (void)ui::SetBoxAnswerer(m_previousAnswerer);
        (void)CKrMessageBox::SetResource(m_previousBoxResource);
        (void)KrSetDriverTarget(m_previousTarget);
        ui::ClearQuit();
    }
    DialogRig(const DialogRig&) = delete;
    DialogRig& operator=(const DialogRig&) = delete;

    // A dialog of the layout, made the engine's progress interface, as the application does.
    std::unique_ptr<CKrUpdaterDlg> Make(int templateId) {
        auto dialog = std::make_unique<CKrUpdaterDlg>(&engine, templateId);
        engine.SetProgress(dialog.get());
        return dialog;
    }

    // A modeless window, initialised, whose first scan has ended and whose worker is gone, with
    // every call the worker made to the window handled: nothing changes it any more but the test.
    std::unique_ptr<CKrUpdaterDlg> MakeIdle(int templateId) {
        auto dialog = Make(templateId);
        if (dialog->Create(false)) {
            // The worker that is told to end before it has scanned would never scan.
            CKrUpdaterDlg* d = dialog.get();
            (void)ui::WaitServingUntil([d] { return d->m_scanPending == 0; }, plat::kInfinite);
            dialog->EndScanWorker(false);
            (void)ui::PumpMessages();
        }
        return dialog;
    }

    std::wstring Text(int id) {
        std::wstring text;
        (void)resource.LoadString(id, &text);
        return text;
    }

private:
    TempDir m_rules;
    KrDriverTarget m_previousTarget;
    // The rig's waits run on a clock a thousand times faster than the wall clock.
    plat::ScaledClock m_clock{1000};
    plat::ScopedServices m_services;

public:
    CKrConfigInfo config;
    CKrUpdater engine;
    CKrResource resource;
    CKrCmdLineProcessor cmdLine;
    RecordingLogger log;
    ui::RecordingBoxes boxes;

private:
    CKrBaseToResource* m_previousBoxResource = nullptr;
    ui::BoxAnswerer* m_previousAnswerer = nullptr;
};

}  // namespace krtest
