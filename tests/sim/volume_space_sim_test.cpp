// The size of a simulated player's data volume as the system reports it: the boot sector's
// sizes and the free clusters counted in its FAT, checked against fsck.fat's count of the used
// ones, before and after files are written; a volume that cannot be reached says so.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "plat/file_access.h"
#include "sim/fat_volume_files.h"
#include "tests/support/fat_check.h"

namespace {

// fsck.fat's "<used>/<total> clusters" of an image.
struct FsckClusters {
    uint64_t used = 0;
    uint64_t total = 0;
};
FsckClusters CountedByFsck(const std::filesystem::path& image) {
    const auto fsck = krtest::RunTool({"fsck.fat", "-n", image.string()});
    std::smatch m;
    if (fsck.exitCode != 0 ||
        !std::regex_search(fsck.output, m, std::regex("([0-9]+)/([0-9]+) clusters"))) {
        ADD_FAILURE() << fsck.output;
        return {};
    }
    return {std::stoull(m[1]), std::stoull(m[2])};
}

TEST(SimVolumeSpace, CountsTheFreeClustersOfItsFat) {
    if (!krtest::FatToolsAvailable()) {
        GTEST_SKIP() << "dosfstools and mtools are not installed";
    }
    struct Case {
        int bits;
        uint64_t bytes;
        const wchar_t* name;
    };
    krtest::TempDir dir;
    for (const Case& c : {Case{16, 16ull << 20, L"FAT"}, Case{16, 64ull << 20, L"FAT"},
                          Case{32, 300ull << 20, L"FAT32"}}) {
        SCOPED_TRACE("FAT" + std::to_string(c.bits) + " of " + std::to_string(c.bytes));
        const auto image = dir.Path() / ("v" + std::to_string(c.bits) + ".img");
        std::string error;
        ASSERT_TRUE(sim::MakeFatImage(image, c.bytes, c.bits, &error)) << error;
        sim::FatVolume volume(image);

        plat::VolumeSpace fresh;
        ASSERT_EQ(volume.QuerySpace(&fresh), plat::FsResult::kOk);
        EXPECT_EQ(fresh.fileSystemName, c.name);
        EXPECT_EQ(fresh.bytesPerSector, 512u);
        const FsckClusters before = CountedByFsck(image);
        EXPECT_EQ(fresh.totalClusters, before.total);
        EXPECT_EQ(fresh.freeClusters, before.total - before.used);

        // Files of 1 byte, 3 clusters and a folder with one file in it.
        const std::string three(fresh.ClusterBytes() * 3, 'x');
        ASSERT_TRUE(volume.Plant("a.bin", "1", plat::kFileAttrArchive));
        ASSERT_TRUE(volume.Plant("b.bin", three, plat::kFileAttrArchive));
        ASSERT_TRUE(volume.Plant("d.hds/c.hds", "c", plat::kFileAttrHidden));
        plat::VolumeSpace after;
        ASSERT_EQ(volume.QuerySpace(&after), plat::FsResult::kOk);
        const FsckClusters counted = CountedByFsck(image);
        EXPECT_EQ(after.freeClusters, counted.total - counted.used);
        EXPECT_EQ(fresh.freeClusters - after.freeClusters, 1u + 3u + 1u + 1u);
        EXPECT_EQ(after.FreeBytes(), uint64_t{after.freeClusters} * after.ClusterBytes());
    }
}

TEST(SimVolumeSpace, AVolumeThatCannotBeReachedOrReadSaysSo) {
    if (!krtest::FatToolsAvailable()) {
        GTEST_SKIP() << "dosfstools and mtools are not installed";
    }
    krtest::TempDir dir;
    const auto image = dir.Path() / "v.img";
    std::string error;
    ASSERT_TRUE(sim::MakeFatImage(image, 16ull << 20, 16, &error)) << error;
    plat::VolumeSpace space;
    space.totalClusters = 77;
    {
        sim::FatVolume volume(image);
        volume.SetLocked(true);
        EXPECT_EQ(volume.QuerySpace(&space), plat::FsResult::kUnavailable);
        volume.SetLocked(false);
        volume.SetOpenable(false);
        EXPECT_EQ(volume.QuerySpace(&space), plat::FsResult::kUnavailable);
    }
    {
        // Past the end of its file, and an image of zeros.
        sim::FatVolume beyond(image, 64ull << 20);
        EXPECT_EQ(beyond.QuerySpace(&space), plat::FsResult::kFailed);
        const auto zeros = dir.Path() / "zeros.img";
        ASSERT_TRUE(krtest::WriteHostFile(zeros, std::string(1 << 16, '\0')));
        sim::FatVolume blank(zeros);
        EXPECT_EQ(blank.QuerySpace(&space), plat::FsResult::kFailed);
    }
    {
        // A FAT that ends before its clusters do.
        std::string bytes = krtest::ReadHostFile(image);
        bytes[22] = 1;  // one sector per FAT
        bytes[23] = 0;
        const auto broken = dir.Path() / "broken.img";
        ASSERT_TRUE(krtest::WriteHostFile(broken, bytes));
        sim::FatVolume volume(broken);
        EXPECT_EQ(volume.QuerySpace(&space), plat::FsResult::kFailed);
    }
    EXPECT_EQ(space.totalClusters, 77u) << "nothing is stored on failure";
}

}  // namespace
