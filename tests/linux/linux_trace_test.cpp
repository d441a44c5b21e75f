// What the Linux backends tell of the system below them, read from the trace while the
// simulated player is served by the umockdev testbed: every SG_IO command on the line below the
// core's own one, with its status and sense, and one failure provoked per backend, each told
// with its call, its device node or file and the code of its own domain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/file_access.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/linux/udev_device_changes.h"
#include "plat/mtp.h"
#include "plat/services.h"
#include "plat/text.h"
#include "plat/trace.h"
#include "plat/volumes.h"
#include "sim/recovery_device.h"
#include "tests/linux/linux_engine_rig.h"
#include "tests/support/trace_recorder.h"
#include "tests/support/traced_child.h"

namespace fs = std::filesystem;

namespace {

using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;
using krtest::TraceRecorder;

constexpr const wchar_t* kTraceIndent = L"      ";
// The MTP player's switch to updater mode.
constexpr uint16_t kResetToUpdater = 0x97F4;

// The trace in the engine's log, as the program's log takes it: one entry per line, on the
// thread that traced.
class TraceIntoLog final : public plat::TraceSink {
public:
    explicit TraceIntoLog(CKrBaseToLogger* log)
        : m_log(log), m_installed(this, plat::TraceLevel::kCommand) {}
    void OnTrace(plat::TraceLevel, const std::string& line) override {
        (void)m_log->Log(kTraceIndent + plat::FromUtf8(line));  // a recording log keeps it
    }

private:
    CKrBaseToLogger* m_log;
    plat::ScopedTraceSink m_installed;
};

bool StartsWith(const std::wstring& text, const std::wstring& start) {
    return text.rfind(start, 0) == 0;
}

std::string Joined(const std::vector<std::wstring>& lines) {
    std::string text;
    for (const std::wstring& line : lines) {
        text += plat::ToUtf8(line) + "\n";
    }
    return text;
}

TEST(LinuxTrace, EveryCommandsSgIoLineFollowsTheCoresOwnWithItsStatusAndSense) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {8ull << 20});
    LinuxEngineRig rig(options);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    // The third command the player sees answers CHECK CONDITION.
    sim::ScsiFault fault;
    fault.kind = sim::ScsiFault::Kind::CheckCondition;
    fault.nthCall = 3;
    rig.Player().AddFault(fault);
    {
        TraceIntoLog trace(&rig.Engine().Log());
        (void)rig.Updater().PrepareDeviceForUpdate(1);  // the lines are what is looked at
    }
    const std::vector<std::wstring> lines = rig.Engine().Lines();
    const std::wstring node = plat::FromUtf8("/dev/" + rig.Devices().DiskOf(0));
    int commands = 0;
    bool senseSeen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool formal = StartsWith(lines[i], L"    Sending Formal SCSI cmd: 0x");
        const bool vendor = StartsWith(lines[i], L"    Sending Vendor-Specific SCSI ");
        if (!formal && !vendor) {
            continue;
        }
        ++commands;
        SCOPED_TRACE(plat::ToUtf8(lines[i]));
        ASSERT_LT(i + 1, lines.size());
        const std::wstring& sgIo = lines[i + 1];
        ASSERT_TRUE(StartsWith(sgIo, kTraceIndent + (L"sg_io: SG_IO " + node + L": cdb ")))
            << plat::ToUtf8(sgIo);
        if (formal) {
            // "cmd: 0x12(18)": the block's first byte.
            const std::wstring opcode = lines[i].substr(31, 2);
            EXPECT_NE(sgIo.find(L": cdb " + opcode), std::wstring::npos) << plat::ToUtf8(sgIo);
        }
        if (sgIo.find(L"status 0x02") == std::wstring::npos) {
            EXPECT_NE(sgIo.find(L"status 0x00, host 0x00"), std::wstring::npos);
            continue;
        }
        // The core's sense line follows, with the bytes the trace showed.
        senseSeen = true;
        const size_t at = sgIo.find(L", sense ");
        ASSERT_NE(at, std::wstring::npos) << plat::ToUtf8(sgIo);
        ASSERT_LT(i + 2, lines.size());
        EXPECT_EQ(lines[i + 2], L"     SCSI SENSE ERROR! data: " + sgIo.substr(at + 8));
    }
    EXPECT_GE(commands, 3) << Joined(lines);
    EXPECT_TRUE(senseSeen) << Joined(lines);
}

// One failure per backend, provoked where the testbed lets the kernel fail, and the line the
// trace gives for it.
struct Provocation {
    const char* backend;
    sim::Mode mode;
    uint16_t chipId;
    std::function<void(LinuxEngineRig&)> provoke;  // before the search
    std::function<void(LinuxEngineRig&)> act;      // null: the search at START
    std::vector<std::string> parts;                // what one failure line holds
};

TEST(LinuxTrace, OneFailurePerBackendIsToldWithItsCallNodeAndCode) {
    const Provocation rows[] = {
        {"SG_IO: the control call fails",
         sim::Mode::Updater,
         0x3700,
         [](LinuxEngineRig& rig) {
             sim::ScsiFault fault;
             fault.kind = sim::ScsiFault::Kind::ControlFailure;
             fault.sysError = EIO;
             fault.nthCall = 2;
             rig.Player().AddFault(fault);
         },
         nullptr,
         {"sg_io: SG_IO /dev/sd", ": cdb ", "failed: errno 5 ("}},
        {"libusb: the URB cannot be submitted",
         sim::Mode::Recovery,
         0x3700,
         [](LinuxEngineRig& rig) {
             rig.World().Rom().FailWrite(0, sim::WriteFault::SubmitFailure);
         },
         nullptr,
         {"libusb: libusb_submit_transfer 1-4 failed: LIBUSB_ERROR_IO (-1)"}},
        {"libusb: the transfer ends in an error",
         sim::Mode::Recovery,
         0x3700,
         [](LinuxEngineRig& rig) { rig.World().Rom().FailWrite(0, sim::WriteFault::Error); },
         nullptr,
         {"libusb: bulk OUT transfer 1-4 failed: LIBUSB_TRANSFER_ERROR"}},
        {"hidraw: an output report is refused",
         sim::Mode::Hid,
         0x7D00,
         [](LinuxEngineRig& rig) { rig.World().Rom().FailWrite(0, sim::WriteFault::Error); },
         nullptr,
         {"hidraw: write of an output report to /dev/hidraw", "failed: errno "}},
        {"sysfs: a disk without its device number",
         sim::Mode::Updater,
         0x3700,
         [](LinuxEngineRig& rig) {
             fs::remove(rig.Devices().Root() / "sys" / "block" / rig.Devices().DiskOf(0) / "dev");
         },
         [](LinuxEngineRig&) { (void)plat::CurrentVolumes().LogicalDriveMask(); },
         {"sysfs: open /sys/block/sd", "/dev failed: errno 2 ("}},
        {"files: a host folder that cannot be removed",
         sim::Mode::Updater,
         0x3700,
         nullptr,
         [](LinuxEngineRig& rig) {
             fs::create_directory(rig.Engine().Folder() / "HDS");
             krtest::WriteHostFile(rig.Engine().Folder() / "HDS" / "kept.dat", "licence");
             std::unique_ptr<plat::Directory> base;
             ASSERT_EQ(plat::CurrentFileAccess().OpenHostBase(&base), plat::FsResult::kOk);
             EXPECT_EQ(base->RemoveFolder("HDS"), plat::FsResult::kFailed);
         },
         {"files: rmdir ", "/HDS failed: errno 39 ("}},
        {"libmtp: the player restarts before it answers",
         sim::Mode::Mtp,
         0x3700,
         [](LinuxEngineRig& rig) {
             rig.World().Mtp().InjectFault({kResetToUpdater, 1, true, 0, true});
         },
         [](LinuxEngineRig&) {
             std::vector<plat::MtpDeviceInfo> devices;
             ASSERT_EQ(plat::lnx::LinuxMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
             ASSERT_EQ(devices.size(), 1u);
             auto connection = plat::lnx::LinuxMtpBus().Open(devices[0]);
             ASSERT_NE(connection, nullptr);
             plat::MtpResponse response;
             EXPECT_EQ(connection->VendorOperation(kResetToUpdater, {0}, false, &response),
                       plat::MtpStatus::TransportError);
         },
         {"libmtp: LIBMTP_Custom_Operation 0x97F4 on bus 1 device ",
          " failed: LIBMTP_ERROR_PTP_LAYER (2) PTP Layer error 02ff: "}},
        {"udev: no file for the monitor's socket",
         sim::Mode::Updater,
         0x3700,
         nullptr,
         [](LinuxEngineRig&) {
             // The limit is the process's own: a child takes it, and its lines come back.
             const krtest::ChildRun run = krtest::RunTracedInChild([] {
                 plat::lnx::UdevDeviceChanges changes;
                 if (changes.Subscribe([] {}) == nullptr) {
                     return 3;  // with files to spare the monitor is made
                 }
                 if (!krtest::AllowOpenFilesBeyondThoseHeld(0)) {
                     return 2;
                 }
                 return changes.Subscribe([] {}) == nullptr ? 0 : 1;
             });
             EXPECT_EQ(run.status, 0) << "no monitor without its socket\n" << run.Joined();
             for (const std::string& line : run.lines) {
                 plat::Trace(plat::TraceLevel::kFailure, line);
             }
         },
         {"udev: udev_monitor_new_from_netlink udev failed: errno 24 ("}},
    };
    for (const Provocation& row : rows) {
        SCOPED_TRACE(row.backend);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(row.mode, {8ull << 20}, row.chipId);
        LinuxEngineRig rig(options);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        TraceRecorder trace;
        if (row.provoke) {
            row.provoke(rig);
        }
        if (row.act) {
            row.act(rig);
        } else {
            // The search may get over the fault (the volume search tries the next letter): the
            // trace is what is looked at.
            (void)rig.Updater().PrepareDeviceForUpdate(1);
        }
        EXPECT_FALSE(trace.With(row.parts).empty()) << trace.Joined();
    }
}

}  // namespace
