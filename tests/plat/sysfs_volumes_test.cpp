// Drive letters and volume records from a fake sysfs tree: what the Linux backend makes of the
// machine's SCSI disks.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/linux/sysfs_volumes.h"
#include "plat/volumes.h"
#include "tests/support/fat_check.h"
#include "tests/support/image_builder.h"

namespace {

namespace fs = std::filesystem;
using plat::DriveKind;
using plat::lnx::SysfsRoots;
using plat::lnx::SysfsVolumes;

void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

class SysfsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = m_scratch.Path() /
               ("krvx-sysfs-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        roots.sysfs = root / "sys";
        roots.dev = root / "dev";
        roots.mountInfo = root / "mountinfo";
        Write(roots.mountInfo,
              "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
              "30 22 8:17 / /media/user/ORVIX\\040PLAYER rw,nosuid - vfat /dev/sdb1 rw");
    }
    void TearDown() override { fs::remove_all(root); }

    // A SCSI device where the kernel keeps it: under its host and target, with its type
    // (0 a disk, 5 a CD-ROM).
    fs::path AddScsiDevice(const std::string& address, int type = 0) {
        const std::string target = address.substr(0, address.rfind(':'));
        const fs::path device = roots.sysfs / "devices" / ("host" + address.substr(0, 1)) /
                                ("target" + target) / address;
        Write(device / "type", std::to_string(type));
        fs::create_directories(device / "scsi_device" / address);
        return device;
    }

    // A SCSI device as the kernel keeps one of a USB mass-storage device: under the USB
    // interface of the device at `usbDevice` (a path under /sys/devices), whose hub is its
    // parent.
    fs::path AddUsbScsiDevice(const std::string& address, const fs::path& usbDevice) {
        const std::string target = address.substr(0, address.rfind(':'));
        const fs::path interface =
            roots.sysfs / "devices" / usbDevice / (usbDevice.filename().string() + ":1.0");
        Write(interface / "bInterfaceClass", "08");
        const fs::path device =
            interface / ("host" + address.substr(0, 1)) / ("target" + target) / address;
        Write(device / "type", "0");
        fs::create_directories(device / "scsi_device" / address);
        return device;
    }
    // A USB device (or hub) with its vendor and, unless empty, its serial number.
    void AddUsbDevice(const fs::path& at, const std::string& vendor, const std::string& serial) {
        Write(roots.sysfs / "devices" / at / "idVendor", vendor);
        if (!serial.empty()) {
            Write(roots.sysfs / "devices" / at / "serial", serial);
        }
    }

    // A disk of a SCSI device as the kernel shows it: its folder under the device, linked from
    // /sys/block, with a link back to the device. An empty address: a disk whose link to its
    // device is not made yet. With `usbDevice`, the SCSI device is one of that USB device.
    void AddDisk(const std::string& name, bool removable, const std::string& address,
                 const std::string& dev, std::vector<std::pair<std::string, uint64_t>> parts = {},
                 const fs::path& usbDevice = {}) {
        const fs::path device = address.empty()     ? roots.sysfs / "devices" / "virtual"
                                : usbDevice.empty() ? AddScsiDevice(address)
                                                    : AddUsbScsiDevice(address, usbDevice);
        const fs::path d = device / "block" / name;
        Write(d / "removable", removable ? "1" : "0");
        Write(d / "dev", dev);
        if (!address.empty()) {
            fs::create_symlink(fs::path("../../..") / address, d / "device");
        }
        fs::create_directories(roots.sysfs / "block");
        fs::create_symlink(d, roots.sysfs / "block" / name);
        int minor = std::stoi(dev.substr(dev.find(':') + 1));
        int number = 1;
        for (const auto& [pname, start] : parts) {
            Write(d / pname / "partition", std::to_string(number++));
            Write(d / pname / "start", std::to_string(start));
            Write(d / pname / "dev", "8:" + std::to_string(++minor));
        }
    }

    // A folder of this process alone: the normal and the sanitizer build may run at once.
    krtest::ScratchFolder m_scratch;
    fs::path root;
    SysfsRoots roots;
};

TEST_F(SysfsFixture, RemovableDisksGetLettersInScsiAddressOrder) {
    AddDisk("sda", false, "0:0:0:0", "8:0", {{"sda1", 2048}});
    AddDisk("sdc", true, "6:0:0:1", "8:32");                  // the player's LUN 1
    AddDisk("sdb", true, "6:0:0:0", "8:16", {{"sdb1", 32}});  // the player's LUN 0
    Write(roots.sysfs / "block" / "loop0" / "removable", "0");
    SysfsVolumes volumes(roots);

    EXPECT_EQ(volumes.LogicalDriveMask(), plat::LetterBit(L'D') | plat::LetterBit(L'E'));
    EXPECT_EQ(volumes.DriveType(L'D'), DriveKind::Removable);
    EXPECT_EQ(volumes.DriveType(L'C'), DriveKind::NoRootDir);

    const auto d = volumes.Resolve(L'D');
    ASSERT_TRUE(d.has_value());
    plat::VolumeRecord expected;
    expected.letter = L'D';
    expected.kind = DriveKind::Removable;
    expected.wholeDiskNode = (roots.dev / "sdb").string();
    expected.volumeNode = (roots.dev / "sdb1").string();
    expected.address = {6, 0, 0, 0};
    expected.mountPoint = "/media/user/ORVIX PLAYER";
    expected.physicalDrive = 0;
    EXPECT_EQ(*d, expected);

    const auto e = volumes.Resolve(L'E');
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->wholeDiskNode, (roots.dev / "sdc").string());
    EXPECT_EQ(e->volumeNode, e->wholeDiskNode);  // no partition table: the disk is the volume
    EXPECT_TRUE(e->mountPoint.empty());
    EXPECT_EQ(e->physicalDrive, 1);
    EXPECT_EQ(volumes.RootPath(L'E'), std::nullopt);
    EXPECT_EQ(volumes.RootPath(L'D'), fs::path("/media/user/ORVIX PLAYER"));

    // The fixed disk has no letter but is a physical drive after the lettered ones.
    const auto fixed = volumes.ResolvePhysical(2);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->letter, 0);
    EXPECT_EQ(fixed->kind, DriveKind::Fixed);
    EXPECT_EQ(fixed->wholeDiskNode, (roots.dev / "sda").string());
    EXPECT_EQ(volumes.ResolvePhysical(3), std::nullopt);
    const auto disk = volumes.DiskOfNode((roots.dev / "sdb").string());
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ(disk->partitions.size(), 1u);
    EXPECT_EQ(disk->partitions[0].startSectors, 32u);
    EXPECT_EQ(disk->partitions[0].devNumber, "8:17");
}

TEST_F(SysfsFixture, LettersStayWhileTheDiskStaysAndAreReusedAfterItLeft) {
    AddDisk("sdb", true, "6:0:0:0", "8:16");
    AddDisk("sdc", true, "7:0:0:0", "8:32");
    SysfsVolumes volumes(roots);
    ASSERT_EQ(volumes.Resolve(L'E')->wholeDiskNode, (roots.dev / "sdc").string());
    fs::remove_all(roots.sysfs / "block" / "sdb");
    EXPECT_EQ(volumes.LogicalDriveMask(), plat::LetterBit(L'E'));
    EXPECT_EQ(volumes.Resolve(L'E')->wholeDiskNode, (roots.dev / "sdc").string());
    AddDisk("sdd", true, "8:0:0:0", "8:48");
    EXPECT_EQ(volumes.Resolve(L'D')->wholeDiskNode, (roots.dev / "sdd").string());
}

// The updater pairs its n-th volume with the player's n-th data drive, so the player's LUNs take
// letters in LUN order, however their disks show.
TEST_F(SysfsFixture, ADiskNotYetLinkedToItsScsiDeviceWaitsForItsLetter) {
    AddDisk("sdb", true, "6:0:0:0", "8:16");
    AddDisk("sdc", true, "", "8:32");  // LUN 1, caught while the kernel adds it
    SysfsVolumes volumes(roots);
    EXPECT_EQ(volumes.LogicalDriveMask(), plat::LetterBit(L'D'));
    EXPECT_EQ(volumes.Resolve(L'D')->address.lun, 0);

    fs::remove(roots.sysfs / "block" / "sdc");
    AddDisk("sdc", true, "6:0:0:1", "8:32");
    EXPECT_EQ(volumes.Resolve(L'D')->address.lun, 0);
    const auto e = volumes.Resolve(L'E');
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->address.lun, 1);
    EXPECT_EQ(volumes.ResolvePhysical(e->physicalDrive)->wholeDiskNode, e->wholeDiskNode);
}

TEST_F(SysfsFixture, ALunsDiskWaitsForTheDiskOfALowerLunOfItsTarget) {
    struct Case {
        const char* what;
        int lun0Type;  // the SCSI type of LUN 0's device, or -1 for no such device
        bool waits;
    };
    const Case cases[] = {
        {"a disk", 0x00, true},
        {"an RBC disk", 0x0E, true},
        {"a CD-ROM, which takes no disk", 0x05, false},
        {"no LUN 0 device at all", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(roots.sysfs);
        if (c.lun0Type >= 0) {
            (void)AddScsiDevice("6:0:0:0", c.lun0Type);
        }
        AddDisk("sdc", true, "6:0:0:1", "8:32");
        AddDisk("sdd", true, "7:0:0:0", "8:48");  // another player's: no reason to wait
        SysfsVolumes volumes(roots);
        const uint32_t both = plat::LetterBit(L'D') | plat::LetterBit(L'E');
        EXPECT_EQ(volumes.LogicalDriveMask(), c.waits ? plat::LetterBit(L'D') : both);
        if (!c.waits) {
            continue;
        }
        EXPECT_EQ(volumes.Resolve(L'D')->address.host, 7);
        AddDisk("sdb", true, "6:0:0:0", "8:16");
        EXPECT_EQ(volumes.Resolve(L'E')->address.lun, 0);
        EXPECT_EQ(volumes.Resolve(L'F')->address.lun, 1);
    }
}

// The formatter takes the number of the volume's disk in one scan and opens it in a later one:
// a stick pulled in between must not move the player's other LUN under that number.
TEST_F(SysfsFixture, APhysicalDriveNumberStaysWithItsDiskWhileOthersComeAndGo) {
    AddDisk("sdb", true, "5:0:0:0", "8:16");  // a stick, lettered first
    SysfsVolumes volumes(roots);
    ASSERT_EQ(volumes.Resolve(L'D')->physicalDrive, 0);
    AddDisk("sdc", true, "6:0:0:0", "8:32");  // the player's LUN 0
    AddDisk("sdd", true, "6:0:0:1", "8:48");  // and LUN 1
    const int lun0 = volumes.Resolve(L'E')->physicalDrive;
    const int lun1 = volumes.Resolve(L'F')->physicalDrive;
    EXPECT_EQ(lun0, 1);
    EXPECT_EQ(lun1, 2);

    fs::remove(roots.sysfs / "block" / "sdb");
    EXPECT_EQ(volumes.ResolvePhysical(lun0)->wholeDiskNode, (roots.dev / "sdc").string());
    EXPECT_EQ(volumes.ResolvePhysical(lun1)->wholeDiskNode, (roots.dev / "sdd").string());
    EXPECT_EQ(volumes.ResolvePhysical(0), std::nullopt);

    // A disk that comes takes the number set free.
    AddDisk("sde", false, "0:0:0:0", "8:64");
    EXPECT_EQ(volumes.ResolvePhysical(0)->wholeDiskNode, (roots.dev / "sde").string());
    const std::vector<plat::VolumeRecord> records = volumes.Records();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].physicalDrive, static_cast<int>(i)) << "in number order";
    }
}

TEST_F(SysfsFixture, EmptyOrMissingTreeHasNoLetters) {
    SysfsVolumes volumes(roots);
    EXPECT_EQ(volumes.LogicalDriveMask(), 0u);
    EXPECT_EQ(volumes.Resolve(L'D'), std::nullopt);
}

TEST_F(SysfsFixture, MountPointsAreFoundByDeviceNumber) {
    const auto points = plat::lnx::MountPointsOf(roots.mountInfo, "8:17");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0], fs::path("/media/user/ORVIX PLAYER"));
    EXPECT_TRUE(plat::lnx::MountPointsOf(roots.mountInfo, "8:1").size() == 1);
    EXPECT_TRUE(plat::lnx::MountPointsOf(roots.mountInfo, "8:2").empty());
    EXPECT_TRUE(plat::lnx::MountPointsOf(roots.mountInfo, "").empty());
}

}  // namespace

namespace {

// A boot sector with the fields the file-system name depends on.
std::string BootSector(uint16_t fatSize16, uint32_t fatSize32) {
    std::string s(512, '\0');
    s[0] = static_cast<char>(0xEB);
    s[1] = 0x3C;
    s[2] = static_cast<char>(0x90);
    s[11] = 0x00;  // 512 bytes per sector
    s[12] = 0x02;
    s[13] = 4;  // sectors per cluster
    s[14] = 1;  // reserved sectors
    s[16] = 2;  // FATs
    s[22] = static_cast<char>(fatSize16 & 0xFF);
    s[23] = static_cast<char>(fatSize16 >> 8);
    for (int i = 0; i < 4; ++i) {
        s[36 + i] = static_cast<char>(fatSize32 >> (8 * i));
    }
    s[510] = 0x55;
    s[511] = static_cast<char>(0xAA);
    return s;
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(SysfsFixture, FileSystemNameOfAMountedFatVolumeComesFromItsBootSector) {
    struct Case {
        const char* what;
        const char* fsType;               // in mountinfo; nullptr: not mounted
        std::optional<std::string> node;  // the volume node's bytes; nullopt: unreadable
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"FAT16", "vfat", BootSector(200, 0), L"FAT"},
        {"FAT32", "vfat", BootSector(0, 4000), L"FAT32"},
        {"msdos driver", "msdos", BootSector(12, 0), L"FAT"},
        {"not mounted", nullptr, BootSector(200, 0), L""},
        {"another file system", "exfat", BootSector(200, 0), L""},
        {"node cannot be read", "vfat", std::nullopt, L""},
        {"no boot sector", "vfat", std::string(512, '\0'), L""},
        {"short node", "vfat", BootSector(200, 0).substr(0, 100), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        std::string mountinfo = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
        if (c.fsType) {
            mountinfo +=
                std::string("30 22 8:17 / /media/p rw shared:7 - ") + c.fsType + " /dev/sdb1 rw\n";
        }
        Write(roots.mountInfo, mountinfo);
        AddDisk("sdb", true, "6:0:0:0", "8:16", {{"sdb1", 32}});
        if (c.node) {
            WriteBytes(roots.dev / "sdb1", *c.node);
        }
        SysfsVolumes volumes(roots);
        EXPECT_EQ(volumes.FileSystemName(L'D'), c.name);
        EXPECT_EQ(volumes.FileSystemName(L'E'), L"") << "a free letter";
    }
}

TEST_F(SysfsFixture, VolumeWithoutPartitionTableIsReadThroughTheWholeDisk) {
    Write(roots.mountInfo, "30 22 8:16 / /media/p rw - vfat /dev/sdb rw");
    AddDisk("sdb", true, "6:0:0:0", "8:16");
    WriteBytes(roots.dev / "sdb", BootSector(0, 900));
    SysfsVolumes volumes(roots);
    EXPECT_EQ(volumes.FileSystemName(L'D'), L"FAT32");
}

TEST(MountFsTypeTest, TypeFollowsTheOptionalFields) {
    const krtest::ScratchFolder scratch;  // this process's own: builds may run at once
    const auto file = scratch.Path() / "krvx-mountinfo-types";
    Write(file,
          "30 22 8:17 / /a rw shared:7 master:2 - vfat /dev/sdb1 rw\n"
          "31 22 8:33 / /b rw - msdos /dev/sdc1 rw\n"
          "32 22 8:49 / /c rw\n");  // cut off before its type
    EXPECT_EQ(plat::lnx::MountFsTypeOf(file, "8:17"), "vfat");
    EXPECT_EQ(plat::lnx::MountFsTypeOf(file, "8:33"), "msdos");
    EXPECT_EQ(plat::lnx::MountFsTypeOf(file, "8:49"), "");
    EXPECT_EQ(plat::lnx::MountFsTypeOf(file, "8:1"), "");
    EXPECT_EQ(plat::lnx::MountFsTypeOf(file, ""), "");
    fs::remove(file);
}

// A player's serial number is its USB device's, the nearest USB device above its disk: never
// its hub's, which a device without one of its own sits under.
TEST_F(SysfsFixture, TheUsbSerialNumberIsTheOneOfTheDeviceAboveTheDisk) {
    const fs::path hub = fs::path("pci0000:00") / "0000:00:14.0" / "usb1";
    AddUsbDevice(hub, "1d6b", "0000:00:14.0");
    AddUsbDevice(hub / "1-2", "e5a7", "ORVIX-0042");
    AddUsbDevice(hub / "1-3", "e5a7", "");
    AddDisk("sda", false, "0:0:0:0", "8:0");
    AddDisk("sdb", true, "6:0:0:0", "8:16", {}, hub / "1-2");
    AddDisk("sdc", true, "6:0:0:1", "8:32", {}, hub / "1-2");  // its second LUN
    AddDisk("sdd", true, "7:0:0:0", "8:48", {}, hub / "1-3");
    AddDisk("sde", true, "8:0:0:0", "8:64");  // a disk on no USB device
    SysfsVolumes volumes(roots);

    EXPECT_EQ(volumes.UsbSerialNumber(L'D'), "ORVIX-0042");
    EXPECT_EQ(volumes.UsbSerialNumber(L'E'), "ORVIX-0042");
    EXPECT_EQ(volumes.UsbSerialNumber(L'F'), "") << "no serial number, not the hub's";
    EXPECT_EQ(volumes.UsbSerialNumber(L'G'), "");
    EXPECT_EQ(volumes.UsbSerialNumber(L'H'), "") << "a free letter";
}

// mkfs.fat, not our own reading, says what each image is.
TEST(FatFileSystemNameTest, ImagesMadeByMkfsFat) {
    if (krtest::FindTool("mkfs.fat").empty()) {
        GTEST_SKIP() << "mkfs.fat is not installed";
    }
    struct Case {
        const char* bits;
        const char* kib;
        const wchar_t* name;
    };
    krtest::TempDir dir;
    for (const Case& c :
         {Case{"12", "2048", L"FAT"}, Case{"16", "16384", L"FAT"}, Case{"32", "40000", L"FAT32"}}) {
        SCOPED_TRACE(c.bits);
        const auto image = dir.Path() / (std::string("fat") + c.bits + ".img");
        const auto made = krtest::RunTool({"mkfs.fat", "-F", c.bits, "-C", image.string(), c.kib});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::string sector(512, '\0');
        std::ifstream(image, std::ios::binary).read(sector.data(), 512);
        EXPECT_EQ(plat::FatFileSystemName(reinterpret_cast<const uint8_t*>(sector.data()), 512),
                  c.name);
        EXPECT_EQ(plat::FatFileSystemName(reinterpret_cast<const uint8_t*>(sector.data()), 511),
                  L"");
    }
    EXPECT_EQ(plat::FatFileSystemName(nullptr, 512), L"");
}

}  // namespace
