#pragma once
// The Linux volume namespace: every removable SCSI disk under /sys/block gets a stable synthetic
// drive letter from D: up while it is present. A player's LUNs take letters in LUN order, since
// the updater pairs its n-th volume with the player's n-th data drive: disks first seen in the
// same scan take letters in host, channel, target, LUN order, and a disk still being added (its
// SCSI device not yet linked), or one whose target has a lower disk LUN still without its disk
// (the kernel probes LUNs at once, so LUN 1's disk may show first), waits for a later scan. The
// sysfs, /dev and mount-table locations are injectable so that tests run on a fixture tree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/volumes.h"

namespace plat::lnx {

struct SysfsRoots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
};

struct SysfsPartition {
    std::string name;           // "sdb1"
    int number = 0;             // from its "partition" file
    uint64_t startSectors = 0;  // 512-byte units
    std::string devNumber;      // "8:17"
};

// One whole disk as sysfs shows it.
struct SysfsDisk {
    std::string name;  // "sdb"
    bool removable = false;
    ScsiAddress address;
    std::string devNumber;                   // "8:16"
    std::vector<SysfsPartition> partitions;  // in number order
    // Not to be lettered in this scan: its address is not known yet, or a lower LUN of its
    // target is a disk-type SCSI device whose disk has not shown yet.
    bool waits = false;
};

// Reads /sys/block: the SCSI disks (sd*), in host, channel, target, LUN order.
std::vector<SysfsDisk> ScanSysfsDisks(const std::filesystem::path& sysfsRoot);
// The file-system type of the first mount of a block device node ("vfat"), from a mountinfo
// file; empty when it is not mounted.
std::string MountFsTypeOf(const std::filesystem::path& mountInfo, const std::string& majorMinor);
// The serial number of the USB device above a disk's folder (/sys/block/<disk>): the nearest
// folder up from the disk's SCSI device that is a USB device (it has an idVendor) gives its
// "serial"; empty when the disk is on no USB device or that device has none.
std::string UsbSerialAbove(const std::filesystem::path& diskDir);
// Mount points of a block device node from a mountinfo file, by the node's "major:minor"
// (as /sys/block/<disk>[/<part>]/dev gives it).
std::vector<std::filesystem::path> MountPointsOf(const std::filesystem::path& mountInfo,
                                                 const std::string& majorMinor);

class SysfsVolumes : public VolumeNamespace {
public:
    static constexpr wchar_t kFirstLetter = L'D';

    explicit SysfsVolumes(SysfsRoots roots = {});

    uint32_t LogicalDriveMask() override;
    DriveKind DriveType(wchar_t letter) override;
    std::optional<VolumeRecord> Resolve(wchar_t letter) override;
    std::optional<std::filesystem::path> RootPath(wchar_t letter) override;
    // A mounted vfat or msdos volume: read from its boot sector through the volume node.
    std::wstring FileSystemName(wchar_t letter) override;
    // From sysfs above the letter's disk (UsbSerialAbove).
    std::string UsbSerialNumber(wchar_t letter) override;

    // The record of a physical drive number. A disk keeps its number while it is present; a
    // disk new to a scan takes the lowest free one (lettered disks by letter, then the others).
    std::optional<VolumeRecord> ResolvePhysical(int number);
    // Every disk's record after a fresh scan, in physical-drive order.
    std::vector<VolumeRecord> Records();
    // What sysfs said about the disk of a whole-disk node at the last scan.
    std::optional<SysfsDisk> DiskOfNode(const std::string& wholeDiskNode);
    const SysfsRoots& Roots() const { return m_roots; }

private:
    void Rescan();
    VolumeRecord MakeRecord(const SysfsDisk& disk, wchar_t letter) const;

    SysfsRoots m_roots;
    std::mutex m_mutex;
    std::map<std::string, wchar_t> m_letters;  // disk name -> letter
    std::map<std::string, int> m_numbers;      // disk name -> physical drive number
    std::vector<VolumeRecord> m_records;       // physical-drive order
    std::vector<SysfsDisk> m_disks;            // same order as m_records
};

}  // namespace plat::lnx
