// The Linux block devices against a fake system-call layer: the sg_io_hdr the kernel gets for
// each direction, every classification of its answer, locking as unmount plus an exclusive
// claim, partition-relative sector I/O and the partition table.
//
// What needs real hardware is not run here: an SG_IO to a real USB disk (vendor opcodes need
// CAP_SYS_RAWIO, the queue's transfer limit, the kernel's own TEST UNIT READY polling between
// our commands) and BLKRRPART on a disk with mounted partitions. Those paths are the same calls
// as below with the real SysCalls; they were reviewed against the kernel's sg and block ioctl
// documentation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "plat/linux/sg_io_port.h"
#include "tests/support/image_builder.h"

namespace {

namespace fs = std::filesystem;
using plat::DataDirection;
using plat::ScsiReply;
using plat::ScsiRequest;
using plat::SysResult;

TEST(SgIoHeaderTest, FieldsPerDirection) {
    uint8_t cdb[16] = {0xC0, 0x30};
    uint8_t data[64] = {};
    uint8_t sense[18] = {};
    struct Row {
        const char* name;
        DataDirection direction;
        uint32_t length;
        int expectedDirection;
        uint32_t expectedLength;
    };
    // A length of 0 turns data-in into no transfer. The header's data pointer must then be null,
    // although the request still carries one.
    const Row rows[] = {
        {"data in", DataDirection::In, 64, SG_DXFER_FROM_DEV, 64},
        {"data out", DataDirection::Out, 22, SG_DXFER_TO_DEV, 22},
        {"no data", DataDirection::None, 0, SG_DXFER_NONE, 0},
        {"asked to read nothing", DataDirection::In, 0, SG_DXFER_NONE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScsiRequest req;
        req.cdb = cdb;
        req.cdbLength = 16;
        req.direction = r.direction;
        req.data = data;
        req.dataLength = r.length;
        req.timeoutSeconds = 600;
        sg_io_hdr_t h;
        // Filled with junk so that a field BuildSgIoHeader forgets to set fails the checks below
        // instead of passing as a lucky zero.
        std::memset(&h, 0xAB, sizeof h);
        plat::lnx::BuildSgIoHeader(req, sense, &h);
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, r.expectedDirection);
        EXPECT_EQ(h.dxfer_len, r.expectedLength);
        EXPECT_EQ(h.dxferp, r.expectedLength ? static_cast<void*>(data) : nullptr);
        EXPECT_EQ(h.cmd_len, 16);
        EXPECT_EQ(h.cmdp, cdb);
        // The size of the sense buffer; the kernel writes no more than this through sbp.
        EXPECT_EQ(h.mx_sb_len, 18);
        EXPECT_EQ(h.sbp, sense);
        EXPECT_EQ(h.timeout, 600000u);  // milliseconds
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.iovec_count, 0);
    }
}

TEST(SgIoClassificationTest, EveryBranch) {
    // The first six values are what the ioctl left behind, the last four what the caller must be
    // told.
    struct Row {
        const char* name;
        int rc;
        int error;
        unsigned char status;
        unsigned short host;
        unsigned short driver;
        unsigned char senseWritten;
        bool ok;
        int sysError;
        uint8_t replyStatus;
        uint8_t senseLength;
    };
    // Only the way to the device decides ok. A check condition is a success here, because the
    // device did answer; its status and sense go to the caller to judge. Failures get an errno: a
    // failed ioctl keeps its own, or EIO if that is 0, and host and driver codes are mapped to
    // one. Driver status 0x08 merely accompanies sense bytes and is no failure, and sense that
    // comes with a good status is dropped, so its length is 0.
    const Row rows[] = {
        {"ioctl failed", -1, EPERM, 0, 0, 0, 0, false, EPERM, 0, 0},
        {"ioctl failed without errno", -1, 0, 0, 0, 0, 0, false, EIO, 0, 0},
        {"no connect", 0, 0, 0, 0x01, 0, 0, false, ENODEV, 0, 0},
        {"bad target", 0, 0, 0, 0x04, 0, 0, false, ENODEV, 0, 0},
        {"host time-out", 0, 0, 0, 0x03, 0, 0, false, ETIMEDOUT, 0, 0},
        {"bus busy", 0, 0, 0, 0x02, 0, 0, false, EBUSY, 0, 0},
        {"soft error", 0, 0, 0, 0x0B, 0, 0, false, EBUSY, 0, 0},
        {"immediate retry", 0, 0, 0, 0x0C, 0, 0, false, EBUSY, 0, 0},
        {"requeue", 0, 0, 0, 0x0D, 0, 0, false, EBUSY, 0, 0},
        {"other host error", 0, 0, 0, 0x07, 0, 0, false, EIO, 0, 0},
        {"driver time-out", 0, 0, 0, 0, 0x06, 0, false, ETIMEDOUT, 0, 0},
        {"check condition with sense", 0, 0, 0x02, 0, 0x08, 18, true, 0, 0x02, 18},
        {"check condition without sense", 0, 0, 0x02, 0, 0, 0, true, 0, 0x02, 0},
        {"good with sense bytes is success", 0, 0, 0, 0, 0x08, 18, true, 0, 0, 0},
        {"good", 0, 0, 0, 0, 0, 0, true, 0, 0, 0},
    };
    uint8_t sense[18];
    for (int i = 0; i < 18; ++i) {
        // Every byte is different, so a copy that starts at the wrong place is noticed.
        sense[i] = static_cast<uint8_t>(0x70 + i);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sg_io_hdr_t h{};
        h.status = r.status;
        h.host_status = r.host;
        h.driver_status = r.driver;
        h.sb_len_wr = r.senseWritten;
        ScsiReply reply;
        const SysResult res = plat::lnx::ClassifySgIo(r.rc, r.error, h, sense, &reply);
        EXPECT_EQ(res.ok, r.ok);
        EXPECT_EQ(res.sysError, r.sysError);
        EXPECT_EQ(reply.status, r.replyStatus);
        EXPECT_EQ(reply.senseLength, r.senseLength);
        if (r.senseLength) {
            EXPECT_EQ(std::memcmp(reply.sense, sense, r.senseLength), 0);
        }
    }
}

// A reply the device cut short says so in the residual: those bytes never came. Only a data-in
// transfer has a reply, and a residual outside the transfer is taken at the transfer's end.
TEST(SgIoClassificationTest, ResidualOfADataInTransfer) {
    struct Row {
        const char* name;
        int direction;
        unsigned int length;
        int resid;
        uint32_t residual;
    };
    // The residual counts missing bytes: 96 asked for and 60 left over means 36 arrived. Values
    // outside the transfer are clamped, 4096 to 96 and -4 to 0, so that length minus residual can
    // never wrap around.
    const Row rows[] = {
        {"whole reply", SG_DXFER_FROM_DEV, 96, 0, 0},
        {"the 36 standard bytes of 96", SG_DXFER_FROM_DEV, 96, 60, 60},
        {"nothing came", SG_DXFER_FROM_DEV, 96, 96, 96},
        {"beyond the transfer", SG_DXFER_FROM_DEV, 96, 4096, 96},
        {"negative", SG_DXFER_FROM_DEV, 96, -4, 0},
        {"data out has no reply", SG_DXFER_TO_DEV, 512, 12, 0},
        {"no data", SG_DXFER_NONE, 0, 8, 0},
    };
    const uint8_t sense[18] = {};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sg_io_hdr_t h{};
        h.dxfer_direction = r.direction;
        h.dxfer_len = r.length;
        h.resid = r.resid;
        ScsiReply reply;
        // A stale value: the rows that expect 0 pass only if the classifier writes the field
        // instead of leaving it alone.
        reply.residual = 1234;
        EXPECT_TRUE(plat::lnx::ClassifySgIo(0, 0, h, sense, &reply).ok);
        EXPECT_EQ(reply.residual, r.residual);
    }
}

// A disk and the calls made on it.
class FakeSys : public plat::lnx::SysCalls {
public:
    struct OpenCall {
        std::string path;
        int flags;
    };
    // Calls are recorded before they can fail, so opens also counts refused attempts. A refused
    // one uses up no descriptor.
    int Open(const char* path, int flags) override {
        opens.push_back({path, flags});
        // Keyed by access mode and O_EXCL only, so a test can fail one kind of open and let the
        // others work. O_RDONLY is 0, so the exclusive read-only claim has the key O_EXCL.
        if (failOpen.count(flags & (O_ACCMODE | O_EXCL))) {
            error = failOpen[flags & (O_ACCMODE | O_EXCL)];
            return -1;
        }
        // Descriptors run 40, 41 and so on in the order of opening; the tests use this to tell
        // which one was closed.
        return nextFd++;
    }
    // Only records the descriptor, so closing one twice would show as an extra entry.
    int Close(int fd) override {
        closed.push_back(fd);
        return 0;
    }
    int Ioctl(int fd, unsigned long request, void* arg) override {
        ioctls.push_back(request);
        if (request == SG_IO) {
            auto* h = static_cast<sg_io_hdr_t*>(arg);
            // Copied before the answer is written below, so it shows the header as the caller
            // built it.
            lastHeader = *h;
            lastFd = fd;
            // The bytes themselves are copied, since the pointer in the saved header leads to a
            // buffer of the caller's.
            lastCdb.assign(h->cmdp, h->cmdp + h->cmd_len);
            // Every command is answered with a check condition and three sense bytes, so one call
            // shows both status and sense passing through.
            h->status = 0x02;
            h->sb_len_wr = 3;
            std::memcpy(h->sbp, "\x70\x00\x09", 3);
            return 0;
        }
        if (request == BLKSSZGET) {
            *static_cast<int*>(arg) = 512;
            return 0;
        }
        if (request == BLKGETSIZE64) {
            *static_cast<uint64_t*>(arg) = disk.size();
            return 0;
        }
        if (request == HDIO_GETGEO) {
            error = ENOTTY;  // a loop device has no geometry
            return -1;
        }
        if (request == BLKRRPART) {
            // Also clears the error when rereadError is 0, so a later LastError() does not report
            // an old failure.
            error = rereadError;
            return rereadError ? -1 : 0;
        }
        // Any other request succeeds without doing anything.
        return 0;
    }
    ssize_t Pread(int, void* buffer, size_t length, off_t offset) override {
        preads.push_back(offset);
        // Like pread, gives 0 bytes at or past the end. It also keeps the subtraction below from
        // wrapping.
        if (static_cast<size_t>(offset) >= disk.size()) {
            return 0;
        }
        size_t n = std::min(length, disk.size() - static_cast<size_t>(offset));
        // Applied after the limit of the disk, so maxRead = 0 produces an empty read in the middle
        // of the disk.
        n = std::min(n, maxRead);
        std::memcpy(buffer, disk.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    ssize_t Pwrite(int, const void* buffer, size_t length, off_t offset) override {
        pwrites.push_back(offset);
        size_t n = std::min(length, disk.size() - static_cast<size_t>(offset));
        // Makes a short write on demand: with maxWrite = 100, a 512-byte write stores and reports
        // 100.
        n = std::min(n, maxWrite);
        std::memcpy(disk.data() + offset, buffer, n);
        return static_cast<ssize_t>(n);
    }
    int Fdatasync(int) override { return 0; }
    int Unmount(const char* target) override {
        unmounts.push_back(target);
        error = unmountError;
        return unmountError ? -1 : 0;
    }
    // Takes the place of errno: the code under test asks here after a call has returned -1.
    int LastError() override { return error; }

    // 1 MiB, or 2048 sectors of 512 bytes, all zero at first.
    std::vector<uint8_t> disk = std::vector<uint8_t>(1 << 20, 0);
    std::vector<OpenCall> opens;
    std::vector<int> closed;
    std::vector<unsigned long> ioctls;
    std::vector<off_t> preads;
    std::vector<off_t> pwrites;
    std::vector<std::string> unmounts;
    std::map<int, int> failOpen;  // access mode (| O_EXCL) -> errno
    sg_io_hdr_t lastHeader{};
    std::vector<uint8_t> lastCdb;
    int lastFd = -1;
    int nextFd = 40;
    int error = 0;
    int unmountError = 0;
    int rereadError = 0;
    // SIZE_MAX means no limit; a test lowers it to get partial transfers.
    size_t maxWrite = SIZE_MAX;
    size_t maxRead = SIZE_MAX;
};

// Creates the missing folders too, so the fixture can list files in any order. The stream is a
// temporary and closes at the end of its statement, so the text is on disk before anything reads
// it.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

class BlockDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = m_scratch.Path() /
               ("krvx-blk-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        roots.sysfs = root / "sys";
        roots.dev = root / "dev";
        roots.mountInfo = root / "mountinfo";
        // A small copy of the sysfs tree: disk sdb with one partition that starts at sector 32, or
        // byte 16384. The offsets expected in the I/O tests come from that number.
        const fs::path d = roots.sysfs / "block" / "sdb";
        Write(d / "removable", "1");
        Write(d / "dev", "8:16");
        fs::create_directories(d / "device" / "scsi_device" / "6:0:0:0");
        Write(d / "sdb1" / "partition", "1");
        Write(d / "sdb1" / "start", "32");
        Write(d / "sdb1" / "dev", "8:17");
        // The device number 8:17 ties this mount to sdb1; its mount point is what Lock has to
        // unmount.
        Write(roots.mountInfo, "30 22 8:17 / /media/orvix rw - vfat /dev/sdb1 rw");
        volumes = std::make_unique<plat::lnx::SysfsVolumes>(roots);
        devices = std::make_unique<plat::lnx::LinuxBlockDevices>(volumes.get(), &sys);
    }
    void TearDown() override {
        // Goes before the rest because it was given plain pointers to volumes and sys, which must
        // outlive it. The member order below gives the same guarantee.
        devices.reset();
        fs::remove_all(root);
    }
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a test that cannot
    // go on without the handle has to check it itself.
    plat::DevHandle OpenD() {
        plat::DevHandle h = plat::kInvalidHandle;
        EXPECT_TRUE(devices->OpenVolume(L'D', &h).ok);
        return h;
    }

    // A folder of this process alone: the normal and the sanitizer build may run at once.
    krtest::ScratchFolder m_scratch;
    fs::path root;
    plat::lnx::SysfsRoots roots;
    FakeSys sys;
    std::unique_ptr<plat::lnx::SysfsVolumes> volumes;
    std::unique_ptr<plat::lnx::LinuxBlockDevices> devices;
};

TEST_F(BlockDeviceTest, VolumeOpensTheWholeDiskForPassThrough) {
    const plat::DevHandle h = OpenD();
    ASSERT_NE(h, plat::kInvalidHandle);
    EXPECT_NE(h, 0);
    // Opening the volume takes one open, of the whole disk and not of the partition sdb1.
    ASSERT_EQ(sys.opens.size(), 1u);
    EXPECT_EQ(sys.opens[0].path, (roots.dev / "sdb").string());
    EXPECT_EQ(sys.opens[0].flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(sys.opens[0].flags & O_DIRECT);
    EXPECT_TRUE(sys.opens[0].flags & O_NONBLOCK);

    // Byte 4 is 0x60 = 96, the same length as dataLength below.
    uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96] = {};
    ScsiRequest req;
    req.cdb = cdb;
    req.cdbLength = 6;
    req.direction = DataDirection::In;
    req.data = data;
    req.dataLength = 96;
    req.timeoutSeconds = 120;
    ScsiReply reply;
    const SysResult r = devices->PassThrough(h, req, &reply);
    // The fake answered with status 0x02, yet the call is ok: the command reached the device, and
    // the reply carries its verdict.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(sys.lastFd, 40);
    EXPECT_EQ(sys.lastCdb, std::vector<uint8_t>(cdb, cdb + 6));
    EXPECT_EQ(sys.lastHeader.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(sys.lastHeader.timeout, 120000u);
    EXPECT_EQ(reply.status, 0x02);
    EXPECT_EQ(reply.senseLength, 3);
    devices->Close(h);
    EXPECT_EQ(sys.closed, std::vector<int>{40});
    // The handle must be forgotten on Close, since the system may give its descriptor number to
    // another file.
    EXPECT_FALSE(devices->PassThrough(h, req, &reply).ok);  // closed handle
}

TEST_F(BlockDeviceTest, ReadOnlyMediaStillOpens) {
    // Only the read-write open fails, so the second entry in opens is the read-only attempt that
    // follows it.
    sys.failOpen[O_RDWR] = EROFS;
    const plat::DevHandle h = OpenD();
    ASSERT_EQ(sys.opens.size(), 2u);
    EXPECT_EQ(sys.opens[1].flags & O_ACCMODE, O_RDONLY);
    devices->Close(h);
    plat::DevHandle none = plat::kInvalidHandle;
    // No volume has this letter, so the lookup fails before any device is opened.
    EXPECT_EQ(devices->OpenVolume(L'Q', &none).sysError, ENOENT);
}

TEST_F(BlockDeviceTest, VolumeIoIsRelativeToPartitionOne) {
    const plat::DevHandle h = OpenD();
    uint8_t out[512];
    std::memset(out, 0x3C, sizeof out);
    uint32_t done = 0;
    ASSERT_TRUE(devices->WriteAt(h, 1024, out, 512, &done).ok);
    EXPECT_EQ(done, 512u);
    // Volume offset 1024 lands on disk byte 16384 + 1024 = 17408.
    EXPECT_EQ(sys.pwrites.back(), 32 * 512 + 1024);
    EXPECT_EQ(sys.disk[32 * 512 + 1024], 0x3C);
    uint8_t in[512] = {};
    ASSERT_TRUE(devices->ReadAt(h, 1024, in, 512, &done).ok);
    EXPECT_EQ(in[511], 0x3C);
    // A read at the end of the disk transfers nothing.
    ASSERT_TRUE(devices->ReadAt(h, sys.disk.size(), in, 512, &done).ok);
    // With the partition start added the offset lies past the disk's end, and that is success with
    // 0 bytes, not an error.
    EXPECT_EQ(done, 0u);
    devices->Close(h);

    plat::DevHandle phys = plat::kInvalidHandle;
    int number = -1;
    // Finds the disk behind D by its number and opens it a second time, now without the partition
    // start added to offsets.
    ASSERT_TRUE(devices->PhysicalDriveOfVolume(L'D', &number).ok);
    ASSERT_TRUE(devices->OpenPhysicalDrive(number, &phys).ok);
    ASSERT_TRUE(devices->ReadAt(phys, 1024, in, 512, &done).ok);
    EXPECT_EQ(sys.preads.back(), 1024);  // the physical drive is disk-absolute
    devices->Close(phys);
}

// One call is one system call: a transfer the system makes in part says how much it moved, and
// the caller goes on. A read that brings nothing inside the disk is a failure, never its end.
TEST_F(BlockDeviceTest, OneCallIsOneTransferAndNothingReadInsideTheDiskFails) {
    const plat::DevHandle h = OpenD();
    uint8_t out[512];
    std::memset(out, 0x5A, sizeof out);
    uint8_t in[512] = {};
    uint32_t done = 0;
    // The system moves 100 of the 512 bytes. The call must report 100 and not loop for the rest,
    // hence the single entry in pwrites.
    sys.maxWrite = 100;
    ASSERT_TRUE(devices->WriteAt(h, 0, out, 512, &done).ok);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(sys.pwrites.size(), 1u);
    sys.maxRead = 200;
    ASSERT_TRUE(devices->ReadAt(h, 0, in, 512, &done).ok);
    EXPECT_EQ(done, 200u);
    // Byte 99 is the last one the short write stored; the 200 bytes read reach beyond it.
    EXPECT_EQ(in[99], 0x5A);
    EXPECT_EQ(sys.preads.size(), 1u);

    sys.maxRead = 0;
    // A leftover value, to show that a failed read sets the count to 0 itself.
    done = 7;
    const plat::SysResult inside = devices->ReadAt(h, 1024, in, 512, &done);
    EXPECT_FALSE(inside.ok);
    EXPECT_EQ(inside.sysError, EIO);
    EXPECT_EQ(done, 0u);
    // 1048576 - 16384 = 1032192 within the volume is exactly the end of the disk, so the same
    // empty read now counts as success.
    const plat::SysResult atTheEnd = devices->ReadAt(h, sys.disk.size() - 32 * 512, in, 512, &done);
    EXPECT_TRUE(atTheEnd.ok);
    EXPECT_EQ(done, 0u);
    devices->Close(h);
}

TEST_F(BlockDeviceTest, LockUnmountsThenClaimsTheDisk) {
    const plat::DevHandle h = OpenD();
    EXPECT_EQ(devices->Unlock(h).sysError, EINVAL);  // not locked
    ASSERT_TRUE(devices->Lock(h).ok);
    // The unmount has to come first: Linux refuses an exclusive open of a block device while a
    // file system on it is mounted.
    EXPECT_EQ(sys.unmounts, std::vector<std::string>{"/media/orvix"});
    ASSERT_EQ(sys.opens.size(), 2u);
    EXPECT_EQ(sys.opens[1].path, (roots.dev / "sdb").string());
    EXPECT_TRUE(sys.opens[1].flags & O_EXCL);
    ASSERT_TRUE(devices->Unlock(h).ok);
    // Only the claim, descriptor 41, is closed; 40 stays open and the handle remains usable.
    EXPECT_EQ(sys.closed, std::vector<int>{41});
    EXPECT_EQ(devices->Unlock(h).sysError, EINVAL);

    // A failed unmount must fail the lock and pass on its error.
    sys.unmountError = EBUSY;  // a file of the volume is open
    EXPECT_EQ(devices->Lock(h).sysError, EBUSY);
    sys.unmountError = 0;
    // Now the unmount works and the exclusive open fails. Its error has to reach the caller as
    // well.
    sys.failOpen[O_RDONLY | O_EXCL] = EBUSY;  // someone else holds the disk
    EXPECT_EQ(devices->Lock(h).sysError, EBUSY);
    devices->Close(h);
}

TEST_F(BlockDeviceTest, GeometryFallsBackWhenTheDeviceHasNone) {
    const plat::DevHandle h = OpenD();
    plat::DiskGeometry g;
    ASSERT_TRUE(devices->GetGeometry(h, &g).ok);
    EXPECT_EQ(g.bytesPerSector, 512u);
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    // One cylinder is 255 * 63 * 512 = 8225280 bytes, more than the 1 MiB disk, so the division
    // gives 0 and the call still succeeds.
    EXPECT_EQ(g.cylinders, static_cast<int64_t>((1u << 20) / (255 * 63 * 512)));
    EXPECT_EQ(g.mediaType, plat::kMediaTypeRemovable);
    devices->Close(h);
}

TEST_F(BlockDeviceTest, SetLayoutWritesTheTableAndHasTheKernelReReadIt) {
    const plat::DevHandle h = OpenD();
    // A mark in the boot code area: SetLayout rewrites sector 0 and must carry over the bytes
    // before the table.
    sys.disk[0] = 0xFA;  // boot code stays
    plat::DriveLayout layout;
    layout.partitionCount = 4;
    // Offsets and lengths are in bytes here, while the table on disk counts sectors: 32 * 512
    // becomes 32.
    layout.entries[0].startingOffset = 32 * 512;
    layout.entries[0].partitionLength = 1000 * 512;
    layout.entries[0].partitionType = 6;
    ASSERT_TRUE(devices->SetLayout(h, layout).ok);
    EXPECT_EQ(sys.pwrites.back(), 0);
    EXPECT_EQ(sys.disk[0], 0xFA);
    // The table begins at byte 446 of sector 0. Within an entry the type is at byte 4 and the
    // first sector at byte 8, low byte first; 0x55 at 510 begins the closing signature.
    EXPECT_EQ(sys.disk[446 + 4], 6);
    EXPECT_EQ(sys.disk[446 + 8], 32);
    EXPECT_EQ(sys.disk[510], 0x55);
    EXPECT_EQ(std::count(sys.ioctls.begin(), sys.ioctls.end(), BLKRRPART), 1);
    plat::DriveLayout back;
    ASSERT_TRUE(devices->GetLayout(h, &back).ok);
    EXPECT_EQ(back.entries[0].startingOffset, 32 * 512);

    // A busy disk re-reads its table when it is let go.
    sys.rereadError = EBUSY;
    // The table is already written, so a busy disk is no failure of the call; the re-read is put
    // off until Close.
    ASSERT_TRUE(devices->SetLayout(h, layout).ok);
    sys.rereadError = 0;
    devices->Close(h);
    // Three requests: one from the first SetLayout, the refused one from the second, and the one
    // Close makes to catch up.
    EXPECT_EQ(std::count(sys.ioctls.begin(), sys.ioctls.end(), BLKRRPART), 3);
}

}  // namespace
