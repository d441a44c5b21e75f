// The buffers a sector chunk travels in: the data room behind a command block that is not
// zeroed when it is made, and a reply that the command adopts instead of copying. Whatever road
// the bytes take, what goes to the device is the data placed there or zeros, never what the
// memory held before; and an adopted reply reads as a copied one would.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/vendor_commands.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 512;
constexpr uint32_t kSectors = 4;
constexpr uint32_t kRoom = kSector * kSectors;
constexpr uint32_t kBlock = 16;

Bytes RoomOf(const CKrDdiApi& command) {
    const CKrByteArray* buffer = command.GetCommandBuffer();
    EXPECT_EQ(buffer->GetCount(), kBlock + kRoom);
    return Bytes(buffer->Data() + kBlock, buffer->Data() + buffer->GetCount());
}

// Makes the allocator likely to hand the next command a block that held other bytes.
void DirtyTheHeap() {
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<uint8_t[]> junk(new uint8_t[kBlock + kRoom]);
        std::memset(junk.get(), 0xA5, kBlock + kRoom);
    }
}

TEST(CommandBuffersTest, TheDataRoomCarriesWhatWasPlacedAndZerosElsewhere) {
    struct Case {
        const char* name;
        Bytes placed;  // through SetData; empty: nothing placed
        bool inPlace;  // written through DataRoom instead
        Bytes expected;
    };
    Bytes part(1000, 0x11);
    Bytes partThenZeros = part;
    partThenZeros.resize(kRoom, 0);
    const Bytes whole(kRoom, 0x22);
    for (const Case& c : std::vector<Case>{
             {"nothing placed", {}, false, Bytes(kRoom, 0)},
             {"a shorter array", part, false, partThenZeros},
             {"a whole chunk", whole, false, whole},
             {"written in place", {}, true, Bytes(kRoom, 0x33)},
         }) {
        SCOPED_TRACE(c.name);
        DirtyTheHeap();
        CKrWriteLogicalDriveSector command(2, kSector, 8, kSectors, "CKrWriteLogicalDriveSector");
        ASSERT_EQ(command.GetLastError(), 0);
        ASSERT_EQ(command.DataRoomLength(), kRoom);
        if (!c.placed.empty()) {
            CKrByteArray data(static_cast<uint32_t>(c.placed.size()));
            ASSERT_EQ(data.WriteBytes(c.placed.data(), data.GetCount(), 0), 0);
            ASSERT_EQ(command.SetData(&data), 0);
        }
        if (c.inPlace) {
            std::memset(command.DataRoom(), 0x33, command.DataRoomLength());
        }
        command.BuildCommand();
        EXPECT_EQ(RoomOf(command), c.expected);
        const CKrByteArray* buffer = command.GetCommandBuffer();
        EXPECT_EQ(Bytes(buffer->Data() + 3, buffer->Data() + 16),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, kSectors, 0}))
            << "the block's unused bytes are zero";
    }
}

TEST(CommandBuffersTest, AnArrayTooLongForTheRoomIsRefusedAndChangesNothing) {
    CKrWriteLogicalDriveSector command(2, kSector, 0, kSectors, "CKrWriteLogicalDriveSector");
    CKrByteArray tooLong(kRoom + 1);
    EXPECT_EQ(command.SetData(&tooLong), -10);
    EXPECT_EQ(RoomOf(command), Bytes(kRoom, 0));
}

TEST(CommandBuffersTest, AnAdoptedReplyIsKeptItselfAndReadsAsACopiedOne) {
    // A sector read: the reply is the very array the device filled.
    Bytes sectors(kRoom);
    for (uint32_t i = 0; i < kRoom; ++i) {
        sectors[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    CKrReadLogicalDriveSector read(2, kSector, 0, kSectors, "CKrReadLogicalDriveSector");
    auto reply = std::make_unique<CKrByteArray>(kRoom, "CKrByteArray", kKrUnfilled);
    std::memcpy(reply->Data(), sectors.data(), kRoom);
    const CKrByteArray* handed = reply.get();
    ASSERT_EQ(read.AdoptResponse(std::move(reply)), 0);
    EXPECT_EQ(read.GetResponse(), handed);
    const uint8_t* view = nullptr;
    ASSERT_EQ(read.ViewData(&view), 0);
    EXPECT_EQ(Bytes(view, view + read.GetAskedBytes()), sectors);
    CKrByteArray out(kRoom);
    ASSERT_EQ(read.GetData(&out), 0);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + kRoom), sectors);

    // A reply cut short is refused by both readers, adopted or not.
    CKrReadLogicalDriveSector shortRead(2, kSector, 0, kSectors, "CKrReadLogicalDriveSector");
    ASSERT_EQ(shortRead.AdoptResponse(std::make_unique<CKrByteArray>(kRoom - 1)), 0);
    EXPECT_EQ(shortRead.ViewData(&view), -6);
    EXPECT_EQ(shortRead.GetData(&out), -6);

    // A command that parses its reply parses the adopted one.
    Bytes tableReply(222, 0);
    tableReply[1] = 1;
    const Bytes entry{3, 1, 0x50, 0, 0, 0, 0, 0, 0x20, 0, 0};
    std::copy(entry.begin(), entry.end(), tableReply.begin() + 2);
    auto tableArray = std::make_unique<CKrByteArray>(222);
    std::memcpy(tableArray->Data(), tableReply.data(), tableReply.size());
    CKrGetLogicalTable table(20, "CKrGetLogicalTable");
    ASSERT_EQ(table.AdoptResponse(std::move(tableArray)), 0);
    KrAllocationTable parsed{};
    ASSERT_EQ(table.GetTable(&parsed), 0);
    EXPECT_EQ(parsed.count, 1);
    EXPECT_EQ(parsed.entries[0].driveNumber, 3);
    EXPECT_EQ(parsed.entries[0].tag, 0x50);
    const uint64_t size = parsed.entries[0].sizeBytes;  // a packed field: read it out first
    EXPECT_EQ(size, 0x200000u);
}

}  // namespace
