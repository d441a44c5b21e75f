#pragma once
// One simulated player (sim::SimWorld) shown to the real Linux backends through a umockdev
// testbed, as the kernel would show a real one: the program's own sysfs, /dev and ioctl code
// runs unchanged, and only the kernel is played by this rig.
//
// What the testbed holds, following the player's mode:
// - mass storage: per LUN a SCSI device <host>:0:0:<lun> and its removable disk sdX (major and
//   minor as the sd driver numbers them), with the partition the MBR on the LUN describes. The
//   node /dev/sdX is a link to the LUN's plain file, so that O_DIRECT sector I/O and the SCSI
//   commands see the same bytes; SG_IO reaches the player's SCSI target, and the block ioctls
//   (BLKSSZGET, BLKGETSIZE64, HDIO_GETGEO, BLKRRPART, BLKFLSBUF) are answered from its state.
// - recovery class: a USB device on bus 1, port 4, with its descriptors in sysfs and a usbfs
//   node that takes libusb's bulk URBs into the player's boot ROM.
// - HID: the USB device, its HID device with the report descriptor and a hidraw node whose
//   writes are the ROM's output reports.
// - MTP: the player's USB device with its still-image (or vendor-specific) interface, its
//   string descriptors and Microsoft OS descriptors on the control endpoint, and a PTP
//   responder on its bulk endpoints: the session libmtp opens, the datasets it reads on its way
//   in, and the vendor operations, which the world's simulated MTP player answers (with its
//   faults: an error response, no answer, a restart before the answer).
// Beside the player the machine has its own fixed disk sda, which nothing may open, and its USB
// root hub.
// A re-enumeration (reset, chip reset, a boot image that starts) removes the nodes and adds new
// ones under new names, as the kernel does: sdb becomes sdc, the USB device number goes up.
//
// Everything runs in this process: the preload library of umockdev must be active (the tests
// run under umockdev-wrapper), else Make refuses, so that nothing ever reaches the real /sys or
// /dev. Requests that take time run on threads of their own, never on the testbed's one
// handler thread, so a slow command does not hold up another device.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/file_access.h"
#include "plat/linux/sg_io_port.h"

namespace sim {
class SimWorld;
}

namespace krtest {

// How an MTP player's interface says what it is: by its class and its name ("MTP"), or as a
// vendor-specific interface that only its Microsoft OS descriptors call MTP.
enum class UmockdevMtpInterface { StillImage, VendorSpecific };
struct UmockdevOptions {
    UmockdevMtpInterface mtpInterface = UmockdevMtpInterface::StillImage;
};

class UmockdevPlayer {
public:
    using MtpInterface = UmockdevMtpInterface;
    using Options = UmockdevOptions;

    // Mirrors `world` (whose clock must be the process clock) into a new testbed. nullptr with
    // a reason when the preload is not active or the testbed cannot be built.
    static std::unique_ptr<UmockdevPlayer> Make(sim::SimWorld* world, std::string* error,
                                                Options options = {});
    ~UmockdevPlayer();
    UmockdevPlayer(const UmockdevPlayer&) = delete;
    UmockdevPlayer& operator=(const UmockdevPlayer&) = delete;

    // Brings the testbed to the world as it is now. A watcher thread does it on its own a few
    // times per real millisecond; every request the rig answers does it before it completes,
    // so a player that left during a command is gone when the command returns.
    void Sync();

    // The disk name of a LUN now ("sdc"), empty while the player is no disk.
    std::string DiskOf(int lun);
    // Where the kernel's partition table puts the first partition of a LUN's disk (512-byte
    // sectors); nullopt when it lists none.
    std::optional<uint64_t> PartitionStart(int lun);
    // The testbed's root folder (its sys/, dev/ and proc/).
    std::filesystem::path Root() const;
    // Lists a mount of the partition `partition` (1-4) of a LUN's disk in the testbed's
    // /proc/self/mountinfo (which lists nothing by default), at a folder that is really a
    // mount point of this process: the line goes again when the folder is no mount any more,
    // as the kernel's table would have it. False when the disk has no such partition.
    bool ListMount(int lun, int partition, const std::filesystem::path& point);

    // What the rig was asked, for tests that check a request went the real way.
    struct Counts {
        int sgIo = 0;              // SG_IO requests
        int blockIoctls = 0;       // the other ioctls of the disks
        int partitionScans = 0;    // BLKRRPART
        int urbs = 0;              // bulk URBs to the recovery-class device
        int hidReports = 0;        // writes to the hidraw node
        int ptpCommands = 0;       // PTP commands to the MTP player
        int reenumerations = 0;    // times the nodes were replaced
        int machineDiskOpens = 0;  // opens of the machine's own disk (sda), which is no player
    };
    Counts GetCounts();
    // Every PTP operation the MTP player was sent, in order, over all its appearances.
    std::vector<uint16_t> PtpOperations();

    // File access for the player's data volumes while they cannot be mounted here (the kernel
    // has no vfat): the host side is `host`, each volume is the world's FAT view of the LUN
    // whose disk the letter's record names. Valid while this rig lives.
    std::unique_ptr<plat::FileAccess> VolumeFilesThrough(plat::FileAccess* host);

    struct Impl;

private:
    explicit UmockdevPlayer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The kernel's exclusive claims of block devices, over the process's real system calls: a
// plain file behind a testbed node cannot refuse an O_EXCL open, so this seam does what the
// kernel does with the disks. A second exclusive open of a claimed disk fails with EBUSY, and
// so does a partition re-read (BLKRRPART) through any file of the disk but the claiming one
// (the kernel takes the claim for the scan, and it may only be had by its holder).
class KernelClaims final : public plat::lnx::SysCalls {
public:
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    // Re-reads refused because another file held the claim.
    int RefusedRescans();

private:
    std::mutex m_mutex;
    std::map<int, std::string> m_disks;   // open file -> its disk node
    std::map<std::string, int> m_claims;  // disk node -> the claiming file
    int m_refused = 0;
};

}  // namespace krtest
