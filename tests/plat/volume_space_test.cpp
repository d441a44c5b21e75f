// The size of a FAT volume as the system reports it for the volume's root: what its boot
// sector says (checked against fsck.fat's own reading of images that mkfs.fat made), and what
// the Linux backend makes of the boot sector and the vfat driver's counts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "plat/file_access.h"
#include "plat/linux/file_access_posix.h"
#include "tests/support/fat_check.h"

namespace {

// Reads the first 512 bytes, which hold the FAT parameters even on a volume with larger sectors.
// The buffer starts as zeros and the stream is not checked, so an image that cannot be read gives
// a zero sector, which FatVolumeSpace refuses.
std::vector<uint8_t> BootSector(const std::filesystem::path& image) {
    std::vector<uint8_t> sector(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(sector.data()), 512);
    return sector;
}

// A number that fsck.fat -v writes before `what` ("4096 bytes per cluster").
uint64_t FsckNumber(const std::string& report, const std::string& what) {
    // Takes the first match in the report. The text goes into the pattern as it is, so it must
    // hold no characters that are special in a regular expression.
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("([0-9]+) " + what))) {
        // Marks the test as failed but lets it run on, so the remaining figures are still
        // compared.
        ADD_FAILURE() << "no \"" << what << "\" in\n" << report;
        return 0;
    }
    return std::stoull(m[1]);
}

// The sizes are in KiB, as mkfs.fat takes them, from 2 MiB for FAT12 to 300 MiB for FAT32. FAT12
// and FAT16 share the name "FAT", and only FAT32 has its own. One case uses sectors of 2048 bytes,
// so a reader that took 512 for granted would fail.
TEST(FatVolumeSpace, ReadsWhatFsckFatReadsOfImagesMadeByMkfsFat) {
    if (krtest::FindTool("mkfs.fat").empty() || krtest::FindTool("fsck.fat").empty()) {
        GTEST_SKIP() << "dosfstools are not installed";
    }
    struct Case {
        const char* bits;
        const char* kib;
        const char* sectorSize;
        const wchar_t* name;
    };
    krtest::TempDir dir;
    for (const Case& c :
         {Case{"12", "2048", "512", L"FAT"}, Case{"16", "40960", "512", L"FAT"},
          Case{"16", "65536", "2048", L"FAT"}, Case{"32", "307200", "512", L"FAT32"}}) {
        SCOPED_TRACE(std::string("FAT") + c.bits + " sectors of " + c.sectorSize);
        // Two cases are FAT16, so the sector size is needed in the name to give each its own
        // image.
        const auto image = dir.Path() / (std::string("fat") + c.bits + "-" + c.sectorSize + ".img");
        const auto made = krtest::RunTool(
            {"mkfs.fat", "-F", c.bits, "-S", c.sectorSize, "-C", image.string(), c.kib});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // With -n nothing is written to the image, and -v prints the figures that FsckNumber looks
        // for.
        const auto fsck = krtest::RunTool({"fsck.fat", "-n", "-v", image.string()});
        ASSERT_EQ(fsck.exitCode, 0) << fsck.output;

        const std::vector<uint8_t> boot = BootSector(image);
        const auto space = plat::FatVolumeSpace(boot.data(), boot.size());
        ASSERT_TRUE(space.has_value());
        EXPECT_EQ(space->fileSystemName, c.name);
        EXPECT_EQ(space->bytesPerSector, FsckNumber(fsck.output, "bytes per logical sector"));
        EXPECT_EQ(space->ClusterBytes(), FsckNumber(fsck.output, "bytes per cluster"));
        EXPECT_EQ(space->totalClusters, FsckNumber(fsck.output, "data clusters"));
        EXPECT_EQ(space->freeClusters, 0u) << "the boot sector does not count them";
    }
}

TEST(FatVolumeSpace, RefusesWhatIsNoFatBootSector) {
    krtest::TempDir dir;
    const auto image = dir.Path() / "fat16.img";
    const auto made = krtest::RunTool({"mkfs.fat", "-F", "16", "-C", image.string(), "40960"});
    if (made.exitCode != 0) {
        GTEST_SKIP() << "mkfs.fat is not installed";
    }
    const std::vector<uint8_t> good = BootSector(image);
    // The unchanged sector has to be accepted first, or the refusals below would prove nothing.
    ASSERT_TRUE(plat::FatVolumeSpace(good.data(), good.size()).has_value());

    EXPECT_FALSE(plat::FatVolumeSpace(nullptr, 512).has_value());
    // One byte short of a whole sector is refused, even though the contents are good.
    EXPECT_FALSE(plat::FatVolumeSpace(good.data(), 511).has_value());
    const std::vector<uint8_t> zeros(512, 0);
    EXPECT_FALSE(plat::FatVolumeSpace(zeros.data(), zeros.size()).has_value());

    // A boot sector whose FATs and root directory take more sectors than the volume has.
    std::vector<uint8_t> tooSmall = good;
    // Bytes 19 and 20 are the 16-bit sector count, low byte first. This volume has 40960 KiB / 512
    // = 81920 sectors, too many for 16 bits, so its count is kept in the 32-bit field and this one
    // is zero. Any other value here is used instead.
    tooSmall[19] = 16;  // 16 sectors in all
    tooSmall[20] = 0;
    EXPECT_FALSE(plat::FatVolumeSpace(tooSmall.data(), tooSmall.size()).has_value());
}

// The boot sector gives the file system's name and the sector and cluster sizes, while the total
// and free counts are the ones passed in. The byte totals follow from both: 76000 clusters of 4096
// bytes, 1234 of them free.
TEST(MountedFatSpace, TakesTheDriversCountsForClustersOfTheBootSectorsSize) {
    krtest::TempDir dir;
    const auto image = dir.Path() / "fat32.img";
    // Eight sectors of 512 bytes fix the cluster at 4096 bytes, the size that the calls below pass
    // as the driver's.
    const auto made =
        krtest::RunTool({"mkfs.fat", "-F", "32", "-s", "8", "-C", image.string(), "307200"});
    if (made.exitCode != 0) {
        GTEST_SKIP() << "mkfs.fat is not installed";
    }
    const std::vector<uint8_t> boot = BootSector(image);
    const auto fromBoot = plat::FatVolumeSpace(boot.data(), boot.size());
    ASSERT_TRUE(fromBoot.has_value());
    ASSERT_EQ(fromBoot->ClusterBytes(), 4096u);

    const auto space = plat::lnx::MountedFatSpace(boot.data(), boot.size(), 4096, 76000, 1234);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->fileSystemName, L"FAT32");
    EXPECT_EQ(space->bytesPerSector, 512u);
    EXPECT_EQ(space->sectorsPerCluster, 8u);
    EXPECT_EQ(space->totalClusters, 76000u);
    EXPECT_EQ(space->freeClusters, 1234u);
    EXPECT_EQ(space->TotalBytes(), 76000ull * 4096);
    EXPECT_EQ(space->FreeBytes(), 1234ull * 4096);

    // Counts that cannot belong to this boot sector's volume.
    EXPECT_FALSE(plat::lnx::MountedFatSpace(boot.data(), boot.size(), 2048, 76000, 1).has_value());
    // More clusters free (11) than there are (10). The call above has a cluster size other than
    // the boot sector's 4096, and the one below a total of 2^32, one more than 32 bits can hold.
    EXPECT_FALSE(plat::lnx::MountedFatSpace(boot.data(), boot.size(), 4096, 10, 11).has_value());
    EXPECT_FALSE(
        plat::lnx::MountedFatSpace(boot.data(), boot.size(), 4096, 1ull << 32, 0).has_value());
    const std::vector<uint8_t> zeros(512, 0);
    // Counts that agree with each other do not help when the boot sector itself is not a FAT one.
    EXPECT_FALSE(plat::lnx::MountedFatSpace(zeros.data(), 512, 4096, 10, 1).has_value());
}

}  // namespace
