#pragma once
// The Linux block devices: SG_IO pass-through on the whole-disk node, volume lock as unmount
// plus an exclusive claim, positional O_DIRECT sector I/O, geometry and the MBR partition table
// with a re-read by the kernel. Every system call goes through a seam (SysCalls) so that the
// request building and the result classification run in tests against a fake. Every SG_IO call
// is traced (plat/trace.h) with its command block, status and sense; a failure the core does not
// expect (anything but a device that went away) with the call, the node and its errno.
#include <scsi/sg.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plat/block_device.h"
#include "plat/linux/sysfs_volumes.h"

namespace plat::lnx {

class SysCalls {
public:
    virtual ~SysCalls() = default;
    virtual int Open(const char* path, int flags);
    virtual int Close(int fd);
    virtual int Ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t Pread(int fd, void* buffer, size_t length, off_t offset);
    virtual ssize_t Pwrite(int fd, const void* buffer, size_t length, off_t offset);
    virtual int Fdatasync(int fd);
    virtual int Unmount(const char* target);
    // errno of the last failing call.
    virtual int LastError();
};

// The process's real system calls.
SysCalls& RealSysCalls();

// Fills an sg_io_hdr for a request: direction from the request (none when there is no data),
// time-out in milliseconds, an 18-byte sense buffer.
void BuildSgIoHeader(const ScsiRequest& request, uint8_t* senseBuffer, sg_io_hdr_t* header);
// Classifies the outcome of an SG_IO call: ioctl failure, host or driver error -> not ok with an
// errno (ENODEV, ETIMEDOUT, EBUSY or EIO); otherwise ok with the SCSI status and sense copied
// and, for a data-in transfer, how many of its bytes did not come.
SysResult ClassifySgIo(int ioctlResult, int ioctlErrno, const sg_io_hdr_t& header,
                       const uint8_t* senseBuffer, ScsiReply* reply);

class LinuxBlockDevices : public BlockDevices {
public:
    // Heads and sectors per track when the device has no geometry of its own (loop devices).
    static constexpr uint32_t kFallbackHeads = 255;
    static constexpr uint32_t kFallbackSectorsPerTrack = 63;
    static constexpr uint32_t kDirectIoAlignment = 4096;

    LinuxBlockDevices(SysfsVolumes* volumes, SysCalls* sys = &RealSysCalls());
    ~LinuxBlockDevices() override;

    SysResult OpenVolume(wchar_t letter, DevHandle* handle) override;
    SysResult OpenPhysicalDrive(int number, DevHandle* handle) override;
    SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override;
    void Close(DevHandle handle) override;
    SysResult PassThrough(DevHandle handle, const ScsiRequest& request, ScsiReply* reply) override;
    SysResult Lock(DevHandle handle) override;
    SysResult Unlock(DevHandle handle) override;
    SysResult Dismount(DevHandle handle) override;
    SysResult WriteAt(DevHandle handle, uint64_t offset, const uint8_t* data, uint32_t length,
                      uint32_t* done) override;
    SysResult ReadAt(DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                     uint32_t* done) override;
    SysResult GetGeometry(DevHandle handle, DiskGeometry* geometry) override;
    SysResult GetLayout(DevHandle handle, DriveLayout* layout) override;
    SysResult DeleteLayout(DevHandle handle) override;
    SysResult SetLayout(DevHandle handle, const DriveLayout& layout) override;

private:
    struct Open;
    Open* Find(DevHandle handle);
    // The whole-disk node of a handle, for a trace line (takes the lock).
    std::string NodeOf(DevHandle handle);
    SysResult OpenRecord(const VolumeRecord& record, bool physical, DevHandle* handle);
    SysResult UnmountAll(const Open& open);
    // WriteAt (`in`) and ReadAt (`out`): one pwrite or pread through a buffer aligned for
    // O_DIRECT, tried again when a signal interrupted it.
    SysResult Transfer(DevHandle handle, uint64_t offset, uint32_t length, const uint8_t* in,
                       uint8_t* out, uint32_t* done);

    SysfsVolumes* m_volumes;
    SysCalls* m_sys;
    std::mutex m_mutex;
    std::map<DevHandle, std::unique_ptr<Open>> m_open;
    DevHandle m_nextHandle = 1;
};

}  // namespace plat::lnx
