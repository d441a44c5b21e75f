// Host-side cost of a whole update (flags 0x0F: full media erase, allocation, every system
// drive written and verified, the Janus drive, the data volume formatted, both
// initialisations) of a firmware set of about 8 MiB onto a simulated player with a 256 MiB
// data volume and no device latency, side by side with its lower bound: the same data-carrying
// commands (same command blocks, same lengths, same LUNs, write and read-back) sent straight
// to the simulated player, with no core in between. The ratio is what the core costs on top of
// moving the bytes.
//
// The player's initialisations answer at once, and the world's clock runs a million times
// faster than real time, so that the engine's one-second polls of the initialisations (waits
// for the device by design, not host work) do not count as host time.
//
// Budget: the update within 110% of the lower bound; peak resident memory during the run below
// the firmware set plus 32 MiB. The peak includes the simulated player's own storage of the
// system drives it is given, which lives in this process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/updater.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

constexpr uint64_t kDataVolumeBytes = 256ull << 20;
// Six image files for the nine system drives (the resource images serve three drives each):
// about 8 MiB reach the player.
constexpr size_t kImageBytes = 900u << 10;
constexpr int kUpdateFlags = 0x0F;
constexpr const char* kTimeScale = "1000000";

long StatusKib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Starts a new peak at the current resident set (Linux 4.0 and later).
void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Sends every data-carrying command of `log` to the player again, with buffers of the same
// lengths: what moving the update's bytes costs without the core.
bool Replay(sim::SimPlayer& player, const std::vector<sim::CommandRecord>& log) {
    std::vector<uint8_t> buffer;
    for (const sim::CommandRecord& c : log) {
        const bool write = (c.opcode() == 0xC1 && c.code() == 0x23) || c.opcode() == 0x2A;
        const bool read = (c.opcode() == 0xC0 && c.code() == 0x13) || c.opcode() == 0x28;
        if ((!write && !read) || c.dataLength == 0) {
            continue;
        }
        buffer.assign(c.dataLength, 0x5A);
        plat::ScsiRequest request;
        request.cdb = c.cdb.data();
        request.cdbLength = static_cast<uint8_t>(c.cdb.size());
        request.direction = c.direction;
        request.data = buffer.data();
        request.dataLength = c.dataLength;
        request.timeoutSeconds = c.timeoutSeconds;
        plat::ScsiReply reply;
        const plat::SysResult r = player.Execute(c.lun, request, &reply);
        if (!r.ok || reply.status != 0) {
            return false;
        }
    }
    return true;
}

void BM_WholeUpdateAgainstItsLowerBound(benchmark::State& state) {
    ::setenv("KRVX_SIM_TIME_SCALE", kTimeScale, 1);
    // Means over the iterations; the peak is the largest growth (the first run, before the
    // allocator holds memory freed by an earlier one).
    double updateMs = 0;
    double directMs = 0;
    long peakGrowthKib = 0;
    int runs = 0;
    uint64_t firmwareBytes = 0;
    uint64_t bytesMoved = 0;
    size_t commands = 0;
    for (auto _ : state) {
        krtest::ScratchFolder folder;
        krtest::ScopedCurrentDirectory cwd(folder.Path());
        CKrConfigInfo config;
        firmwareBytes = 0;
        uint8_t seed = 1;
        krtest::Bytes updaterImage;
        for (const CKrDriveTableRow& row : config.GetDriveTable()) {
            if (row.fileName.empty() || std::filesystem::exists(folder.Path() / row.fileName)) {
                continue;
            }
            krtest::Bytes image =
                krtest::TaggedImageOfSize(kImageBytes, {1, 0, seed}, {1, 0, seed}, seed);
            krtest::WriteFile(folder.Path() / row.fileName, image);
            if (row.tag != kTagUpdater) {
                firmwareBytes +=
                    image.size() * (row.fileName.find(".rsc") != std::string::npos ? 3 : 1);
            } else {
                updaterImage = image;
            }
            ++seed;
        }
        sim::PlayerState playerState = sim::PlayerState::Factory(kDataVolumeBytes);
        playerState.mode = sim::Mode::Updater;
        std::string error;
        auto world = sim::SimWorld::Make(playerState, {{updaterImage, sim::Mode::Updater}}, &error);
        if (!world) {
            state.SkipWithError(error.c_str());
            return;
        }
        world->Install();
        world->Player().SetJanusInitDelay(0);
        world->Player().SetDataStoreInitDelay(0);
        auto updater = std::make_unique<CKrUpdater>(&config);
        if (updater->PrepareDeviceForUpdate(1) != 0 || updater->GetMode() != kModeUpdaterMsc) {
            state.SkipWithError("no updater-mode player");
            return;
        }
        world->Player().ClearCommandLog();

        ResetPeakResident();
        const long baseKib = StatusKib("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        const int r = updater->UpdateDevice(kUpdateFlags);
        const double thisUpdateMs = MsSince(start);
        updateMs += thisUpdateMs;
        peakGrowthKib = std::max(peakGrowthKib, StatusKib("VmHWM:") - baseKib);
        if (r != 0) {
            state.SkipWithError("the update failed");
            return;
        }
        const std::vector<sim::CommandRecord> log = world->Player().CommandLog();
        bytesMoved = 0;
        commands = log.size();
        for (const sim::CommandRecord& c : log) {
            bytesMoved += c.dataLength;
        }

        start = std::chrono::steady_clock::now();
        const bool replayed = Replay(world->Player(), log);
        directMs += MsSince(start);
        ++runs;
        if (!replayed) {
            state.SkipWithError("the direct replay failed");
            return;
        }
        state.SetIterationTime(thisUpdateMs / 1000.0);
    }
    if (runs > 0) {
        updateMs /= runs;
        directMs /= runs;
    }
    state.counters["update_ms"] = updateMs;
    state.counters["direct_ms"] = directMs;
    state.counters["overhead_pct"] = directMs > 0 ? (updateMs - directMs) / directMs * 100.0 : 0;
    state.counters["commands"] = static_cast<double>(commands);
    state.counters["extra_us_per_command"] =
        commands ? (updateMs - directMs) * 1000.0 / static_cast<double>(commands) : 0;
    state.counters["moved_MiB"] = static_cast<double>(bytesMoved) / (1 << 20);
    state.counters["firmware_MiB"] = static_cast<double>(firmwareBytes) / (1 << 20);
    state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKib) / 1024.0;
    state.counters["budget_MiB"] = static_cast<double>(firmwareBytes + (32u << 20)) / (1 << 20);
}

BENCHMARK(BM_WholeUpdateAgainstItsLowerBound)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
