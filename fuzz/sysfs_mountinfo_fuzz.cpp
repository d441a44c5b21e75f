// What the Linux volume namespace reads about a disk: the text files of its sysfs entry, the
// SCSI address folder, the mount table, and the boot sector of a mounted FAT volume; and the
// mount table as the file access reads it to find a volume's mount.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plat/linux/file_access_posix.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/volumes.h"

namespace fs = std::filesystem;

namespace {

void Put(const fs::path& file, const std::string& text) {
    (void)krfuzz::WriteFile(file, std::vector<uint8_t>(text.begin(), text.end()));
}

// A folder name made of the text, or empty when it cannot be one.
std::string FolderName(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    return text == "." || text == ".." ? std::string() : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string removable = in.ConsumeRandomLengthString(8);
    const std::string diskDev = in.ConsumeRandomLengthString(16);
    const std::string address = FolderName(in.ConsumeRandomLengthString(32));
    const std::string partition = in.ConsumeRandomLengthString(16);
    const std::string start = in.ConsumeRandomLengthString(24);
    const std::string partDev = in.ConsumeRandomLengthString(16);
    const std::vector<uint8_t> bootSector =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 600));
    const std::string mountInfo = in.ConsumeRemainingBytesAsString();

    const fs::path root = krfuzz::ScratchFolder() / "tree";
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path disk = root / "sys" / "block" / "sdb";
    fs::create_directories(disk / "sdb1", ec);
    fs::create_directories(root / "dev", ec);
    if (!address.empty() && address.size() < 200) {
        fs::create_directories(disk / "device" / "scsi_device" / address, ec);
    }
    Put(disk / "removable", removable);
    Put(disk / "dev", diskDev);
    Put(disk / "sdb1" / "partition", partition);
    Put(disk / "sdb1" / "start", start);
    Put(disk / "sdb1" / "dev", partDev);
    (void)krfuzz::WriteFile(root / "dev" / "sdb", bootSector);
    (void)krfuzz::WriteFile(root / "dev" / "sdb1", bootSector);
    Put(root / "mountinfo", mountInfo);

    (void)plat::lnx::ScanSysfsDisks(root / "sys");
    (void)plat::lnx::MountPointsOf(root / "mountinfo", partDev);
    (void)plat::lnx::MountFsTypeOf(root / "mountinfo", diskDev);
    (void)plat::lnx::FindMountPoint(mountInfo, 8, 17);
    (void)plat::FatFileSystemName(bootSector.data(), bootSector.size());

    plat::lnx::SysfsVolumes volumes({root / "sys", root / "dev", root / "mountinfo"});
    const uint32_t mask = volumes.LogicalDriveMask();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        if (mask & plat::LetterBit(letter)) {
            (void)volumes.DriveType(letter);
            (void)volumes.Resolve(letter);
            (void)volumes.RootPath(letter);
            (void)volumes.FileSystemName(letter);
        }
    }
    (void)volumes.ResolvePhysical(0);
    return 0;
}
