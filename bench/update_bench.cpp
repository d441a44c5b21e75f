// A whole update (flags 0x0F: full media erase, allocation, every system drive written and
// verified, the Janus drive, the data volume formatted, both initialisations) onto a simulated
// player in updater mode with a 256 MiB data volume, at three image sizes.
//
// BM_WholeUpdateAgainstItsBound: the update's time beside its lower bound measured in the same
// run: every call the update made into the block devices (every SCSI request, erases and
// allocation included, every sector transfer of the formatter, the opens, locks and layout),
// made again in the same order straight into the same simulated devices, with no core in
// between. Judged by update / bound (goal: at most 2) and by the host's cost per MiB moved,
// which should not grow with the images. Peak memory is counted from before the device search,
// so that it holds the firmware images the host loads; the simulated player's own storage,
// which lives in this process, is left out. Goal: under the firmware set plus 8 MiB.
//
// BM_WholeUpdateOnTheWire: the same update with the simulated player behind a USB 2.0 wire
// (35 MB/s, 250 us a request): the update's time beside the time its requests spent on the
// wire, the figure a user feels. Judged by the host's share on top of the wire time (goal:
// under 2%); time the simulated player's sleeps ended late is shown apart (sim_late_ms) and
// not counted as the host's.
//
// The engine's own waits for the device stay as they are, on a clock 1000 times faster than
// real time that stands still during the update, so that the initialisations' polling limit
// (660 s) can never pass however loaded the machine is, and a designed pause (100 ms before a
// format) takes 0.1 ms.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

constexpr uint64_t kDataVolumeBytes = 256ull << 20;
constexpr uint64_t kJanusBytes = 1ull << 20;
constexpr int kUpdateFlags = 0x0F;
constexpr const char* kTimeScale = "1000";
constexpr uint64_t kHostBudgetBytes = 8ull << 20;

// One update from a fresh world: the images of every drive-table row in a scratch folder, a
// player in updater mode with room for them, found by the engine.
struct Run {
    bool ok = false;
    std::string error;
    double updateMs = 0;
    double boundMs = 0;
    double wireMs = 0;
    double lateMs = 0;
    double idleMs = 0;
    double longestIdleMs = 0;
    uint64_t firmwareBytes = 0;
    uint64_t bytesMoved = 0;
    size_t requests = 0;
    double hostPeakMiB = 0;
    double playerMiB = 0;
};

Run UpdateOnce(size_t imageBytes, bool onTheWire) {
    Run run;
    krtest::ScratchFolder folder;
    krtest::ScopedCurrentDirectory cwd(folder.Path());
    CKrConfigInfo config;
    uint8_t seed = 1;
    krtest::Bytes updaterImage;
    size_t systemImages = 0;
    for (const CKrDriveTableRow& row : config.GetDriveTable()) {
        if (row.fileName.empty()) {
            continue;
        }
        const bool isUpdater = row.tag == kTagUpdater;
        if (!isUpdater) {
            run.firmwareBytes += imageBytes;  // every system drive loads its row's file
            ++systemImages;
        }
        if (std::filesystem::exists(folder.Path() / row.fileName)) {
            continue;
        }
        krtest::Bytes image =
            krtest::TaggedImageOfSize(imageBytes, {1, 0, seed}, {1, 0, seed}, seed);
        krtest::WriteFile(folder.Path() / row.fileName, image);
        if (isUpdater) {
            updaterImage = image;
        }
        ++seed;
    }
    sim::PlayerState playerState = sim::PlayerState::Factory(kDataVolumeBytes);
    playerState.mode = sim::Mode::Updater;
    playerState.mediaSizeBytes =
        kDataVolumeBytes + kJanusBytes + 2 * systemImages * imageBytes + (16ull << 20);
    ::setenv("KRVX_SIM_TIME_SCALE", kTimeScale, 1);
    auto world = sim::SimWorld::Make(playerState, {{updaterImage, sim::Mode::Updater}}, &run.error);
    if (!world) {
        return run;
    }
    world->Install();
    world->Player().SetJanusInitDelay(0);
    world->Player().SetDataStoreInitDelay(0);
    krbench::RecordingBlockDevices recorder(&plat::CurrentBlockDevices());
    plat::ScopedServices recording({.blockDevices = &recorder});

    // From here the host's memory counts: the search loads the firmware images. Memory freed by
    // earlier runs goes back first, so that what this run takes shows as growth.
    ::malloc_trim(0);
    krbench::ResetPeakResident();
    const long baseKib = krbench::StatusKib("VmRSS:");
    auto updater = std::make_unique<CKrUpdater>(&config);
    if (updater->PrepareDeviceForUpdate(1) != 0 || updater->GetMode() != kModeUpdaterMsc) {
        run.error = "no updater-mode player";
        return run;
    }
    recorder.Clear();
    world->Player().ClearCommandLog();
    std::shared_ptr<sim::WireModel> wire;
    if (onTheWire) {
        wire = world->SetWire(sim::WireSettings{});
    }

    int result = -1;
    {
        sim::ScopedTimeHold still(world->Clock());
        const auto start = std::chrono::steady_clock::now();
        result = updater->UpdateDevice(kUpdateFlags);
        run.updateMs = krbench::MsSince(start);
    }
    const long peakKib = krbench::StatusKib("VmHWM:");
    run.playerMiB = static_cast<double>(world->Player().MemoryBytes()) / krbench::kMiB;
    // The player holds the most at the end (its drives only grow after the erase), and the
    // host's largest buffers come with the format, after the system drives are stored.
    run.hostPeakMiB = static_cast<double>(peakKib - baseKib) / 1024.0 - run.playerMiB;
    if (result != 0) {
        run.error = "the update failed: " + std::to_string(result);
        return run;
    }
    run.requests = recorder.RequestCount();
    run.bytesMoved = recorder.BytesMoved();
    if (wire) {
        const sim::WireModel::Totals totals = wire->GetTotals();
        run.wireMs = std::chrono::duration<double, std::milli>(totals.time).count();
        run.lateMs = std::chrono::duration<double, std::milli>(totals.late).count();
        run.idleMs = std::chrono::duration<double, std::milli>(totals.idle).count();
        run.longestIdleMs = std::chrono::duration<double, std::milli>(totals.longestIdle).count();
        world->SetWire(std::nullopt);
    } else {
        sim::ScopedTimeHold still(world->Clock());
        size_t replayed = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool same = recorder.Replay(&replayed);
        run.boundMs = krbench::MsSince(start);
        if (!same) {
            run.error = "the replay did not go as the update's requests went";
            return run;
        }
    }
    run.ok = true;
    return run;
}

void Report(benchmark::State& state, const std::vector<Run>& runs, size_t imageBytes) {
    std::vector<double> update;
    std::vector<double> other;
    std::vector<double> late;
    std::vector<double> peak;
    for (const Run& r : runs) {
        update.push_back(r.updateMs);
        other.push_back(r.boundMs != 0 ? r.boundMs : r.wireMs);
        late.push_back(r.lateMs);
        peak.push_back(r.hostPeakMiB);
    }
    const Run& last = runs.back();
    const double updateMs = krbench::Median(update);
    const double otherMs = krbench::Median(other);
    const double movedMiB = static_cast<double>(last.bytesMoved) / krbench::kMiB;
    state.counters["image_KiB"] = static_cast<double>(imageBytes) / 1024.0;
    state.counters["update_ms"] = updateMs;
    state.counters["requests"] = static_cast<double>(last.requests);
    state.counters["moved_MiB"] = movedMiB;
    state.counters["firmware_MiB"] = static_cast<double>(last.firmwareBytes) / krbench::kMiB;
    state.counters["host_peak_MiB"] = *std::max_element(peak.begin(), peak.end());
    state.counters["host_budget_MiB"] =
        static_cast<double>(last.firmwareBytes + kHostBudgetBytes) / krbench::kMiB;
    state.counters["player_MiB"] = last.playerMiB;
    if (last.wireMs != 0) {
        // Time the simulated player slept past a request's end is the simulation's, not the
        // host's: it is shown apart and left out of the host's share.
        const double lateMs = krbench::Median(late);
        state.counters["wire_ms"] = otherMs;
        state.counters["sim_late_ms"] = lateMs;
        state.counters["wire_idle_ms"] = last.idleMs;
        state.counters["longest_idle_ms"] = last.longestIdleMs;
        state.counters["host_over_wire_pct"] = (updateMs - otherMs - lateMs) / otherMs * 100.0;
    } else {
        state.counters["bound_ms"] = otherMs;
        state.counters["ratio_to_bound"] = updateMs / otherMs;
        state.counters["host_ms_per_MiB"] = (updateMs - otherMs) / movedMiB;
    }
}

void RunUpdates(benchmark::State& state, bool onTheWire) {
    const auto imageBytes = static_cast<size_t>(state.range(0)) << 10;
    std::vector<Run> runs;
    for (auto _ : state) {
        Run run = UpdateOnce(imageBytes, onTheWire);
        if (!run.ok) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.SetIterationTime(run.updateMs / 1000.0);
        runs.push_back(run);
    }
    Report(state, runs, imageBytes);
}

void BM_WholeUpdateAgainstItsBound(benchmark::State& state) {
    RunUpdates(state, false);
}

void BM_WholeUpdateOnTheWire(benchmark::State& state) {
    RunUpdates(state, true);
}

// Images of 300 KiB, 900 KiB and 2,700 KiB: firmware sets of about 2.6, 7.9 and 23.7 MiB.
BENCHMARK(BM_WholeUpdateAgainstItsBound)
    ->Arg(300)
    ->Arg(900)
    ->Arg(2700)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeUpdateOnTheWire)
    ->Arg(300)
    ->Arg(900)
    ->Arg(2700)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
