// A whole update (flags 0x0F: full media erase, allocation, every system drive written and
// verified, the Janus drive, the data volume formatted, both initialisations) onto a simulated
// player in updater mode with a 256 MiB data volume, at three image sizes.
//
// Memory is counted by the bytes the host holds on this program's heap (every operator new of
// the run, whatever thread makes it, less what the simulated devices take for themselves), not
// by the resident set, which a run inherits from the runs before it and which holds the
// simulated player's storage as well.
//
// What is timed is what a user waits for from the moment the engine is made: the device search,
// which loads the firmware images, and the update, called as the program calls them. Both sides of
// each figure wait the device's designed times on one clock: the player's two initialisations
// (5,000 ms each) and the format's pause after announcing it (100 ms), on a clock 1000 times
// faster than real time (clock_scale): 10.1 ms of real waiting a run, about the host's own time
// at the smallest images, so that a run stays short and the waits neither vanish nor swamp the
// ratio. The clock stands still while a side runs (its sleeps still take their real time), so
// that the initialisations' polling limit (660 s) can never pass however loaded the machine is.
// device_waits_ms says how much of each side those waits are; search_ms how much of the update
// the search takes.
//
// Every call the engine makes into the block devices is recorded in memory (sim::WireRecorder):
// every SCSI request, the erases and the allocation included, every sector transfer
// of the formatter, the opens, locks and layout.
//
// BM_WholeUpdateAgainstItsBound: the update's time beside its lower bound: the recorded calls
// made again in the same order, with no core in between, into a fresh world whose player is made
// as the updated one was (sim::ReplayWireCalls), plus the format's pause, which the device is
// given but no call holds. The bound is the median of kReplays replays, each into its own world,
// since the same calls cost up to twice as much or as little with the simulated player's memory
// state. Judged by update / bound (goal: at most 2) and by the host's cost per MiB moved, which
// should not grow with the images; host_ms is the update less the bound, which the waits do
// not change. Peak memory is counted from before the device search, so that it holds the
// firmware images the host loads; the simulated player's own storage and the recording, which
// live in this process, are left out. Goal: under the firmware set plus 8 MiB.
//
// BM_WholeUpdateOnTheWire: the same update with the simulated player behind a USB 2.0 wire
// (35 MB/s, 250 us a request): the update's time beside the time its requests spent on the
// wire. Judged by the host's share on top of the wire time (goal: under 2%). Time a request
// ended past its wire time is shown apart (sim_late_ms) and not counted as the host's: the
// initialisations' work, which holds its request longer than the wire would, and the simulated
// player's sleeps that ended late. The format's pause is left out of the host's share too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/config_info.h"
#include "core/format_plan.h"
#include "core/updater.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "sim/wire_model.h"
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
constexpr double kClockScale = 1000;
constexpr const char* kClockScaleText = "1000";
constexpr uint64_t kHostBudgetBytes = 8ull << 20;
// Replays into fresh worlds whose median is the bound.
constexpr int kReplays = 5;

// The device's designed waits in an update with these flags, in real milliseconds on the
// benchmark's clock: both initialisations, and the one format's pause.
double DeviceWaitsMs() {
    const double clockMs = static_cast<double>(sim::SimPlayer::kDefaultJanusInitMs +
                                               sim::SimPlayer::kDefaultDataStoreInitMs +
                                               CKrFormatPlan::kFormattingPauseMs);
    return clockMs / kClockScale;
}

double FormatPauseMs() {
    return static_cast<double>(CKrFormatPlan::kFormattingPauseMs) / kClockScale;
}

// What every world of one run is made from: the images of every drive-table row in a scratch
// folder, and a player in updater mode with room for them.
struct Setup {
    explicit Setup(size_t imageBytes) : hostFolder(folder.Path()) {
        uint8_t seed = 1;
        size_t systemImages = 0;
        for (const CKrDriveTableRow& row : config.GetDriveTable()) {
            if (row.fileName.empty()) {
                continue;
            }
            const bool isUpdater = row.tag == kTagUpdater;
            if (!isUpdater) {
                firmwareBytes += imageBytes;  // every system drive loads its row's file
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
        playerState = sim::PlayerState::Factory(kDataVolumeBytes);
        playerState.mode = sim::Mode::Updater;
        playerState.mediaSizeBytes =
            kDataVolumeBytes + kJanusBytes + 2 * systemImages * imageBytes + (16ull << 20);
    }

    // A world of its own, installed, its player as every other world's of this run starts.
    std::unique_ptr<sim::SimWorld> MakeWorld(std::string* error) const {
        krbench::InsideDevices devices;  // the world's storage is the devices'
        ::setenv("KRVX_SIM_TIME_SCALE", kClockScaleText, 1);
        std::unique_ptr<sim::SimWorld> world =
            sim::SimWorld::Make(playerState, {{updaterImage, sim::Mode::Updater}}, error);
        if (world) {
            world->SetHostFiles(
                std::make_unique<plat::lnx::PosixFileAccess>(folder.Path(), nullptr));
            world->Install();
        }
        return world;
    }

    krtest::ScratchFolder folder;
    krtest::ScopedHostFolder hostFolder;
    CKrConfigInfo config;
    krtest::Bytes updaterImage;
    sim::PlayerState playerState;
    uint64_t firmwareBytes = 0;
};

struct Run {
    bool ok = false;
    std::string error;
    double updateMs = 0;
    double searchMs = 0;  // of updateMs: the engine made and the device search
    double boundMs = 0;
    double wireMs = 0;
    double lateMs = 0;
    double idleMs = 0;
    double longestIdleMs = 0;
    uint64_t bytesMoved = 0;
    size_t requests = 0;
    double hostPeakMiB = 0;
    double playerMiB = 0;
};

// The median time of kReplays replays of `calls`, each into a fresh world, plus the format's
// pause; 0 with a reason when a replay did not go as the update's calls went.
double BoundMs(const Setup& setup, std::vector<sim::WireCall>* calls, std::string* error) {
    std::vector<double> replays;
    for (int i = 0; i < kReplays; ++i) {
        std::unique_ptr<sim::SimWorld> world = setup.MakeWorld(error);
        if (!world) {
            return 0;
        }
        sim::ScopedTimeHold still(world->Clock());
        const auto start = std::chrono::steady_clock::now();
        const bool same = sim::ReplayWireCalls(calls, plat::CurrentBlockDevices());
        replays.push_back(krbench::MsSince(start));
        if (!same) {
            *error = "the replay did not go as the update's calls went";
            return 0;
        }
    }
    return krbench::Median(replays) + FormatPauseMs();
}

Run UpdateOnce(const Setup& setup, bool onTheWire) {
    Run run;
    std::unique_ptr<sim::SimWorld> world = setup.MakeWorld(&run.error);
    if (!world) {
        return run;
    }
    std::shared_ptr<sim::WireModel> wire;
    if (onTheWire) {
        krbench::InsideDevices devices;
        wire = world->SetWire(sim::WireSettings{});
    }
    sim::WireRecorder recorder(&plat::CurrentBlockDevices(), krbench::CountAsDevices);
    std::optional<plat::ScopedServices> recording(std::in_place,
                                                  plat::Services{.blockDevices = &recorder});

    // From here the host's memory counts: the search loads the firmware images.
    CKrConfigInfo config;
    const int64_t baseBytes = g_heldBytes.load();
    g_peakBytes.store(baseBytes);
    std::unique_ptr<CKrUpdater> updater;
    int result = -1;
    {
        sim::ScopedTimeHold still(world->Clock());
        const auto start = std::chrono::steady_clock::now();
        updater = std::make_unique<CKrUpdater>(&config);
        if (updater->PrepareDeviceForUpdate(1) != 0 || updater->GetMode() != kModeUpdaterMsc) {
            run.error = "no updater-mode player";
            return run;
        }
        if (updater->LoadFirmwareImages() != 0) {
            run.error = "the firmware images cannot be loaded";
            return run;
        }
        run.searchMs = krbench::MsSince(start);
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
    std::vector<sim::WireCall> calls = recorder.TakeCalls();
    for (const sim::WireCall& c : calls) {
        if (c.kind == sim::WireCall::Kind::PassThrough || c.kind == sim::WireCall::Kind::Write ||
            c.kind == sim::WireCall::Kind::Read) {
            ++run.requests;
            run.bytesMoved += c.length;
        }
    }
    if (onTheWire) {
        const sim::WireModel::Totals totals = wire->GetTotals();
        run.wireMs = std::chrono::duration<double, std::milli>(totals.time).count();
        run.lateMs = std::chrono::duration<double, std::milli>(totals.late).count();
        run.idleMs = std::chrono::duration<double, std::milli>(totals.idle).count();
        run.longestIdleMs = std::chrono::duration<double, std::milli>(totals.longestIdle).count();
    }
    updater.reset();
    recording.reset();
    world.reset();
    if (!onTheWire) {
        run.boundMs = BoundMs(setup, &calls, &run.error);
        if (run.boundMs == 0) {
            return run;
        }
    }
    run.ok = true;
    return run;
}

void Report(benchmark::State& state, const Setup& setup, const std::vector<Run>& runs,
            size_t imageBytes) {
    std::vector<double> update;
    std::vector<double> search;
    std::vector<double> other;
    std::vector<double> late;
    std::vector<double> peak;
    for (const Run& r : runs) {
        update.push_back(r.updateMs);
        search.push_back(r.searchMs);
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
    state.counters["search_ms"] = krbench::Median(search);
    state.counters["clock_scale"] = kClockScale;
    state.counters["device_waits_ms"] = DeviceWaitsMs();
    state.counters["requests"] = static_cast<double>(last.requests);
    state.counters["moved_MiB"] = movedMiB;
    state.counters["firmware_MiB"] = static_cast<double>(setup.firmwareBytes) / krbench::kMiB;
    state.counters["host_peak_MiB"] = *std::max_element(peak.begin(), peak.end());
    state.counters["host_budget_MiB"] =
        static_cast<double>(setup.firmwareBytes + kHostBudgetBytes) / krbench::kMiB;
    state.counters["player_MiB"] = last.playerMiB;
    if (last.wireMs != 0) {
        // Time a request was held past its wire time is the player's (its initialisations'
        // work, a sleep that ended late), not the host's; nor is the format's pause.
        const double lateMs = krbench::Median(late);
        state.counters["wire_ms"] = otherMs;
        state.counters["sim_late_ms"] = lateMs;
        state.counters["wire_idle_ms"] = last.idleMs;
        state.counters["longest_idle_ms"] = last.longestIdleMs;
        state.counters["host_over_wire_pct"] =
            (updateMs - otherMs - lateMs - FormatPauseMs()) / otherMs * 100.0;
    } else {
        state.counters["bound_ms"] = otherMs;
        state.counters["replays"] = kReplays;
        state.counters["ratio_to_bound"] = updateMs / otherMs;
        state.counters["host_ms"] = updateMs - otherMs;
        state.counters["host_ms_per_MiB"] = (updateMs - otherMs) / movedMiB;
    }
}

void RunUpdates(benchmark::State& state, bool onTheWire) {
    const auto imageBytes = static_cast<size_t>(state.range(0)) << 10;
    const Setup setup(imageBytes);
    std::vector<Run> runs;
    for (auto _ : state) {
        Run run = UpdateOnce(setup, onTheWire);
        if (!run.ok) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.SetIterationTime(run.updateMs / 1000.0);
        runs.push_back(run);
    }
    Report(state, setup, runs, imageBytes);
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
