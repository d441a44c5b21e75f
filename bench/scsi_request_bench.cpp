// Host-side cost of one request through CKrScsi::SendDdiApiCommand, worker thread included,
// against the simulated player with no device latency. It must stay a small fraction of one
// USB 2.0 transfer of 64 KiB (about a millisecond): the budget is 50 microseconds per request,
// read from the median.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/config_info.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"

namespace {

struct Rig {
    Rig() : backend(bus.AsServices()), updater(&config), transport(&updater) {
        player = std::make_shared<sim::SimPlayer>(sim::PlayerState::Factory(64ull << 20));
        bus.Plug(player);
        if (transport.FindVolume(0, 0) != 0 || transport.Open() != 0) {
            ok = false;
        }
    }
    sim::MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    CKrScsi_Nt transport;
    std::shared_ptr<sim::SimPlayer> player;
    bool ok = true;
};

void BM_SmallVendorCommand(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("no simulated player");
        return;
    }
    for (auto _ : state) {
        CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
        benchmark::DoNotOptimize(rig.transport.SendDdiApiCommand(&chip));
        rig.player->ClearCommandLog();  // keeps the device's log from growing over the run
    }
}
BENCHMARK(BM_SmallVendorCommand)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void BM_SectorRead64KiB(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("no simulated player");
        return;
    }
    for (auto _ : state) {
        CKrReadLogicalDriveSector read(0, 512, 0, 128, "CKrReadLogicalDriveSector");
        benchmark::DoNotOptimize(rig.transport.SendDdiApiCommand(&read));
        rig.player->ClearCommandLog();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_SectorRead64KiB)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
