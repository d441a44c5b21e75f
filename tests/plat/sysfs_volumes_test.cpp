// Drive letters and volume records from a fake sysfs tree: what the Linux backend makes of the
// machine's SCSI disks.
#include <gtest/gtest.h>

#include <fstream>

#include "plat/linux/sysfs_volumes.h"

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
        root = fs::path(::testing::TempDir()) /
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

    void AddDisk(const std::string& name, bool removable, const std::string& address,
                 const std::string& dev, std::vector<std::pair<std::string, uint64_t>> parts = {}) {
        const fs::path d = roots.sysfs / "block" / name;
        Write(d / "removable", removable ? "1" : "0");
        Write(d / "dev", dev);
        fs::create_directories(d / "device" / "scsi_device" / address);
        int minor = std::stoi(dev.substr(dev.find(':') + 1));
        int number = 1;
        for (const auto& [pname, start] : parts) {
            Write(d / pname / "partition", std::to_string(number++));
            Write(d / pname / "start", std::to_string(start));
            Write(d / pname / "dev", "8:" + std::to_string(++minor));
        }
    }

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
