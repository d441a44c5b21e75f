// The MBR partition table as bytes, shared by the Linux block devices and the simulated player.
#include "plat/mbr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MbrLayoutTest, LayoutIsWrittenIntoTheTableAndReadBack) {
    uint8_t mbr[512];
    // Each byte starts as its own index modulo 256, so a byte the write should have kept or
    // cleared shows up. Byte 440 begins as 0xB8, for example, and must end as 0x78.
    for (int i = 0; i < 512; ++i) {
        mbr[i] = static_cast<uint8_t>(i);
    }
    plat::DriveLayout layout;
    layout.partitionCount = 4;
    layout.signature = 0x12345678;
    layout.entries[0].startingOffset = 63 * 512;
    layout.entries[0].partitionLength = 1000 * 512;
    layout.entries[0].partitionType = 6;
    plat::DiskGeometry g;
    g.bytesPerSector = 512;
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    plat::WriteLayoutToMbr(layout, g, mbr);
    for (int i = 0; i < 440; ++i) {
        ASSERT_EQ(mbr[i], static_cast<uint8_t>(i));  // boot code kept
    }
    // LBA 63 is C/H/S 0/1/1; the last sector, 1062, is 0/16/55.
    const uint8_t entry0[16] = {0x00, 0x01, 0x01, 0x00, 0x06, 0x10, 0x37, 0x00,
                                0x3F, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00};
    // The two last groups are little-endian: 3F is start sector 63, E8 03 is 1000 sectors.
    EXPECT_EQ(std::memcmp(mbr + 446, entry0, 16), 0);
    // The three unused entries held non-zero filler, so zeros here prove they were cleared.
    for (int i = 446 + 16; i < 510; ++i) {
        EXPECT_EQ(mbr[i], 0);
    }
    // Low byte of the signature first.
    EXPECT_EQ(mbr[440], 0x78);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    plat::DriveLayout back;
    ASSERT_TRUE(plat::ReadLayoutFromMbr(mbr, 512, &back));
    EXPECT_EQ(back.signature, 0x12345678u);
    EXPECT_EQ(back.entries[0].startingOffset, 63 * 512);
    EXPECT_EQ(back.entries[0].partitionLength, 1000 * 512);
    // Numbers count from 1 while entries count from 0.
    EXPECT_EQ(back.entries[0].partitionNumber, 1u);
    EXPECT_EQ(back.entries[1].partitionType, 0);
    // Spoiling one byte of the 55 AA mark is enough to have the table refused.
    mbr[511] = 0;
    EXPECT_FALSE(plat::ReadLayoutFromMbr(mbr, 512, &back));
}

}  // namespace
