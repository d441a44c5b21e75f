// The main dialog's pictures: each layout while searching, ready with a player found, during an
// update with its warning, after a complete and a failed update, and waiting for a player.
#include <memory>

#include "app/cmd_line.h"
#include "app/resource.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "tests/support/test_access.h"
#include "tools/screenshots/shots.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace krshots {
namespace {

// Versions of a player and of the firmware files, as the dialog would show them.
constexpr const wchar_t* kPlayerVersion = L"004.002.007";
constexpr const wchar_t* kUpgradeVersion = L"004.003.010";

// What the dialog runs on besides the configuration and the texts: the engine and an empty
// command line.
struct Services {
    Services(CKrConfigInfo& config, CKrResource& resource)
        : engine(&config), cmdLine(L"", &config) {
        engine.SetResource(&resource);
        engine.SetCmdLineProcessor(&cmdLine);
    }

    CKrUpdater engine;
    CKrCmdLineProcessor cmdLine;
};

using State = void (*)(CKrUpdaterDlg& dialog, CKrUpdater& engine);

void Versions(CKrUpdaterDlg& dialog, const wchar_t* current, const wchar_t* upgrade) {
    dialog.GetDlgItem(kIdcCurrentFwVersion).SetText(current);
    dialog.GetDlgItem(kIdcUpgradeFwVersion).SetText(upgrade);
}

void Searching(CKrUpdaterDlg& dialog, CKrUpdater&) {
    dialog.DisableForRescan();
    dialog.SetTotalSteps(1);
    dialog.SetStage(kStageSearching, 10);
    (void)dialog.m_stepBar.SetPos(4);
}

void ConnectDevice(CKrUpdaterDlg& dialog, CKrUpdater& engine) {
    krtest::TestAccess::SetMode(engine, kModeNone);
    dialog.ShowDeviceMode();
    Versions(dialog, L"", kUpgradeVersion);
    dialog.EnableOptions(false);
    dialog.GetDlgItem(kIdcStart).Enable(false);
    dialog.SetStage(kStageConnectDevice, 0);
}

void Ready(CKrUpdaterDlg& dialog, CKrUpdater& engine) {
    krtest::TestAccess::SetMode(engine, kModeHostlinkMsc);
    dialog.ShowDeviceMode();
    Versions(dialog, kPlayerVersion, kUpgradeVersion);
    dialog.EnableOptions(true);
    dialog.GetDlgItem(kIdcStart).Enable(true);
    dialog.SetStage(kStageReady, 0);
}

void Updating(CKrUpdaterDlg& dialog, CKrUpdater& engine) {
    Ready(dialog, engine);
    krtest::TestAccess::SetMode(engine, kModeUpdaterMsc);
    dialog.ShowDeviceMode();
    (void)dialog.BeginUpdate();
    // What the update's start shows: the options locked and the warning flashing.
    dialog.EnableOptions(false);
    dialog.GetDlgItem(kIdcStart).Enable(false);
    dialog.GetDlgItem(kIdcClose).Enable(false);
    dialog.GetDlgItem(kIdcShowVersionDetails).Enable(false);
    dialog.GetDlgItem(kIdcDoNotDisconnect).Show(true);
    dialog.m_doNotDisconnect.FlashText(1, 2);
    dialog.SetTotalSteps(26);
    uint8_t player = 0;
    if (dialog.Config()->FindPlayerDrive(&player) != 0) {
        player = 0;
    }
    for (int i = 0; i < 11; ++i) {
        dialog.StepTotal();
    }
    dialog.SetIndexedStage(18, 16, player);
    (void)dialog.StepStage(0);  // the step the update's next request makes shows the stage
    dialog.m_stepBar.SetRange(0, 12);
    (void)dialog.m_stepBar.SetPos(7);
}

void Ended(CKrUpdaterDlg& dialog, CKrUpdater& engine, int stage, const wchar_t* current) {
    Updating(dialog, engine);
    dialog.EndUpdate();
    dialog.GetDlgItem(kIdcShowVersionDetails).Enable(true);
    dialog.GetDlgItem(kIdcDoNotDisconnect).Show(false);
    dialog.m_doNotDisconnect.FlashText(0, 0);
    dialog.GetDlgItem(kIdcClose).Enable(true);
    Versions(dialog, current, kUpgradeVersion);
    dialog.SetStage(stage, 1);
}

void Complete(CKrUpdaterDlg& dialog, CKrUpdater& engine) {
    Ended(dialog, engine, kStageComplete, kUpgradeVersion);
}

void Error(CKrUpdaterDlg& dialog, CKrUpdater& engine) {
    Ended(dialog, engine, kStageError, kPlayerVersion);
}

struct Layout {
    int id;
    const char* name;
};
constexpr Layout kLayouts[] = {
    {kIddSmall, "small"}, {kIddStandard, "standard"}, {kIddAdvanced, "advanced"}};

struct NamedState {
    const char* name;
    State state;
};
constexpr NamedState kStates[] = {{"searching", Searching}, {"ready", Ready},
                                  {"updating", Updating},   {"complete", Complete},
                                  {"error", Error},         {"connect", ConnectDevice}};

std::string NameOf(const Layout& layout, const NamedState& state) {
    return std::string("main-") + layout.name + "-" + state.name;
}

bool Render(int layout, State state, CKrConfigInfo& config, CKrResource& resource,
            const std::string& path) {
    // Boxes the first scan may raise (no player, no firmware files) are nobody's business here.
    ui::RecordingBoxes boxes;
    ui::BoxAnswerer* previous = ui::SetBoxAnswerer(&boxes);
    bool drawn = false;
    {
        Services services(config, resource);
        auto dialog = std::make_unique<CKrUpdaterDlg>(&services.engine, layout);
        services.engine.SetProgress(dialog.get());
        dialog->SetModal(0);
        if (dialog->Create(true)) {
            // The first scan (which finds nothing here) ends before the picture's state is set.
            CKrUpdaterDlg* d = dialog.get();
            (void)ui::WaitServingUntil([d] { return d->m_scanPending == 0; }, plat::kInfinite);
            dialog->EndScanWorker(false);
            (void)ui::PumpMessages();
            state(*dialog, services.engine);
            (void)ui::PumpMessages();
            drawn = dialog->RenderToPng(path);
        }
    }
    (void)ui::SetBoxAnswerer(previous);
    return drawn;
}

}  // namespace

std::vector<std::string> MainDialogShotNames() {
    std::vector<std::string> names;
    for (const Layout& layout : kLayouts) {
        for (const NamedState& state : kStates) {
            names.push_back(NameOf(layout, state));
        }
    }
    return names;
}

bool RenderMainDialog(const std::string& name, CKrConfigInfo& config, CKrResource& resource,
                      const std::string& path) {
    for (const Layout& layout : kLayouts) {
        for (const NamedState& state : kStates) {
            if (NameOf(layout, state) == name) {
                return Render(layout.id, state.state, config, resource, path);
            }
        }
    }
    return false;
}

}  // namespace krshots
