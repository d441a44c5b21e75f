/*
 * Carries out the block-device calls as system calls on whole-disk nodes. OpenVolume and
 * OpenPhysicalDrive put an Open entry in m_open, and later calls find it by its handle, answering
 * EBADF for an unknown one. m_mutex guards the map and the entries: PassThrough, Transfer,
 * GetLayout and SetLayout copy the descriptor out and do their I/O without it, while Lock, Unlock,
 * Dismount and GetGeometry hold it throughout. A changed partition table is remembered in
 * tableChanged until the kernel has re-read it, which SetLayout, Dismount and Close each try.
 */
#include "plat/linux/sg_io_port.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "plat/mbr.h"
#include "plat/text.h"
#include "plat/trace.h"

namespace plat::lnx {

namespace {
// Host status values of the SCSI mid-layer (include/scsi/scsi_status.h in the kernel).
constexpr unsigned kDidOk = 0x00;
constexpr unsigned kDidNoConnect = 0x01;
constexpr unsigned kDidBusBusy = 0x02;
constexpr unsigned kDidTimeOut = 0x03;
constexpr unsigned kDidBadTarget = 0x04;
constexpr unsigned kDidSoftError = 0x0B;
constexpr unsigned kDidImmRetry = 0x0C;
constexpr unsigned kDidRequeue = 0x0D;
// Older kernels report a command time-out in the driver status.
constexpr unsigned kDriverTimeout = 0x06;
// Only the low four bits name the driver error; the upper ones may carry a hint. 0x16 & 0x0F gives
// 0x06, a time-out, while 0x08 (sense available) does not match and goes on to the status.
constexpr unsigned kDriverStatusMask = 0x0F;
// A buffer aligned for O_DIRECT.
struct AlignedBuffer {
    // A size of 0 is raised to 1 because posix_memalign may answer 0 bytes with a null pointer,
    // which callers would take for a lack of memory. The contents start uninitialised, and a
    // failed allocation shows as data() being null.
    explicit AlignedBuffer(size_t n) {
        if (posix_memalign(&p, LinuxBlockDevices::kDirectIoAlignment, std::max<size_t>(n, 1)) !=
            0) {
            p = nullptr;
        }
    }
    ~AlignedBuffer() { std::free(p); }
    // The buffer has one owner: a copy would free the same block a second time.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() { return static_cast<uint8_t*>(p); }
    void* p = nullptr;
};

constexpr std::string_view kBackend = "sg_io";

// Errors that say the device went away (unplugged, re-enumerated): the core's own answer,
// nothing to tell beyond it.
bool DeviceGone(int error) {
    return error == ENODEV || error == ENXIO || error == ENOENT;
}

// `error` comes in as a value because errno may have changed by the time a caller gets here.
void TraceUnexpected(std::string_view call, const std::string& node, int error) {
    if (!DeviceGone(error)) {
        TraceErrno(kBackend, call, node, error);
    }
}

const char* DirectionText(int direction) {
    switch (direction) {
        case SG_DXFER_TO_DEV:
            return "out";
        case SG_DXFER_FROM_DEV:
            return "in";
        default:
            return "none";
    }
}

// One line per SG_IO call: the command block, the transfer, and what came back (the ioctl's
// errno, or the host, driver and SCSI status with the sense data). A failure the core does not
// expect is a failure line; every other call is a command line.
void TraceSgIo(const std::string& node, int ioctlResult, int ioctlErrno, const sg_io_hdr_t& header,
               const uint8_t* sense, const SysResult& result) {
    const bool failure = !result.ok && !DeviceGone(result.sysError);
    const TraceLevel level = failure ? TraceLevel::kFailure : TraceLevel::kCommand;
    // Tested before the line is built, so that an untraced command does not pay for the hex
    // formatting.
    if (!Tracing(level)) {
        return;
    }
    std::string line =
        Format("%s: SG_IO %s: cdb %s, %s %u bytes, timeout %u ms: ", kBackend, node,
               HexBytes({header.cmdp, header.cmd_len}), DirectionText(header.dxfer_direction),
               header.dxfer_len, header.timeout);
    if (ioctlResult < 0) {
        line += "failed: " + ErrnoText(ioctlErrno);
    } else {
        line += Format("status 0x%02X, host 0x%02X, driver 0x%02X, resid %d", header.status,
                       header.host_status, header.driver_status, header.resid);
        const uint8_t senseLength = std::min<uint8_t>(header.sb_len_wr, kSenseBufferSize);
        // Sense bytes mean something only with a non-zero status, the same condition under which
        // ClassifySgIo copies them.
        if (header.status != 0 && senseLength != 0) {
            line += ", sense " + HexBytes({sense, senseLength});
        }
        if (!result.ok) {
            line += " -> " + ErrnoText(result.sysError);
        }
    }
    Trace(level, line);
}
}  // namespace

// --- the system calls ---

int SysCalls::Open(const char* path, int flags) {
    return ::open(path, flags);
}
int SysCalls::Close(int fd) {
    return ::close(fd);
}
int SysCalls::Ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
ssize_t SysCalls::Pread(int fd, void* buffer, size_t length, off_t offset) {
    return ::pread(fd, buffer, length, offset);
}
ssize_t SysCalls::Pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    return ::pwrite(fd, buffer, length, offset);
}
int SysCalls::Fdatasync(int fd) {
    return ::fdatasync(fd);
}
int SysCalls::Unmount(const char* target) {
    return ::umount2(target, 0);
}
// Read it straight after the failing call, before a trace or another system call can overwrite
// errno. It is virtual like the rest, so that a fake can supply its own error.
int SysCalls::LastError() {
    return errno;
}

// The one shared instance, built on first use. It holds no state, so several LinuxBlockDevices can
// use it at once.
SysCalls& RealSysCalls() {
    static SysCalls calls;
    return calls;
}

// --- SG_IO ---

void BuildSgIoHeader(const ScsiRequest& request, uint8_t* senseBuffer, sg_io_hdr_t* header) {
    // Fields not set below must be zero, since the driver reads flags and reserved fields too. The
    // header only borrows the command, data and sense pointers: all three must live until the
    // ioctl returns.
    std::memset(header, 0, sizeof(*header));
    // The driver knows the version 3 interface by this letter and refuses the header without it.
    header->interface_id = 'S';
    header->cmd_len = request.cdbLength;
    // The kernel's struct has no const here, but the command block is only read.
    header->cmdp = const_cast<unsigned char*>(request.cdb);
    if (request.dataLength == 0 || request.direction == DataDirection::None) {
        header->dxfer_direction = SG_DXFER_NONE;
        header->dxfer_len = 0;
        header->dxferp = nullptr;
    } else {
        header->dxfer_direction =
            request.direction == DataDirection::Out ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
        header->dxfer_len = request.dataLength;
        header->dxferp = request.data;
    }
    header->mx_sb_len = static_cast<unsigned char>(kSenseBufferSize);
    header->sbp = senseBuffer;
    // Multiplied in 64 bits and then capped: 60 s gives 60000 ms, while anything from 4294968 s up
    // would pass 32 bits and becomes UINT_MAX instead of wrapping to a short time-out.
    const uint64_t ms = uint64_t{request.timeoutSeconds} * 1000;
    header->timeout = static_cast<unsigned int>(std::min<uint64_t>(ms, UINT_MAX));
}

// Checks from the outside in: the ioctl, the host adapter, the driver, then the device. Each
// layer's fields count only when the layers before it report no error. The reply is cleared first,
// so a failed call leaves no status or sense of an earlier command in it.
SysResult ClassifySgIo(int ioctlResult, int ioctlErrno, const sg_io_hdr_t& header,
                       const uint8_t* senseBuffer, ScsiReply* reply) {
    *reply = ScsiReply{};
    if (ioctlResult < 0) {
        // An errno of 0 becomes EIO, so that a failure always carries a real error.
        return SysResult::Fail(ioctlErrno ? ioctlErrno : EIO);
    }
    // A target that does not answer counts as a device gone (ENODEV). Bus busy, retry, requeue and
    // soft error become EBUSY, which sets them apart from the codes not listed, which end as EIO.
    switch (header.host_status) {
        case kDidOk:
            break;
        case kDidNoConnect:
        case kDidBadTarget:
            return SysResult::Fail(ENODEV);
        case kDidTimeOut:
            return SysResult::Fail(ETIMEDOUT);
        case kDidBusBusy:
        case kDidImmRetry:
        case kDidRequeue:
        case kDidSoftError:
            return SysResult::Fail(EBUSY);
        default:
            return SysResult::Fail(EIO);
    }
    if ((header.driver_status & kDriverStatusMask) == kDriverTimeout) {
        return SysResult::Fail(ETIMEDOUT);
    }
    // What the device did not send is not data: the residual says how much of the buffer
    // stayed as it was. A value outside the transfer is the driver's guess, taken at its end.
    if (header.dxfer_direction == SG_DXFER_FROM_DEV && header.resid > 0) {
        reply->residual = std::min(static_cast<uint32_t>(header.resid), header.dxfer_len);
    }
    reply->status = header.status;
    // A non-zero status is still Ok: the command reached the device and the device answered.
    // Status 0x02 (CHECK CONDITION) with 18 sense bytes returns Ok with senseLength 18, so callers
    // must look at reply->status as well as the result. The length is capped to the buffer handed
    // to the driver.
    if (header.status != 0) {
        const uint8_t n = std::min<uint8_t>(header.sb_len_wr, kSenseBufferSize);
        reply->senseLength = n;
        if (n) {
            std::memcpy(reply->sense, senseBuffer, n);
        }
    }
    return SysResult::Ok();
}

// --- the block devices ---

struct LinuxBlockDevices::Open {
    // Open for as long as the entry exists; it serves the sector I/O, the ioctls and SG_IO.
    int fd = -1;
    int claimFd = -1;  // the exclusive claim of a lock
    VolumeRecord record;
    // True when opened by drive number. Only then does a write at offset 0 reach the partition
    // table.
    bool physical = false;
    // Bytes added to each ReadAt and WriteAt offset; stays 0 for a physical drive or a disk
    // without partitions.
    uint64_t volumeOffset = 0;
    bool tableChanged = false;  // the kernel must re-read the partition table
};

LinuxBlockDevices::LinuxBlockDevices(SysfsVolumes* volumes, SysCalls* sys)
    : m_volumes(volumes), m_sys(sys) {}

LinuxBlockDevices::~LinuxBlockDevices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [h, o] : m_open) {
        if (o->claimFd >= 0) {
            (void)m_sys->Close(o->claimFd);
        }
        (void)m_sys->Close(o->fd);
    }
}

// Call with m_mutex held. The pointer is good only until the mutex is released, since Close can
// then remove the entry.
LinuxBlockDevices::Open* LinuxBlockDevices::Find(DevHandle handle) {
    auto it = m_open.find(handle);
    return it == m_open.end() ? nullptr : it->second.get();
}

// Takes m_mutex itself, and the mutex is not recursive: code that already holds it reads
// record.wholeDiskNode directly. Empty for a handle that has been closed meanwhile.
std::string LinuxBlockDevices::NodeOf(DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Open* o = Find(handle);
    return o ? o->record.wholeDiskNode : std::string();
}

// Volumes and physical drives both open the whole-disk node; they differ in volumeOffset and in
// whether a write at offset 0 marks the table as changed. *handle is invalid unless the result is
// Ok.
SysResult LinuxBlockDevices::OpenRecord(const VolumeRecord& record, bool physical,
                                        DevHandle* handle) {
    *handle = kInvalidHandle;
    // O_NONBLOCK: a LUN that reports "no medium" still opens, as the player's LUNs do before
    // their media is allocated. O_DIRECT: a read-back reads the medium, not the page cache.
    int fd = m_sys->Open(record.wholeDiskNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
    // Write-protected media refuse O_RDWR with EROFS; the second try gives a handle that can still
    // read. Other errors are not retried.
    if (fd < 0 && m_sys->LastError() == EROFS) {
        fd =
            m_sys->Open(record.wholeDiskNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
    }
    if (fd < 0) {
        const int error = m_sys->LastError();
        TraceUnexpected("open", record.wholeDiskNode, error);
        return SysResult::Fail(error);
    }
    auto o = std::make_unique<Open>();
    o->fd = fd;
    o->record = record;
    o->physical = physical;
    if (!physical) {
        auto disk = m_volumes->DiskOfNode(record.wholeDiskNode);
        // The volume is taken to begin at the first partition listed. With startSectors 2048 the
        // offset is 2048 * 512 = 1048576, so ReadAt at 0 reads that byte of the disk.
        if (disk && !disk->partitions.empty()) {
            o->volumeOffset = disk->partitions.front().startSectors * 512;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles count up and are not reused after Close, so a stale one finds no entry instead of
    // someone else's device.
    const DevHandle h = m_nextHandle++;
    m_open[h] = std::move(o);
    *handle = h;
    return SysResult::Ok();
}

SysResult LinuxBlockDevices::OpenVolume(wchar_t letter, DevHandle* handle) {
    auto record = m_volumes->Resolve(letter);
    if (!record) {
        *handle = kInvalidHandle;
        return SysResult::Fail(ENOENT);
    }
    return OpenRecord(*record, false, handle);
}

SysResult LinuxBlockDevices::OpenPhysicalDrive(int number, DevHandle* handle) {
    auto record = m_volumes->ResolvePhysical(number);
    if (!record) {
        *handle = kInvalidHandle;
        return SysResult::Fail(ENOENT);
    }
    return OpenRecord(*record, true, handle);
}

SysResult LinuxBlockDevices::PhysicalDriveOfVolume(wchar_t letter, int* number) {
    auto record = m_volumes->Resolve(letter);
    if (!record) {
        // *number is left as it was when the letter is unknown.
        return SysResult::Fail(ENOENT);
    }
    *number = record->physicalDrive;
    return SysResult::Ok();
}

// The entry leaves the map under the mutex, and its descriptors are closed outside it. A second
// Close of the same handle therefore finds nothing and cannot close a descriptor number that has
// since been given to another file.
void LinuxBlockDevices::Close(DevHandle handle) {
    std::unique_ptr<Open> o;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_open.find(handle);
        if (it == m_open.end()) {
            return;
        }
        o = std::move(it->second);
        m_open.erase(it);
    }
    if (o->tableChanged) {
        (void)m_sys->Ioctl(o->fd, BLKRRPART, nullptr);  // busy: the next open scans again
    }
    if (o->claimFd >= 0) {
        (void)m_sys->Close(o->claimFd);
    }
    (void)m_sys->Close(o->fd);
}

// The mutex is released before the ioctl, which can block for the whole time-out, so commands on
// other handles are not held up. For an unknown handle *reply is not touched.
SysResult LinuxBlockDevices::PassThrough(DevHandle handle, const ScsiRequest& request,
                                         ScsiReply* reply) {
    int fd = -1;
    std::string node;  // only for the trace
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Open* o = Find(handle);
        if (!o) {
            return SysResult::Fail(EBADF);
        }
        fd = o->fd;
        if (Tracing(TraceLevel::kFailure)) {
            node = o->record.wholeDiskNode;
        }
    }
    uint8_t sense[kSenseBufferSize] = {};
    sg_io_hdr_t header;
    BuildSgIoHeader(request, sense, &header);
    const int rc = m_sys->Ioctl(fd, SG_IO, &header);
    // Saved before the classification and the trace run, as either could change errno.
    const int error = rc < 0 ? m_sys->LastError() : 0;
    const SysResult result = ClassifySgIo(rc, error, header, sense, reply);
    TraceSgIo(node, rc, error, header, sense, result);
    return result;
}

// Unmounts what is mounted from the whole disk and from each of its partitions, also when the
// handle is for one volume. Stops at the first failure, and mounts already undone stay undone. A
// disk that m_volumes does not know counts as having nothing to unmount.
SysResult LinuxBlockDevices::UnmountAll(const Open& open) {
    auto disk = m_volumes->DiskOfNode(open.record.wholeDiskNode);
    if (!disk) {
        return SysResult::Ok();
    }
    std::vector<std::string> devs{disk->devNumber};
    for (const auto& p : disk->partitions) {
        devs.push_back(p.devNumber);
    }
    for (const auto& dev : devs) {
        for (const auto& point : MountPointsOf(m_volumes->Roots().mountInfo, dev)) {
            if (m_sys->Unmount(point.c_str()) != 0) {
                const int error = m_sys->LastError();
                // Busy is the usual answer of a volume in use; which mount it was is worth
                // telling all the same.
                TraceErrno(kBackend, "umount " + point.string() + " of", open.record.wholeDiskNode,
                           error);
                return SysResult::Fail(error);
            }
        }
    }
    return SysResult::Ok();
}

// Takes the disk for this handle: flush, unmount, then claim. The order matters, because a mounted
// file system holds its device exclusively and the O_EXCL open would fail with EBUSY. When the
// claim fails, the file systems stay unmounted.
SysResult LinuxBlockDevices::Lock(DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Open* o = Find(handle);
    if (!o) {
        return SysResult::Fail(EBADF);
    }
    // Locking twice is Ok and opens no second claim, so a single Unlock ends it.
    if (o->claimFd >= 0) {
        return SysResult::Ok();
    }
    (void)m_sys->Fdatasync(o->fd);  // nothing written through this handle is held back
    const SysResult unmounted = UnmountAll(*o);
    if (!unmounted.ok) {
        return unmounted;  // a file system still in use: the volume cannot be had
    }
    // The exclusive claim keeps others (and the automounter) off the disk until Unlock.
    const int claim =
        m_sys->Open(o->record.wholeDiskNode.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (claim < 0) {
        const int error = m_sys->LastError();
        // EBUSY: another program holds the disk, which the user can end; say which disk.
        TraceUnexpected("exclusive open", o->record.wholeDiskNode, error);
        return SysResult::Fail(error);
    }
    // The claim has its own descriptor so that Unlock can end it by closing that one, while o->fd
    // stays open for I/O.
    o->claimFd = claim;
    return SysResult::Ok();
}

SysResult LinuxBlockDevices::Unlock(DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Open* o = Find(handle);
    if (!o) {
        return SysResult::Fail(EBADF);
    }
    if (o->claimFd < 0) {
        return SysResult::Fail(EINVAL);  // not locked, as the original system answers
    }
    (void)m_sys->Close(o->claimFd);
    o->claimFd = -1;
    return SysResult::Ok();
}

// Needs no Lock before it and takes no claim, so nothing here stops the volume from being mounted
// again afterwards.
SysResult LinuxBlockDevices::Dismount(DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Open* o = Find(handle);
    if (!o) {
        return SysResult::Fail(EBADF);
    }
    (void)m_sys->Fdatasync(o->fd);
    const SysResult unmounted = UnmountAll(*o);
    if (!unmounted.ok) {
        return unmounted;
    }
    (void)m_sys->Ioctl(o->fd, BLKFLSBUF, nullptr);  // drops cached blocks; root only
    // The flag is cleared only when the re-read worked; otherwise Close tries again.
    if (o->tableChanged && m_sys->Ioctl(o->fd, BLKRRPART, nullptr) == 0) {
        o->tableChanged = false;
    }
    return SysResult::Ok();
}

SysResult LinuxBlockDevices::WriteAt(DevHandle handle, uint64_t offset, const uint8_t* data,
                                     uint32_t length, uint32_t* done) {
    return Transfer(handle, offset, length, data, nullptr, done);
}

SysResult LinuxBlockDevices::ReadAt(DevHandle handle, uint64_t offset, uint8_t* data,
                                    uint32_t length, uint32_t* done) {
    return Transfer(handle, offset, length, nullptr, data, done);
}

// The direction follows from `in`: non-null means write. WriteAt must therefore get a non-null
// pointer, or the call becomes a read. O_DIRECT also wants the offset and length in whole logical
// sectors; only the buffer's alignment is taken care of here.
SysResult LinuxBlockDevices::Transfer(DevHandle handle, uint64_t offset, uint32_t length,
                                      const uint8_t* in, uint8_t* out, uint32_t* done) {
    const bool write = in != nullptr;
    *done = 0;
    int fd = -1;
    uint64_t base = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Open* o = Find(handle);
        if (!o) {
            return SysResult::Fail(EBADF);
        }
        fd = o->fd;
        base = o->volumeOffset;
        if (write && o->physical && offset == 0 && length != 0) {
            // Set before the write, so that even a failed or partial one leads to a re-read of the
            // table.
            o->tableChanged = true;  // sector 0 of the disk: the partition table may change
        }
    }
    AlignedBuffer buffer(length);
    if (!buffer.data()) {
        return SysResult::Fail(ENOMEM);
    }
    if (write && length != 0) {
        std::memcpy(buffer.data(), in, length);
    }
    // A volume starting at 1048576 turns offset 512 into 1049088.
    const uint64_t at = base + offset;
    ssize_t n = 0;
    do {
        n = write ? m_sys->Pwrite(fd, buffer.data(), length, static_cast<off_t>(at))
                  : m_sys->Pread(fd, buffer.data(), length, static_cast<off_t>(at));
    } while (n < 0 && m_sys->LastError() == EINTR);
    if (n < 0) {
        const int error = m_sys->LastError();
        TraceUnexpected(Format("%s at %llu of", write ? "pwrite" : "pread",
                               static_cast<unsigned long long>(at)),
                        NodeOf(handle), error);
        return SysResult::Fail(error);
    }
    if (n == 0 && !write && length != 0) {
        // Nothing read is the end of the device only where the device ends.
        uint64_t size = 0;
        // On a device of 1048576 bytes, a read at 1048576 that gets nothing is Ok with *done 0;
        // the same answer at 524288 is EIO. So is a size that cannot be read.
        if (m_sys->Ioctl(fd, BLKGETSIZE64, &size) != 0 || at < size) {
            TraceFailure(kBackend, Format("pread at %llu of", static_cast<unsigned long long>(at)),
                         NodeOf(handle), "no bytes inside the device");
            return SysResult::Fail(EIO);
        }
    }
    // A short transfer is Ok too: the rest is not tried again, and the caller must compare *done
    // with length.
    const uint32_t moved = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(n), length));
    if (!write && moved != 0) {
        std::memcpy(out, buffer.data(), moved);
    }
    *done = moved;
    return SysResult::Ok();
}

// *geometry is written only once all checks have passed, so a failure leaves it alone. A device
// without HDIO_GETGEO, or one that reports zero heads or sectors, gets the fallback values, which
// also keeps the division below from dividing by zero.
SysResult LinuxBlockDevices::GetGeometry(DevHandle handle, DiskGeometry* geometry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Open* o = Find(handle);
    if (!o) {
        return SysResult::Fail(EBADF);
    }
    int sectorSize = 0;
    if (m_sys->Ioctl(o->fd, BLKSSZGET, &sectorSize) != 0) {
        const int error = m_sys->LastError();
        TraceUnexpected("BLKSSZGET", o->record.wholeDiskNode, error);
        return SysResult::Fail(error);
    }
    uint64_t bytes = 0;
    if (m_sys->Ioctl(o->fd, BLKGETSIZE64, &bytes) != 0) {
        const int error = m_sys->LastError();
        TraceUnexpected("BLKGETSIZE64", o->record.wholeDiskNode, error);
        return SysResult::Fail(error);
    }
    hd_geometry hd{};
    uint32_t heads = kFallbackHeads;
    uint32_t spt = kFallbackSectorsPerTrack;
    if (m_sys->Ioctl(o->fd, HDIO_GETGEO, &hd) == 0 && hd.heads != 0 && hd.sectors != 0) {
        heads = hd.heads;
        spt = hd.sectors;
    }
    // Must come before the division. With 512-byte sectors, 255 heads and 63 sectors a cylinder is
    // 8225280 bytes, so 4000000000 bytes give 486 cylinders; the remainder is dropped.
    if (sectorSize <= 0) {
        TraceFailure(kBackend, "BLKSSZGET", o->record.wholeDiskNode,
                     Format("a sector size of %d", sectorSize));
        return SysResult::Fail(EIO);
    }
    geometry->bytesPerSector = static_cast<uint32_t>(sectorSize);
    geometry->tracksPerCylinder = heads;
    geometry->sectorsPerTrack = spt;
    // The kernel's 16-bit cylinder count truncates on large disks: compute it in full.
    geometry->cylinders =
        static_cast<int64_t>(bytes / (uint64_t{heads} * spt * static_cast<uint64_t>(sectorSize)));
    geometry->mediaType =
        o->record.kind == DriveKind::Removable ? kMediaTypeRemovable : kMediaTypeFixed;
    return SysResult::Ok();
}

SysResult LinuxBlockDevices::GetLayout(DevHandle handle, DriveLayout* layout) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Open* o = Find(handle);
        if (!o) {
            return SysResult::Fail(EBADF);
        }
        fd = o->fd;
    }
    AlignedBuffer sector(kDirectIoAlignment);
    if (!sector.data()) {
        return SysResult::Fail(ENOMEM);
    }
    // Reads from byte 0 of the disk, also for a volume handle, as volumeOffset is not added. 4096
    // bytes suit O_DIRECT with 512-byte and 4096-byte sectors alike; a shorter read will do if it
    // covers the MBR.
    const ssize_t n = m_sys->Pread(fd, sector.data(), kDirectIoAlignment, 0);
    if (n < static_cast<ssize_t>(kMbrBytes)) {
        const int error = n < 0 ? m_sys->LastError() : EIO;
        TraceUnexpected("pread of the partition table of", NodeOf(handle), error);
        return SysResult::Fail(error);
    }
    if (!ReadLayoutFromMbr(sector.data(), 512, layout)) {
        return SysResult::Fail(EINVAL);
    }
    return SysResult::Ok();
}

// Goes through SetLayout with no partitions, so the flush and the kernel's re-read happen here as
// well.
SysResult LinuxBlockDevices::DeleteLayout(DevHandle handle) {
    DriveLayout empty;
    empty.partitionCount = 0;
    return SetLayout(handle, empty);
}

SysResult LinuxBlockDevices::SetLayout(DevHandle handle, const DriveLayout& layout) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Open* o = Find(handle);
        if (!o) {
            return SysResult::Fail(EBADF);
        }
        fd = o->fd;
    }
    int sectorSize = 512;
    if (m_sys->Ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0) {
        sectorSize = 512;
    }
    // O_DIRECT writes whole logical sectors, so the table goes out with the rest of its sector.
    const size_t ioSize = std::max<size_t>(static_cast<size_t>(sectorSize), kMbrBytes);
    AlignedBuffer sector(ioSize);
    if (!sector.data()) {
        return SysResult::Fail(ENOMEM);
    }
    std::memset(sector.data(), 0, ioSize);
    // The boot code in front of the table is kept.
    (void)m_sys->Pread(fd, sector.data(), ioSize, 0);
    DiskGeometry g;
    g.bytesPerSector = static_cast<uint32_t>(sectorSize);
    hd_geometry hd{};
    g.tracksPerCylinder = kFallbackHeads;
    g.sectorsPerTrack = kFallbackSectorsPerTrack;
    if (m_sys->Ioctl(fd, HDIO_GETGEO, &hd) == 0 && hd.heads && hd.sectors) {
        g.tracksPerCylinder = hd.heads;
        g.sectorsPerTrack = hd.sectors;
    }
    WriteLayoutToMbr(layout, g, sector.data());
    const ssize_t n = m_sys->Pwrite(fd, sector.data(), ioSize, 0);
    // Part of a sector written is a failure too, reported as EIO since errno says nothing about
    // it.
    if (n != static_cast<ssize_t>(ioSize)) {
        const int error = n < 0 ? m_sys->LastError() : EIO;
        TraceUnexpected("pwrite of the partition table of", NodeOf(handle), error);
        return SysResult::Fail(error);
    }
    (void)m_sys->Fdatasync(fd);
    // The kernel re-reads the table now when nothing holds the disk, else when it is let go.
    const bool reread = m_sys->Ioctl(fd, BLKRRPART, nullptr) == 0;
    // The handle is looked up again because the mutex was free during the I/O and Close may have
    // run. A successful re-read also clears a mark left by an earlier write to sector 0.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Open* o = Find(handle)) {
        o->tableChanged = !reread;
    }
    return SysResult::Ok();
}

}  // namespace plat::lnx
