// The USB 2.0 wire of the simulated player: a request's wire time is its bytes at the wire's
// rate plus the cost of one request; with the world's wire on, every SCSI request and every
// sector transfer of the host on the player's disk travels it (and takes at least its time);
// off, as a world starts, nothing does.
#include "sim/wire_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/sim_world.h"

namespace {

using namespace std::chrono_literals;

TEST(WireModelTest, ARequestTakesItsBytesAtTheRatePlusItsOwnCost) {
    struct Case {
        const char* name;
        sim::WireSettings settings;
        uint64_t bytes;
        std::chrono::nanoseconds expected;
    };
    const sim::WireSettings usb;  // 35 MB/s, 250 us a request
    for (const Case& c : std::vector<Case>{
             {"a command without data", usb, 0, 250us},
             {"one 64 KiB chunk", usb, 65536, 250us + 1872457ns},
             {"a megabyte", {1e6, 1ms}, 1000000, 1001ms},
             {"no rate: only the request's cost", {0, 5us}, 65536, 5us},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::WireModel(c.settings).DurationOf(c.bytes), c.expected);
    }
}

TEST(WireModelTest, TheWorldsWireCarriesEveryRequestAndSectorTransferOnlyWhileItIsOn) {
    std::string error;
    auto world = sim::SimWorld::Make(sim::PlayerState::Factory(8ull << 20), {}, &error);
    ASSERT_TRUE(world) << error;
    world->Install();
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    CKrScsi_Nt transport(&updater);
    ASSERT_EQ(transport.FindVolume(0, 0), 0);
    ASSERT_EQ(transport.Open(), 0);
    EXPECT_EQ(world->Player().Wire(), nullptr) << "a world starts without a wire";

    // A fast wire with a noticeable cost per request: three requests take a few milliseconds.
    const sim::WireSettings settings{1e9, 1ms};
    const std::shared_ptr<sim::WireModel> wire = world->SetWire(settings);
    ASSERT_TRUE(wire);
    const auto start = std::chrono::steady_clock::now();
    CKrReadLogicalDriveSector read(2, 2048, 0, 2, "CKrReadLogicalDriveSector");
    ASSERT_EQ(transport.SendDdiApiCommand(&read), 0);
    std::vector<uint8_t> sectors(1024, 0x5A);
    CKrByteArray data(1024);
    ASSERT_EQ(data.WriteBytes(sectors.data(), 1024, 0), 0);
    ASSERT_EQ(transport.WriteSectors(&data, 2, 4, 512), 0);
    ASSERT_EQ(transport.ReadSectors(&data, 2, 4, 512), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const sim::WireModel::Totals totals = wire->GetTotals();
    EXPECT_EQ(totals.requests, 3u);
    EXPECT_EQ(totals.bytes, 4096u + 1024u + 1024u);
    EXPECT_EQ(totals.time, 3 * settings.perRequest + 6144ns);
    EXPECT_GE(elapsed, totals.time) << "the requests did not wait for the wire";

    world->SetWire(std::nullopt);
    EXPECT_EQ(world->Player().Wire(), nullptr);
    ASSERT_EQ(transport.ReadSectors(&data, 2, 4, 512), 0);
    EXPECT_EQ(wire->GetTotals().requests, 3u) << "a request travelled a wire taken away";
}

}  // namespace
