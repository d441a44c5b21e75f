// A whole update (flags 0x0F: full media erase, allocation, every system drive written and
// verified, the Janus drive, the data volume formatted, both initialisations) onto a simulated
// player in updater mode with a 256 MiB data volume, at three image sizes.
//
// Memory is counted by the bytes the host holds on this program's heap (every operator new of
// the run, whatever thread makes it, less what the simulated devices take for themselves), not
// by the resident set, which a run inherits from the runs before it and which holds the
// simulated player's storage as well.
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
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

// The heap the host holds (everything but the simulated devices' own), and the most it held
// since the last reset. What is taken inside a call into the devices, or while the world is
// made, is the devices'; every block remembers whose it is, so that its release is charged to
// the same side whatever thread frees it.
std::atomic<int64_t> g_heldBytes{0};
std::atomic<int64_t> g_peakBytes{0};

struct BlockHeader {
    uint32_t headerBytes;
    uint32_t host;
    uint64_t size;
};
static_assert(sizeof(BlockHeader) == alignof(std::max_align_t));

// Out of line: a compiler that saw the free below inlined into a replaced operator delete
// would take it for a mismatched release.
[[gnu::noinline]] void* Take(size_t size, size_t alignment = alignof(std::max_align_t)) {
    const size_t headerBytes = std::max(alignment, sizeof(BlockHeader));
    void* base = alignment > alignof(std::max_align_t)
                     ? std::aligned_alloc(
                           alignment, (headerBytes + size + alignment - 1) / alignment * alignment)
                     : std::malloc(headerBytes + size);
    if (!base) {
        return nullptr;
    }
    auto* p = static_cast<uint8_t*>(base) + headerBytes;
    const bool host = krbench::t_insideDevices == 0;
    new (p - sizeof(BlockHeader)) BlockHeader{static_cast<uint32_t>(headerBytes), host, size};
    if (host) {
        const int64_t held =
            g_heldBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        int64_t peak = g_peakBytes.load(std::memory_order_relaxed);
        while (held > peak && !g_peakBytes.compare_exchange_weak(peak, held)) {
        }
    }
    return p;
}

[[gnu::noinline]] void Give(void* p) {
    if (!p) {
        return;
    }
    const BlockHeader header =
        *reinterpret_cast<const BlockHeader*>(static_cast<uint8_t*>(p) - sizeof(BlockHeader));
    if (header.host) {
        g_heldBytes.fetch_sub(static_cast<int64_t>(header.size));
    }
    std::free(static_cast<uint8_t*>(p) - header.headerBytes);
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = Take(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Take(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return Take(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    if (void* p = Take(size, static_cast<size_t>(alignment))) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* p) noexcept {
    Give(p);
}
void operator delete[](void* p) noexcept {
    Give(p);
}
void operator delete(void* p, size_t) noexcept {
    Give(p);
}
void operator delete[](void* p, size_t) noexcept {
    Give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Give(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    Give(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    Give(p);
}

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
    krtest::ScopedHostFolder hostFolder(folder.Path());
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
    std::unique_ptr<sim::SimWorld> world;
    {
        krbench::InsideDevices devices;  // the world's storage is the devices'
        world = sim::SimWorld::Make(playerState, {{updaterImage, sim::Mode::Updater}}, &run.error);
        if (!world) {
            return run;
        }
        world->SetHostFiles(std::make_unique<plat::lnx::PosixFileAccess>(folder.Path(), nullptr));
        world->Install();
        world->Player().SetJanusInitDelay(0);
        world->Player().SetDataStoreInitDelay(0);
    }
    krbench::RecordingBlockDevices recorder(&plat::CurrentBlockDevices());
    plat::ScopedServices recording({.blockDevices = &recorder});

    // From here the host's memory counts: the search loads the firmware images.
    const int64_t baseBytes = g_heldBytes.load();
    g_peakBytes.store(baseBytes);
    auto updater = std::make_unique<CKrUpdater>(&config);
    if (updater->PrepareDeviceForUpdate(1) != 0 || updater->GetMode() != kModeUpdaterMsc) {
        run.error = "no updater-mode player";
        return run;
    }
    recorder.Clear();
    world->Player().ClearCommandLog();
    std::shared_ptr<sim::WireModel> wire;
    if (onTheWire) {
        krbench::InsideDevices devices;
        wire = world->SetWire(sim::WireSettings{});
    }

    int result = -1;
    {
        sim::ScopedTimeHold still(world->Clock());
        const auto start = std::chrono::steady_clock::now();
        result = updater->UpdateDevice(kUpdateFlags);
        run.updateMs = krbench::MsSince(start);
    }
    const int64_t peakBytes = g_peakBytes.load();
    run.playerMiB = static_cast<double>(world->Player().MemoryBytes()) / krbench::kMiB;
    run.hostPeakMiB = static_cast<double>(peakBytes - baseBytes) / krbench::kMiB;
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
