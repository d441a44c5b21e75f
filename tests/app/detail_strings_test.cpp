// The texts of the player's details as the main dialog shows and logs them: media types, NAND
// makers, the NAND id and its cell type, the serial number, the sizes in MB and the rules that
// decide whether FAT32 is offered.
#include "app/detail_strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_array.h"
#include "plat/text.h"

namespace {

// The NAND id as the engine delivers it from the reply bytes R0..R7.
struct NandId {
    uint32_t words[2];
};
NandId FromReply(const std::vector<uint8_t>& r) {
    NandId id{{0, 0}};
    for (int i = 0; i < 8; ++i) {
        id.words[i / 4] |= uint32_t{r.at(i)} << (8 * (i % 4));
    }
    return id;
}

TEST(DetailStrings, StartEmptyAndClearEveryOne) {
    CKrDetailStrings d;
    ASSERT_EQ(CKrDetailStrings::kCount, 23u);
    for (const std::wstring& text : d) {
        EXPECT_TRUE(text.empty());
    }
    for (size_t i = 0; i < CKrDetailStrings::kCount; ++i) {
        d[i] = L"x" + std::to_wstring(i);
    }
    EXPECT_EQ(d[kDetailSectorCount], L"x22");
    d.Clear();
    for (const std::wstring& text : d) {
        EXPECT_TRUE(text.empty());
    }
}

TEST(DetailFormats, MediaTypes) {
    const std::vector<std::pair<uint32_t, std::wstring>> cases = {
        {0, L"NAND"},    {1, L"MMC/SD"},           {2, L"HDD"}, {3, L"RAM"}, {4, L"iNAND"},
        {5, L"Unknown"}, {0xFFFFFFFF, L"Unknown"},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(KrMediaTypeText(type), text) << type;
    }
}

TEST(DetailFormats, ManufacturerNames) {
    const std::vector<std::pair<uint8_t, std::wstring>> cases = {
        {0x07, L"Renesas"}, {0x20, L"ST Micro"}, {0x2C, L"Micron"},  {0x45, L"Sandisk"},
        {0x89, L"Intel"},   {0x98, L"Toshiba"},  {0xAD, L"Hynix"},   {0xEC, L"Samsung"},
        {0x01, L"Unknown"}, {0x00, L"Unknown"},  {0xFF, L"Unknown"}, {0x2D, L"Unknown"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(KrManufacturerName(code), name) << int{code};
    }
}

TEST(DetailFormats, NandIdAndCellType) {
    struct Case {
        std::vector<uint8_t> reply;
        std::wstring text;
        uint16_t cellLevels;
        std::wstring cellType;
    };
    const Case cases[] = {
        // R7 and R6 each before a dot, then R5..R2 run together, lower case, no leading zeros.
        {{0x00, 0x00, 0x42, 0x74, 0xB6, 0x14, 0xD5, 0xEC}, L"ec.d5.14b67442", 2, L"MLC<2>"},
        {{0x00, 0x00, 0x42, 0x74, 0xB6, 0x10, 0xD5, 0xEC}, L"ec.d5.10b67442", 0, L"SLC"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, L"0.0.0000", 0, L"SLC"},
        // Cell-type codes 2 and 3 (bits 2-3 of R5), the other bits of R5 do not count.
        {{0xFF, 0xFF, 0x01, 0x02, 0x03, 0xFB, 0x05, 0x06}, L"6.5.fb321", 4, L"MLC<4>"},
        {{0, 0, 0, 0, 0, 0x0C, 0, 0}, L"0.0.c000", 6, L"MLC<6>"},
        // R0 and R1 are not shown.
        {{0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, L"0.0.0000", 0, L"SLC"},
    };
    for (const Case& c : cases) {
        const NandId id = FromReply(c.reply);
        EXPECT_EQ(KrNandIdText(id.words), c.text);
        EXPECT_EQ(KrCellLevelCount(id.words), c.cellLevels) << plat::ToUtf8(c.text);
        EXPECT_EQ(KrCellTypeText(KrCellLevelCount(id.words)), c.cellType) << plat::ToUtf8(c.text);
    }
}

TEST(DetailFormats, SerialNumberAndItsByteCount) {
    CKrByteArray serial(5);
    const uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x7B, 0x10};
    ASSERT_EQ(serial.WriteBytes(bytes, 5, 0), 0);
    EXPECT_EQ(KrSerialText(serial), L"000AFF7B10");
    EXPECT_EQ(KrSerialText(CKrByteArray(0)), L"");

    // The count is the first byte of the reply, the high byte of the 16-bit length.
    EXPECT_EQ(KrSerialByteCount(0x1000), 16);
    EXPECT_EQ(KrSerialByteCount(0x10FF), 16);
    EXPECT_EQ(KrSerialByteCount(0x0010), 0);
    EXPECT_EQ(KrSerialByteCount(0xFF00), 255);
}

TEST(DetailFormats, MegabytesOfTheDataDrive) {
    struct Case {
        uint64_t bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {0, L"0(MB)"},
        {(1ull << 20) - 1, L"0(MB)"},  // whole MiB only
        {1900000000ull, L"1811(MB)"},
        {255ull << 20, L"255(MB)"},
        {999999ull << 20, L"999999(MB)"},
        {1000000ull << 20, L"1e+06(MB)"},  // six significant digits, then the exponent form
        {1234567ull << 20, L"1.23457e+06(MB)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KrMegabytesText(KrWholeMegabytes(c.bytes)), c.text) << c.bytes;
    }
}

TEST(DetailFormats, MediaCapacityInWholeMegabytes) {
    EXPECT_EQ(KrCapacityText(0), L"0(MB)");
    EXPECT_EQ(KrCapacityText(0x10000000), L"256(MB)");
    EXPECT_EQ(KrCapacityText(0x10000000 + (1 << 20) - 1), L"256(MB)");
    EXPECT_EQ(KrCapacityText(2ull << 30), L"2048(MB)");
}

TEST(DetailFormats, TheNandMediaAbove256MiB) {
    EXPECT_EQ(KrMediaOver256MB(0), 0);
    EXPECT_EQ(KrMediaOver256MB(0x10000000), 0);
    EXPECT_EQ(KrMediaOver256MB(0x10000001), 1);
    EXPECT_EQ(KrMediaOver256MB(4ull << 30), 1);
}

TEST(DetailFormats, TheFat32Offer) {
    struct Case {
        double megabytes;
        int over256;
        bool offered;
    };
    const Case cases[] = {
        {255, 0, false}, {255, 1, false},  // a known small drive: never
        {256, 0, true},  {1811, 0, true},
        {0, 0, false},   {0, 1, true},  // no size known: only after large NAND media
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KrOffersFat32(c.megabytes, c.over256), c.offered)
            << c.megabytes << " MB, over256 " << c.over256;
    }
}

}  // namespace
