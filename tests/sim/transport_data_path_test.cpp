// The bytes of sector commands on their way through the pass-through transport: what the device
// holds arrives whole in the command's reply, a reply cut short ends in zeros, data sent leaves
// the command's buffer as it was, and a caller's own buffer handed to SendCommand gets the
// device's bytes only when the request succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chunk_plan.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/sim_clock.h"
#include "tests/support/recording_progress.h"
#include "tests/support/request_hold.h"
#include "tests/support/spy_block_devices.h"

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

// A system drive's chunk walk driven with the test's own bytes: the next chunk is made ready
// while the one before is on the wire, and the device still sees every chunk, in order, with
// its bytes, and nothing after a failure.
class WalkedDrive : public CKrSystemDrive {
public:
    WalkedDrive(CKrScsi* transport, CKrUpdater* owner) : CKrSystemDrive(0, "CKrSystemDrive") {
        const KrAllocationEntry entry{kDrive, kDriveTypeSystem, 0, 0};
        Bind(transport, owner, &entry);
        m_sectorSize = kSector;
    }
    using CKrSystemDrive::WriteChunks;
};

// What the device was sent: every request's command block and data.
struct Sent {
    Bytes cdb;
    Bytes data;
    bool operator==(const Sent&) const = default;
};

class SentDevices : public krtest::SpyBlockDevices {
public:
    explicit SentDevices(plat::BlockDevices* inner) : krtest::SpyBlockDevices(inner) {}
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        Sent s{Bytes(request.cdb, request.cdb + request.cdbLength), Bytes()};
        if (request.direction == plat::DataDirection::Out) {
            s.data.assign(request.data, request.data + request.dataLength);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(std::move(s));
        }
        return krtest::SpyBlockDevices::PassThrough(handle, request, reply);
    }
    std::vector<Sent> TakeSent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_sent);
    }

private:
    std::mutex m_mutex;
    std::vector<Sent> m_sent;
};

// The request a chunk of the walk must be: the vendor write of its sectors, then its bytes.
Sent ExpectedWrite(uint64_t firstSector, uint32_t sectors, const Bytes& image) {
    CKrWriteLogicalDriveSector command(kDrive, kSector, firstSector, sectors,
                                       "CKrWriteLogicalDriveSector");
    command.BuildCommand();
    const CKrByteArray* buffer = command.GetCommandBuffer();
    const uint32_t cdb = static_cast<uint32_t>(command.GetCdbLength());
    Sent s;
    s.cdb.assign(buffer->Data(), buffer->Data() + cdb);
    s.data.assign(image.begin() + static_cast<ptrdiff_t>(firstSector * kSector),
                  image.begin() + static_cast<ptrdiff_t>((firstSector + sectors) * kSector));
    return s;
}

// Progress that notes, for every step of a walk, whether a request was on the wire as it was
// made.
class StepsOnTheWire : public krtest::RecordingProgress {
public:
    explicit StepsOnTheWire(const CKrScsi_Nt* transport) : m_transport(transport) {}
    int StepStage(int steps) override {
        if (steps != 0) {
            onTheWire.push_back(m_transport->InFlight() != nullptr);
        }
        return krtest::RecordingProgress::StepStage(steps);
    }
    std::vector<bool> onTheWire;

private:
    const CKrScsi_Nt* m_transport;
};

struct WalkCase {
    const char* name;
    uint32_t sectors;
    int failingDeviceChunk;  // the chunk the device fails, or -1
    int failingFillChunk;    // the chunk that cannot be made ready, or -1
};

class ChunkWalkTest : public DataPathTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ChunkWalkTest, EveryChunkGoesInOrderWithItsBytesAndNothingAfterAFailure) {
    const WalkCase& c = GetParam();
    const KrChunkPlan plan = KrChunkPlan::For(c.sectors, kSector);
    const Bytes image = Pattern(size_t{c.sectors} * kSector);
    SentDevices devices(&bus);
    plat::ScopedServices spied({.volumes = &bus, .blockDevices = &devices});
    if (c.failingDeviceChunk >= 0) {
        ScsiFault f;
        f.kind = ScsiFault::Kind::CheckCondition;
        f.opcode = kVendorWrite;
        f.code = kCmdWriteLogicalDriveSector;
        f.nthCall = c.failingDeviceChunk + 1;
        player->AddFault(f);
    }
    WalkedDrive drive(&transport, &updater);
    StepsOnTheWire progress(&transport);
    updater.SetProgress(&progress);
    CKrProgressJob job = CKrProgressJob::Within(progress, static_cast<int>(plan.Steps()));
    std::vector<bool> madeOnTheWire;
    uint32_t written = 0;
    const int rc = drive.WriteChunks(
        plan,
        [&](uint64_t first, uint32_t index, uint8_t* room, uint32_t length) {
            madeOnTheWire.push_back(transport.InFlight() != nullptr);
            if (static_cast<int>(index) == c.failingFillChunk) {
                return static_cast<int>(kErrCannotReadFirmwareFile);
            }
            std::memcpy(room, image.data() + first * kSector, length);
            return 0;
        },
        job, &written);
    updater.SetProgress(nullptr);

    // The chunks that must have gone: all, or those up to the device's failure, or those
    // before the one that could not be made.
    const int steps = static_cast<int>(plan.Steps());
    int sentChunks = steps;
    int goodChunks = steps;
    if (c.failingDeviceChunk >= 0) {
        sentChunks = c.failingDeviceChunk + 1;
        goodChunks = c.failingDeviceChunk;
    } else if (c.failingFillChunk >= 0) {
        sentChunks = goodChunks = c.failingFillChunk;
    }
    std::vector<Sent> expected;
    for (int i = 0; i < sentChunks; ++i) {
        const uint32_t sectors =
            i < static_cast<int>(plan.wholeChunks) ? plan.sectorsPerChunk : plan.remainder;
        expected.push_back(ExpectedWrite(uint64_t{plan.sectorsPerChunk} * i, sectors, image));
    }
    EXPECT_EQ(devices.TakeSent(), expected);
    EXPECT_EQ(job.Done(), goodChunks);
    EXPECT_EQ(progress.CallsWithoutIdleSteps().size(), static_cast<size_t>(goodChunks));
    EXPECT_EQ(written, std::min<uint32_t>(plan.sectors, plan.sectorsPerChunk * goodChunks));
    if (c.failingDeviceChunk >= 0) {
        EXPECT_EQ(rc, kErrScsiCommandFailed);
    } else if (c.failingFillChunk >= 0) {
        EXPECT_EQ(rc, kErrCannotReadFirmwareFile);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Stored(0, image.size()), image);
    }
    // A chunk's step is made while the next chunk is in the device, when one went.
    ASSERT_EQ(progress.onTheWire.size(), static_cast<size_t>(goodChunks));
    for (int i = 0; i < goodChunks; ++i) {
        EXPECT_EQ(progress.onTheWire[static_cast<size_t>(i)], i + 1 < sentChunks)
            << "the step of chunk " << i;
    }
    // Every chunk but the first was made while the one before it was in the device.
    ASSERT_FALSE(madeOnTheWire.empty());
    EXPECT_FALSE(madeOnTheWire.front());
    for (size_t i = 1; i < madeOnTheWire.size(); ++i) {
        EXPECT_TRUE(madeOnTheWire[i]) << "chunk " << i << " was made in the gap";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ChunkWalkTest,
    ::testing::Values(WalkCase{"OneChunk", kSectors, -1, -1},
                      WalkCase{"WholeChunksAndAShortLast", 3 * kSectors + 5, -1, -1},
                      WalkCase{"DeviceFailsTheSecond", 3 * kSectors, 1, -1},
                      WalkCase{"DeviceFailsTheLast", 3 * kSectors + 5, 3, -1},
                      WalkCase{"ThirdCannotBeMade", 4 * kSectors, -1, 2},
                      WalkCase{"FirstCannotBeMade", 2 * kSectors, -1, 0}),
    [](const ::testing::TestParamInfo<WalkCase>& walk) { return std::string(walk.param.name); });

TEST_F(DataPathTest, TheNextChunkGoesTheMomentTheOneBeforeEndsWithoutWaitingForItsCaller) {
    const KrChunkPlan plan = KrChunkPlan::For(3 * kSectors, kSector);
    const Bytes image = Pattern(size_t{plan.sectors} * kSector);
    krtest::NthRequestTold devices(&bus, kVendorWrite, kCmdWriteLogicalDriveSector, 2);
    plat::ScopedServices spied({.volumes = &bus, .blockDevices = &devices});
    krtest::LogHeldUntilBegun log(&devices, L"    Sending Vendor-Specific SCSI Write cmd: 0x23", 2);
    updater.SetLogger(&log);
    WalkedDrive drive(&transport, &updater);
    krtest::RecordingProgress progress;
    CKrProgressJob job = CKrProgressJob::Within(progress, static_cast<int>(plan.Steps()));
    uint32_t written = 0;
    const int rc = drive.WriteChunks(
        plan,
        [&](uint64_t first, uint32_t, uint8_t* room, uint32_t length) {
            std::memcpy(room, image.data() + first * kSector, length);
            return 0;
        },
        job, &written);
    updater.SetLogger(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log.heldUntilBegun) << "the second chunk waited for its caller";
    EXPECT_EQ(Stored(0, image.size()), image);
    EXPECT_EQ(log.Count(), 3) << "each request is still told once";
}

}  // namespace
