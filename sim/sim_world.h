#pragma once
// One simulated player on every bus at once. The world owns the player (from a player folder,
// or in memory from a state), its mass-storage bus, its MTP bus, its boot ROM with the
// recovery-class and HID buses, the file view of its data volumes and the scaled clock it runs
// on; Install() makes them the process's platform services (plat/services.h), as the core
// sees them through plat/.
//
// The player's mode is one truth (SimPlayer's): a reset over SCSI or MTP, a chip reset and a
// downloaded boot image all go through its re-enumeration, so the player leaves every bus at
// once and comes back on the one its new mode belongs to, a disk under a new letter.
//
// The ROM accepts the boot images the world is given; a player folder names them in
// player.json: "bootImages": [{"file": "updater.sb", "startsAs": "updater"},
// {"file": "hostlink.sb", "startsAs": "hostlink"}], files beside player.json.
//
// For the legacy transport the world is also a Windows 9x-style system: the player's LUNs on a
// host adapter of the ASPI library, its letters in the vwin32 drive map, and its units in the
// registry's SCSI device tree ("ENUM\SCSI\<device name>\<instance>" with "SCSILUN" and
// "CurrentDriveLetterAssignment"), brought up to date whenever the host counts its adapters.
//
// The file view of data volume i reads and writes the LUN's own bytes: the world keeps every
// data drive in a plain file (SimPlayer::KeepDataDrivesPlain), so that mtools works on exactly
// what the core reads and writes over SCSI, and a later format sees what was copied.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/file_access.h"
#include "plat/services.h"
#include "sim/aspi_library.h"
#include "sim/device_changes.h"
#include "sim/fat_volume_files.h"
#include "sim/hid_device.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "sim/mtp_device.h"
#include "sim/recovery_device.h"
#include "sim/vwin32_device.h"
#include "sim/wire_model.h"

namespace sim {

// The world's time: the scaled clock, which a test can stop for a moment so that what it
// checks right after a mode change cannot race the player's restart on a busy machine, and
// which stands still while the program reads or writes the host's folders (their real time is
// the machine's, not the player's). While held, the time stands still (sleeps still take their
// real time); released, it runs on from where it stood. Holds nest and may come from several
// threads at once: the time runs again when the last one is released. Any thread.
class WorldClock final : public plat::Clock {
public:
    explicit WorldClock(double scale);
    uint64_t NowMs() override;
    int64_t NowSeconds() override;
    std::chrono::nanoseconds RealDuration(uint64_t ms) override {
        return m_scaled.RealDuration(ms);
    }
    double Scale() const { return m_scaled.Scale(); }
    void Hold();
    void Release();

private:
    std::mutex m_mutex;
    plat::ScaledClock m_scaled;
    int m_holds = 0;         // holds not released yet: the time stands still while any is
    uint64_t m_heldAt = 0;   // the time shown while held
    uint64_t m_skipped = 0;  // time that passed while held, taken out of the scaled time
    int64_t m_epochAtStart;
};

// Holds a world clock for its lifetime.
class ScopedTimeHold {
public:
    explicit ScopedTimeHold(WorldClock& clock) : m_clock(clock) { m_clock.Hold(); }
    ~ScopedTimeHold() { m_clock.Release(); }
    ScopedTimeHold(const ScopedTimeHold&) = delete;
    ScopedTimeHold& operator=(const ScopedTimeHold&) = delete;

private:
    WorldClock& m_clock;
};

// Installs a world clock of its own as the process clock for its lifetime, for tests that run
// a player on a bus of their own without a whole world and still need to stop time around a
// restart (ScopedTimeHold on Clock()).
class ScopedWorldClock {
public:
    explicit ScopedWorldClock(double scale);
    ScopedWorldClock();  // the scale of KRVX_SIM_TIME_SCALE
    ScopedWorldClock(const ScopedWorldClock&) = delete;
    ScopedWorldClock& operator=(const ScopedWorldClock&) = delete;
    WorldClock& Clock() { return m_clock; }

    // Puts a USB 2.0 wire between the host and the player (sim/wire_model.h): from now on every
    // SCSI request and sector transfer takes the wire's time. nullopt takes it away again; off
    // when the world is made. Returns the wire (null when off), whose totals a run reads.
    std::shared_ptr<WireModel> SetWire(std::optional<WireSettings> settings);

private:
    WorldClock m_clock;
    plat::ScopedServices m_installed;
};

// In a test:
//   std::string error;
//   auto world = sim::SimWorld::Make(sim::PlayerState::Factory(),
//                                    {{updaterImage, sim::Mode::Updater}}, &error);
//   world->Install();
//   ... the core runs against plat:: ...
//   world->Player().CommandLog();            // every command block, in order
//   krtest::MtoolsDir(world->DataDriveFile(0), 512);
class SimWorld {
public:
    static constexpr const char* kCommandLogFileName = "commands.log";

    // A player held in memory, in the mode of `state`; its ROM accepts `bootImages`. Its data
    // drives live in files of a temporary folder that goes with the world, and read as 0 until
    // written. nullptr with a reason when that folder cannot be made.
    //
    // With DataFiles::kOnDemand the data drives stay in memory until a file of theirs is first
    // needed (DataDriveFile, or DataVolume of a drive that holds a FAT volume) and are kept in
    // files from then on: for a world that runs many updates where few ever reach the file
    // view, and that would otherwise pay the file system's work for each.
    enum class DataFiles { kFromStart, kOnDemand };
    static std::unique_ptr<SimWorld> Make(PlayerState state, std::vector<BootImage> bootImages,
                                          std::string* error,
                                          DataFiles dataFiles = DataFiles::kFromStart);
    // The player of a folder (player.json, its media files, the boot images it names), with
    // the faults of its faults.json armed (sim/fault_file.h), and every command it receives
    // written to the folder's commands.log (SimPlayer::WriteCommandLog), which each world made
    // from the folder starts anew. nullptr with a reason when the folder is not a player or a
    // boot image or the fault list cannot be read, or the log cannot be written.
    static std::unique_ptr<SimWorld> Open(const std::filesystem::path& folder, std::string* error);

    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // The world's clock, storage, MTP, recovery-class, HID, file-access, ASPI and vwin32
    // providers.
    plat::Services AsServices();
    // Makes them the process's; Uninstall (and the destructor) puts back the ones before. The
    // player's restarts are timed on the process clock, so drive it while the world is
    // installed.
    void Install();
    void Uninstall();
    bool IsInstalled() const { return m_installed; }

    // --- the parts, for tests and faults ---
    SimPlayer& Player() { return *m_player; }
    const std::shared_ptr<SimPlayer>& PlayerHandle() const { return m_player; }
    MscBus& Msc() { return *m_msc; }
    SimMtpBus& Mtp() { return *m_mtp; }
    RecoveryRom& Rom() { return *m_rom; }
    SimRecoveryBus& RecoveryClassBus() { return *m_recovery; }
    SimHidBus& HidBus() { return *m_hid; }
    SimAspiLibrary& Aspi() { return *m_aspi; }
    SimVwin32Device& Vwin32() { return *m_vwin32; }
    WorldClock& Clock() { return m_clock; }
    // The notices of the player's comings and goings (plat::CurrentDeviceChanges while
    // installed).
    SimDeviceChanges& DeviceChanges() { return *m_deviceChanges; }

    // Puts a USB 2.0 wire between the host and the player (sim/wire_model.h): from now on every
    // SCSI request and sector transfer takes the wire's time. nullopt takes it away again; off
    // when the world is made. Returns the wire (null when off), whose totals a run reads.
    std::shared_ptr<WireModel> SetWire(std::optional<WireSettings> settings);

    // The key name of a device in the registry's SCSI device tree: its INQUIRY vendor and
    // product fields as sent (8 and 16 characters, blank-padded) and the first character of its
    // revision, every blank made '_'.
    static std::string ScsiDeviceTreeName(const Inquiry& inquiry);
    // Runs after every update of the device tree with the key of the player's device, so that a
    // test can make the tree wrong.
    void SetDeviceTreeHook(std::function<void(const std::string& deviceKey)> hook);

    // The letter of data volume `lun` now (0 while the player is no disk).
    wchar_t LetterOf(int lun = 0);
    // The file that holds the bytes of data volume `lun` as they are (its MBR, then the
    // partition), for mtools and fsck.fat; empty when the player has no such data drive.
    std::filesystem::path DataDriveFile(int lun = 0);
    // The FAT volume on data volume `lun` as it is now (its file and offset follow each
    // format); nullptr when the drive holds no FAT volume. Faults set on it stay.
    FatVolume* DataVolume(int lun = 0);
    // The host's own folders, where the file copies start (OpenHostBase); only its host side
    // is used, the volumes are the player's. Without one the host base cannot be opened. The
    // world's time stands still during each call into them.
    void SetHostFiles(std::unique_ptr<plat::FileAccess> host);

private:
    class Files;

    SimWorld(std::shared_ptr<SimPlayer> player, std::vector<BootImage> bootImages,
             std::filesystem::path tempFolder);
    // The letter's data volume: its LUN, or nullopt when the letter is not the player's.
    std::optional<int> LunOfLetter(wchar_t letter);
    // Writes the player's units into the registry's SCSI device tree, in place of what the
    // world wrote there before.
    void RefreshDeviceTree();

    WorldClock m_clock;
    std::filesystem::path m_tempFolder;  // data drive files of a memory player
    std::shared_ptr<SimPlayer> m_player;
    std::unique_ptr<MscBus> m_msc;
    std::unique_ptr<SimMtpBus> m_mtp;
    std::unique_ptr<RecoveryRom> m_rom;
    std::unique_ptr<SimRecoveryBus> m_recovery;
    std::unique_ptr<SimHidBus> m_hid;
    std::unique_ptr<SimAspiLibrary> m_aspi;
    std::unique_ptr<SimVwin32Device> m_vwin32;
    std::mutex m_treeMutex;
    std::vector<std::string> m_treeKeys;  // the keys the world wrote, parents first
    std::function<void(const std::string&)> m_treeHook;
    std::unique_ptr<plat::FileAccess> m_host;
    std::unique_ptr<Files> m_files;
    std::unique_ptr<SimDeviceChanges> m_deviceChanges;
    std::map<int, std::unique_ptr<FatVolume>> m_volumes;  // by LUN

    bool m_installed = false;
    plat::Services m_previous;  // in force before Install
};

}  // namespace sim
