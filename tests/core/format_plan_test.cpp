/*
 * Checks which sectors a format writes, in what order and with what bytes, without needing a
 * drive. A CKrSDisk works out the layout, KrPlanFormat turns it into stages of sector groups
 * inside a CKrFormatPlan, and the tests read those stages back. A group carries just its leading
 * bytes; FillGroup expands it to full sectors, which the last test writes to an image file for
 * outside checkers. The disk must report no error before it is planned, and both objects get the
 * same sector size.
 */
#include "core/format_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/sdisk.h"
#include "tests/support/fat_check.h"

namespace {

constexpr char kLabel[] = "MORVANE";

struct Write {
    int stage;
    int index;
    uint32_t lba;
    uint32_t count;
    bool operator==(const Write&) const = default;
};

// Flattens the plan into one list in stage order. A stage without groups leaves no trace here, so
// a test that cares about such a stage looks at Stages() directly.
std::vector<Write> Writes(const CKrFormatPlan& plan) {
    std::vector<Write> out;
    for (const auto& s : plan.Stages()) {
        for (const auto& g : s.groups) {
            out.push_back({s.stage, s.index, g.lba, g.sectorCount});
        }
    }
    return out;
}

// Adds the index to the stage number, so the two FAT copies, stage 56 with index 1 and 2, show up
// as 57 and 58.
std::vector<std::pair<int, int>> StageList(const CKrFormatPlan& plan) {
    std::vector<std::pair<int, int>> out;
    for (const auto& s : plan.Stages()) {
        out.emplace_back(s.stage + s.index, s.steps);
    }
    return out;
}

TEST(CKrFormatPlanTest, Fat16SectorMapOnTheWholeDisk) {
    CKrSDisk disk(1000000, 512, kLabel, 7, 0);
    ASSERT_EQ(disk.GetLastError(), 0);
    CKrFormatPlan plan(512);
    KrPlanFormat(disk, &plan);

    // Stages as announced: FAT copies n as "stage 56, index n".
    const std::vector<std::pair<int, int>> stages = {{53, 2}, {54, 2}, {54, 2}, {52, 2},
                                                     {55, 2}, {57, 2}, {58, 2}, {67, 2}};
    EXPECT_EQ(StageList(plan), stages);
    EXPECT_EQ(plan.Stages().size(), 8u);
    // Stage 52 is a pause of 100 ms; as checked below, it has no groups.
    EXPECT_EQ(plan.Stages()[3].pauseMs, 100u);

    // The areas join without gaps: 1 + 49 = 50, the boot sector up to 51, two FATs of 62 up to 113
    // and 175, then 64 root sectors up to 239.
    const std::vector<Write> writes = {
        {53, 0, 0, 1},     // MBR
        {54, 0, 1, 49},    // the rest of the first track, one group; no trailing sectors
        {55, 0, 50, 1},    // boot sector at the partition's first sector
        {56, 1, 51, 62},   // FAT 1
        {56, 2, 113, 62},  // FAT 2
        {67, 0, 175, 64},  // root directory
    };
    EXPECT_EQ(Writes(plan), writes);
    EXPECT_EQ(plan.Stages()[3].groups.size(), 0u);

    const auto& fat1 = plan.Stages()[5].groups[0];
    // Little-endian FAT16 entries 0 and 1, 0xFFF8 and 0xFFFF: the media byte F8 and an end mark.
    // The clusters behind them are free, so the rest of the FAT is zero.
    EXPECT_EQ(fat1.head, (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}));
    const auto& root = plan.Stages()[7].groups[0];
    // One 32-byte directory entry: the label padded with spaces to 11 characters, then attribute
    // 0x08, which marks a volume label.
    const std::vector<uint8_t> entry = {'M',  'O', 'R', 'V', 'A', 'N', 'E', ' ', ' ', ' ', ' ',
                                        0x08, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                        0,    0,   0,   0,   0,   0,   0,   0,   0,   0};
    EXPECT_EQ(root.head, entry);
}

TEST(CKrFormatPlanTest, Fat32ReservedAreaWithBackups) {
    // The same size as the FAT16 disk, but the last argument, 2, asks for FAT32.
    CKrSDisk disk(1000000, 512, kLabel, 7, 2);
    ASSERT_EQ(disk.GetLastError(), 0);
    CKrFormatPlan plan(512);
    KrPlanFormat(disk, &plan);
    EXPECT_EQ(plan.Stages().size(), 15u);

    // Volume sectors 0-8 and their records, at the partition's first sector 50.
    std::map<uint32_t, const uint8_t*> records = {
        {50, disk.GetBootSector()}, {51, disk.m_fsInfo}, {52, disk.m_fsInfoNext},
        {56, disk.GetBootSector()}, {57, disk.m_fsInfo}, {58, disk.m_fsInfoNext}};
    std::vector<Write> reserved;
    for (const auto& s : plan.Stages()) {
        for (const auto& g : s.groups) {
            // Sectors 50 to 81 are the 32 reserved sectors in front of FAT 1, which starts at 82.
            if (g.lba >= 50 && g.lba < 82) {
                reserved.push_back({s.stage, s.index, g.lba, g.sectorCount});
                if (records.count(g.lba)) {
                    ASSERT_EQ(g.head.size(), 512u);
                    EXPECT_EQ(0, std::memcmp(g.head.data(), records[g.lba], 512)) << g.lba;
                } else {
                    EXPECT_TRUE(g.head.empty()) << g.lba;
                }
            }
        }
    }
    // The boot sector and two info records are followed by 3 zero sectors, then repeated from
    // volume sector 6 and followed by 23 more: 3 + 3 + 3 + 23 = 32.
    const std::vector<Write> expected = {{55, 0, 50, 1}, {55, 0, 51, 1}, {55, 0, 52, 1},
                                         {54, 0, 53, 3}, {55, 0, 56, 1}, {55, 0, 57, 1},
                                         {55, 0, 58, 1}, {54, 0, 59, 23}};
    EXPECT_EQ(reserved, expected);

    // FAT 1 from volume sector 32: 976 sectors = 7 chunks of 128 and 80 more.
    const CKrFormatStage& fat1 = plan.Stages()[12];
    EXPECT_EQ(fat1.stage, 56);
    EXPECT_EQ(fat1.index, 1);
    // Two steps for each full chunk and two more: 2 * (976 / 128 + 1) = 16.
    EXPECT_EQ(fat1.steps, 16);
    ASSERT_EQ(fat1.groups.size(), 8u);
    EXPECT_EQ(fat1.groups[0].lba, 82u);
    EXPECT_EQ(fat1.groups[7].sectorCount, 80u);
    // FAT32 entries 0 to 2. The third, 0x0FFFFFFF, ends the chain at cluster 2, so the root
    // directory is one cluster long.
    EXPECT_EQ(fat1.groups[0].head, (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF,
                                                         0x0F, 0xFF, 0xFF, 0xFF, 0x0F}));
    EXPECT_TRUE(fat1.groups[1].head.empty());
    // The root directory is cluster 2: 8 sectors behind both FATs.
    const CKrFormatStage& root = plan.Stages()[14];
    ASSERT_EQ(root.groups.size(), 1u);
    EXPECT_EQ(root.groups[0].lba, 82u + 2 * 976);
    EXPECT_EQ(root.groups[0].sectorCount, 8u);
}

// A chunk holds as many sectors as fit into 64 KiB, 128 of 512 bytes or 32 of 2048, but at least
// one, as with 0x20000-byte sectors. Steps are 2 * (count / chunk + 1) in whole numbers: 300
// sectors give 2 * (2 + 1) = 6. An exact 128 therefore gives 4 steps with one group, and 0 sectors
// still give a stage of 2 steps without groups.
TEST(CKrFormatPlanTest, ChunkingOfZeroSectorsAndItsSteps) {
    struct Case {
        uint32_t sectorSize;
        uint32_t count;
        int steps;
        std::vector<uint32_t> groups;
    };
    for (const Case& c : std::vector<Case>{{512, 0, 2, {}},
                                           {512, 127, 2, {127}},
                                           {512, 128, 4, {128}},
                                           {512, 300, 6, {128, 128, 44}},
                                           {2048, 40, 4, {32, 8}},
                                           {0x20000, 3, 8, {1, 1, 1}}}) {
        SCOPED_TRACE(c.count);
        CKrFormatPlan plan(c.sectorSize);
        uint32_t lba = 10;
        plan.WriteZeroSectors(c.count, &lba);
        EXPECT_EQ(lba, 10 + c.count);
        ASSERT_EQ(plan.Stages().size(), 1u);
        EXPECT_EQ(plan.Stages()[0].stage, 54);
        EXPECT_EQ(plan.Stages()[0].steps, c.steps);
        std::vector<uint32_t> groups;
        uint32_t next = 10;
        for (const auto& g : plan.Stages()[0].groups) {
            EXPECT_EQ(g.lba, next);
            next += g.sectorCount;
            groups.push_back(g.sectorCount);
        }
        EXPECT_EQ(groups, c.groups);
    }
}

TEST(CKrFormatPlanTest, FillGroupPutsTheHeadIntoZeroedSectors) {
    CKrFormatPlan plan(512);
    // Starts with no bytes, so FillGroup has to size the buffer itself: 3 sectors * 512 = 1536.
    CKrByteArray buffer(0);
    ASSERT_EQ(buffer.Fill(0x11), 0);
    ASSERT_EQ(plan.FillGroup({7, 3, {1, 2, 3}}, &buffer), 0);
    ASSERT_EQ(buffer.GetCount(), 1536u);
    EXPECT_EQ(buffer.Data()[0], 1);
    EXPECT_EQ(buffer.Data()[2], 3);
    for (uint32_t i = 3; i < buffer.GetCount(); ++i) {
        ASSERT_EQ(buffer.Data()[i], 0) << i;
    }
    // A record of 512 bytes cannot go into a 256-byte sector.
    CKrFormatPlan small(256);
    EXPECT_EQ(small.FillGroup({0, 1, std::vector<uint8_t>(512, 1)}, &buffer), -3);
}

// Over many sizes: no sector is written twice, nothing lies beyond the disk, and only the
// metadata is written (the data area stays as it is).
TEST(CKrFormatPlanTest, WritesOnlyMetadataAndEachSectorOnce) {
    struct Case {
        uint32_t sectors;
        uint32_t sectorSize;
        uint8_t preferred;
    };
    for (const Case& c : std::vector<Case>{{20000, 512, 0},
                                           {999999, 512, 0},
                                           {1000003, 512, 2},
                                           {600000, 2048, 0},
                                           {4194304, 512, 0},
                                           {16515072, 512, 0},
                                           {67108864, 512, 0}}) {
        SCOPED_TRACE(c.sectors);
        CKrSDisk disk(c.sectors, c.sectorSize, kLabel, 7, c.preferred);
        ASSERT_EQ(disk.GetLastError(), 0);
        CKrFormatPlan plan(c.sectorSize);
        KrPlanFormat(disk, &plan);
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (const auto& s : plan.Stages()) {
            for (const auto& g : s.groups) {
                // Half-open range: the second number is the first sector behind the group, so
                // ranges that merely touch pass the check below.
                ranges.emplace_back(g.lba, g.lba + g.sectorCount);
            }
        }
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); ++i) {
            EXPECT_LE(ranges[i - 1].second, ranges[i].first);
        }
        EXPECT_LE(ranges.back().second, c.sectors);

        const uint8_t* bs = disk.GetBootSector();
        const bool fat32 = disk.m_fatType == kFatTypeFat32;
        // Boot sector fields are little-endian: reserved sectors at offset 14, the FAT size at 22
        // for FAT16 and at 36 for FAT32, whose low three bytes are read here.
        const uint32_t reserved = bs[14] | (bs[15] << 8);
        const uint32_t fatSize = fat32 ? (bs[36] | (bs[37] << 8) | (bs[38] << 16))
                                       : static_cast<uint32_t>(bs[22] | (bs[23] << 8));
        // The first track covers the MBR and the sectors behind it. For the FAT16 disk of the
        // first test the sum is 50 + 1 + 2 * 62 + 64 + 0 = 239.
        const uint64_t metadata = disk.GetGeometry().sectorsPerTrack + reserved + 2ull * fatSize +
                                  disk.GetRootDirSectorCount() + disk.GetTrailingSectorCount();
        EXPECT_EQ(plan.SectorsWritten(), metadata);
    }
}

// The plan carried out into a sparse image file, read by fsck.fat and mtools.
TEST(CKrFormatPlanTest, PlanWrittenToAnImagePassesTheCheckers) {
    if (!krtest::FatToolsAvailable()) {
        GTEST_SKIP() << "dosfstools and mtools are not installed (scripts/setup)";
    }
    krtest::TempDir dir;
    struct Case {
        uint32_t sectors;
        uint32_t sectorSize;
        uint8_t preferred;
    };
    for (const Case& c :
         std::vector<Case>{{1000000, 512, 0}, {1000000, 512, 2}, {600000, 2048, 0}}) {
        SCOPED_TRACE(c.sectors);
        CKrSDisk disk(c.sectors, c.sectorSize, kLabel, 7, c.preferred);
        ASSERT_EQ(disk.GetLastError(), 0);
        CKrFormatPlan plan(c.sectorSize);
        KrPlanFormat(disk, &plan);
        const auto image = dir.Path() / "disk.img";
        // O_TRUNC empties the image left by the case before; ftruncate then extends it with a hole
        // that reads as zeros, so old metadata cannot reach the checkers.
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(uint64_t{c.sectors} * c.sectorSize)), 0);
        for (const auto& s : plan.Stages()) {
            for (const auto& g : s.groups) {
                CKrByteArray data(0);
                ASSERT_EQ(plan.FillGroup(g, &data), 0);
                ASSERT_EQ(::pwrite(fd, data.Data(), data.GetCount(),
                                   static_cast<off_t>(uint64_t{g.lba} * c.sectorSize)),
                          static_cast<ssize_t>(data.GetCount()));
            }
        }
        ::close(fd);
        const auto fsck = krtest::FsckPartition(image, c.sectorSize, dir.Path() / "part.img");
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        const auto label = krtest::MtoolsLabel(image, c.sectorSize);
        EXPECT_NE(label.output.find("Volume label is MORVANE"), std::string::npos) << label.output;
    }
}

}  // namespace
