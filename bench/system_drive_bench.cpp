// Host-side cost of writing and verifying a 16 MiB firmware image on a system drive of the
// simulated player, with no device latency: the throughput the chunking, the command objects
// and the transport allow, and the memory they need on top of the image.
//
// The player keeps its drive bytes in memory; one write before the measurement makes them
// resident, so that the growth of the peak is what the host needs on top of the image.
//
// A second run replaces the transport's road to the device (a worker thread per request, the
// simulated player's command decoding and storage) by an in-process stand-in, so that the cost
// of the drive layer itself shows: chunk buffers, image reads, command objects, the compare.
//
// A third run keeps the player in a folder (sparse media files and player.json), as the
// simulator tool does: what its file storage and its description add.
//
// Budget: above 400 MB/s (ten times what USB 2.0 carries), peak resident memory during the
// write and verify below the image size plus 32 MiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "plat/services.h"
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

// `inFolder`: the player keeps its drives in sparse files and its description in player.json of
// a folder, as a player of the simulator tool does.
void WriteAndVerifyOnPlayer(benchmark::State& state, bool inFolder) {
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
    std::shared_ptr<sim::SimPlayer> player;
    if (inFolder) {
        std::string error;
        player = sim::SimPlayer::Create(folder.Path() / "player", playerState, &error);
        if (!player) {
            state.SkipWithError(error.c_str());
            return;
        }
    } else {
        player = std::make_shared<sim::SimPlayer>(playerState);
    }
    sim::MscBus bus;
    bus.Plug(player);
    plat::ScopedServices backend(bus.AsServices());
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

    uint32_t steps = 0;
    if (drive.Write(&steps) != 0) {
        state.SkipWithError("the first write failed");
        return;
    }
    ResetPeakResident();
    const long baseKib = PeakResidentKib();
    for (auto _ : state) {
        if (drive.Write(&steps) != 0 || drive.Verify() != 0) {
            state.SkipWithError("write or verify failed");
            break;
        }
        player->ClearCommandLog();  // the player's own record, not the host's memory
    }
    const long peakKib = PeakResidentKib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kImageBytes));
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKib) / 1024.0;
    state.counters["peak_growth_MiB"] = static_cast<double>(peakKib - baseKib) / 1024.0;
    state.counters["budget_MiB"] = static_cast<double>(kImageBytes + (32u << 20)) / (1 << 20);
}

void BM_SystemDriveWriteAndVerify(benchmark::State& state) {
    WriteAndVerifyOnPlayer(state, false);
}

void BM_SystemDriveWriteAndVerifyFolderPlayer(benchmark::State& state) {
    WriteAndVerifyOnPlayer(state, true);
}

// Answers the few commands a system drive sends, at once and on the calling thread, from a
// buffer standing in for the drive.
class InProcessTransport : public CKrScsi_Nt {
public:
    InProcessTransport(CKrUpdater* owner, uint32_t sectorSize, size_t bytes)
        : CKrScsi_Nt(owner), m_sectorSize(sectorSize), m_media(bytes, 0xFF) {}

    int SendCommand(CKrByteArray* command, int, int, CKrByteArray* dataIn, int) override {
        const uint8_t* cdb = command->Data();
        auto be = [cdb](int at, int width) {
            uint64_t v = 0;
            for (int i = 0; i < width; ++i) {
                v = (v << 8) | cdb[at + i];
            }
            return v;
        };
        if (cdb[0] == kVendorRead && cdb[1] == kCmdGetLogicalDriveInfo) {
            return dataIn->WriteUInt32BE(m_sectorSize, 0);
        }
        if (cdb[1] == kCmdWriteLogicalDriveSector || cdb[1] == kCmdReadLogicalDriveSector) {
            const uint64_t offset = be(3, 8) * m_sectorSize;
            const uint64_t length = be(11, 4) * m_sectorSize;
            if (offset > m_media.size() || length > m_media.size() - offset) {
                return kErrScsiCommandFailed;
            }
            if (cdb[1] == kCmdWriteLogicalDriveSector) {
                std::memcpy(m_media.data() + offset, command->Data() + 16, length);
            } else {
                std::memcpy(dataIn->Data(), m_media.data() + offset, length);
            }
        }
        return 0;
    }

private:
    uint32_t m_sectorSize;
    std::vector<uint8_t> m_media;
};

void BM_SystemDriveWriteAndVerifyHostOnly(benchmark::State& state) {
    const auto sectorSize = static_cast<uint32_t>(state.range(0));
    krtest::ScratchFolder folder;
    krtest::ScopedCurrentDirectory cwd(folder.Path());
    krtest::WriteFile(folder.Path() / "boot.qfw", krtest::TaggedImageOfSize(kImageBytes));
    CKrConfigInfo config(std::vector<CKrDriveTableRow>{
        {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
        {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
        {"boot.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
    });
    CKrUpdater updater(&config);
    InProcessTransport transport(&updater, sectorSize, kDriveBytes);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    (void)drive.SetDriveTableRow(kRowBoot);  // always 0
    drive.SetTag(kTagBootManager);
    const KrAllocationEntry entry{kDriveNumber, kDriveTypeSystem, kTagBootManager, kDriveBytes};
    uint32_t steps = 0;
    if (drive.Init(&transport, &updater, &entry, 0) != 0 || drive.Write(&steps) != 0) {
        state.SkipWithError("the image could not be written");
        return;
    }
    ResetPeakResident();
    const long baseKib = PeakResidentKib();
    for (auto _ : state) {
        if (drive.Write(&steps) != 0 || drive.Verify() != 0) {
            state.SkipWithError("write or verify failed");
            break;
        }
    }
    const long peakKib = PeakResidentKib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kImageBytes));
    state.counters["peak_growth_MiB"] = static_cast<double>(peakKib - baseKib) / 1024.0;
}

BENCHMARK(BM_SystemDriveWriteAndVerifyHostOnly)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(0x20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SystemDriveWriteAndVerify)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(0x20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SystemDriveWriteAndVerifyFolderPlayer)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
