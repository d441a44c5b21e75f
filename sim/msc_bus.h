#pragma once
// The host side of the simulated USB mass-storage world: the volume namespace and the block
// devices the core reaches through plat/, served from simulated players (one letter per LUN,
// from D: up) and foreign disks. Keeps lock state per volume, the layouts written, the host
// calls made, and host-side faults on demand.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/block_device.h"
#include "plat/services.h"
#include "plat/volumes.h"
#include "sim/msc_player.h"
#include "sim/sim_clock.h"

namespace sim {

// A removable disk of another maker (a card reader, a stick).
struct ForeignDisk {
    Inquiry inquiry{"Generic", "Flash Disk", "1.00"};
    uint8_t peripheralType = 0;  // INQUIRY byte 0
    bool removable = true;
    uint64_t sizeBytes = 8ull * 1024 * 1024;
    uint32_t sectorSize = 512;
    bool inquiryFails = false;  // answers INQUIRY with CHECK CONDITION
};

// Host calls that can be made to fail.
enum class HostCall { Open, Lock, Unlock, Dismount, Read, Write, Geometry, SetLayout };
const char* HostCallName(HostCall call);

struct HostCallRecord {
    HostCall call;
    wchar_t letter = 0;      // 0 for a physical drive without a letter
    int physicalDrive = -1;  // set for calls on a physical-drive handle
    bool ok = true;
    int32_t sysError = 0;
};

class MscBus : public plat::VolumeNamespace, public plat::BlockDevices {
public:
    static constexpr wchar_t kFirstLetter = L'D';

    MscBus();
    ~MscBus() override;
    MscBus(const MscBus&) = delete;
    MscBus& operator=(const MscBus&) = delete;

    // This bus as the process's volume namespace and block devices.
    plat::Services AsServices() { return {.volumes = this, .blockDevices = this}; }

    // --- what is plugged in ---
    void Plug(std::shared_ptr<SimPlayer> player);
    void Unplug(const std::shared_ptr<SimPlayer>& player);
    // Returns the disk's letter (0 when no letter is free).
    wchar_t AddForeignDisk(const ForeignDisk& disk);
    // A fixed disk (never a player candidate), e.g. the system disk on C:.
    void AddFixedDrive(wchar_t letter);
    // The letter of a player's LUN (0 while it is off the bus).
    wchar_t LetterOf(const std::shared_ptr<SimPlayer>& player, int lun = 0);
    // The physical drive number of a player's LUN (-1 while it is off the bus).
    int PhysicalDriveOf(const std::shared_ptr<SimPlayer>& player, int lun = 0);

    // --- host-side faults ---
    // The next `times` calls of `call` on the volume of `letter` fail with `sysError`
    // (0 for the letter: any volume).
    void FailHostCall(HostCall call, wchar_t letter, int times, int32_t sysError);
    // Lock is refused while a file of the volume is open (another program).
    void SetFileOpen(wchar_t letter, bool open);
    // Every read or write call on the volume transfers at most this many bytes (0: none, a
    // call that makes no progress); nullopt removes the limit.
    void LimitTransfer(wchar_t letter, std::optional<uint32_t> maxBytesPerCall);
    // Where a letter's files are reached (RootPath); nothing by default.
    void SetRootPath(wchar_t letter, std::filesystem::path path);

    // --- what tests read ---
    bool IsLocked(wchar_t letter);
    int DismountCount(wchar_t letter);
    // The last layout written to the disk of a letter.
    std::optional<plat::DriveLayout> LastLayout(wchar_t letter);
    int OpenHandleCount();
    std::vector<HostCallRecord> HostLog();
    void ClearHostLog();
    // The disk bytes of a foreign disk or a player's data LUN (tests read them back).
    DriveStore* DiskStore(wchar_t letter);

    // --- plat::VolumeNamespace ---
    uint32_t LogicalDriveMask() override;
    plat::DriveKind DriveType(wchar_t letter) override;
    std::optional<plat::VolumeRecord> Resolve(wchar_t letter) override;
    std::optional<std::filesystem::path> RootPath(wchar_t letter) override;
    // From the boot sector of the volume on the letter's disk.
    std::wstring FileSystemName(wchar_t letter) override;
    // A player's LUN: its identity's serial number, which its USB descriptor carries in every
    // mode, whatever its protocol tells over the vendor commands. Other disks have none.
    std::string UsbSerialNumber(wchar_t letter) override;

    // --- plat::BlockDevices ---
    plat::SysResult OpenVolume(wchar_t letter, plat::DevHandle* handle) override;
    plat::SysResult OpenPhysicalDrive(int number, plat::DevHandle* handle) override;
    plat::SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override;
    void Close(plat::DevHandle handle) override;
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override;
    plat::SysResult Lock(plat::DevHandle handle) override;
    plat::SysResult Unlock(plat::DevHandle handle) override;
    plat::SysResult Dismount(plat::DevHandle handle) override;
    plat::SysResult WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                            uint32_t length, uint32_t* done) override;
    plat::SysResult ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                           uint32_t* done) override;
    plat::SysResult GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) override;
    plat::SysResult GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) override;
    plat::SysResult DeleteLayout(plat::DevHandle handle) override;
    plat::SysResult SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) override;

private:
    struct Disk;
    struct Handle;
    struct Impl;
    // ReadAt and WriteAt: the bytes from `offset` of the handle's volume or disk, carried to a
    // player as its disk driver carries them (READ(10) or WRITE(10) commands the player logs
    // and may fail), to another disk straight.
    plat::SysResult Transfer(plat::DevHandle handle, uint64_t offset, uint32_t length, bool write,
                             const uint8_t* in, uint8_t* out, uint32_t* done);
    // OpenVolume and OpenPhysicalDrive: the disk of `letter` or of physical `number`; a
    // player's is asked whether it is ready (TEST UNIT READY), as opening a disk does.
    plat::SysResult OpenDisk(wchar_t letter, int number, plat::DevHandle* handle);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
