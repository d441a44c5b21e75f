// Formatting a data volume, ours beside mkfs.fat, treated alike: neither is charged for starting
// a process, and both are charged for flushing what they wrote to the disk. Ours runs in this
// process through the simulated player, whose data volume is a plain file of the volume's size
// (the player is made before the clock starts); its time is the format and the fsync of that
// file. mkfs.fat runs as its own process on a sparse file of the same size; its time is the
// process and the fsync of its file, less what starting it costs (the median of `mkfs.fat
// --help` runs in the same iteration).
//
// mkfs.fat is given the layout ours wrote, read back from the file: partition offset and hidden
// sectors, FAT type, cluster size, reserved sectors, FAT count, root entries, media byte,
// geometry, label, size. The boot sectors of both are compared afterwards (layout_same); mkfs.fat
// works out its own FAT size, shown beside ours.
//
// Ours reads back every sector it writes; mkfs.fat does not. The pause the formatter gives the
// device after announcing the format (100 ms) is time the device is given, not work, which a
// user waits for on a real player with either tool: ours sleeps it, and mkfs.fat, which knows no
// device, is charged the same. Both run on one clock 1000 times faster than real time
// (clock_scale), so that the pause is 0.1 ms of each side (pause_ms) and a run stays short.
// Left out: finding, opening and locking the volume (timed with the whole update in
// update_bench). Judged by mkfs.fat's time over ours (goal: at least 1, ours no slower).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/config_info.h"
#include "core/format_plan.h"
#include "core/formatter.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "tests/support/fat_check.h"
#include "tests/support/image_builder.h"
#include "tests/support/test_access.h"

extern char** environ;

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr char kLabel[] = "MORVANE";
constexpr double kClockScale = 1000;
// The format's pause in real milliseconds on that clock.
constexpr double kPauseMs = static_cast<double>(CKrFormatPlan::kFormattingPauseMs) / kClockScale;
// Runs of `mkfs.fat --help` whose median stands for what starting mkfs.fat costs.
constexpr int kStartRuns = 5;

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
    data.fill = 0;  // a new volume reads as zeros, as mkfs.fat's new sparse file does
    drives.push_back(data);
    state.drives = drives;
    return state;
}

// Runs a program to its end with its output into `output`; its exit status, or -1.
int Spawn(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        output->append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool Fsync(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::vector<uint8_t> ReadAt(const std::string& file, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
        ::close(fd);
    }
    return bytes;
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= uint32_t{b[at + i]} << (8 * i);
    }
    return v;
}

// The layout a boot sector describes.
struct Layout {
    uint32_t partitionStart = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reserved = 0;
    uint32_t fats = 0;
    uint32_t rootEntries = 0;
    uint32_t media = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t heads = 0;
    uint32_t hidden = 0;
    uint32_t totalSectors = 0;
    uint32_t fatSectors = 0;
    bool fat32 = false;

    static Layout Of(const std::string& file, uint32_t partitionStart) {
        const std::vector<uint8_t> bs =
            ReadAt(file, uint64_t{partitionStart} * kSectorSize, kSectorSize);
        Layout l;
        l.partitionStart = partitionStart;
        l.sectorsPerCluster = bs[13];
        l.reserved = Le(bs, 14, 2);
        l.fats = bs[16];
        l.rootEntries = Le(bs, 17, 2);
        l.media = bs[21];
        l.sectorsPerTrack = Le(bs, 24, 2);
        l.heads = Le(bs, 26, 2);
        l.hidden = Le(bs, 28, 4);
        l.totalSectors = Le(bs, 19, 2) != 0 ? Le(bs, 19, 2) : Le(bs, 32, 4);
        l.fatSectors = Le(bs, 22, 2);
        l.fat32 = l.fatSectors == 0;
        if (l.fat32) {
            l.fatSectors = Le(bs, 36, 4);
        }
        return l;
    }
    // Everything but the FAT size, which each tool works out itself.
    bool SameAs(const Layout& o) const {
        return partitionStart == o.partitionStart && sectorsPerCluster == o.sectorsPerCluster &&
               reserved == o.reserved && fats == o.fats && rootEntries == o.rootEntries &&
               media == o.media && sectorsPerTrack == o.sectorsPerTrack && heads == o.heads &&
               hidden == o.hidden && fat32 == o.fat32 &&
               // mkfs.fat is told the size in 1 KiB blocks: an odd sector count may differ by one.
               totalSectors + 1 >= o.totalSectors && o.totalSectors + 1 >= totalSectors;
    }
};

// A folder player whose data volume of `bytes` lives in a plain file, found and locked by a
// transport: everything our format needs, made before it is timed.
struct OurVolume {
    explicit OurVolume(const std::filesystem::path& folder, uint64_t bytes)
        : clock(kClockScale), scaledTime({.clock = &clock}), updater(&config) {
        player = sim::SimPlayer::Create(folder, PlayerWithVolume(bytes), &error);
        if (!player || !player->KeepDataDrivesPlain(folder, &error)) {
            return;
        }
        backend = std::make_unique<plat::ScopedServices>(bus.AsServices());
        bus.Plug(player);
        config.SetFileSystem(kFileSystemAuto);
        krtest::TestAccess::SetMode(updater, kModeHostlinkMsc);
        transport = std::make_unique<CKrScsi_Nt>(&updater);
        if (transport->FindVolume(0, 0) != 0 || transport->Open() != 0 || transport->Lock(0) != 0) {
            error = "the simulated volume cannot be opened";
            return;
        }
        file = player->PlainDataFile(0).string();
        ok = true;
    }
    ~OurVolume() {
        if (transport) {
            (void)transport->Unlock(0);  // the benchmark's own clean-up
            (void)transport->Close();
        }
    }

    plat::ScaledClock clock;
    plat::ScopedServices scaledTime;
    std::string error;
    std::shared_ptr<sim::SimPlayer> player;
    sim::MscBus bus;
    std::unique_ptr<plat::ScopedServices> backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    std::unique_ptr<CKrScsi_Nt> transport;
    std::string file;
    bool ok = false;
};

void BM_FormatOursBesideMkfsFat(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    const std::string mkfs = krtest::FindTool("mkfs.fat");
    if (mkfs.empty()) {
        state.SkipWithError("mkfs.fat is not installed (scripts/setup)");
        return;
    }
    std::vector<double> ours;
    std::vector<double> oursFormat;
    std::vector<double> theirs;
    Layout oursLayout;
    Layout theirLayout;
    for (auto _ : state) {
        krtest::TempDir dir;
        std::string ourFile;
        double oursMs = 0;
        {
            OurVolume volume(dir.Path() / "player", bytes);
            if (!volume.ok) {
                state.SkipWithError(volume.error.c_str());
                return;
            }
            ourFile = volume.file;
            CKrFormatter formatter(&volume.updater, nullptr, volume.transport.get());
            const auto start = std::chrono::steady_clock::now();
            const bool formatted = formatter.Format(1, kLabel, 7, 0) == 0;
            oursFormat.push_back(krbench::MsSince(start));
            const bool flushed = formatted && Fsync(ourFile);
            oursMs = krbench::MsSince(start);
            if (!flushed) {
                state.SkipWithError("our format failed");
                return;
            }
        }
        const std::vector<uint8_t> mbr = ReadAt(ourFile, 0, kSectorSize);
        oursLayout = Layout::Of(ourFile, Le(mbr, 446 + 8, 4));

        // mkfs.fat with that layout on a sparse file of the same size, then the same flush.
        const std::string theirFile = (dir.Path() / "mkfs.img").string();
        {
            const int fd = ::open(theirFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
                state.SkipWithError("cannot create the sparse file");
                return;
            }
            ::close(fd);
        }
        const Layout& l = oursLayout;
        std::vector<std::string> argv{
            mkfs,
            "-F",
            l.fat32 ? "32" : "16",
            "-s",
            std::to_string(l.sectorsPerCluster),
            "-R",
            std::to_string(l.reserved),
            "-f",
            std::to_string(l.fats),
            "-M",
            std::to_string(l.media),
            "-h",
            std::to_string(l.hidden),
            "-g",
            std::to_string(l.heads) + "/" + std::to_string(l.sectorsPerTrack),
            "-S",
            std::to_string(kSectorSize),
            "-n",
            kLabel,
            "-a",
            "--offset=" + std::to_string(l.partitionStart)};
        if (!l.fat32) {
            argv.insert(argv.end(), {"-r", std::to_string(l.rootEntries)});
        }
        argv.push_back(theirFile);
        argv.push_back(std::to_string(uint64_t{l.totalSectors} * kSectorSize / 1024));
        std::vector<double> starts;
        for (int i = 0; i < kStartRuns; ++i) {
            std::string help;
            const auto begin = std::chrono::steady_clock::now();
            (void)Spawn({mkfs, "--help"}, &help);
            starts.push_back(krbench::MsSince(begin));
        }
        std::string mkfsOutput;
        const auto start = std::chrono::steady_clock::now();
        const int mkfsRc = Spawn(argv, &mkfsOutput);
        const bool theirsFlushed = mkfsRc == 0 && Fsync(theirFile);
        const double theirsMs = krbench::MsSince(start) - krbench::Median(starts) + kPauseMs;
        if (!theirsFlushed) {
            state.SkipWithError(("mkfs.fat failed: " + mkfsOutput).c_str());
            return;
        }
        theirLayout = Layout::Of(theirFile, l.partitionStart);
        ours.push_back(oursMs);
        theirs.push_back(theirsMs);
        state.SetIterationTime(oursMs / 1000.0);
    }
    const double o = krbench::Median(ours);
    const double t = krbench::Median(theirs);
    state.counters["ours_ms"] = o;
    state.counters["ours_without_fsync_ms"] = krbench::Median(oursFormat);
    state.counters["mkfs_fat_ms"] = t;
    state.counters["clock_scale"] = kClockScale;
    state.counters["pause_ms"] = kPauseMs;
    state.counters["mkfs_over_ours"] = o > 0 ? t / o : 0;
    state.counters["layout_same"] = oursLayout.SameAs(theirLayout) ? 1 : 0;
    state.counters["our_fat_sectors"] = oursLayout.fatSectors;
    state.counters["mkfs_fat_sectors"] = theirLayout.fatSectors;
}

// 256 MiB, 4 GiB and 32 GiB.
BENCHMARK(BM_FormatOursBesideMkfsFat)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
