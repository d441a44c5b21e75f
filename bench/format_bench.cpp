// Formatting a data volume through the simulated player, beside mkfs.fat on a sparse file of
// the same size. Our time includes the read-back of every sector written. The counters say
// how many bytes each wrote: a format writes the metadata of its layout and nothing of the
// data area.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/config_info.h"
#include "core/formatter.h"
#include "core/scsi.h"
#include "core/sdisk.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "tests/support/fat_check.h"
#include "tests/support/spy_block_devices.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr char kLabel[] = "MORVANE";

sim::PlayerState PlayerWithVolume(uint64_t bytes) {
    sim::PlayerState state = sim::PlayerState::Factory();
    std::vector<sim::Drive> drives;
    uint8_t number = 0;
    for (const sim::Drive& d : state.drives) {
        if (d.type != 0) {
            drives.push_back(d);
            number = std::max<uint8_t>(number, static_cast<uint8_t>(d.number + 1));
        }
    }
    sim::Drive data;
    data.number = number;
    data.type = 0;
    data.tag = 0x0A;
    data.sizeBytes = bytes;
    data.sectorSize = kSectorSize;
    drives.push_back(data);
    state.drives = drives;
    return state;
}

// The metadata a layout of this size needs, in bytes.
uint64_t MetadataBytes(uint64_t bytes) {
    CKrSDisk disk(static_cast<uint32_t>(bytes / kSectorSize), kSectorSize, kLabel, 7, 0);
    const uint8_t* bs = disk.GetBootSector();
    const bool fat32 = disk.m_fatType == kFatTypeFat32;
    const uint64_t fatSize =
        fat32 ? (bs[36] | (bs[37] << 8) | (bs[38] << 16) | (uint64_t{bs[39]} << 24))
              : static_cast<uint64_t>(bs[22] | (bs[23] << 8));
    const uint64_t reserved = bs[14] | (bs[15] << 8);
    return (disk.GetGeometry().sectorsPerTrack + reserved + 2 * fatSize +
            disk.GetRootDirSectorCount() + disk.GetTrailingSectorCount()) *
           kSectorSize;
}

void BM_FormatThroughSimulatedPlayer(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    // The pause after "Formatting..." runs on a scaled clock, as every device wait does here.
    plat::ScaledClock clock(1000);
    plat::ScopedServices scaledTime({.clock = &clock});
    CKrConfigInfo config;
    config.SetFileSystem(kFileSystemAuto);
    CKrUpdater updater(&config);
    updater.m_mode = kModeHostlinkMsc;
    uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        krtest::TempDir dir;
        std::string error;
        auto player =
            sim::SimPlayer::Create(dir.Path() / "player", PlayerWithVolume(bytes), &error);
        if (!player) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::MscBus bus;
        krtest::SpyBlockDevices spy(&bus);
        plat::ScopedServices backend(plat::Services{.volumes = &bus, .blockDevices = &spy});
        bus.Plug(player);
        CKrScsi_Nt transport(&updater);
        if (transport.FindVolume(0, 0) != 0 || transport.Open() != 0 || transport.Lock(0) != 0) {
            state.SkipWithError("the simulated volume cannot be opened");
            break;
        }
        spy.ResetCounters();
        state.ResumeTiming();

        CKrFormatter formatter(&updater, nullptr, &transport);
        if (formatter.Format(1, kLabel, 7, 0) != 0) {
            state.SkipWithError("format failed");
            break;
        }

        state.PauseTiming();
        written = spy.BytesWritten();
        (void)transport.Unlock(0);  // the benchmark's own clean-up
        (void)transport.Close();
        state.ResumeTiming();
    }
    state.counters["bytes_written"] = static_cast<double>(written);
    state.counters["metadata_bytes"] = static_cast<double>(MetadataBytes(bytes));
}

void BM_MkfsFatOnSparseFile(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    const std::string tool = krtest::FindTool("mkfs.fat");
    if (tool.empty()) {
        state.SkipWithError("mkfs.fat is not installed (scripts/setup)");
        return;
    }
    CKrSDisk disk(static_cast<uint32_t>(bytes / kSectorSize), kSectorSize, kLabel, 7, 0);
    const std::string fatBits = disk.m_fatType == kFatTypeFat32 ? "32" : "16";
    uint64_t allocated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        krtest::TempDir dir;
        const auto file = dir.Path() / "volume.img";
        {
            FILE* f = std::fopen(file.c_str(), "wb");
            if (f == nullptr || ::ftruncate(fileno(f), static_cast<off_t>(bytes)) != 0) {
                if (f) {
                    std::fclose(f);
                }
                state.SkipWithError("cannot create the sparse file");
                break;
            }
            std::fclose(f);
        }
        state.ResumeTiming();
        const auto result =
            krtest::RunTool({"mkfs.fat", "-F", fatBits, "-n", kLabel, file.string()});
        state.PauseTiming();
        if (result.exitCode != 0) {
            state.SkipWithError(result.output.c_str());
            break;
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            allocated = static_cast<uint64_t>(st.st_blocks) * 512;
        }
        state.ResumeTiming();
    }
    state.counters["bytes_allocated"] = static_cast<double>(allocated);
}

// 256 MiB, 4 GiB and 32 GiB.
BENCHMARK(BM_FormatThroughSimulatedPlayer)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MkfsFatOnSparseFile)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
