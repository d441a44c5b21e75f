#pragma once
// Block devices: a volume or a physical drive opened for SCSI pass-through, volume locking,
// positional sector I/O, geometry and the partition layout. The core reaches them through an
// opaque handle; -1 means closed and 0 is never issued.
#include <cstdint>

namespace plat {

using DevHandle = std::intptr_t;
inline constexpr DevHandle kInvalidHandle = -1;

// The result of one system call: ok, or the system's error number (errno on Linux; the numbers
// differ from the original platform's, the texts come from the system).
struct [[nodiscard]] SysResult {
    bool ok = true;
    int32_t sysError = 0;
    static SysResult Ok() { return {true, 0}; }
    static SysResult Fail(int32_t error) { return {false, error}; }
};

// Media types of a geometry.
enum : uint32_t { kMediaTypeRemovable = 11, kMediaTypeFixed = 12 };

struct DiskGeometry {
    int64_t cylinders = 0;
    uint32_t mediaType = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

struct PartitionInfo {
    int64_t startingOffset = 0;   // bytes
    int64_t partitionLength = 0;  // bytes
    uint32_t hiddenSectors = 0;
    uint32_t partitionNumber = 0;
    uint8_t partitionType = 0;
    uint8_t bootIndicator = 0;
    uint8_t recognizedPartition = 0;
    uint8_t rewritePartition = 0;
};

struct DriveLayout {
    static constexpr uint32_t kMaxEntries = 5;
    uint32_t partitionCount = 0;
    uint32_t signature = 0;
    PartitionInfo entries[kMaxEntries];
};

enum class DataDirection { None, In, Out };

inline constexpr uint32_t kSenseBufferSize = 18;

struct ScsiRequest {
    const uint8_t* cdb = nullptr;
    uint8_t cdbLength = 0;  // 6, 10, 12 or 16
    DataDirection direction = DataDirection::None;
    uint8_t* data = nullptr;  // data-out bytes on entry; data-in bytes on return
    uint32_t dataLength = 0;
    uint32_t timeoutSeconds = 0;
};

struct ScsiReply {
    uint8_t status = 0;  // the SCSI status byte; 0 GOOD
    uint8_t senseLength = 0;
    uint8_t sense[kSenseBufferSize] = {};
    // Data-in bytes asked for that the device did not send (they are not in the buffer); 0
    // when the whole transfer came.
    uint32_t residual = 0;
};

class BlockDevices {
public:
    virtual ~BlockDevices() = default;

    // True when every PassThrough answers at once, never waiting for a device (a simulated
    // player run in the same process): the transport then makes the call on the thread that
    // sends the request instead of handing it to a thread of its own. False for a real device,
    // whose request can take minutes. Any thread.
    virtual bool CarriesAtOnce() const { return false; }

    // Opens the volume of a letter for reading and writing, shared with others.
    virtual SysResult OpenVolume(wchar_t letter, DevHandle* handle) = 0;
    // Opens physical drive `number` (0-99) the same way.
    virtual SysResult OpenPhysicalDrive(int number, DevHandle* handle) = 0;
    // The physical drive that holds the volume of a letter.
    virtual SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) = 0;
    // Closes a handle (and releases its lock). A handle of a device that went away closes too.
    virtual void Close(DevHandle handle) = 0;

    // One SCSI request, blocking until the device answered or its time-out passed. Not ok: the
    // control call itself failed (no device, transport error, time-out); a SCSI status arrives
    // in the reply with ok set.
    virtual SysResult PassThrough(DevHandle handle, const ScsiRequest& request,
                                  ScsiReply* reply) = 0;

    // Exclusive use of the volume; fails while others use it.
    virtual SysResult Lock(DevHandle handle) = 0;
    // Ends a lock this handle holds; fails when it holds none.
    virtual SysResult Unlock(DevHandle handle) = 0;
    // Drops the file system of the volume (it is mounted again on its next use).
    virtual SysResult Dismount(DevHandle handle) = 0;

    // Positional I/O, relative to the volume on a volume handle and to the disk on a physical
    // one. One call is one transfer and may move fewer bytes than asked (*done says how many);
    // the caller goes on from there. A read moves no bytes only at the end of the device:
    // inside it, a transfer that stops short with nothing moved fails with EIO (the one error
    // of such a transfer, whatever the device answered). A write beyond the end fails.
    virtual SysResult WriteAt(DevHandle handle, uint64_t offset, const uint8_t* data,
                              uint32_t length, uint32_t* done) = 0;
    virtual SysResult ReadAt(DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                             uint32_t* done) = 0;

    virtual SysResult GetGeometry(DevHandle handle, DiskGeometry* geometry) = 0;
    virtual SysResult GetLayout(DevHandle handle, DriveLayout* layout) = 0;
    virtual SysResult DeleteLayout(DevHandle handle) = 0;
    // Writes the partition table and makes the system see the new partitions.
    virtual SysResult SetLayout(DevHandle handle, const DriveLayout& layout) = 0;
};

// The process's block devices (plat/services.h): every open fails with ENODEV until a backend
// is installed.
BlockDevices& CurrentBlockDevices();

}  // namespace plat
