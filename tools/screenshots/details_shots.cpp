// The pictures of a player's details: the advanced layout with a simulated player's device,
// media and data-drive details read as a scan reads them, and the version details of that
// player's firmware beside the sample firmware set's. The player lives in memory for the one
// picture, its data drive formatted by mkfs.fat; the firmware files go into the current
// directory, where the version dialog says they are.
#include <filesystem>
#include <memory>
#include <string>

#include "app/cmd_line.h"
#include "app/fw_version_dlg.h"
#include "app/resource.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "core/version_info.h"
#include "plat/linux/file_access_posix.h"
#include "sim/fat_volume_files.h"
#include "sim/player_state.h"
#include "sim/sim_world.h"
#include "sim/tool/sample_firmware.h"
#include "tools/screenshots/shots.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace krshots {
namespace {

constexpr uint64_t kDataDriveBytes = 480ull << 20;

// A player with details of its own in every field the advanced layout shows.
sim::PlayerState DetailedPlayer() {
    sim::PlayerState state = sim::PlayerState::Factory(kDataDriveBytes);
    state.mode = sim::Mode::Hostlink;
    sim::Identity& id = state.identity;
    id.chipId = 0x37A0;
    id.romRevision = 0x00A3;
    id.protocolVersion = 5;
    id.externalRamSize = 32;
    id.internalRamSize = 8;
    id.serialNumber = std::string("\x4B\x52\x58\x21\x00\x37\xA0\x15", 8);
    id.chipSelectCount = 2;
    id.nandManufacturerId = 0xEC;
    id.nandId = {0xEC, 0xD5, 0x42, 0x74, 0xB6, 0x14, 0xD5, 0xEC};
    id.nandPageSize = 4096;
    state.mediaSizeBytes = 512ull << 20;
    // Firmware written once: every system drive holds a version of its own.
    uint16_t revision = 7;
    for (sim::Drive& drive : state.drives) {
        if (drive.type == 1) {
            drive.componentVersion = {4, 2, revision++};
            drive.productVersion = {4, 2, 7};
        }
    }
    return state;
}

// The simulated player installed as the machine's, for one picture.
class PlayerAttached {
public:
    PlayerAttached() {
        sim::PlayerState state = DetailedPlayer();
        std::string error;
        const auto next = simtool::NextVersion(simtool::HighestVersion(state));
        if (!next || !simtool::WriteSampleFirmware(".", simtool::SampleFirmwareSet(*next),
                                                   std::nullopt, &error)) {
            return;
        }
        m_world = sim::SimWorld::Make(std::move(state), {}, &error);
        if (!m_world) {
            return;
        }
        // The images just written are found where the program finds them: in its folder.
        m_world->SetHostFiles(std::make_unique<plat::lnx::PosixFileAccess>(
            std::filesystem::current_path(), [](wchar_t) { return std::string(); }));
        // The data drive holds a FAT volume, as a player that was formatted once does.
        const auto file = m_world->DataDriveFile(0);
        if (file.empty() || sim::RunTool({"mkfs.fat", "-F", "32", "-n", "MORVANE", file.string(),
                                          std::to_string(kDataDriveBytes / 1024)},
                                         {}, nullptr) != 0) {
            m_world.reset();
            return;
        }
        m_world->Install();
    }
    bool Ok() const { return m_world != nullptr; }

private:
    std::unique_ptr<sim::SimWorld> m_world;
};

// What the dialog runs on besides the configuration and the texts.
struct Engine {
    Engine(CKrConfigInfo& config, CKrResource& resource) : engine(&config), cmdLine(L"", &config) {
        engine.SetResource(&resource);
        engine.SetCmdLineProcessor(&cmdLine);
    }
    CKrUpdater engine;
    CKrCmdLineProcessor cmdLine;
};

// The advanced layout as a scan that found the player leaves it.
bool AdvancedWithDetails(CKrConfigInfo& config, CKrResource& resource, const std::string& path) {
    PlayerAttached player;
    if (!player.Ok()) {
        return false;
    }
    Engine e(config, resource);
    auto dialog = std::make_unique<CKrUpdaterDlg>(&e.engine, kIddAdvanced);
    e.engine.SetProgress(dialog.get());
    dialog->SetModal(0);
    if (!dialog->Create(true)) {
        return false;
    }
    dialog->EndScanWorker(false);  // its scan found the player; the picture's scan is below
    (void)ui::PumpMessages();
    if (e.engine.FindDevice(0) != 0) {
        return false;
    }
    dialog->ShowDeviceMode();
    const bool versions = dialog->ShowVersions() == 0;
    dialog->RefreshDeviceDetails();
    dialog->ShowMediaType();
    dialog->ShowDataDriveDetails();
    e.engine.CloseAllDevices();
    dialog->EnableOptions(true);
    dialog->GetDlgItem(kIdcStart).Enable(true);
    dialog->SetStage(kStageReady, 0);
    (void)ui::PumpMessages();
    const bool drawn = versions && dialog->RenderToPng(path);
    dialog.reset();
    return drawn;
}

// The version details as "Show Details" opens them, drawn without the modal run.
bool PlayersVersions(CKrConfigInfo& config, CKrResource& resource, const std::string& path) {
    PlayerAttached player;
    if (!player.Ok()) {
        return false;
    }
    Engine e(config, resource);
    if (e.engine.FindMscDevice(0) != 0) {
        return false;
    }
    e.engine.CloseTransport();
    CKrVersionInfoPtrArray* current = nullptr;
    CKrVersionInfoPtrArray* upgrade = nullptr;
    const bool read = e.engine.GetComponentVersions(&current, &upgrade) == 0;
    e.engine.CloseAllDevices();
    bool drawn = false;
    if (read) {
        CKrFwVersionDlg dialog(current, upgrade, &config, nullptr);
        if (dialog.Create(true)) {
            drawn = dialog.RenderToPng(path);
            dialog.DestroyWindow();
        }
    }
    delete current;
    delete upgrade;
    return drawn;
}

bool WithBoxesRecorded(bool (*render)(CKrConfigInfo&, CKrResource&, const std::string&),
                       CKrConfigInfo& config, CKrResource& resource, const std::string& path) {
    // A box the picture's scan raises is nobody's business here.
    ui::RecordingBoxes boxes;
    ui::BoxAnswerer* previous = ui::SetBoxAnswerer(&boxes);
    const bool drawn = render(config, resource, path);
    (void)ui::SetBoxAnswerer(previous);
    return drawn;
}

}  // namespace

std::vector<std::string> DetailShotNames() {
    return {"main-advanced-details", "fw-version-player"};
}

bool RenderDetailShot(const std::string& name, CKrConfigInfo& config, CKrResource& resource,
                      const std::string& path) {
    if (name == "main-advanced-details") {
        return WithBoxesRecorded(AdvancedWithDetails, config, resource, path);
    }
    if (name == "fw-version-player") {
        return WithBoxesRecorded(PlayersVersions, config, resource, path);
    }
    return false;
}

}  // namespace krshots
