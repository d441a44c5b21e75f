// Block devices that answer at once have every request carried on the thread that sends it,
// and nothing else differs from the request worker's road: the device sees the same command
// blocks, data and time-outs, and the caller gets the same codes, bytes, sense, error record
// and log lines, for answers that fail as for those that do not. The caller's own work between
// the two halves of a command runs as often either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_array.h"
#include "core/config_info.h"
#include "core/error.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "sim/sim_clock.h"
#include "tests/support/recording_logger.h"
#include "tests/support/spy_block_devices.h"

namespace {

// The simulated bus, answering at once or not as the test says, noting the thread of each call.
class CarrierDevices final : public krtest::SpyBlockDevices {
public:
    CarrierDevices(plat::BlockDevices* inner, bool atOnce)
        : krtest::SpyBlockDevices(inner), m_atOnce(atOnce) {}

    bool CarriesAtOnce() const override { return m_atOnce; }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.insert(std::this_thread::get_id());
        }
        return krtest::SpyBlockDevices::PassThrough(handle, request, reply);
    }
    std::set<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    const bool m_atOnce;
    mutable std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
};

// What the caller learnt from one request.
struct Outcome {
    int rc = 0;
    std::vector<uint8_t> data;  // the reply's bytes, when it succeeded
    uint16_t deviceCode = 0;    // from the sense, when there was one
    int recordedSystemError = 0;
    int meanwhileRuns = 0;
    bool operator==(const Outcome&) const = default;
};

// What the device saw of one request.
struct Seen {
    std::vector<uint8_t> cdb;
    plat::DataDirection direction;
    uint32_t dataLength;
    uint32_t timeoutSeconds;
    uint8_t status;
    bool controlFailed;
    int32_t sysError;
    bool operator==(const Seen&) const = default;
};

constexpr uint8_t kDataDrive = 0;  // the factory's, 512-byte sectors
constexpr uint32_t kSector = 512;

// One run of the same requests over a fresh player.
struct Carried {
    std::vector<Outcome> outcomes;
    std::vector<Seen> seen;
    std::vector<std::wstring> log;
    std::set<std::thread::id> threads;
};

struct Step {
    const char* what;
    sim::ScsiFault fault;  // opcode -1: none
    std::function<Outcome(CKrScsi_Nt&)> send;
};

sim::ScsiFault NoFault() {
    sim::ScsiFault f;
    f.opcode = -1;
    return f;
}

sim::ScsiFault FaultOf(sim::ScsiFault::Kind kind, int opcode, int code) {
    sim::ScsiFault f;
    f.kind = kind;
    f.opcode = opcode;
    f.code = code;
    return f;
}

Outcome ChipId(CKrScsi_Nt& t) {
    CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
    Outcome o;
    o.rc = t.SendDdiApiCommand(&chip);
    uint16_t id = 0;
    if (o.rc == 0 && chip.GetChipMajorRevId(&id) == 0) {
        o.data = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    }
    return o;
}

// The command in halves, with the caller's own work between them while it is on its way.
int SendWithWorkMeanwhile(CKrScsi_Nt& t, CKrDdiApi* command, Outcome* o) {
    if (const int rc = t.BeginDdiApiCommand(command); rc != 0) {
        return rc;
    }
    ++o->meanwhileRuns;
    return t.EndDdiApiCommand(command);
}

Outcome WriteSector(CKrScsi_Nt& t, uint8_t value) {
    CKrWriteLogicalDriveSector w(kDataDrive, kSector, 3, 1, "CKrWriteLogicalDriveSector");
    CKrByteArray data(kSector);
    (void)data.Fill(value);
    Outcome o;
    o.rc = w.SetData(&data);
    if (o.rc == 0) {
        // The written bytes go out while the caller's own work runs meanwhile.
        o.rc = SendWithWorkMeanwhile(t, &w, &o);
    }
    return o;
}

Outcome ReadSector(CKrScsi_Nt& t) {
    CKrReadLogicalDriveSector r(kDataDrive, kSector, 3, 1, "CKrReadLogicalDriveSector");
    Outcome o;
    o.rc = SendWithWorkMeanwhile(t, &r, &o);
    CKrByteArray out(kSector);
    if (o.rc == 0 && r.GetData(&out) == 0) {
        o.data.assign(out.Data(), out.Data() + kSector);
    }
    return o;
}

const std::vector<Step>& Steps() {
    using Kind = sim::ScsiFault::Kind;
    sim::ScsiFault late = FaultOf(Kind::Delay, kVendorRead, kCmdGetChipMajorRevId);
    late.delayMs = 3'600'000;  // far beyond the request's time-out
    sim::ScsiFault shortRead = FaultOf(Kind::ShortReply, kVendorRead, kCmdReadLogicalDriveSector);
    shortRead.replyLength = kSector / 2;
    static const std::vector<Step> steps = {
        {"a vendor read", NoFault(), ChipId},
        {"a sector written", NoFault(), [](CKrScsi_Nt& t) { return WriteSector(t, 0x5A); }},
        {"the sector read back", NoFault(), ReadSector},
        {"a CHECK CONDITION with the device's code",
         FaultOf(Kind::CheckCondition, kVendorWrite, kCmdWriteLogicalDriveSector),
         [](CKrScsi_Nt& t) { return WriteSector(t, 0xA5); }},
        {"a control call that fails", FaultOf(Kind::ControlFailure, kVendorRead, -1), ChipId},
        {"an answer after the time-out", late, ChipId},
        {"a reply cut short", shortRead, ReadSector},
        {"a request after the failures", NoFault(), ReadSector},
    };
    return steps;
}

Carried RunSteps(bool atOnce) {
    sim::ScopedScaledClock clock{1000.0};
    sim::MscBus bus;
    plat::ScopedServices backend(bus.AsServices());
    CarrierDevices devices(&bus, atOnce);
    plat::ScopedServices use({.volumes = &bus, .blockDevices = &devices});
    auto player = std::make_shared<sim::SimPlayer>(sim::PlayerState::Factory(1 << 20));
    bus.Plug(player);
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    krtest::RecordingLogger log;
    updater.SetLogger(&log);
    CKrScsi_Nt transport(&updater);

    Carried run;
    EXPECT_EQ(transport.FindVolume(0, 0), 0);
    EXPECT_EQ(transport.Open(), 0);
    player->ClearCommandLog();
    log.Clear();
    for (const Step& step : Steps()) {
        player->ClearFaults();
        if (step.fault.opcode != -1) {
            player->AddFault(step.fault);
        }
        Outcome o = step.send(transport);
        uint16_t code = 0;
        if (o.rc != 0 && transport.GetSenseDeviceErrorCode(&code)) {
            o.deviceCode = code;
        }
        o.recordedSystemError = KrEngineErrors(&updater)->GetSystemError();
        run.outcomes.push_back(o);
    }
    for (const sim::CommandRecord& r : player->CommandLog()) {
        run.seen.push_back({r.cdb, r.direction, r.dataLength, r.timeoutSeconds, r.status,
                            r.controlFailed, r.sysError});
    }
    run.log = log.Lines();
    run.threads = devices.Threads();
    EXPECT_EQ(transport.Close(), 0);
    return run;
}

TEST(CarryAtOnceTest, TheCallingThreadCarriesWhatTheWorkerWouldWithTheSameAnswers) {
    const Carried worker = RunSteps(false);
    const Carried inlined = RunSteps(true);

    ASSERT_EQ(worker.outcomes.size(), Steps().size());
    ASSERT_EQ(inlined.outcomes.size(), Steps().size());
    for (size_t i = 0; i < Steps().size(); ++i) {
        SCOPED_TRACE(Steps()[i].what);
        const Outcome& w = worker.outcomes[i];
        const Outcome& n = inlined.outcomes[i];
        EXPECT_EQ(n.rc, w.rc);
        EXPECT_EQ(n.data, w.data);
        EXPECT_EQ(n.deviceCode, w.deviceCode);
        EXPECT_EQ(n.recordedSystemError, w.recordedSystemError);
        EXPECT_EQ(n.meanwhileRuns, w.meanwhileRuns);
    }
    EXPECT_EQ(inlined.seen, worker.seen) << "the device saw other requests";
    EXPECT_EQ(inlined.log, worker.log);

    // The table means something: the requests went through, the failures failed as failures.
    EXPECT_EQ(worker.outcomes[0].rc, 0);
    EXPECT_EQ(worker.outcomes[2].data, std::vector<uint8_t>(kSector, 0x5A));
    EXPECT_EQ(worker.outcomes[1].meanwhileRuns, 1);
    EXPECT_EQ(worker.outcomes[3].deviceCode, sim::kDevErrInvalidRequest);
    EXPECT_NE(worker.outcomes[4].rc, 0);
    EXPECT_EQ(worker.outcomes[5].recordedSystemError, ETIMEDOUT);
    EXPECT_TRUE(worker.outcomes[6].data.empty()) << "a short reply gave a whole sector";
    EXPECT_EQ(worker.outcomes[7].data, std::vector<uint8_t>(kSector, 0x5A));

    // Only the thread differs.
    EXPECT_EQ(inlined.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(worker.threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
