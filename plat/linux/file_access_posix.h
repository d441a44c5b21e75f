#pragma once
// File access on Linux: directory descriptors (openat, O_NOFOLLOW), FAT attributes through the
// vfat driver's attribute ioctls on a player's volume, and on the host in an extended attribute
// so that a file copied from the player keeps its hidden bit.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plat/file_access.h"

namespace plat::lnx {

// The extended attribute holding a host file's FAT attributes (one byte).
inline constexpr const char* kFatAttributesXattr = "user.krvx.fatattr";

// Opens a folder by path, never through a link in its last component.
[[nodiscard]] FsResult OpenPosixFolder(const std::filesystem::path& path,
                                       std::unique_ptr<Directory>* folder);

// Opens the folder a volume is mounted on as its root, refusing it (kUnavailable) unless the
// folder lies on the file system of block device `device`, never through a link.
[[nodiscard]] FsResult OpenVolumeRoot(const std::filesystem::path& mountPoint, dev_t device,
                                      std::unique_ptr<Directory>* root);

// The mount point of the block device major:minor in a /proc/self/mountinfo text (octal
// escapes undone); nullopt when it is not mounted.
std::optional<std::string> FindMountPoint(std::string_view mountinfo, unsigned major,
                                          unsigned minor);

// The space of a mounted FAT volume from its boot sector and what the vfat driver's statfs
// says (f_bsize the cluster size, f_blocks the data area's clusters, f_bfree the free ones);
// nullopt when the boot sector is no FAT one or does not describe clusters of that size.
std::optional<VolumeSpace> MountedFatSpace(const uint8_t* bootSector, size_t length,
                                           uint64_t clusterBytes, uint64_t clusters,
                                           uint64_t freeClusters);

class PosixFileAccess final : public FileAccess {
public:
    // The volume node (/dev/sdb1, or /dev/sdb for a volume without a partition table) of a
    // drive letter; empty when the letter names no volume.
    using VolumeNodeResolver = std::function<std::string(wchar_t letter)>;

    // `mountInfo`: where the process's mounts are listed.
    PosixFileAccess(std::filesystem::path hostBase, VolumeNodeResolver resolver,
                    std::filesystem::path mountInfo = "/proc/self/mountinfo");

    FsResult OpenHostBase(std::unique_ptr<Directory>* base) override;
    std::wstring HostBasePath() const override;
    // The volume's mount point when it is mounted, else a private mount (needs root) that is
    // undone when the VolumeFiles goes.
    FsResult OpenVolume(wchar_t driveLetter, std::unique_ptr<VolumeFiles>* volume) override;

private:
    std::filesystem::path m_hostBase;
    VolumeNodeResolver m_resolver;
    std::filesystem::path m_mountInfo;
};

}  // namespace plat::lnx
