/*
 * Simulates the host's view of USB disks: drive letters, drive numbers, handles, locks, block
 * transfers and pass-through commands, for simulated players as well as foreign and fixed disks.
 * One Impl holds the shared state behind one mutex; its Sync, which many calls run first, rebuilds
 * a player's disks when the player detached, came back or changed its LUNs. Handles name a disk by
 * id, so one whose disk was rebuilt goes dead instead of reaching the new disk. Opens and
 * transfers copy what they need, release the mutex while the player answers, then lock and look
 * the disk up again.
 */
#include "sim/msc_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/mbr.h"
#include "plat/running_objects.h"
#include "sim/msc_commands.h"

namespace sim {

namespace {
constexpr uint32_t kMbrSize = 512;
constexpr uint32_t kGeometryHeads = 255;
constexpr uint32_t kGeometrySectorsPerTrack = 63;
constexpr uint8_t kStatusCheckCondition = 0x02;
// The wire time of a sector transfer on a player's disk, waited for when it goes: after the
// bus's lock, so that the bus stays free while the bytes are on the wire.
class WireCharge {
public:
    WireCharge() = default;
    WireCharge(const WireCharge&) = delete;
    WireCharge& operator=(const WireCharge&) = delete;
    // Without a charge, or for a disk that has no player, there is no wire and no wait.
    ~WireCharge() {
        if (m_wire) {
            m_wire->Carry(m_bytes, m_arrived);
        }
    }
    void Charge(const std::shared_ptr<SimPlayer>& player, uint64_t bytes) {
        m_wire = player ? player->Wire() : nullptr;
        m_bytes = bytes;
    }

private:
    const WireModel::Clock::time_point m_arrived = WireModel::Clock::now();
    std::shared_ptr<WireModel> m_wire;
    uint64_t m_bytes = 0;
};

bool LooksLikeBootSector(const uint8_t* s) {
    // A volume without a partition table starts with a jump and a sane sector size.
    const uint16_t bps = static_cast<uint16_t>(s[11] | (s[12] << 8));
    // A power of two has a single bit set: 512 & 511 is 0, while 768 & 767 is 512 and fails.
    return (s[0] == 0xEB || s[0] == 0xE9) && bps >= 512 && (bps & (bps - 1)) == 0;
}
}  // namespace

const char* HostCallName(HostCall call) {
    switch (call) {
        case HostCall::Open:
            return "Open";
        case HostCall::Lock:
            return "Lock";
        case HostCall::Unlock:
            return "Unlock";
        case HostCall::Dismount:
            return "Dismount";
        case HostCall::Read:
            return "Read";
        case HostCall::Write:
            return "Write";
        case HostCall::Geometry:
            return "Geometry";
        case HostCall::SetLayout:
            return "SetLayout";
    }
    return "?";
}

// One drive on the bus. A player's LUN has `player` set, a foreign disk `foreign` and
// `foreignStore`, a fixed drive `fixed` and none of these; code that reads `foreign` without a
// check relies on this.
struct MscBus::Disk {
    // Counted up and not reused, so a handle cannot come to mean a later disk.
    uint64_t id = 0;
    std::shared_ptr<SimPlayer> player;  // null for a foreign or fixed disk
    int lun = 0;
    // The player's generation when the disk was listed; a different one now means the disk is
    // stale.
    uint32_t generation = 0;
    std::optional<ForeignDisk> foreign;
    std::unique_ptr<DriveStore> foreignStore;
    bool fixed = false;
    wchar_t letter = 0;
    int physical = -1;
    // Host-side state of the volume.
    plat::DevHandle lockedBy = plat::kInvalidHandle;
    bool fileOpen = false;
    int dismounts = 0;
    std::optional<plat::DriveLayout> lastLayout;
    std::optional<uint32_t> transferLimit;
};

// Refers to its disk by id instead of by pointer, since Sync may destroy the disk while the handle
// stays in the table.
struct MscBus::Handle {
    uint64_t diskId = 0;
    uint32_t generation = 0;
    bool physical = false;
    // Added to the offset of a transfer; 0 for a physical drive, whose offsets count from the
    // start of the disk.
    uint64_t volumeOffset = 0;
};

// Apart from Call, its helpers take no lock: the caller holds `mutex`, which is not recursive, so
// a helper that called a locking MscBus method would deadlock.
struct MscBus::Impl {
    struct Fault {
        HostCall call;
        wchar_t letter;
        int remaining;
        int32_t sysError;
    };

    std::mutex mutex;
    std::vector<std::shared_ptr<SimPlayer>> players;
    std::vector<std::unique_ptr<Disk>> disks;
    std::map<plat::DevHandle, Handle> handles;
    // This table and the next two are keyed by letter and outlive the disks, so a setting made
    // before a player is plugged in, or kept across a reconnect, still applies.
    std::map<wchar_t, std::filesystem::path> roots;
    std::map<wchar_t, bool> fileOpen;
    std::map<wchar_t, std::optional<uint32_t>> limits;
    std::vector<Fault> faults;
    std::vector<HostCallRecord> log;
    plat::DevHandle nextHandle = 1;
    uint64_t nextDiskId = 1;

    bool LetterFree(wchar_t c) const {
        return std::none_of(disks.begin(), disks.end(),
                            [c](const std::unique_ptr<Disk>& d) { return d->letter == c; });
    }
    // Searches from `start` to Z, then from kFirstLetter up to `start`; 0 means none is free. With
    // G and H taken, a start at G gives I. A start past Z, which Sync can produce after handing
    // out Z, skips the first loop, and the test against Z keeps the second one within the
    // alphabet.
    wchar_t FreeLetterFrom(wchar_t start) const {
        for (wchar_t c = start; c <= L'Z'; ++c) {
            if (LetterFree(c)) {
                return c;
            }
        }
        for (wchar_t c = kFirstLetter; c < start && c <= L'Z'; ++c) {
            if (LetterFree(c)) {
                return c;
            }
        }
        return 0;
    }
    // The lowest number not in use: with disks 0 and 2 it gives 1. The loop ends because the list
    // is finite.
    int FreePhysical() const {
        for (int n = 0;; ++n) {
            if (std::none_of(disks.begin(), disks.end(),
                             [n](const std::unique_ptr<Disk>& d) { return d->physical == n; })) {
                return n;
            }
        }
    }
    Disk* ByLetter(wchar_t c) {
        for (auto& d : disks) {
            if (d->letter == c) {
                return d.get();
            }
        }
        return nullptr;
    }
    Disk* ById(uint64_t id) {
        for (auto& d : disks) {
            if (d->id == id) {
                return d.get();
            }
        }
        return nullptr;
    }
    Disk* ByPhysical(int n) {
        for (auto& d : disks) {
            if (d->physical == n) {
                return d.get();
            }
        }
        return nullptr;
    }
    // Copies the settings kept by letter into a newly listed disk, so `letter` must be set before
    // this runs.
    void ApplyHostState(Disk* d) {
        auto f = fileOpen.find(d->letter);
        d->fileOpen = f != fileOpen.end() && f->second;
        auto l = limits.find(d->letter);
        d->transferLimit = l == limits.end() ? std::nullopt : l->second;
    }

    // Follows the players: a player that left the bus loses its letters, one that came back
    // (or changed its LUNs) gets new ones.
    void Sync() {
        // Each player is compared with its listed disks and left alone when nothing changed, so a
        // repeated Sync keeps locks and counters.
        for (auto& p : players) {
            const bool attached = p->IsMscAttached();
            const uint32_t generation = p->Generation();
            const int luns = attached ? p->LunCount() : 0;
            int present = 0;
            bool stale = false;
            for (auto& d : disks) {
                if (d->player == p) {
                    ++present;
                    stale = stale || d->generation != generation;
                }
            }
            // Count and generation must both agree; the count alone would miss disks listed under
            // an older generation.
            if (attached && present == luns && !stale) {
                continue;
            }
            // The disks go as a whole, with their locks, dismount counts and layouts. Handles on
            // them stay in the table until closed, but Live finds no disk for their ids.
            disks.erase(
                std::remove_if(disks.begin(), disks.end(),
                               [&](const std::unique_ptr<Disk>& d) { return d->player == p; }),
                disks.end());
            if (!attached) {
                continue;
            }
            // A negative index counts as 0. Index 0 asks for kFirstLetter, 2 for two letters on,
            // and the remainder brings an index past Z round to the start.
            const int index = std::max(0, p->State().driveLetterIndex);
            wchar_t next = static_cast<wchar_t>(kFirstLetter + index % (L'Z' - kFirstLetter + 1));
            for (int lun = 0; lun < luns; ++lun) {
                auto d = std::make_unique<Disk>();
                d->id = nextDiskId++;
                d->player = p;
                d->lun = lun;
                d->generation = generation;
                // Letters and drive numbers are chosen against `disks`, so each new disk must be
                // pushed before the next LUN is handled.
                d->letter = FreeLetterFrom(next);
                d->physical = FreePhysical();
                ApplyHostState(d.get());
                // Without a letter the disk is still listed and can be opened by its drive number.
                if (d->letter) {
                    // The next LUN tries the letter after this one, so a player's LUNs get
                    // neighbouring letters where these are free.
                    next = static_cast<wchar_t>(d->letter + 1);
                    // A new medium: the desktop asks whether to start AutoPlay for it.
                    (void)plat::CurrentRunningObjectTable().AskBeforeAutoPlay(
                        std::wstring(1, d->letter) + L":\\");
                }
                disks.push_back(std::move(d));
            }
        }
    }

    // True (with the record written) when a host fault takes this call.
    bool TakeFault(HostCall call, wchar_t letter, int32_t* error) {
        // The first fault in planting order that fits and has calls left is used; letter 0 fits
        // any drive. Writing the log entry is left to the callers.
        for (auto& f : faults) {
            if (f.call == call && f.remaining > 0 && (f.letter == 0 || f.letter == letter)) {
                --f.remaining;
                *error = f.sysError;
                return true;
            }
        }
        return false;
    }

    plat::SysResult Logged(HostCall call, const Disk* d, bool physical, plat::SysResult r) {
        HostCallRecord rec;
        rec.call = call;
        rec.letter = d ? d->letter : 0;
        rec.physicalDrive = (d && physical) ? d->physical : -1;
        rec.ok = r.ok;
        rec.sysError = r.sysError;
        log.push_back(rec);
        return r;
    }

    // The disk of a live handle; null when the handle is unknown or its device went away.
    Disk* Live(plat::DevHandle h, Handle** handle) {
        auto it = handles.find(h);
        if (it == handles.end()) {
            return nullptr;
        }
        Disk* d = ById(it->second.diskId);
        if (!d || d->generation != it->second.generation) {
            return nullptr;
        }
        *handle = &it->second;
        // Both pointers hold until the mutex is released: a later Sync may destroy the disk, and
        // Close the handle.
        return d;
    }

    // The start of a host call on a handle: the bus state brought up to date, then the disk of
    // the handle. Null, with the logged failure in *failure, when the handle is dead (deadError)
    // or a fault is planted for this call.
    Disk* BeginCall(HostCall call, plat::DevHandle handle, int32_t deadError, Handle** h,
                    plat::SysResult* failure) {
        // Sync must come before Live, or a handle on a detached player could still find its old
        // disk.
        Sync();
        Disk* d = Live(handle, h);
        if (!d) {
            *failure = Logged(call, nullptr, false, plat::SysResult::Fail(deadError));
            return nullptr;
        }
        // A dead handle is reported before a planted fault is looked for, so it does not use one
        // up.
        int32_t error = 0;
        if (TakeFault(call, d->letter, &error)) {
            *failure = Logged(call, d, (*h)->physical, plat::SysResult::Fail(error));
            return nullptr;
        }
        return d;
    }

    // One host call on a handle, as each of them goes: under the bus's lock from start to end,
    // begun by BeginCall (a null `disk`: the call has ended with `failure`, logged), and ended
    // by Return, which logs its outcome.
    class Call {
    public:
        Call(Impl* impl, HostCall call, plat::DevHandle handle, int32_t deadError)
            : m_lock(impl->mutex), m_impl(impl), m_call(call) {
            // Runs in the body because it fills `open` and `failure`, whose own initialisers come
            // after those of m_impl and m_call.
            disk = impl->BeginCall(call, handle, deadError, &open, &failure);
        }
        // For calls with a non-null `disk`, since `open` is dereferenced.
        plat::SysResult Return(plat::SysResult r) {
            return m_impl->Logged(m_call, disk, open->physical, r);
        }

    private:
        std::lock_guard<std::mutex> m_lock;
        Impl* m_impl;
        HostCall m_call;

    public:
        Disk* disk = nullptr;
        Handle* open = nullptr;
        plat::SysResult failure;
    };

    uint64_t DiskSize(const Disk* d) const {
        if (d->foreign) {
            return d->foreign->sizeBytes;
        }
        if (d->player) {
            auto drive = d->player->DataDriveOfLun(d->lun);
            return drive ? drive->sizeBytes : 0;
        }
        return 0;
    }
    uint32_t SectorSize(const Disk* d) const {
        if (d->foreign) {
            return d->foreign->sectorSize;
        }
        if (d->player) {
            auto drive = d->player->DataDriveOfLun(d->lun);
            return drive ? drive->sectorSize : 512;
        }
        return 512;
    }
    // Null for a fixed drive or a LUN without a data drive; transfers then see a size of 0. The
    // pointer is borrowed, not owned by the caller.
    DriveStore* Store(const Disk* d) const {
        if (d->foreign) {
            return d->foreignStore.get();
        }
        if (d->player) {
            auto drive = d->player->DataDriveOfLun(d->lun);
            return drive ? d->player->Store(drive->number) : nullptr;
        }
        return nullptr;
    }
    // Byte offset of the volume on its disk: partition 1 of the MBR, 0 for a disk without a
    // partition table.
    uint64_t VolumeOffset(const Disk* d) const {
        DriveStore* s = Store(d);
        if (!s || s->Size() < kMbrSize) {
            return 0;
        }
        uint8_t mbr[kMbrSize];
        (void)s->Read(0, mbr, kMbrSize);  // in range
        // A FAT boot sector ends in 55 AA too, so the signature alone would let its code bytes be
        // read as a partition table.
        if (mbr[510] != 0x55 || mbr[511] != 0xAA || LooksLikeBootSector(mbr)) {
            return 0;
        }
        // The first of the four 16-byte entries: the type is at byte 4, the start sector at bytes
        // 8 to 11, low byte first. Bytes 3F 00 00 00 mean sector 63, which at 512 bytes a sector
        // gives offset 32256.
        const uint8_t* e = mbr + 446;
        const uint32_t start =
            static_cast<uint32_t>(e[8] | (e[9] << 8) | (e[10] << 16) | (uint32_t{e[11]} << 24));
        if (e[4] == 0 || start == 0) {
            return 0;
        }
        // Widened before multiplying: sector 8388608 * 512 is 2^32 and would wrap to 0 in 32 bits.
        return uint64_t{start} * SectorSize(d);
    }
};

MscBus::MscBus() : m_impl(std::make_unique<Impl>()) {}

MscBus::~MscBus() = default;

void MscBus::Plug(std::shared_ptr<SimPlayer> player) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    player->SetPluggedIn(true);
    m_impl->players.push_back(std::move(player));
    m_impl->Sync();
}

void MscBus::Unplug(const std::shared_ptr<SimPlayer>& player) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    player->SetPluggedIn(false);
    auto& ps = m_impl->players;
    ps.erase(std::remove(ps.begin(), ps.end(), player), ps.end());
    // Sync walks the listed players, so once this one is off the list its disks must be removed
    // here as well.
    auto& ds = m_impl->disks;
    ds.erase(std::remove_if(ds.begin(), ds.end(),
                            [&](const std::unique_ptr<Disk>& d) { return d->player == player; }),
             ds.end());
}

wchar_t MscBus::AddForeignDisk(const ForeignDisk& disk) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    auto d = std::make_unique<Disk>();
    d->id = m_impl->nextDiskId++;
    d->foreign = disk;
    d->foreignStore = std::make_unique<DriveStore>(disk.sizeBytes, 0);
    d->letter = m_impl->FreeLetterFrom(kFirstLetter);
    d->physical = m_impl->FreePhysical();
    const wchar_t letter = d->letter;
    m_impl->ApplyHostState(d.get());
    m_impl->disks.push_back(std::move(d));
    return letter;
}

// Takes the letter as given, without looking for a clash. The drive has no store, so it acts as a
// medium of size 0. Add it before plugging a player if the player's letter search is to pass over
// it.
void MscBus::AddFixedDrive(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto d = std::make_unique<Disk>();
    d->id = m_impl->nextDiskId++;
    d->fixed = true;
    d->letter = letter;
    d->physical = m_impl->FreePhysical();
    m_impl->disks.push_back(std::move(d));
}

// 0 while the player is off the bus, and also when its disk found no letter.
wchar_t MscBus::LetterOf(const std::shared_ptr<SimPlayer>& player, int lun) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    for (auto& d : m_impl->disks) {
        if (d->player == player && d->lun == lun) {
            return d->letter;
        }
    }
    return 0;
}

int MscBus::PhysicalDriveOf(const std::shared_ptr<SimPlayer>& player, int lun) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    for (auto& d : m_impl->disks) {
        if (d->player == player && d->lun == lun) {
            return d->physical;
        }
    }
    return -1;
}

void MscBus::FailHostCall(HostCall call, wchar_t letter, int times, int32_t sysError) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Planted faults add up: two for the same call are used up one after the other, in this order.
    m_impl->faults.push_back({call, letter, times, sysError});
}

void MscBus::SetFileOpen(wchar_t letter, bool open) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Stored by letter for disks listed later and, below, on the disk that has the letter now;
    // Lock looks at the disk's copy.
    m_impl->fileOpen[letter] = open;
    if (Disk* d = m_impl->ByLetter(letter)) {
        d->fileOpen = open;
    }
}

void MscBus::LimitTransfer(wchar_t letter, std::optional<uint32_t> maxBytesPerCall) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->limits[letter] = maxBytesPerCall;
    if (Disk* d = m_impl->ByLetter(letter)) {
        d->transferLimit = maxBytesPerCall;
    }
}

void MscBus::SetRootPath(wchar_t letter, std::filesystem::path path) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->roots[letter] = std::move(path);
}

bool MscBus::IsLocked(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Run first so that the lock of a player that has left no longer counts.
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    return d && d->lockedBy != plat::kInvalidHandle;
}

int MscBus::DismountCount(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Disk* d = m_impl->ByLetter(letter);
    // The count lives in the disk, so it starts at 0 again when a player is listed anew.
    return d ? d->dismounts : 0;
}

std::optional<plat::DriveLayout> MscBus::LastLayout(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Disk* d = m_impl->ByLetter(letter);
    return d ? d->lastLayout : std::nullopt;
}

int MscBus::OpenHandleCount() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Counts handles of vanished devices too, since they leave the table on Close.
    return static_cast<int>(m_impl->handles.size());
}

std::vector<HostCallRecord> MscBus::HostLog() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->log;
}

void MscBus::ClearHostLog() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

DriveStore* MscBus::DiskStore(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    // The pointer is used after the mutex is released, so the caller must keep the disk on the bus
    // meanwhile.
    return d ? m_impl->Store(d) : nullptr;
}

// --- plat::VolumeNamespace ---

uint32_t MscBus::LogicalDriveMask() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    uint32_t mask = 0;
    for (auto& d : m_impl->disks) {
        mask |= plat::LetterBit(d->letter);
    }
    return mask;
}

plat::DriveKind MscBus::DriveType(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    if (!d) {
        return plat::DriveKind::NoRootDir;
    }
    if (d->fixed || (d->foreign && !d->foreign->removable)) {
        return plat::DriveKind::Fixed;
    }
    return plat::DriveKind::Removable;
}

std::optional<plat::VolumeRecord> MscBus::Resolve(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    if (!d) {
        return std::nullopt;
    }
    plat::VolumeRecord r;
    r.letter = d->letter;
    r.kind = (d->fixed || (d->foreign && !d->foreign->removable)) ? plat::DriveKind::Fixed
                                                                  : plat::DriveKind::Removable;
    // Drive 2 gives the nodes sim:disk2 and sim:disk2p1.
    r.wholeDiskNode = "sim:disk" + std::to_string(d->physical);
    r.volumeNode = r.wholeDiskNode + "p1";
    r.address = {d->physical, 0, 0, d->lun};
    auto root = m_impl->roots.find(letter);
    if (root != m_impl->roots.end()) {
        r.mountPoint = root->second;
    }
    r.physicalDrive = d->physical;
    return r;
}

std::optional<std::filesystem::path> MscBus::RootPath(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    auto root = m_impl->roots.find(letter);
    // The path outlives the disk in `roots`, so the letter must also be in use now.
    if (!m_impl->ByLetter(letter) || root == m_impl->roots.end()) {
        return std::nullopt;
    }
    return root->second;
}

std::wstring MscBus::FileSystemName(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    DriveStore* store = d ? m_impl->Store(d) : nullptr;
    if (!store) {
        return {};
    }
    // Worked out afresh, so a new partition table or format shows in the next answer.
    const uint64_t at = m_impl->VolumeOffset(d);
    uint8_t sector[kMbrSize] = {};
    if (!store->Read(at, sector, sizeof sector)) {
        return {};
    }
    return plat::FatFileSystemName(sector, sizeof sector);
}

std::string MscBus::UsbSerialNumber(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    return d && d->player ? d->player->State().identity.serialNumber : std::string();
}

// --- plat::BlockDevices ---

plat::SysResult MscBus::OpenVolume(wchar_t letter, plat::DevHandle* handle) {
    return OpenDisk(letter, -1, handle);
}

plat::SysResult MscBus::OpenPhysicalDrive(int number, plat::DevHandle* handle) {
    return OpenDisk(0, number, handle);
}

plat::SysResult MscBus::OpenDisk(wchar_t letter, int number, plat::DevHandle* handle) {
    const bool physical = number >= 0;
    *handle = plat::kInvalidHandle;
    // Copied out of the disk: the shared_ptr keeps the player alive while the mutex is released,
    // and the id finds the disk again.
    std::shared_ptr<SimPlayer> player;
    int lun = 0;
    uint64_t diskId = 0;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->Sync();
        Disk* d = physical ? m_impl->ByPhysical(number) : m_impl->ByLetter(letter);
        if (!d) {
            // Not logged for a number: the search tries 100 of them.
            return physical ? plat::SysResult::Fail(ENOENT)
                            : m_impl->Logged(HostCall::Open, nullptr, false,
                                             plat::SysResult::Fail(ENOENT));
        }
        int32_t error = 0;
        if (m_impl->TakeFault(HostCall::Open, d->letter, &error)) {
            return m_impl->Logged(HostCall::Open, d, physical, plat::SysResult::Fail(error));
        }
        player = d->player;
        lun = d->lun;
        diskId = d->id;
    }
    // Outside the bus's lock: the device may take its time to answer.
    const plat::SysResult ready = player ? player->HostTestUnitReady(lun) : plat::SysResult::Ok();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    // Looked up again by id, because the disk may have been dropped while the player answered; a
    // rebuilt one has a new id and counts as gone.
    Disk* d = m_impl->ById(diskId);
    if (!d) {
        return m_impl->Logged(HostCall::Open, nullptr, physical, plat::SysResult::Fail(ENODEV));
    }
    if (!ready.ok) {
        return m_impl->Logged(HostCall::Open, d, physical, ready);
    }
    // Numbers are handed out once, so a closed handle cannot match a later one.
    const plat::DevHandle h = m_impl->nextHandle++;
    // The volume's offset is fixed here; a table written later moves new opens, not this handle.
    m_impl->handles[h] = {d->id, d->generation, physical, physical ? 0 : m_impl->VolumeOffset(d)};
    *handle = h;
    return m_impl->Logged(HostCall::Open, d, physical, plat::SysResult::Ok());
}

// A plain query: it is not logged and takes no planted fault. On failure `number` is untouched.
plat::SysResult MscBus::PhysicalDriveOfVolume(wchar_t letter, int* number) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Disk* d = m_impl->ByLetter(letter);
    if (!d) {
        return plat::SysResult::Fail(ENOENT);
    }
    *number = d->physical;
    return plat::SysResult::Ok();
}

void MscBus::Close(plat::DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->handles.find(handle);
    if (it == m_impl->handles.end()) {
        return;
    }
    // Closing the handle that holds the lock releases it. If the disk is gone, its lock went with
    // it.
    if (Disk* d = m_impl->ById(it->second.diskId)) {
        if (d->lockedBy == handle) {
            d->lockedBy = plat::kInvalidHandle;
        }
    }
    m_impl->handles.erase(it);
}

plat::SysResult MscBus::PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                    plat::ScsiReply* reply) {
    std::shared_ptr<SimPlayer> player;
    int lun = 0;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->Sync();
        Handle* h = nullptr;
        Disk* d = m_impl->Live(handle, &h);
        if (!d) {
            // A number still in the table had a device once, which makes it ENODEV; an unknown one
            // is EBADF.
            return plat::SysResult::Fail(m_impl->handles.count(handle) ? ENODEV : EBADF);
        }
        if (d->player) {
            player = d->player;
            lun = d->lun;
        } else {
            // Another maker's disk: it answers INQUIRY and nothing of the vendor set.
            *reply = plat::ScsiReply{};
            const bool inquiry = request.cdbLength > 0 && request.cdb[0] == cmd::kInquiry;
            // `fixed` is tested first because a fixed drive has no `foreign` to look into.
            if (d->fixed || !inquiry || d->foreign->inquiryFails) {
                const auto sense =
                    StandardSense(cmd::kSenseKeyIllegalRequest, cmd::kAscInvalidOpcode);
                // The command was delivered and the device refused it, so the call is Ok and the
                // refusal stands in status and sense.
                reply->status = kStatusCheckCondition;
                reply->senseLength = static_cast<uint8_t>(sense.size());
                std::memcpy(reply->sense, sense.data(), sense.size());
                return plat::SysResult::Ok();
            }
            uint8_t data[96] = {};
            data[0] = d->foreign->peripheralType;
            data[1] = d->foreign->removable ? 0x80 : 0;
            // The additional length counts the bytes after byte 4: 96 - 5 = 91.
            data[4] = 91;
            // INQUIRY texts have a fixed width: a short one is filled with blanks, a long one cut.
            // "ABC" in 8 bytes gets five blanks.
            auto put = [&](size_t at, size_t width, const std::string& text) {
                for (size_t i = 0; i < width; ++i) {
                    data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
                }
            };
            put(8, 8, d->foreign->inquiry.vendor);
            put(16, 16, d->foreign->inquiry.product);
            put(32, 4, d->foreign->inquiry.revision);
            if (request.data && request.direction == plat::DataDirection::In) {
                // Asked for 36 bytes, it copies 36 and leaves residual 0; asked for 255, it copies
                // 96 and reports 159.
                const uint32_t n = std::min<uint32_t>(request.dataLength, sizeof data);
                std::memcpy(request.data, data, n);
                reply->residual = request.dataLength - n;
            }
            return plat::SysResult::Ok();
        }
    }
    // The device works without the bus lock: a slow command must not stall the host side.
    return player->Execute(lun, request, reply);
}

plat::SysResult MscBus::Lock(plat::DevHandle handle) {
    Impl::Call c(m_impl.get(), HostCall::Lock, handle, EBADF);
    if (!c.disk) {
        return c.failure;
    }
    Disk* d = c.disk;
    // A second lock through the same handle succeeds, and locks are not counted: one Unlock ends
    // them.
    if (d->fileOpen || (d->lockedBy != plat::kInvalidHandle && d->lockedBy != handle)) {
        return c.Return(plat::SysResult::Fail(EBUSY));
    }
    d->lockedBy = handle;
    return c.Return(plat::SysResult::Ok());
}

plat::SysResult MscBus::Unlock(plat::DevHandle handle) {
    Impl::Call c(m_impl.get(), HostCall::Unlock, handle, EBADF);
    if (!c.disk) {
        return c.failure;
    }
    Disk* d = c.disk;
    if (d->lockedBy != handle) {
        // Not locked through this handle, as the system answers.
        return c.Return(plat::SysResult::Fail(EINVAL));
    }
    d->lockedBy = plat::kInvalidHandle;
    return c.Return(plat::SysResult::Ok());
}

plat::SysResult MscBus::Dismount(plat::DevHandle handle) {
    Impl::Call c(m_impl.get(), HostCall::Dismount, handle, EBADF);
    if (!c.disk) {
        return c.failure;
    }
    Disk* d = c.disk;
    // Just counted: open handles stay valid and a lock is not required.
    ++d->dismounts;
    return c.Return(plat::SysResult::Ok());
}

plat::SysResult MscBus::WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                                uint32_t length, uint32_t* done) {
    return Transfer(handle, offset, length, true, data, nullptr, done);
}

plat::SysResult MscBus::ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data,
                               uint32_t length, uint32_t* done) {
    return Transfer(handle, offset, length, false, nullptr, data, done);
}

// Works in three steps: under the mutex it checks the call and works out position and length,
// without it the player carries the bytes as commands, and under it again the bytes move between
// buffer and store. `done` stays 0 on every failure.
plat::SysResult MscBus::Transfer(plat::DevHandle handle, uint64_t offset, uint32_t length,
                                 bool write, const uint8_t* in, uint8_t* out, uint32_t* done) {
    const HostCall call = write ? HostCall::Write : HostCall::Read;
    WireCharge wire;  // made before the lock, so that it waits once the lock is gone
    *done = 0;
    std::shared_ptr<SimPlayer> player;
    int lun = 0;
    uint32_t sectorSize = 0;
    uint64_t at = 0;
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        Handle* h = nullptr;
        plat::SysResult failure;
        Disk* d = m_impl->BeginCall(call, handle, ENODEV, &h, &failure);
        if (!d) {
            return failure;
        }
        DriveStore* s = m_impl->Store(d);
        const uint64_t size = s ? s->Size() : 0;
        at = h->volumeOffset + offset;
        // Past the end a write fails, while a read succeeds with 0 bytes.
        if (write && length != 0 && at >= size) {
            return m_impl->Logged(call, d, h->physical, plat::SysResult::Fail(ENOSPC));
        }
        // On a 4096-byte disk, 1024 bytes asked for at 3584 become 512.
        n = at >= size ? 0 : std::min<uint64_t>(length, size - at);
        if (d->transferLimit) {
            n = std::min<uint64_t>(n, *d->transferLimit);
        }
        player = d->player;
        lun = d->lun;
        sectorSize = m_impl->SectorSize(d);
    }
    // A player's disk takes the bytes as commands, outside the bus's lock: the device may take
    // its time, and any of them may fail. What the commands before a failed write took is on
    // the medium; the call still fails.
    plat::SysResult carried = plat::SysResult::Ok();
    if (player && n != 0) {
        // The returned count replaces n, so the store below moves just what the commands carried.
        n = player->HostBlockIo(lun, write, at, n, sectorSize, &carried);
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Handle* h = nullptr;
    Disk* d = m_impl->Live(handle, &h);
    if (!d) {
        return m_impl->Logged(call, nullptr, false, plat::SysResult::Fail(ENODEV));
    }
    DriveStore* s = m_impl->Store(d);
    // Comes before the check of `carried`, so the part of a failed write that went through reaches
    // the store. With n at 0 the store is not touched, which also covers a disk that has none.
    if (n && !(write ? s->Write(at, in, n) : s->Read(at, out, n))) {
        return m_impl->Logged(call, d, h->physical, plat::SysResult::Fail(EIO));
    }
    if (!carried.ok) {
        return m_impl->Logged(call, d, h->physical, carried);
    }
    // Charged on success; a failed call ends without the wait.
    wire.Charge(d->player, n);
    *done = static_cast<uint32_t>(n);
    return m_impl->Logged(call, d, h->physical, plat::SysResult::Ok());
}

plat::SysResult MscBus::GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) {
    Impl::Call c(m_impl.get(), HostCall::Geometry, handle, ENODEV);
    if (!c.disk) {
        return c.failure;
    }
    Disk* d = c.disk;
    const uint32_t bps = m_impl->SectorSize(d);
    const uint64_t sectors = bps ? m_impl->DiskSize(d) / bps : 0;
    geometry->bytesPerSector = bps;
    geometry->tracksPerCylinder = kGeometryHeads;
    geometry->sectorsPerTrack = kGeometrySectorsPerTrack;
    // Rounds down to whole cylinders of 255 * 63 = 16065 sectors: 1000000 sectors give 62, and the
    // last 3970 are not shown.
    geometry->cylinders =
        static_cast<int64_t>(sectors / (uint64_t{kGeometryHeads} * kGeometrySectorsPerTrack));
    geometry->mediaType = d->fixed ? plat::kMediaTypeFixed : plat::kMediaTypeRemovable;
    return c.Return(plat::SysResult::Ok());
}

plat::SysResult MscBus::GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Handle* h = nullptr;
    Disk* d = m_impl->Live(handle, &h);
    if (!d) {
        return plat::SysResult::Fail(ENODEV);
    }
    DriveStore* s = m_impl->Store(d);
    uint8_t mbr[kMbrSize] = {};
    // Parses sector 0 as it stands now, not the layout last set, so a table written through
    // WriteAt is seen too.
    if (!s || !s->Read(0, mbr, kMbrSize) ||
        !plat::ReadLayoutFromMbr(mbr, m_impl->SectorSize(d), layout)) {
        return plat::SysResult::Fail(EINVAL);
    }
    return plat::SysResult::Ok();
}

plat::SysResult MscBus::DeleteLayout(plat::DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Sync();
    Handle* h = nullptr;
    Disk* d = m_impl->Live(handle, &h);
    if (!d) {
        return plat::SysResult::Fail(ENODEV);
    }
    // Clears the remembered layout; sector 0 keeps its bytes.
    d->lastLayout.reset();
    return plat::SysResult::Ok();
}

plat::SysResult MscBus::SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) {
    Impl::Call c(m_impl.get(), HostCall::SetLayout, handle, ENODEV);
    if (!c.disk) {
        return c.failure;
    }
    Disk* d = c.disk;
    DriveStore* s = m_impl->Store(d);
    // This check is what lets the read and write of sector 0 below ignore their results.
    if (!s || s->Size() < kMbrSize) {
        return c.Return(plat::SysResult::Fail(ENOSPC));
    }
    // The system writes the table into sector 0, as it does on the original platform.
    uint8_t mbr[kMbrSize];
    (void)s->Read(0, mbr, kMbrSize);  // in range
    const uint32_t bps = m_impl->SectorSize(d);
    plat::DiskGeometry g;
    g.bytesPerSector = bps;
    g.tracksPerCylinder = kGeometryHeads;
    g.sectorsPerTrack = kGeometrySectorsPerTrack;
    // Given the sector as just read, so bytes it leaves alone are written back as they were.
    plat::WriteLayoutToMbr(layout, g, mbr);
    (void)s->Write(0, mbr, kMbrSize);  // in range
    // Kept for LastLayout. Volume handles already open hold on to the offset from their open, so
    // reaching a moved partition takes a new one.
    d->lastLayout = layout;
    return c.Return(plat::SysResult::Ok());
}

}  // namespace sim
