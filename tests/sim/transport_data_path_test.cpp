// The bytes of sector commands on their way through the pass-through transport: what the device
// holds arrives whole in the command's reply, a reply cut short ends in zeros, data sent leaves
// the command's buffer as it was, and a caller's own buffer handed to SendCommand gets the
// device's bytes only when the request succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/sim_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ScsiFault;

constexpr uint8_t kDrive = 2;  // a system drive of the factory player
constexpr uint32_t kSector = 2048;
constexpr uint32_t kSectors = 32;  // one 64 KiB chunk
constexpr uint64_t kFirstSector = 3;

Bytes Pattern(size_t length) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    }
    return b;
}

class DataPathTest : public ::testing::Test {
protected:
    DataPathTest() : backend(bus.AsServices()), updater(&config), transport(&updater) {
        player = std::make_shared<sim::SimPlayer>(sim::PlayerState::Factory(8ull << 20));
        bus.Plug(player);
    }
    void SetUp() override { ASSERT_EQ(transport.FindVolume(0, 0), 0); }

    Bytes Stored(uint64_t offset, size_t length) {
        Bytes b(length);
        EXPECT_TRUE(player->Store(kDrive)->Read(offset, b.data(), length));
        return b;
    }
    void FailNextSectorRead(ScsiFault::Kind kind, uint32_t replyLength = 0) {
        ScsiFault f;
        f.kind = kind;
        f.opcode = kVendorRead;
        f.code = kCmdReadLogicalDriveSector;
        f.replyLength = replyLength;
        player->AddFault(f);
    }

    sim::ScopedScaledClock clock{1000.0};
    sim::MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    CKrScsi_Nt transport;
    std::shared_ptr<sim::SimPlayer> player;
};

TEST_F(DataPathTest, ChunkWrittenAndReadBackWhole) {
    const Bytes chunk = Pattern(kSectors * kSector);
    CKrWriteLogicalDriveSector write(kDrive, kSector, kFirstSector, kSectors,
                                     "CKrWriteLogicalDriveSector");
    CKrByteArray data(static_cast<uint32_t>(chunk.size()));
    ASSERT_EQ(data.WriteBytes(chunk.data(), static_cast<uint32_t>(chunk.size()), 0), 0);
    ASSERT_EQ(write.SetData(&data), 0);
    ASSERT_EQ(transport.SendDdiApiCommand(&write), 0);
    EXPECT_EQ(Stored(kFirstSector * kSector, chunk.size()), chunk);
    // The bytes were sent from the command's own buffer: it still holds them.
    const CKrByteArray* sent = write.GetCommandBuffer();
    EXPECT_EQ(Bytes(sent->Data() + 16, sent->Data() + sent->GetCount()), chunk);
    // The sectors around it were not touched.
    EXPECT_EQ(Stored(kFirstSector * kSector - 1, 1), Bytes{0xFF});
    EXPECT_EQ(Stored((kFirstSector + kSectors) * kSector, 1), Bytes{0xFF});

    CKrReadLogicalDriveSector read(kDrive, kSector, kFirstSector, kSectors,
                                   "CKrReadLogicalDriveSector");
    ASSERT_EQ(transport.SendDdiApiCommand(&read), 0);
    CKrByteArray back(static_cast<uint32_t>(chunk.size()));
    ASSERT_EQ(read.GetData(&back), 0);
    EXPECT_EQ(Bytes(back.Data(), back.Data() + back.GetCount()), chunk);
}

// Sectors the device did not send are no data: the reply holds what came, and the read of it
// fails instead of passing zeros off as the drive's bytes.
TEST_F(DataPathTest, ReplyCutShortHoldsWhatCameAndIsIncomplete) {
    const Bytes chunk = Pattern(kSectors * kSector);
    ASSERT_TRUE(player->Store(kDrive)->Write(0, chunk.data(), chunk.size()));
    constexpr uint32_t kDelivered = 1000;
    FailNextSectorRead(ScsiFault::Kind::ShortReply, kDelivered);
    CKrReadLogicalDriveSector read(kDrive, kSector, 0, kSectors, "CKrReadLogicalDriveSector");
    ASSERT_EQ(transport.SendDdiApiCommand(&read), 0);
    ASSERT_NE(read.GetResponse(), nullptr);
    const CKrByteArray* reply = read.GetResponse();
    EXPECT_EQ(Bytes(reply->Data(), reply->Data() + reply->GetCount()),
              Bytes(chunk.begin(), chunk.begin() + kDelivered));
    CKrByteArray back(static_cast<uint32_t>(chunk.size()));
    (void)back.Fill(0x5C);
    EXPECT_EQ(read.GetData(&back), kErrIncompleteData);
    EXPECT_EQ(Bytes(back.Data(), back.Data() + back.GetCount()), Bytes(chunk.size(), 0x5C));
}

// SendCommand with a buffer of the caller's: on success the device's bytes (a reply cut short
// holds only what came), on any failure the buffer as it was.
TEST_F(DataPathTest, CallersBufferChangesOnlyOnSuccess) {
    const Bytes chunk = Pattern(kSectors * kSector);
    ASSERT_TRUE(player->Store(kDrive)->Write(0, chunk.data(), chunk.size()));
    struct Row {
        const char* name;
        bool fail;
        ScsiFault::Kind kind;
        int rc;
        uint32_t delivered;
    };
    const Row rows[] = {
        {"success", false, ScsiFault::Kind::CheckCondition, 0, kSectors * kSector},
        {"cut short", true, ScsiFault::Kind::ShortReply, 0, 0},
        {"check condition", true, ScsiFault::Kind::CheckCondition, kErrScsiCommandFailed, 0},
        {"control failure", true, ScsiFault::Kind::ControlFailure, kErrDeviceIoControlFailed, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.fail) {
            FailNextSectorRead(r.kind);
        }
        CKrReadLogicalDriveSector read(kDrive, kSector, 0, kSectors, "CKrReadLogicalDriveSector");
        read.BuildCommand();
        CKrByteArray mine(static_cast<uint32_t>(chunk.size()));
        (void)mine.Fill(0x5C);
        EXPECT_EQ(transport.SendCommand(read.GetCommandBuffer(), read.GetCdbLength(), 0, &mine,
                                        read.GetTimeoutSeconds()),
                  r.rc);
        Bytes expected(chunk.size(), 0x5C);
        if (r.rc == 0) {
            expected.assign(chunk.begin(), chunk.begin() + r.delivered);
        }
        EXPECT_EQ(Bytes(mine.Data(), mine.Data() + mine.GetCount()), expected);
        player->ClearFaults();
    }
}

}  // namespace
