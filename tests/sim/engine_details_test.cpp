// The engine's queries of the player's details against a simulated player: each passes the
// device's answer on, so that a device error, a failed control call or a player whose device
// software does not know the query reaches the caller with the value left as it was; without a
// mass-storage device the value stays and the answer is 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/byte_array.h"
#include "core/error_codes.h"
#include "tests/sim/engine_rig.h"

namespace {

using krtest::EngineRig;
using krtest::EngineRigOptions;

// What a query reports as its value when it left the caller's variable as it was: the
// variables are preset with 0xA5 bytes, which no player of these tests answers.
constexpr uint64_t kUntouched = ~uint64_t{0};
constexpr uint32_t kPreset = 0xA5A5A5A5u;

struct Query {
    const char* name;
    int code;           // the vendor command's code (CDB byte 1 of C0)
    bool guarded;       // refused without sending to protocol-4 players
    uint64_t expected;  // what a protocol-5 player of PlayerWithDetails answers
    // Runs the query on a preset variable; *value is what it holds afterwards, or kUntouched.
    std::function<int(CKrUpdater&, uint64_t* value)> run;
};

template <typename T, typename Call>
std::function<int(CKrUpdater&, uint64_t*)> Scalar(Call call) {
    return [call](CKrUpdater& u, uint64_t* value) {
        const T preset = static_cast<T>(kPreset);
        T v = preset;
        const int r = call(u, &v);
        *value = v == preset ? kUntouched : static_cast<uint64_t>(v);
        return r;
    };
}

std::vector<Query> Queries() {
    return {
        {"MediaType", 0x02, false, 0,
         Scalar<uint32_t>([](CKrUpdater& u, uint32_t* v) { return u.GetMediaType(v); })},
        {"MediaCapacity", 0x02, false, 0x12345678,
         Scalar<uint64_t>([](CKrUpdater& u, uint64_t* v) { return u.GetMediaCapacity(v); })},
        {"NandPageSize", 0x02, true, 4096,
         Scalar<uint32_t>([](CKrUpdater& u, uint32_t* v) { return u.GetNandPageSize(v); })},
        {"NandManufacturerId", 0x02, true, 0x2C,
         Scalar<uint32_t>([](CKrUpdater& u, uint32_t* v) { return u.GetNandManufacturerId(v); })},
        {"NandId", 0x02, true, 0x0000EC14B6744200ull,  // see NandIdKeepsTheReplyBytesInOrder
         [](CKrUpdater& u, uint64_t* value) {
             uint32_t id[2] = {kPreset, kPreset};
             const int r = u.GetNandId(id);
             *value = id[0] == kPreset && id[1] == kPreset ? kUntouched
                                                           : (uint64_t{id[1]} << 32) | id[0];
             return r;
         }},
        {"ChipSelectCount", 0x02, true, 2,
         Scalar<uint32_t>([](CKrUpdater& u, uint32_t* v) { return u.GetChipSelectCount(v); })},
        {"ChipSerialNumberLength", 0x32, true, 4 << 8,
         Scalar<uint16_t>(
             [](CKrUpdater& u, uint16_t* v) { return u.GetChipSerialNumberLength(v); })},
        {"ChipSerialNumber", 0x32, true, 0x44332211,
         [](CKrUpdater& u, uint64_t* value) {
             CKrByteArray serial(4, "CKrByteArray");
             for (uint32_t i = 0; i < 4; ++i) {
                 serial.Data()[i] = 0xA5;
             }
             const int r = u.GetChipSerialNumber(&serial);
             uint32_t bytes = 0;
             for (int i = 3; i >= 0; --i) {
                 bytes = (bytes << 8) | serial.Data()[i];
             }
             *value = bytes == kPreset ? kUntouched : bytes;
             return r;
         }},
        {"ExternalRamSize", 0x45, true, 32,
         Scalar<int>([](CKrUpdater& u, int* v) { return u.GetExternalRamSize(v); })},
        {"VirtualRamSize", 0x45, true, 8,
         Scalar<int>([](CKrUpdater& u, int* v) { return u.GetVirtualRamSize(v); })},
    };
}

// A hostlink player with details of its own (protocol 5 answers every query).
EngineRigOptions PlayerWithDetails(uint8_t protocol) {
    EngineRigOptions o;
    sim::Identity& id = o.state.identity;
    id.protocolVersion = protocol;
    id.mediaType = 0;
    id.nandPageSize = 4096;
    id.nandManufacturerId = 0x2C;
    id.nandId = {0x00, 0x42, 0x74, 0xB6, 0x14, 0xEC, 0x00, 0x00};
    id.chipSelectCount = 2;
    id.serialNumber = "\x11\x22\x33\x44";
    id.externalRamSize = 32;
    id.internalRamSize = 8;
    o.state.mediaSizeBytes = 0x12345678;
    return o;
}

void FindPlayer(EngineRig& rig) {
    ASSERT_EQ(rig.Updater().FindDevice(0), 0);
    ASSERT_TRUE(rig.Updater().IsHostlinkMscMode());
}

TEST(EngineDetails, EachQueryPassesThePlayersAnswerOn) {
    EngineRig rig(PlayerWithDetails(5));
    ASSERT_TRUE(rig.Ok());
    FindPlayer(rig);
    for (const Query& q : Queries()) {
        SCOPED_TRACE(q.name);
        uint64_t value = 0;
        EXPECT_EQ(q.run(rig.Updater(), &value), 0);
        EXPECT_EQ(value, q.expected);
    }
}

TEST(EngineDetails, AFailedQueryReportsItsErrorAndLeavesTheValue) {
    struct Failure {
        const char* name;
        sim::ScsiFault::Kind kind;
        int expected;
    };
    const Failure failures[] = {
        {"device error", sim::ScsiFault::Kind::CheckCondition, kErrScsiCommandFailed},
        {"failed control call", sim::ScsiFault::Kind::ControlFailure, kErrDeviceIoControlFailed},
    };
    for (const Failure& f : failures) {
        for (const Query& q : Queries()) {
            SCOPED_TRACE(std::string(f.name) + " / " + q.name);
            EngineRig rig(PlayerWithDetails(5));
            ASSERT_TRUE(rig.Ok());
            FindPlayer(rig);
            rig.Player().AddFault({.kind = f.kind, .opcode = 0xC0, .code = q.code, .times = 0});
            uint64_t value = 0;
            EXPECT_EQ(q.run(rig.Updater(), &value), f.expected);
            EXPECT_EQ(value, kUntouched);
            rig.Player().ClearFaults();
            // The next query of the same player answers again.
            EXPECT_EQ(q.run(rig.Updater(), &value), 0);
            EXPECT_EQ(value, q.expected);
        }
    }
}

TEST(EngineDetails, AProtocol4PlayerRefusesTheNandSerialAndRamQueries) {
    EngineRig rig(PlayerWithDetails(4));
    ASSERT_TRUE(rig.Ok());
    FindPlayer(rig);
    for (const Query& q : Queries()) {
        SCOPED_TRACE(q.name);
        rig.Player().ClearCommandLog();
        uint64_t value = 0;
        const int r = q.run(rig.Updater(), &value);
        if (q.guarded) {
            EXPECT_EQ(r, kErrNotSupported);
            EXPECT_EQ(value, kUntouched);
            EXPECT_EQ(rig.Player().CountCommands(0xC0, q.code), 0) << "nothing is sent";
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(value, q.expected);
        }
    }
}

TEST(EngineDetails, WithoutAMassStorageDeviceTheValueStaysAndTheAnswerIsZero) {
    EngineRig rig(PlayerWithDetails(5));
    ASSERT_TRUE(rig.Ok());
    FindPlayer(rig);
    rig.Updater().CloseAllDevices();
    for (const Query& q : Queries()) {
        SCOPED_TRACE(q.name);
        uint64_t value = 0;
        EXPECT_EQ(q.run(rig.Updater(), &value), 0);
        EXPECT_EQ(value, kUntouched);
    }
}

TEST(EngineDetails, NandIdKeepsTheReplyBytesInOrder) {
    // Bytes 0-3 as one little-endian word, then bytes 4-7: the reply's order in memory.
    EngineRig rig(PlayerWithDetails(5));
    ASSERT_TRUE(rig.Ok());
    FindPlayer(rig);
    uint32_t id[2] = {0, 0};
    ASSERT_EQ(rig.Updater().GetNandId(id), 0);
    EXPECT_EQ(id[0], 0xB6744200u);
    EXPECT_EQ(id[1], 0x0000EC14u);
}

}  // namespace
