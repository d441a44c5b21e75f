#pragma once
// The engine's search roads as its log tells them: the lines it writes on the way from each
// mode a player can be in to one that takes an update. The search tests over the simulated
// backends and over the real Linux backends in a testbed share them: both must tell the same.
#include <cstdint>
#include <string>
#include <vector>

#include "core/updater.h"
#include "plat/text.h"
#include "sim/player_state.h"
#include "tests/sim/engine_rig.h"

namespace krtest::search {

using Lines = std::vector<std::wstring>;

inline constexpr int kScan = 0;
inline constexpr int kStart = 1;

inline const std::wstring kLooking = L"Looking for any KRVX MSC, MTP, HID, or Recovery device.";
inline const std::wstring kFoundHostlink = L"Found Hostlink MSC device.";
inline const std::wstring kFoundLimited = L"Found Limited MSC device (SDK2.6xx).";
inline const std::wstring kFoundUpdater = L"Found Updater MSC device.";
inline const std::wstring kFoundMtp = L"Found MTP device.";
inline const std::wstring kFoundRecovery = L"Found Player Recovery Class device.";
inline const std::wstring kFoundHid = L"Found HID device.";
inline const std::wstring kUsable =
    L"Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds.";
inline const std::wstring kShouldBeReady =
    L"The device should now be in a mode that supports updating.";
inline const std::wstring kWaitRecovery =
    L"Waiting for a Player Recovery Class device or a HID device...";
inline const std::wstring kWaitUpdaterEarly = L"Waiting for a UPDATER MSC device...";
inline const std::wstring kWaitUpdater = L"Waiting for an UPDATER MSC device...";
inline const std::wstring kWaitDrive = L"Waitng for up to 2 minutes for a new Drive to mount...";
inline const std::wstring kDriveMounted =
    L"A new Drive mounted. Wait 10 seconds for it to stablize...";
inline const std::wstring kDone = L"  Done. (PASS)";
inline const std::wstring kTryRecovery = L"Trying to Reset To Recovery.";
inline const std::wstring kToRecoveryClass =
    L"Downloading firmware to a Player Recovery Class device...";
inline const std::wstring kToHid = L"Downloading firmware to a HID device...";
inline const std::wstring kCameBackAsPlayer =
    L"ResetToRecovery Failed. Found Hostlink MSC device when we were expecting a Player "
    L"Recovery Class device.";

// The engine's own lines: the device's detail lines (allocation entries, commands sent, drive
// erases) are indented; of the engine's, only the download's result is.
inline Lines EngineLines(const EngineRig& rig) {
    Lines out;
    for (const std::wstring& line : rig.Lines()) {
        if (line.rfind(L" ", 0) != 0 || line.rfind(L"  Done. (", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

inline std::string Join(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += "\n  " + plat::ToUtf8(l);
    }
    return out;
}

// The download road from a recovery-class or HID device to the updater.
inline Lines DownloadRoad(const std::wstring& found, const std::wstring& downloading) {
    return {found,         downloading,  kDone,         kWaitDrive,
            kDriveMounted, kWaitUpdater, kFoundUpdater, kShouldBeReady};
}

inline Lines Concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One road: a player in `mode` (of the chip family `chipId`), searched for at a scan or at
// START, ends in `finalMode` with these lines of the engine's.
struct Road {
    const char* what;
    sim::Mode mode;
    uint16_t chipId;
    int updating;
    int finalMode;
    Lines lines;
};

// The roads every backend takes alike: mass storage in hostlink, updater and limited mode, the
// recovery class and HID, each at a scan and at START.
inline std::vector<Road> CommonRoads() {
    return {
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
        // A limited player refuses both resets (protocol 2): the scan leaves it as it is.
        {"limited, scan",
         sim::Mode::Limited,
         0x3700,
         kScan,
         kModeLimitedMsc,
         {kLooking, kFoundLimited, L"Trying to ResetToUpdater mode on 7Cxx or 7Dxx.",
          L"Sending ResetToUpdater(0x44) cmd to MSC device. (FAIL)", kTryRecovery,
          L"Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)"}},
        // At START the refused reset is followed by the forced recovery: the boot manager is
        // erased and the chip reset, and the player comes back as a recovery-class device.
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
}

// The roads of a player in MTP mode, switched by the vendor operations of its MTP function.
inline std::vector<Road> MtpRoads() {
    return {
        {"MTP, scan",
         sim::Mode::Mtp,
         0x3700,
         kScan,
         kModeUpdaterMsc,
         {kLooking, kFoundMtp, L"Trying to ResetToUpdater mode on 7Cxx or 7Dxx.",
          L"Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)", kWaitUpdaterEarly,
          kFoundUpdater, kShouldBeReady}},
        {"MTP, START", sim::Mode::Mtp, 0x3700, kStart, kModeUpdaterMsc,
         Concat({kLooking, kFoundMtp, kFoundMtp, kTryRecovery,
                 L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)", kWaitRecovery},
                DownloadRoad(kFoundRecovery, kToRecoveryClass))},
        {"MTP of the HID family, START", sim::Mode::Mtp, 0x7D00, kStart, kModeUpdaterMsc,
         Concat({kLooking, kFoundMtp, kFoundMtp, kTryRecovery,
                 L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)", kWaitRecovery},
                DownloadRoad(kFoundHid, kToHid))},
    };
}

}  // namespace krtest::search
