// Host-side cost of writing and verifying a 16 MiB firmware image on a system drive of the
// simulated player, with no device latency: the throughput the chunking, the command objects
// and the transport allow, and the memory they need on top of the image.
//
// The player keeps its drive bytes in a folder (a sparse file), so that the device's storage is
// not counted as the host's memory.
//
// Budget: above 400 MB/s (ten times what USB 2.0 carries), peak resident memory during the
// write and verify below the image size plus 32 MiB.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "plat/backend.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "tests/support/image_builder.h"

namespace {

constexpr size_t kImageBytes = 16u << 20;
constexpr uint64_t kDriveBytes = 17u << 20;
constexpr uint8_t kRowBoot = 2;
constexpr uint8_t kDriveNumber = 2;

// The peak resident set since the last reset, in KiB (VmHWM of /proc/self/status).
long PeakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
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

void BM_SystemDriveWriteAndVerify(benchmark::State& state) {
    const auto sectorSize = static_cast<uint32_t>(state.range(0));
    krtest::ScratchFolder folder;
    krtest::ScopedCurrentDirectory cwd(folder.Path());
    krtest::WriteFile(folder.Path() / "boot.qfw", krtest::TaggedImageOfSize(kImageBytes));

    CKrConfigInfo config(std::vector<CKrDriveTableRow>{
        {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
        {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
        {"boot.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
    });
    sim::PlayerState playerState;
    playerState.drives = {
        {0, kDriveTypeData, kTagFirstDataDrive, 8ull << 20, 512, {}, {}, ""},
        {1, kDriveTypeHiddenData, kTagJanus, 1ull << 20, 512, {}, {}, ""},
        {kDriveNumber, kDriveTypeSystem, kTagBootManager, kDriveBytes, sectorSize, {}, {}, ""},
    };
    playerState.mediaSizeBytes = 64ull << 20;
    std::string error;
    auto player = sim::SimPlayer::Create(folder.Path() / "player", playerState, &error);
    if (!player) {
        state.SkipWithError(("no simulated player: " + error).c_str());
        return;
    }
    sim::MscBus bus;
    bus.Plug(player);
    plat::ScopedStorageBackend backend(bus.AsBackend());
    CKrUpdater updater(&config);
    CKrScsi_Nt transport(&updater);
    if (transport.FindVolume(0, 0) != 0) {
        state.SkipWithError("the simulated player was not found");
        return;
    }
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    (void)drive.SetDriveTableRow(kRowBoot);  // always 0
    drive.SetTag(kTagBootManager);
    const KrAllocationEntry entry{kDriveNumber, kDriveTypeSystem, kTagBootManager, kDriveBytes};
    if (drive.Init(&transport, &updater, &entry, 0) != 0) {
        state.SkipWithError("the image could not be opened");
        return;
    }

    ResetPeakResident();
    const long baseKib = PeakResidentKib();
    for (auto _ : state) {
        uint32_t steps = 0;
        if (drive.Write(&steps) != 0 || drive.Verify() != 0) {
            state.SkipWithError("write or verify failed");
            break;
        }
    }
    const long peakKib = PeakResidentKib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kImageBytes));
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKib) / 1024.0;
    state.counters["peak_growth_MiB"] = static_cast<double>(peakKib - baseKib) / 1024.0;
    state.counters["budget_MiB"] = static_cast<double>(kImageBytes + (32u << 20)) / (1 << 20);
}

BENCHMARK(BM_SystemDriveWriteAndVerify)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(0x20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
