// The engine's device search through the real Linux backends, against the simulated player in
// a umockdev testbed: from every mode the testbed can present to a player that takes an update,
// at a scan and at START, with the log lines the simulated backend gives for the same roads.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/text.h"
#include "plat/volumes.h"
#include "tests/linux/linux_engine_rig.h"

namespace {

using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;
using Lines = std::vector<std::wstring>;

constexpr int kScan = 0;
constexpr int kStart = 1;

const std::wstring kLooking = L"Looking for any KRVX MSC, MTP, HID, or Recovery device.";
const std::wstring kFoundHostlink = L"Found Hostlink MSC device.";
const std::wstring kFoundLimited = L"Found Limited MSC device (SDK2.6xx).";
const std::wstring kFoundUpdater = L"Found Updater MSC device.";
const std::wstring kFoundRecovery = L"Found Player Recovery Class device.";
const std::wstring kFoundHid = L"Found HID device.";
const std::wstring kUsable =
    L"Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds.";
const std::wstring kShouldBeReady = L"The device should now be in a mode that supports updating.";
const std::wstring kWaitRecovery = L"Waiting for a Player Recovery Class device or a HID device...";
const std::wstring kWaitUpdater = L"Waiting for an UPDATER MSC device...";
const std::wstring kWaitDrive = L"Waitng for up to 2 minutes for a new Drive to mount...";
const std::wstring kDriveMounted = L"A new Drive mounted. Wait 10 seconds for it to stablize...";
const std::wstring kDone = L"  Done. (PASS)";
const std::wstring kTryRecovery = L"Trying to Reset To Recovery.";
const std::wstring kToRecoveryClass = L"Downloading firmware to a Player Recovery Class device...";
const std::wstring kToHid = L"Downloading firmware to a HID device...";

// The engine's own lines (the device's detail lines are indented; of the engine's, only the
// download's result is).
Lines EngineLines(const krtest::EngineRig& rig) {
    Lines out;
    for (const std::wstring& line : rig.Lines()) {
        if (line.rfind(L" ", 0) != 0 || line.rfind(L"  Done. (", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::string Join(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += "\n  " + plat::ToUtf8(l);
    }
    return out;
}

Lines DownloadRoad(const std::wstring& found, const std::wstring& downloading) {
    return {found,         downloading,  kDone,         kWaitDrive,
            kDriveMounted, kWaitUpdater, kFoundUpdater, kShouldBeReady};
}

Lines Concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LinuxSearch, FromEveryModeTheTestbedPresentsToAPlayerThatTakesAnUpdate) {
    struct Case {
        const char* what;
        sim::Mode mode;
        uint16_t chipId;
        int updating;
        int finalMode;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"hostlink, scan",
         sim::Mode::Hostlink,
         0x3700,
         kScan,
         kModeHostlinkMsc,
         {kLooking, kFoundHostlink, kUsable}},
        {"hostlink, START",
         sim::Mode::Hostlink,
         0x3700,
         kStart,
         kModeHostlinkMsc,
         {kLooking, kFoundHostlink, kUsable}},
        {"updater, scan",
         sim::Mode::Updater,
         0x3700,
         kScan,
         kModeUpdaterMsc,
         {kLooking, kFoundUpdater, kUsable}},
        {"updater, START",
         sim::Mode::Updater,
         0x3700,
         kStart,
         kModeUpdaterMsc,
         {kLooking, kFoundUpdater, kUsable}},
        {"limited, scan",
         sim::Mode::Limited,
         0x3700,
         kScan,
         kModeLimitedMsc,
         {kLooking, kFoundLimited, L"Trying to ResetToUpdater mode on 7Cxx or 7Dxx.",
          L"Sending ResetToUpdater(0x44) cmd to MSC device. (FAIL)", kTryRecovery,
          L"Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)"}},
        // The forced recovery erases the boot manager and resets the chip over SG_IO; the
        // player comes back as a recovery-class device that libusb writes the image to.
        {"limited, START", sim::Mode::Limited, 0x3700, kStart, kModeUpdaterMsc,
         Concat({kLooking, kFoundLimited, kFoundLimited, kTryRecovery,
                 L"Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)",
                 L"Trying to Erase BootManager and Reset Chip to force Recovery mode on 7Bxx.",
                 L"Sending EraseLogicalDrive(BootManager) and ChipReset cmds to MSC device.",
                 L"Sending the ChipReset(0x31) command).", kWaitRecovery},
                DownloadRoad(kFoundRecovery, kToRecoveryClass))},
        {"recovery class, scan", sim::Mode::Recovery, 0x3700, kScan, kModeUpdaterMsc,
         Concat({kLooking, kFoundRecovery}, DownloadRoad(kFoundRecovery, kToRecoveryClass))},
        {"recovery class, START", sim::Mode::Recovery, 0x3700, kStart, kModeUpdaterMsc,
         Concat({kLooking, kFoundRecovery}, DownloadRoad(kFoundRecovery, kToRecoveryClass))},
        {"HID, scan", sim::Mode::Hid, 0x7D00, kScan, kModeUpdaterMsc,
         Concat({kLooking, kFoundHid}, DownloadRoad(kFoundHid, kToHid))},
        {"HID, START", sim::Mode::Hid, 0x7D00, kStart, kModeUpdaterMsc,
         Concat({kLooking, kFoundHid}, DownloadRoad(kFoundHid, kToHid))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(c.mode, {8ull << 20}, c.chipId);
        LinuxEngineRig rig(options);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        const std::string diskBefore = rig.Devices().DiskOf(0);
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(c.updating), 0);
        EXPECT_EQ(rig.Updater().GetMode(), c.finalMode);
        EXPECT_EQ(EngineLines(rig.Engine()), c.lines) << Join(rig.Engine().Lines());
        if (c.finalMode == kModeUpdaterMsc || c.finalMode == kModeHostlinkMsc) {
            // The letter the engine holds is the disk the player is now.
            const auto record = plat::CurrentVolumes().Resolve(rig.Updater().GetDriveLetter());
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->wholeDiskNode, "/dev/" + rig.Devices().DiskOf(0));
            EXPECT_EQ(rig.Updater().LoadFirmwareImages(), 0);
        }
        // A player that restarted is a new disk, as the kernel names it; the old node leads
        // nowhere (and never to a disk of the machine's own).
        const bool restarted =
            std::find(c.lines.begin(), c.lines.end(), kWaitDrive) != c.lines.end();
        if (restarted && !diskBefore.empty()) {
            EXPECT_NE(rig.Devices().DiskOf(0), diskBefore);
            errno = 0;
            EXPECT_LT(::open(("/dev/" + diskBefore).c_str(), O_RDONLY | O_CLOEXEC), 0);
            EXPECT_EQ(errno, ENOENT);
        }
        const krtest::UmockdevPlayer::Counts counts = rig.Devices().GetCounts();
        EXPECT_EQ(counts.machineDiskOpens, 0) << "sda is not the player's";
        if (c.mode == sim::Mode::Recovery ||
            (c.updating == kStart && c.mode == sim::Mode::Limited)) {
            EXPECT_GT(counts.urbs, 0) << "the image went through usbfs";
        }
        if (c.mode == sim::Mode::Hid) {
            EXPECT_GT(counts.hidReports, 0) << "the image went through hidraw";
        }
    }
}

}  // namespace
