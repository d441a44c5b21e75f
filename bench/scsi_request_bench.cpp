// One request through CKrScsi::SendDdiApiCommand against the simulated player with no device
// latency, carried by the transport's request worker, beside the same call made inline: a
// transport that makes the pass-through call on the calling thread and does everything else
// the same way. The difference is what carrying a request off the calling thread costs.
// Judged by the medians of one small vendor command (goal: within 5 us of inline); a 64 KiB
// sector read shows the same for a chunk.
//
// The two run in turns of a few thousand requests each, so that both see the same load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "core/config_info.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"

namespace {

constexpr int kRounds = 15;
constexpr int kRequestsPerRound = 2000;

// Carries each request on the calling thread: the inline baseline.
class InlineTransport : public CKrScsi_Nt {
public:
    using CKrScsi_Nt::CKrScsi_Nt;

protected:
    bool CarryRequest(PassThrough* request) override {
        request->result = plat::CurrentBlockDevices().PassThrough(request->handle, request->request,
                                                                  &request->reply);
        return true;
    }
};

struct Rig {
    Rig() : backend(bus.AsServices()), updater(&config), worker(&updater), inlined(&updater) {
        player = std::make_shared<sim::SimPlayer>(sim::PlayerState::Factory(64ull << 20));
        bus.Plug(player);
        ok = worker.FindVolume(0, 0) == 0 && worker.Open() == 0 && inlined.FindVolume(0, 0) == 0 &&
             inlined.Open() == 0;
    }
    sim::MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    CKrScsi_Nt worker;
    InlineTransport inlined;
    std::shared_ptr<sim::SimPlayer> player;
    bool ok = true;
};

// Median microseconds per request of `send` over each round, taken in turns for both
// transports.
void Compare(benchmark::State& state, const std::function<int(CKrScsi*)>& send) {
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("no simulated player");
        return;
    }
    std::vector<double> viaWorker;
    std::vector<double> inlined;
    auto round = [&](CKrScsi* transport, std::vector<double>* out) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequestsPerRound; ++i) {
            benchmark::DoNotOptimize(send(transport));
        }
        out->push_back(krbench::MsSince(start) * 1000.0 / kRequestsPerRound);
        rig.player->ClearCommandLog();  // keeps the device's record from growing over the run
    };
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            round(&rig.worker, &viaWorker);
            round(&rig.inlined, &inlined);
        }
    }
    const double w = krbench::Median(viaWorker);
    const double i = krbench::Median(inlined);
    state.counters["worker_us"] = w;
    state.counters["inline_us"] = i;
    state.counters["worker_minus_inline_us"] = w - i;
}

void BM_SmallVendorCommand(benchmark::State& state) {
    Compare(state, [](CKrScsi* transport) {
        CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
        return transport->SendDdiApiCommand(&chip);
    });
}
BENCHMARK(BM_SmallVendorCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SectorRead64KiB(benchmark::State& state) {
    Compare(state, [](CKrScsi* transport) {
        CKrReadLogicalDriveSector read(0, 512, 0, 128, "CKrReadLogicalDriveSector");
        return transport->SendDdiApiCommand(&read);
    });
}
BENCHMARK(BM_SectorRead64KiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
