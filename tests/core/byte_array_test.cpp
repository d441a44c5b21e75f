/*
 * Checks the byte array's fixed-width reads and writes, block copies, comparison and text form,
 * mostly through tables of cases. Small helpers build arrays from byte lists and take snapshots of
 * their contents, so that a refused call, reported as -3, can be shown to have changed nothing.
 * The bounds tables include offsets and counts whose 32-bit sum wraps round to a small number,
 * which a plain "offset + width <= length" test would let through.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_array.h"

namespace {

constexpr uint32_t kLen = 8;

// An array holding exactly these bytes.
std::unique_ptr<CKrByteArray> Make(const std::vector<uint8_t>& bytes) {
    // The array is sized first because ElementAt gives null for an index outside it; an empty list
    // gives an empty array and skips the loop.
    auto a = std::make_unique<CKrByteArray>(static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        *a->ElementAt(i) = bytes[i];
    }
    return a;
}

// An 8-byte array holding 01 02 .. 08.
std::unique_ptr<CKrByteArray> Counting() {
    return Make({1, 2, 3, 4, 5, 6, 7, 8});
}

// Takes a copy, so a snapshot made before a call stays as it was when the array changes.
std::vector<uint8_t> Bytes(const CKrByteArray& a) {
    return std::vector<uint8_t>(a.Data(), a.Data() + a.GetCount());
}

// One fixed-width access: it reads into (or writes from) a sentinel so that a refused access
// can be seen to leave both the array and the destination alone.
struct Access {
    const char* name;
    uint32_t width;
    // Returns the array's own result code. Readers also store their local variable in out, even
    // after a refusal; writers leave out alone.
    std::function<int(CKrByteArray&, uint32_t offset, uint64_t* out)> run;
};

const std::vector<Access>& Accesses() {
    // Built once, on the first call, and shared by the tests that loop over it.
    static const std::vector<Access> accesses = {
        {"ReadUInt16BE", 2,
         [](CKrByteArray& a, uint32_t o, uint64_t* out) {
             uint16_t v = 0xBEEF;
             int r = a.ReadUInt16BE(&v, o);
             *out = v;
             return r;
         }},
        {"ReadUInt32BE", 4,
         [](CKrByteArray& a, uint32_t o, uint64_t* out) {
             uint32_t v = 0xDEADBEEF;
             int r = a.ReadUInt32BE(&v, o);
             *out = v;
             return r;
         }},
        {"ReadUInt32LE", 4,
         [](CKrByteArray& a, uint32_t o, uint64_t* out) {
             uint32_t v = 0xDEADBEEF;
             int r = a.ReadUInt32LE(&v, o);
             *out = v;
             return r;
         }},
        {"ReadUInt64BE", 8,
         [](CKrByteArray& a, uint32_t o, uint64_t* out) {
             uint64_t v = 0xDEADBEEFDEADBEEF;
             int r = a.ReadUInt64BE(&v, o);
             *out = v;
             return r;
         }},
        {"ReadBool", 1,
         [](CKrByteArray& a, uint32_t o, uint64_t* out) {
             // No byte of the counting array is zero, so a successful read there turns this into
             // true and false still marks a refusal.
             bool v = false;
             int r = a.ReadBool(&v, o);
             *out = v ? 1 : 0;
             return r;
         }},
        {"WriteUInt16BE", 2,
         [](CKrByteArray& a, uint32_t o, uint64_t*) { return a.WriteUInt16BE(0xA1A2, o); }},
        {"WriteUInt32BE", 4,
         [](CKrByteArray& a, uint32_t o, uint64_t*) { return a.WriteUInt32BE(0xA1A2A3A4, o); }},
        {"WriteUInt64BE", 8,
         [](CKrByteArray& a, uint32_t o, uint64_t*) {
             return a.WriteUInt64BE(0xA1A2A3A4A5A6A7A8, o);
         }},
    };
    return accesses;
}

uint64_t Sentinel(const Access& acc) {
    // Matches on the names given in Accesses, so a renamed entry or a changed start value there
    // has to be followed here. Both 32-bit readers fall through to the last return.
    const std::string n = acc.name;
    if (n == "ReadUInt16BE")
        return 0xBEEF;
    if (n == "ReadBool")
        return 0;
    if (n == "ReadUInt64BE")
        return 0xDEADBEEFDEADBEEF;
    return 0xDEADBEEF;
}

TEST(CKrByteArrayTest, FixedWidthAccessesAtTheBounds) {
    for (const Access& acc : Accesses()) {
        const uint32_t w = acc.width;
        struct Case {
            uint32_t offset;
            int expected;
        };
        // With width 4 the second offset is 4, covering bytes 4 to 7, and the third is 5, which
        // would need a byte 8. For width 8 the last fitting offset is 0 again, the same as the
        // first case.
        std::vector<Case> cases = {
            {0, 0},
            {kLen - w, 0},       // the last position that fits
            {kLen - w + 1, -3},  // one byte short
            {kLen, -3},          // at the end
            {kLen + 1, -3},      // past the end
            {0xFFFFFFFFu, -3},   // near 2^32: offset + width wraps round below the length
        };
        // For width 4 the offset is 0xFFFFFFFD, and adding 4 gives 1 in 32 bits. Width 1 is left
        // out because there the expression itself wraps to 0, a valid offset.
        if (w > 1) {
            cases.push_back({0xFFFFFFFFu - w + 2, -3});  // offset + width wraps round to 1
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(acc.name) + " at offset " + std::to_string(c.offset));
            // A fresh array for each case keeps one writer's bytes out of the next case's
            // snapshot.
            auto a = Counting();
            const auto before = Bytes(*a);
            uint64_t out = 0;
            EXPECT_EQ(acc.run(*a, c.offset, &out), c.expected);
            if (c.expected != 0) {
                EXPECT_EQ(Bytes(*a), before);
                // True only for names that start with "Read"; writers never set out, so it has no
                // sentinel to compare.
                if (std::string(acc.name).rfind("Read", 0) == 0) {
                    EXPECT_EQ(out, Sentinel(acc));
                }
            }
        }
    }
}

TEST(CKrByteArrayTest, EveryFixedWidthAccessIsRefusedOnAnEmptyArray) {
    for (const Access& acc : Accesses()) {
        SCOPED_TRACE(acc.name);
        CKrByteArray a(0);
        uint64_t out = 0;
        // Even offset 0 is refused, since the narrowest access needs one byte.
        EXPECT_EQ(acc.run(a, 0, &out), -3);
    }
}

TEST(CKrByteArrayTest, ReadersTakeTheRightBytesInTheRightOrder) {
    auto counting = Counting();
    CKrByteArray& a = *counting;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    // Offset 6 is the last that fits two bytes: 07 and 08, the first of them the high byte.
    ASSERT_EQ(a.ReadUInt16BE(&v16, 6), 0);
    EXPECT_EQ(v16, 0x0708);
    ASSERT_EQ(a.ReadUInt16BE(&v16, 2), 0);
    EXPECT_EQ(v16, 0x0304);
    ASSERT_EQ(a.ReadUInt32BE(&v32, 4), 0);
    EXPECT_EQ(v32, 0x05060708u);
    ASSERT_EQ(a.ReadUInt32LE(&v32, 4), 0);
    // The same four bytes, 05 06 07 08, as in the big-endian read above, now with the first as the
    // lowest.
    EXPECT_EQ(v32, 0x08070605u);
    ASSERT_EQ(a.ReadUInt64BE(&v64, 0), 0);
    EXPECT_EQ(v64, 0x0102030405060708u);

    // Relies on a new array being zeroed: only byte 0 is set, giving 1 in little-endian and
    // 0x01000000, or 16777216, in big-endian.
    CKrByteArray one(4);
    *one.ElementAt(0) = 0x01;
    ASSERT_EQ(one.ReadUInt32LE(&v32, 0), 0);
    EXPECT_EQ(v32, 1u);
    ASSERT_EQ(one.ReadUInt32BE(&v32, 0), 0);
    EXPECT_EQ(v32, 16777216u);

    // Bytes with the top bit set must not sign-extend into the neighbours.
    CKrByteArray high(8);
    ASSERT_EQ(high.Fill(0xFF), 0);
    ASSERT_EQ(high.ReadUInt32BE(&v32, 0), 0);
    EXPECT_EQ(v32, 0xFFFFFFFFu);
    ASSERT_EQ(high.ReadUInt64BE(&v64, 0), 0);
    EXPECT_EQ(v64, 0xFFFFFFFFFFFFFFFFu);
}

TEST(CKrByteArrayTest, ReadBoolIsAnyNonZeroByte) {
    CKrByteArray a(3);
    *a.ElementAt(1) = 0x80;
    *a.ElementAt(2) = 0x01;
    // Starts true so that the first read has to store false, not just leave the variable alone.
    bool v = true;
    ASSERT_EQ(a.ReadBool(&v, 0), 0);
    EXPECT_FALSE(v);
    ASSERT_EQ(a.ReadBool(&v, 1), 0);
    EXPECT_TRUE(v);
    ASSERT_EQ(a.ReadBool(&v, 2), 0);
    EXPECT_TRUE(v);
    v = false;
    EXPECT_EQ(a.ReadBool(&v, 3), -3);
    EXPECT_FALSE(v);
}

TEST(CKrByteArrayTest, WritersPutTheMostSignificantByteFirst) {
    CKrByteArray a(8);
    ASSERT_EQ(a.WriteUInt64BE(1, 0), 0);
    EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    // Replaces only the lower half of the 64-bit value, so the 1 in byte 7 becomes D4 and bytes 0
    // to 3 stay zero.
    ASSERT_EQ(a.WriteUInt32BE(0xA1B2C3D4, 4), 0);
    EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}));
    ASSERT_EQ(a.WriteUInt16BE(0x1234, 6), 0);
    EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{0, 0, 0, 0, 0xA1, 0xB2, 0x12, 0x34}));
    uint64_t back = 0;
    // The top bit is set here, so the round trip also shows that no sign extension creeps in.
    ASSERT_EQ(a.WriteUInt64BE(0x8877665544332211, 0), 0);
    ASSERT_EQ(a.ReadUInt64BE(&back, 0), 0);
    EXPECT_EQ(back, 0x8877665544332211u);
}

TEST(CKrByteArrayTest, ByteCopiesAtTheBounds) {
    struct Case {
        uint32_t count;
        uint32_t offset;
        int expected;
    };
    // The same table drives ReadBytes and WriteBytes, so both must keep the same bounds. A count
    // of 0 is accepted up to and including offset 8, but not at 9.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {0, kLen, 0},       // nothing to copy, right at the end
        {0, kLen + 1, -3},  // an offset past the end is wrong even for nothing
        {kLen, 0, 0},
        {kLen + 1, 0, -3},
        {1, kLen, -3},
        {3, kLen - 3, 0},
        {4, kLen - 3, -3},
        {0xFFFFFFFFu, 1, -3},         // count near 2^32
        {0xFFFFFFFFu - 6, kLen, -3},  // offset + count wraps round to 1
        {2, 0xFFFFFFFFu, -3},         // offset near 2^32, sum wraps round to 1
        {0xFFFFFFFFu, 0xFFFFFFFFu, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " offset " + std::to_string(c.offset));
        auto counting = Counting();
        CKrByteArray& a = *counting;
        const auto before = Bytes(a);
        // The buffers are only as large as a successful copy needs; a refused copy touches none.
        std::vector<uint8_t> dest(kLen + 1, 0xEE);
        // Reading comes first, while the array still holds 01 to 08. The destination has one byte
        // more than the largest good copy, so even with a count of 8 a guard byte, dest[8], shows
        // an overrun.
        EXPECT_EQ(a.ReadBytes(dest.data(), c.count, c.offset), c.expected);
        if (c.expected == 0) {
            for (uint32_t i = 0; i < c.count; ++i) {
                EXPECT_EQ(dest[i], before[c.offset + i]);
            }
            EXPECT_EQ(dest[c.count], 0xEE);
        } else {
            EXPECT_EQ(dest, std::vector<uint8_t>(kLen + 1, 0xEE));
        }
        // 0x5A does not occur in the counting array, so a written byte can be told from an old
        // one.
        const std::vector<uint8_t> src(kLen + 1, 0x5A);
        EXPECT_EQ(a.WriteBytes(src.data(), c.count, c.offset), c.expected);
        auto after = Bytes(a);
        if (c.expected == 0) {
            for (uint32_t i = 0; i < kLen; ++i) {
                // The first test keeps the unsigned subtraction from going below zero. With count
                // 3 and offset 5, bytes 5, 6 and 7 count as written and 0 to 4 must be unchanged.
                const bool written = i >= c.offset && i - c.offset < c.count;
                EXPECT_EQ(after[i], written ? 0x5A : before[i]) << "byte " << i;
            }
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(CKrByteArrayTest, WriteBytesFromItsOwnBufferHandlesTheOverlap) {
    auto a = Counting();
    // Source bytes 0 to 5 overlap target bytes 2 to 7. A simple front-to-back copy would read
    // bytes it had already overwritten and give 1, 2 repeated four times.
    ASSERT_EQ(a->WriteBytes(a->Data(), 6, 2), 0);
    EXPECT_EQ(Bytes(*a), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 6}));
}

TEST(CKrByteArrayTest, Equality) {
    struct Case {
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        int equal;
    };
    // Length counts as well as content: two zeros differ from three, and an empty array differs
    // from a single zero.
    const std::vector<Case> cases = {
        {{}, {}, 1},
        {{}, {0}, 0},
        {{1, 2, 3}, {1, 2, 3}, 1},
        {{1, 2, 3}, {1, 2, 4}, 0},
        {{1, 2, 3}, {1, 2}, 0},
        {{0, 0}, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        auto x = Make(c.a);
        auto y = Make(c.b);
        EXPECT_EQ(x->IsEqual(y.get()), c.equal);
        // Compared both ways round, so a shorter array must be handled on either side.
        EXPECT_EQ(y->IsEqual(x.get()), c.equal);
        EXPECT_EQ(x->IsNotEqual(y.get()), 1 - c.equal);
    }
}

TEST(CKrByteArrayTest, ToStringIsLowerCaseHexWithoutLeadingZeros) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::wstring text;
    };
    // A zero byte keeps one digit, "0x0", and the separator stands only between bytes, so an empty
    // array gives empty text.
    const std::vector<Case> cases = {
        {{}, L""},
        {{0x00}, L"0x0"},
        {{0x00, 0x1A, 0xFF}, L"0x0, 0x1a, 0xff"},
        {{0x0F, 0x10}, L"0xf, 0x10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Make(c.bytes)->ToString(), c.text);
    }
}

TEST(CKrByteArrayTest, NameAndZeroedContent) {
    CKrByteArray a(5);
    EXPECT_EQ(a.GetName(), "CKrByteArray");
    EXPECT_EQ(a.GetLastError(), 0);
    // Other tests here depend on this: they set single bytes of a new array and expect the rest to
    // read as 0.
    EXPECT_EQ(Bytes(a), std::vector<uint8_t>(5, 0));
}

}  // namespace
