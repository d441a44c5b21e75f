/*
 * Builds one simulated machine around a single player: buses, a ROM, file access by drive letter
 * and a clock. Make starts it from a state in memory and Open from a player folder; Install then
 * puts the world's services in place of the process's current ones and Uninstall puts those back.
 * A file request resolves the letter to a unit, then to a FatVolume over its media file, whose
 * gate sends commands to the player. Host file calls hold the clock instead. An ASPI bus scan
 * rebuilds the registry's device tree. Teardown order matters, because several parts hold raw
 * pointers to others.
 */
#include "sim/sim_world.h"

#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "plat/registry.h"
#include "sim/fault_file.h"
#include "sim/sim_clock.h"

namespace sim {

namespace {

// A private folder for the data drive files of a memory player; empty when none can be made.
std::filesystem::path MakeTempFolder() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return {};
    }
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
    // writable string and not a path.
    std::string pattern = (base / "krvx-world-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

bool ReadBootImage(const std::filesystem::path& file, Bytes* bytes, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read the boot image " + file.string();
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes->empty()) {
        *error = "the boot image " + file.string() + " is empty";
        return false;
    }
    return true;
}

// The registry's SCSI device tree of a Windows 9x-style system, and the instance names the world
// gives the player's units there.
constexpr const char* kScsiDeviceTree = "ENUM\\SCSI\\";
constexpr const char* kDeviceInstancePrefix = "KRVX&LUN_";
constexpr size_t kInquiryVendorWidth = 8;
constexpr size_t kInquiryProductWidth = 16;

// The host's folders with the world's time standing still during each call into them: their
// reads and writes are the machine's real input and output, whose time a fast clock would
// multiply into minutes of the player's, running out the program's waits on a busy disk.
class TimeStillReader final : public plat::FileReader {
public:
    // The clock is borrowed from the world, so no wrapper made here may outlive it.
    TimeStillReader(std::unique_ptr<plat::FileReader> inner, WorldClock* clock)
        : m_inner(std::move(inner)), m_clock(clock) {}
    plat::FsResult Read(void* buffer, size_t size, size_t* got) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->Read(buffer, size, got);
    }
    plat::FsResult Status(plat::FileStatus* status) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->Status(status);
    }

private:
    std::unique_ptr<plat::FileReader> m_inner;
    WorldClock* m_clock;
};

// As TimeStillReader, for a file being written; the destructor needs a hold as well, since
// dropping the inner writer can touch the disk.
class TimeStillWriter final : public plat::FileWriter {
public:
    TimeStillWriter(std::unique_ptr<plat::FileWriter> inner, WorldClock* clock)
        : m_inner(std::move(inner)), m_clock(clock) {}
    ~TimeStillWriter() override {
        // The inner writer is reset in the body because members are destroyed after it, when this
        // hold has already ended.
        const ScopedTimeHold still(*m_clock);
        m_inner.reset();  // an uncommitted file is removed here
    }
    plat::FsResult Write(const void* data, size_t size) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->Write(data, size);
    }
    plat::FsResult Commit(uint32_t attributes) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->Commit(attributes);
    }

private:
    std::unique_ptr<plat::FileWriter> m_inner;
    WorldClock* m_clock;
};

// Whatever is opened through this directory is wrapped in turn, so the clock also stands still for
// calls deeper in the tree.
class TimeStillDirectory final : public plat::Directory {
public:
    TimeStillDirectory(std::unique_ptr<plat::Directory> inner, WorldClock* clock)
        : m_inner(std::move(inner)), m_clock(clock) {}
    ~TimeStillDirectory() override {
        const ScopedTimeHold still(*m_clock);
        m_inner.reset();
    }
    plat::FsResult List(std::vector<plat::DirEntry>* entries) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->List(entries);
    }
    plat::FsResult OpenFolder(std::string_view name,
                              std::unique_ptr<plat::Directory>* folder) override {
        const ScopedTimeHold still(*m_clock);
        std::unique_ptr<plat::Directory> inner;
        const plat::FsResult r = m_inner->OpenFolder(name, &inner);
        // Only an object that was really opened is wrapped; otherwise the caller's pointer is left
        // alone and the result alone tells what happened.
        if (inner) {
            *folder = std::make_unique<TimeStillDirectory>(std::move(inner), m_clock);
        }
        return r;
    }
    plat::FsResult CreateFolder(std::string_view name) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->CreateFolder(name);
    }
    plat::FsResult OpenFile(std::string_view name,
                            std::unique_ptr<plat::FileReader>* reader) override {
        const ScopedTimeHold still(*m_clock);
        std::unique_ptr<plat::FileReader> inner;
        const plat::FsResult r = m_inner->OpenFile(name, &inner);
        if (inner) {
            *reader = std::make_unique<TimeStillReader>(std::move(inner), m_clock);
        }
        return r;
    }
    plat::FsResult CreateFile(std::string_view name,
                              std::unique_ptr<plat::FileWriter>* writer) override {
        const ScopedTimeHold still(*m_clock);
        std::unique_ptr<plat::FileWriter> inner;
        const plat::FsResult r = m_inner->CreateFile(name, &inner);
        if (inner) {
            *writer = std::make_unique<TimeStillWriter>(std::move(inner), m_clock);
        }
        return r;
    }
    plat::FsResult DeleteFile(std::string_view name) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->DeleteFile(name);
    }
    plat::FsResult RemoveFolder(std::string_view name) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->RemoveFolder(name);
    }
    plat::FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->GetAttributes(name, attributes);
    }
    plat::FsResult SetAttributes(std::string_view name, uint32_t attributes) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->SetAttributes(name, attributes);
    }
    plat::FsResult Flush() override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->Flush();
    }
    plat::FsResult GetFolderAccess(plat::FolderAccess* access) override {
        const ScopedTimeHold still(*m_clock);
        return m_inner->GetFolderAccess(access);
    }

private:
    std::unique_ptr<plat::Directory> m_inner;
    WorldClock* m_clock;
};

// The entry to the host side: the base folder it hands out is wrapped, and with it everything
// opened below.
class TimeStillHostFiles final : public plat::FileAccess {
public:
    TimeStillHostFiles(std::unique_ptr<plat::FileAccess> inner, WorldClock* clock)
        : m_inner(std::move(inner)), m_clock(clock) {}
    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        const ScopedTimeHold still(*m_clock);
        std::unique_ptr<plat::Directory> inner;
        const plat::FsResult r = m_inner->OpenHostBase(&inner);
        if (inner) {
            *base = std::make_unique<TimeStillDirectory>(std::move(inner), m_clock);
        }
        return r;
    }
    std::wstring HostBasePath() const override { return m_inner->HostBasePath(); }
    plat::FsResult OpenVolume(wchar_t driveLetter,
                              std::unique_ptr<plat::VolumeFiles>* volume) override {
        return m_inner->OpenVolume(driveLetter, volume);  // only the host side is the world's
    }
    plat::FsResult QueryVolume(wchar_t driveLetter, plat::VolumeSpace* space) override {
        return m_inner->QueryVolume(driveLetter, space);
    }

private:
    std::unique_ptr<plat::FileAccess> m_inner;
    WorldClock* m_clock;
};

}  // namespace

// Runs at the scaled clock less the time spent in holds. Held at 5000 while the scaled clock goes
// on to 65000, it keeps answering 5000; Release then sets m_skipped to 60000, so it goes on from
// 5000 without a jump.
uint64_t WorldClock::NowMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holds > 0 ? m_heldAt : m_scaled.NowMs() - m_skipped;
}

WorldClock::WorldClock(double scale)
    : m_scaled(scale), m_epochAtStart(static_cast<int64_t>(std::time(nullptr))) {}

// Wall time read once at the start plus the world's own seconds, so dates move at the scaled speed
// and stop during a hold: 2500 ms on the clock add 2 seconds.
int64_t WorldClock::NowSeconds() {
    return m_epochAtStart + static_cast<int64_t>(NowMs() / 1000);
}

// Holds nest: only the first notes the time, so one taken inside another, or by a second thread,
// does not move the frozen moment.
void WorldClock::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_holds++ == 0) {
        m_heldAt = m_scaled.NowMs() - m_skipped;
    }
}

void WorldClock::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Time resumes with the last release, and a release without a hold changes nothing. The new
    // m_skipped replaces the old one, which m_heldAt already takes into account: with 60000
    // skipped, a hold from 70000 to 71000 has m_heldAt 10000 and gives 61000.
    if (m_holds > 0 && --m_holds == 0) {
        m_skipped = m_scaled.NowMs() - m_heldAt;
    }
}

ScopedWorldClock::ScopedWorldClock(double scale)
    : m_clock(scale), m_installed(plat::Services{.clock = &m_clock}) {}

ScopedWorldClock::ScopedWorldClock() : ScopedWorldClock(TimeScaleFromEnvironment()) {}

// The file view by drive letter: the letters follow the player (a new one after each
// re-enumeration), and a locked volume cannot be reached for files, as on the player.
class SimWorld::Files final : public plat::FileAccess {
public:
    explicit Files(SimWorld* world) : m_world(world) {}

    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        return m_world->m_host ? m_world->m_host->OpenHostBase(base) : plat::FsResult::kUnavailable;
    }
    std::wstring HostBasePath() const override {
        return m_world->m_host ? m_world->m_host->HostBasePath() : std::wstring();
    }
    plat::FsResult OpenVolume(wchar_t driveLetter,
                              std::unique_ptr<plat::VolumeFiles>* volume) override {
        const auto lun = m_world->LunOfLetter(driveLetter);
        if (!lun || m_world->m_msc->IsLocked(driveLetter) ||
            m_world->m_vwin32->IsLocked(driveLetter)) {
            return plat::FsResult::kUnavailable;
        }
        FatVolume* fat = m_world->DataVolume(*lun);
        if (!fat) {
            return plat::FsResult::kUnavailable;  // no FAT file system on it
        }
        SimFileAccess access(m_world->m_host.get());
        access.AddVolume(driveLetter, fat);
        return access.OpenVolume(driveLetter, volume);
    }

private:
    SimWorld* m_world;
};

// The ROM is shared by the recovery and HID buses, so one list of images serves both. Files and
// the scan hook keep a raw pointer to this world, which therefore must stay at its address.
SimWorld::SimWorld(std::shared_ptr<SimPlayer> player, std::vector<BootImage> bootImages,
                   std::filesystem::path tempFolder)
    : m_clock(TimeScaleFromEnvironment()),
      m_tempFolder(std::move(tempFolder)),
      m_player(std::move(player)),
      m_msc(std::make_unique<MscBus>()),
      m_mtp(std::make_unique<SimMtpBus>(m_player)),
      m_rom(std::make_unique<RecoveryRom>(m_player)),
      m_recovery(std::make_unique<SimRecoveryBus>(m_rom.get())),
      m_hid(std::make_unique<SimHidBus>(m_rom.get())),
      m_aspi(std::make_unique<SimAspiLibrary>(m_player)),
      m_vwin32(std::make_unique<SimVwin32Device>(m_msc.get(), m_player)),
      m_files(std::make_unique<Files>(this)),
      m_deviceChanges(std::make_unique<SimDeviceChanges>(m_player)) {
    m_rom->SetBootImages(std::move(bootImages));
    m_msc->Plug(m_player);
    m_aspi->SetBusScanHook([this] { RefreshDeviceTree(); });
}

SimWorld::~SimWorld() {
    // The process must stop using these services before the objects behind them are destroyed.
    Uninstall();
    // Everything that holds the player goes first, so that its media files are closed before
    // their temporary folder is removed.
    m_volumes.clear();
    m_deviceChanges.reset();
    m_files.reset();
    m_aspi.reset();  // its thread ends before the player goes
    m_vwin32.reset();
    {
        std::lock_guard<std::mutex> lock(m_treeMutex);
        // Instance keys were added after their device key, so going backwards deletes children
        // before the parent.
        for (auto key = m_treeKeys.rbegin(); key != m_treeKeys.rend(); ++key) {
            plat::CurrentRegistry().DeleteKey(plat::Hive::LocalMachine, *key);
        }
    }
    // Both buses were given a raw pointer to the ROM, so they go before it.
    m_hid.reset();
    m_recovery.reset();
    m_rom.reset();
    m_mtp.reset();
    m_msc.reset();
    m_player.reset();
    if (!m_tempFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_tempFolder, ec);  // a leftover temporary folder harms no run
    }
}

// Starts a world from a state alone, with its data drives as files in a temporary folder that goes
// with the world. On failure the result is null and *error has the reason.
std::unique_ptr<SimWorld> SimWorld::Make(PlayerState state, std::vector<BootImage> bootImages,
                                         std::string* error, DataFiles dataFiles) {
    const std::filesystem::path temp = MakeTempFolder();
    if (temp.empty()) {
        *error = "cannot create a temporary folder for the player's data drives";
        return nullptr;
    }
    // A memory player holds no bytes yet: its data drives start blank, as their files do.
    for (Drive& d : state.drives) {
        // Only type 0, the data drives, is made blank: unwritten bytes read as 0 instead of the
        // 0xFF of erased flash, and no old file name is kept. System and hidden drives keep their
        // description.
        if (d.type == 0) {
            d.fill = 0;
            d.file.clear();
        }
    }
    auto player = std::make_shared<SimPlayer>(std::move(state));
    // The world is made before the step that can fail, because its destructor then removes the
    // temporary folder on the error return.
    std::unique_ptr<SimWorld> world(new SimWorld(player, std::move(bootImages), temp));
    if (!player->KeepDataDrivesPlain(temp, error,
                                     dataFiles == DataFiles::kOnDemand
                                         ? SimPlayer::PlainFiles::kOnDemand
                                         : SimPlayer::PlainFiles::kNow)) {
        return nullptr;
    }
    return world;
}

std::unique_ptr<SimWorld> SimWorld::Open(const std::filesystem::path& folder, std::string* error) {
    // The faults first: a folder whose faults.json cannot be read is refused before its player
    // is opened (and its player.json written again).
    std::vector<ScsiFault> faults;
    if (!LoadFaults(folder, &faults, error)) {
        return nullptr;
    }
    auto player = SimPlayer::Load(folder, error);
    if (!player) {
        return nullptr;
    }
    std::vector<BootImage> images;
    for (const BootImageFile& file : player->State().bootImages) {
        BootImage image;
        image.startsAs = file.startsAs;
        // One unreadable image fails the whole open, rather than leaving a world whose ROM
        // silently knows fewer images.
        if (!ReadBootImage(folder / file.file, &image.payload, error)) {
            return nullptr;
        }
        images.push_back(std::move(image));
    }
    if (!player->KeepDataDrivesPlain({}, error)) {
        return nullptr;
    }
    for (const ScsiFault& fault : faults) {
        player->AddFault(fault);
    }
    if (!player->WriteCommandLog(folder / kCommandLogFileName, error)) {
        return nullptr;
    }
    // The empty temporary folder tells the destructor that there is nothing to remove: the
    // player's own folder stays.
    return std::unique_ptr<SimWorld>(new SimWorld(player, std::move(images), {}));
}

// Adds this world's parts to what the mass-storage bus supplies. The pointers are borrowed and
// hold only while the world lives.
plat::Services SimWorld::AsServices() {
    plat::Services services = m_msc->AsServices();
    services.clock = &m_clock;
    services.mtp = m_mtp.get();
    services.recovery = m_recovery.get();
    services.hid = m_hid.get();
    services.files = m_files.get();
    services.aspi = m_aspi.get();
    services.vwin32 = m_vwin32.get();
    services.deviceChanges = m_deviceChanges.get();
    return services;
}

void SimWorld::Install() {
    // A second install would save this world's own services as the previous ones, and Uninstall
    // could then not bring back the earlier ones.
    if (m_installed) {
        return;
    }
    m_previous = plat::InstallServices(AsServices());
    m_installed = true;
}

// Worlds installed one over another must be uninstalled in the reverse order, since each puts back
// what it found.
void SimWorld::Uninstall() {
    if (!m_installed) {
        return;
    }
    (void)plat::InstallServices(m_previous);  // returns ours
    m_installed = false;
}

std::shared_ptr<WireModel> SimWorld::SetWire(std::optional<WireSettings> settings) {
    std::shared_ptr<WireModel> wire;
    if (settings) {
        wire = std::make_shared<WireModel>(*settings);
    }
    m_player->SetWire(wire);
    return wire;
}

wchar_t SimWorld::LetterOf(int lun) {
    return m_msc->LetterOf(m_player, lun);
}

std::optional<int> SimWorld::LunOfLetter(wchar_t letter) {
    // LetterOf gives 0 for a unit without a letter, so a search for 0 would find such a unit by
    // mistake.
    if (letter == 0) {
        return std::nullopt;
    }
    const int luns = m_player->LunCount();
    for (int lun = 0; lun < luns; ++lun) {
        if (m_msc->LetterOf(m_player, lun) == letter) {
            return lun;
        }
    }
    return std::nullopt;
}

std::filesystem::path SimWorld::DataDriveFile(int lun) {
    return m_player->PlainDataFile(lun);
}

// Gives the FAT volume of a unit, or null when the unit is no data drive, has no media file or
// holds no FAT file system. The world owns the volume, so callers must not delete it.
FatVolume* SimWorld::DataVolume(int lun) {
    const auto drive = m_player->DataDriveOfLun(lun);
    if (!drive) {
        return nullptr;
    }
    if (m_player->DataDrivesInMemory()) {
        // Its bytes go into a file only when there is a FAT volume to show.
        uint8_t first[kFirstSectorBytes] = {};
        DriveStore* store = m_player->Store(drive->number);
        if (!store || !store->Read(0, first, sizeof first) ||
            !FindFatVolumeOffset(first, drive->sectorSize)) {
            return nullptr;
        }
    }
    const std::filesystem::path file = DataDriveFile(lun);
    if (file.empty()) {
        return nullptr;
    }
    // Looked up again on every call, because the drive may have been formatted or partitioned
    // since the last one.
    const auto offset = FindFatVolumeOffset(file, drive->sectorSize);
    if (!offset) {
        return nullptr;
    }
    auto& volume = m_volumes[lun];
    if (!volume) {
        volume = std::make_unique<FatVolume>(file, *offset);
    } else if (volume->Image() != file || volume->ByteOffset() != *offset) {
        // Points the cached volume at the new place instead of replacing it, so a pointer returned
        // earlier stays valid.
        volume->SetImage(file, *offset);
    }
    // Its file operations reach the player's disk as the system's would: commands the player
    // logs and may fail. The player outlives the volumes.
    SimPlayer* player = m_player.get();
    const uint64_t at = *offset;
    const uint32_t sectorSize = drive->sectorSize;
    // Set on each call, since the gate carries copies of the offset and sector size, which may
    // have changed. The gate is told only a byte count, so block commands all start at the
    // volume's offset.
    volume->SetSectorGate(
        [player, lun, at, sectorSize](FatVolume::SectorCommand command, uint64_t bytes) {
            if (command == FatVolume::SectorCommand::kTestUnitReady) {
                return player->HostTestUnitReady(lun).ok;
            }
            plat::SysResult failure;
            const bool write = command == FatVolume::SectorCommand::kWrite;
            // Both the count and the status must agree: 3584 of 4096 bytes moved is a failure even
            // if no error was reported.
            return player->HostBlockIo(lun, write, at, bytes, sectorSize, &failure) == bytes &&
                   failure.ok;
        });
    return volume.get();
}

// Pads or cuts the vendor to 8 characters and the product to 16, adds the first character of the
// revision and turns blanks into underscores. Morvane, Orvix and 0001 give
// Morvane_Orvix___________0, 25 characters; an empty revision leaves 24.
std::string SimWorld::ScsiDeviceTreeName(const Inquiry& inquiry) {
    std::string name = inquiry.vendor.substr(0, kInquiryVendorWidth);
    name.resize(kInquiryVendorWidth, ' ');
    name += inquiry.product.substr(0, kInquiryProductWidth);
    name.resize(kInquiryVendorWidth + kInquiryProductWidth, ' ');
    if (!inquiry.revision.empty()) {
        name += inquiry.revision.front();
    }
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// The hook runs with m_treeMutex held, so it must not call this method or RefreshDeviceTree, which
// would lock it again.
void SimWorld::SetDeviceTreeHook(std::function<void(const std::string& deviceKey)> hook) {
    std::lock_guard<std::mutex> lock(m_treeMutex);
    m_treeHook = std::move(hook);
}

// Replaces the keys of the last scan instead of updating them, since letters, units and even the
// inquiry strings can differ by then. A player that is not attached as a disk leaves no keys.
void SimWorld::RefreshDeviceTree() {
    std::lock_guard<std::mutex> lock(m_treeMutex);
    plat::Registry& registry = plat::CurrentRegistry();
    for (auto key = m_treeKeys.rbegin(); key != m_treeKeys.rend(); ++key) {
        registry.DeleteKey(plat::Hive::LocalMachine, *key);
    }
    m_treeKeys.clear();
    if (!m_player->IsMscAttached()) {
        return;
    }
    const PlayerState state = m_player->State();
    const Inquiry& inquiry =
        state.mode == Mode::Updater ? state.identity.updaterInquiry : state.identity.playerInquiry;
    const std::string device = std::string(kScsiDeviceTree) + ScsiDeviceTreeName(inquiry);
    registry.CreateKey(plat::Hive::LocalMachine, device);
    m_treeKeys.push_back(device);
    const int luns = m_player->LunCount();
    for (int lun = 0; lun < luns; ++lun) {
        const wchar_t letter = m_msc->LetterOf(m_player, lun);
        // A unit without a letter gets no instance key, and the others keep their own LUN number
        // in the name.
        if (letter == 0) {
            continue;
        }
        const std::string instance = device + "\\" + kDeviceInstancePrefix + std::to_string(lun);
        const std::string number = std::to_string(lun);
        // The number is stored as text: LUN 1 becomes the bytes 0x31 0x00.
        std::vector<uint8_t> unit(number.begin(), number.end());
        unit.push_back(0);  // the value is a text with its terminator
        registry.SetValue(plat::Hive::LocalMachine, instance, "SCSILUN", unit);
        registry.SetValue(plat::Hive::LocalMachine, instance, "CurrentDriveLetterAssignment",
                          {static_cast<uint8_t>(letter), 0});
        m_treeKeys.push_back(instance);
    }
    // Called last, so the hook finds the whole tree written.
    if (m_treeHook) {
        m_treeHook(device);
    }
}

void SimWorld::SetHostFiles(std::unique_ptr<plat::FileAccess> host) {
    m_host = host ? std::make_unique<TimeStillHostFiles>(std::move(host), &m_clock) : nullptr;
}

}  // namespace sim
