// Host-side cost of writing and verifying a 16 MiB firmware image on a system drive of the
// simulated player, with no device latency: the throughput the chunking, the command objects
// and the transport allow, and the memory they need on top of the image.
//
// The player keeps its drive bytes in memory; one write before the measurement makes them
// resident, so that the growth of the peak is what the host needs on top of the image.
//
// Each iteration also writes and verifies the same image through a stand-in transport that
// answers in process on the calling thread (no request worker, no simulated player), so that
// the cost of the drive layer itself shows beside it in the same run: command objects, the
// image bytes placed behind each block, the compare. The ratio of the two throughputs is what
// the request worker and the simulated player add.
//
// A further run keeps the player in a folder (sparse media files and player.json), as the
// simulator tool does: what its file storage and its description add.
//
// Budget: above 400 MB/s (ten times what USB 2.0 carries), peak resident memory during the
// write and verify below the image size plus 32 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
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

const std::vector<CKrDriveTableRow> kDriveTable{
    {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
    {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
    {"boot.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
};

// Answers the few commands a system drive sends, at once and on the calling thread, from a
// buffer standing in for the drive.
class InProcessTransport : public CKrScsi_Nt {
public:
    InProcessTransport(CKrUpdater* owner, uint32_t sectorSize, size_t bytes)
        : CKrScsi_Nt(owner), m_sectorSize(sectorSize), m_media(bytes, 0xFF) {}

    // Each command whole on this thread, through SendCommand below, as a transport without a
    // worker carries it.
    int BeginDdiApiCommand(CKrDdiApi* command) override {
        return CKrScsi::BeginDdiApiCommand(command);
    }
    int EndDdiApiCommand(CKrDdiApi* command) override { return CKrScsi::EndDdiApiCommand(command); }
    bool QueueDdiApiCommand(CKrDdiApi*, ReplyCheck) override { return false; }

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

// A boot-manager drive bound to a transport, written once so that both sides' memory is
// resident before anything is measured.
bool PrepareDrive(CKrSystemDrive* drive, CKrScsi* transport, CKrUpdater* updater) {
    (void)drive->SetDriveTableRow(kRowBoot);  // always 0
    drive->SetTag(kTagBootManager);
    const KrAllocationEntry entry{kDriveNumber, kDriveTypeSystem, kTagBootManager, kDriveBytes};
    uint32_t steps = 0;
    return drive->Init(transport, updater, &entry, 0) == 0 && drive->Write(&steps) == 0;
}

double WriteAndVerifyMs(CKrSystemDrive* drive, bool* ok) {
    uint32_t steps = 0;
    const auto start = std::chrono::steady_clock::now();
    *ok = drive->Write(&steps) == 0 && drive->Verify() == 0;
    return krbench::MsSince(start);
}

double MiBps(double ms) {
    return ms > 0 ? (static_cast<double>(kImageBytes) / krbench::kMiB) / (ms / 1000.0) : 0;
}

// `inFolder`: the player keeps its drives in sparse files and its description in player.json of
// a folder, as a player of the simulator tool does.
void WriteAndVerifyOnPlayer(benchmark::State& state, bool inFolder) {
    const auto sectorSize = static_cast<uint32_t>(state.range(0));
    krtest::ScratchFolder folder;
    krtest::ScopedHostFolder hostFolder(folder.Path());
    krtest::WriteFile(folder.Path() / "boot.qfw", krtest::TaggedImageOfSize(kImageBytes));

    CKrConfigInfo config(kDriveTable);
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
    InProcessTransport standIn(&updater, sectorSize, kDriveBytes);
    CKrSystemDrive hostOnly(0x0409, "CKrSystemDrive");
    if (!PrepareDrive(&drive, &transport, &updater) ||
        !PrepareDrive(&hostOnly, &standIn, &updater)) {
        state.SkipWithError("the first write failed");
        return;
    }

    krbench::ResetPeakResident();
    const long baseKib = krbench::StatusKib("VmHWM:");
    std::vector<double> onPlayer;
    std::vector<double> inProcess;
    for (auto _ : state) {
        bool ok = false;
        const double ms = WriteAndVerifyMs(&drive, &ok);
        player->ClearCommandLog();  // the player's own record, not the host's memory
        bool hostOk = true;
        if (!inFolder) {
            inProcess.push_back(WriteAndVerifyMs(&hostOnly, &hostOk));
        }
        if (!ok || !hostOk) {
            state.SkipWithError("write or verify failed");
            break;
        }
        onPlayer.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    const long peakKib = krbench::StatusKib("VmHWM:");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kImageBytes));
    const double playerMiBps = MiBps(krbench::Median(onPlayer));
    state.counters["through_player_MiBps"] = playerMiBps;
    if (!inProcess.empty()) {
        const double hostMiBps = MiBps(krbench::Median(inProcess));
        state.counters["host_only_MiBps"] = hostMiBps;
        state.counters["host_only_over_player"] = playerMiBps > 0 ? hostMiBps / playerMiBps : 0;
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(peakKib - baseKib) / 1024.0;
    state.counters["budget_MiB"] = static_cast<double>(kImageBytes + (32u << 20)) / krbench::kMiB;
}

void BM_SystemDriveWriteAndVerify(benchmark::State& state) {
    WriteAndVerifyOnPlayer(state, false);
}

void BM_SystemDriveWriteAndVerifyFolderPlayer(benchmark::State& state) {
    WriteAndVerifyOnPlayer(state, true);
}

BENCHMARK(BM_SystemDriveWriteAndVerify)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(0x20000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SystemDriveWriteAndVerifyFolderPlayer)
    ->Arg(2048)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
