// The engine's device search and mode changes: find the player in whichever mode it is in and
// bring it into one that accepts an update.
#include <cstdint>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/hid_device.h"
#include "core/mtp_device.h"
#include "core/recovery_dev.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "plat/clock.h"
#include "plat/text.h"
#include "plat/volumes.h"

namespace {

enum : int {
    kSearchAny = 0,
    kSearchMtp = 1,
    kSearchPlayerMsc = 2,
    kSearchUpdaterMsc = 3,
    kSearchRecovery = 4,
};

// The manufacturer name buffer the MTP search matches against.
constexpr int kManufacturerChars = 128;

// A player that was told to change mode needs a moment before it leaves the bus.
constexpr uint64_t kModeChangePauseMs = 1000;
// Passes of the wait for a player to come back in the mode it was switched to, one second
// apart: about three minutes, the longest a player takes to restart.
constexpr int kModeChangeWaitPasses = 180;
constexpr uint64_t kModeChangePassMs = 1000;
// A new drive letter after a boot-image download: polled twice a second for two minutes.
constexpr uint64_t kNewDrivePollMs = 500;
constexpr int64_t kNewDriveWaitSeconds = 120;
// A player that comes back in recovery mode after this many downloads of the boot image does
// not start it (the image is not one for this player): the search gives up.
constexpr int kMaxBootImageDownloads = 3;
// A drive that just appeared is given five one-second passes to settle.
constexpr int kSettlePasses = 5;
constexpr uint64_t kSettlePassMs = 1000;

uint32_t LogicalDrives() {
    return plat::CurrentVolumes().LogicalDriveMask();
}

// A boot image that is missing, unreadable, empty or has no file: no device can be given it,
// so the search ends with the image's own code.
bool IsBootImageFailure(int r) {
    return r == kErrCannotOpenFirmwareFile || r == kErrCannotReadFirmwareFile ||
           r == kErrNoImageFile;
}

}  // namespace

// --- finding a player ---

int CKrUpdater::FindMtpDevice() {
    if (!m_mtpDev) {
        wchar_t manufacturer[kManufacturerChars] = {};
        (void)m_config->GetMtpManufacturer(manufacturer, kManufacturerChars);  // always 0
        m_mtpDev = new (std::nothrow)
            CKrMtpDevice(manufacturer, m_config->GetUsbVendorId(), m_config->GetUsbProductId());
        if (!m_mtpDev) {
            return kErrNoMemory;
        }
    }
    if (m_mtpDev->HasDevice()) {
        m_mode = kModeMtp;
    } else {
        CloseAllDevices();
    }
    return 0;
}

int CKrUpdater::FindMscDevice(int searchType) {
    if (m_mscDev) {
        CloseAllDevices();  // every search starts with a fresh object
    }
    m_mscDev = new (std::nothrow) CKrUsbMscDev(this, "CKrUsbMscDev");
    if (!m_mscDev) {
        return kErrNoMemory;
    }
    if (searchType == kSearchAny || searchType == kSearchPlayerMsc) {
        const int r = m_mscDev->Open(0);
        if (r == 0 || r == kErrMediaNotInitialized) {
            m_error->Clear();
            if (m_mscDev->IsLimited() == 1) {
                Log(L"Found Limited MSC device (SDK2.6xx).");
                m_mode = kModeLimitedMsc;
            } else {
                Log(L"Found Hostlink MSC device.");
                m_mode = kModeHostlinkMsc;
            }
            return r;
        }
    }
    const int r = m_mscDev->Open(1);
    if (r == 0 || r == kErrMediaNotInitialized) {
        m_error->Clear();
        Log(L"Found Updater MSC device.");
        m_mode = kModeUpdaterMsc;
    } else {
        CloseAllDevices();
    }
    return r;
}

int CKrUpdater::FindRecoveryDevice() {
    if (m_recoveryDev || m_hidDev) {
        return 0;
    }
    m_recoveryDev = new (std::nothrow) CKrRecoveryDev(this, "CKrRecoveryDev");
    if (!m_recoveryDev) {
        return kErrNoMemory;
    }
    const int r = m_recoveryDev->Open();
    if (r == 0) {
        Log(L"Found Player Recovery Class device.");
        m_mode = kModeRecovery;
        return 0;
    }
    CloseAllDevices();
    if (IsBootImageFailure(r)) {
        // A device was there but its boot image could not be loaded (missing, unreadable,
        // empty): that is final, and its own code tells the user what to mend.
        return r;
    }

    m_hidDev = new (std::nothrow) CKrHidDevice(this, "CKrHidDevice");
    if (!m_hidDev) {
        return kErrNoMemory;
    }
    const int e = m_hidDev->Open();
    if (e != 0) {
        CloseAllDevices();
        return e;
    }
    Log(L"Found HID device.");
    m_mode = kModeHid;
    return 0;
}

int CKrUpdater::FindDevice(int searchType) {
    int r = 0;
    if ((searchType == kSearchAny || searchType == kSearchMtp) && theGlobals.m_isWmp10OrLater) {
        r = FindMtpDevice();
        if (r == 0 && m_mode == kModeMtp) {
            Log(L"Found MTP device.");
            return 0;
        }
        if (r == 0) {
            CloseAllDevices();
        }
    }
    if (searchType == kSearchAny || searchType == kSearchPlayerMsc ||
        searchType == kSearchUpdaterMsc) {
        r = FindMscDevice(searchType);
        if (r == 0 || r == kErrMediaNotInitialized || r == kErrCannotOpenFirmwareFile) {
            return r;
        }
    }
    if (searchType == kSearchRecovery || r != 0) {
        return FindRecoveryDevice();
    }
    return r;
}

// --- mode changes ---

int CKrUpdater::ResetToRecovery() {
    Log(L"Trying to Reset To Recovery.");
    int r = 0;
    if (m_mtpDev) {
        if (!m_mtpDev->HasDevice()) {
            CloseAllDevices();
            return 0;
        }
        r = m_mtpDev->ResetToRecovery();
        Log(r == 0 ? L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)"
                   : L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (FAIL)");
    } else if (m_mscDev) {
        r = m_mscDev->ResetToRecovery();
        Log(r == 0 ? L"Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)"
                   : L"Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)");
    } else {
        CloseAllDevices();
        return 0;
    }
    if (r != 0) {
        return r;
    }
    CloseAllDevices();  // the player is restarting
    return 0;
}

int CKrUpdater::ForceRecovery() {
    Log(L"Trying to Erase BootManager and Reset Chip to force Recovery mode on 7Bxx.");
    if (m_mtpDev) {
        if (m_mtpDev->HasDevice()) {
            Log(L"Sending EraseBootManager(0x97F2) and ChipReset(0x97F1) cmds to MTP device.");
            (void)m_mtpDev->EraseBootManagerAndChipReset();  // the player restarts or not
        }
    } else if (m_mscDev) {
        Log(L"Sending EraseLogicalDrive(BootManager) and ChipReset cmds to MSC device.");
        (void)m_mscDev->EraseBootManagerAndChipReset();  // the next search shows the outcome
    }
    CloseAllDevices();
    return 1;
}

int CKrUpdater::ResetToUpdater() {
    int r = kErrNotSupported;
    if (m_config->IsSdk3()) {
        // Older players switch only when their updater is at least as new as ours.
        Log(L"Trying to ResetToUpdater mode on 7Bxx.");
        uint8_t row = CKrError::kNoRow;
        (void)m_config->FindUpdaterDrive(&row);  // no updater row: the image open says so
        CKrFwComponent image(this, row, m_languageId, "CKrFwComponent");
        if (image.GetLastError() != 0) {
            return image.GetLastError();
        }
        CKrVersionInfo fileVersion("CKrVersionInfo");
        (void)image.GetComponentVersion(&fileVersion);  // read from the opened header
        CKrVersionInfo deviceVersion("CKrVersionInfo");
        bool read = false;
        if (m_mtpDev) {
            const std::wstring line =
                L"Sending GetUpdaterNandVersion(0x97F5, drvTag:0xFE) cmd to MTP device.";
            read = m_mtpDev->GetUpdaterNandVersion(&deviceVersion) == 0;
            Log(read ? line + plat::WFormat(L" (PASS) ver: %d%.d%.d", deviceVersion.GetMajor(),
                                            deviceVersion.GetMinor(), deviceVersion.GetRevision())
                     : line + L" (FAIL)");
        } else if (m_mscDev) {
            const std::wstring line =
                L"Sending GetAllocationTable(0x05), GetLogicalDriveInfo(0x12):ComponentVersion "
                L"cmds to MSC device.";
            read = m_mscDev->GetUpdaterNandVersion(&deviceVersion) == 0;
            Log(read ? line + plat::WFormat(L" (PASS) ver: %d%.d%.d", deviceVersion.GetMajor(),
                                            deviceVersion.GetMinor(), deviceVersion.GetRevision())
                     : line + L"(FAIL)");
        }
        if (read && !fileVersion.IsNewerThan(&deviceVersion)) {
            r = SendResetToUpdater();
        }
    } else {
        Log(L"Trying to ResetToUpdater mode on 7Cxx or 7Dxx.");
        r = SendResetToUpdater();
    }
    if (r == 0) {
        CloseAllDevices();
    }
    return r;
}

int CKrUpdater::SendResetToUpdater() {
    int r = kErrNotSupported;
    if (m_mtpDev) {
        r = m_mtpDev->ResetToUpdater();
        Log(r == 0 ? L"Sending ResetToUpdater(0x97F4) cmd to MTP device. (PASS)"
                   : L"Sending ResetToUpdater(0x97F4) cmd to MTP device. (FAIL)");
    } else if (m_mscDev) {
        r = m_mscDev->ResetToUpdater();
        Log(r == 0 ? L"Sending ResetToUpdater(0x44) cmd to MSC device. (PASS)"
                   : L"Sending ResetToUpdater(0x44) cmd to MSC device. (FAIL)");
    }
    return r;
}

int CKrUpdater::DownloadToRecoveryDevice() {
    int r = 0;
    if (m_recoveryDev) {
        Log(L"Downloading firmware to a Player Recovery Class device...");
        r = m_recoveryDev->Download();
        // The device restarts with its new firmware: the object has nothing left to do.
        delete m_recoveryDev;
        m_recoveryDev = nullptr;
    } else if (m_hidDev) {
        Log(L"Downloading firmware to a HID device...");
        r = m_hidDev->Download();
        delete m_hidDev;
        m_hidDev = nullptr;
    }
    Log(r == 0 ? L"  Done. (PASS)" : L"  Done. (FAIL)");
    return r;
}

int CKrUpdater::WaitForNewDrive(uint32_t driveMask, int stepProgress) {
    plat::Clock& clock = plat::CurrentClock();
    const int64_t start = clock.NowSeconds();
    if (LogicalDrives() == driveMask) {
        for (;;) {
            if (IsCancelRequested()) {
                break;
            }
            if (stepProgress) {
                (void)m_progress->StepStage(1);  // the core never stops on the display's answer
            }
            clock.SleepMs(kNewDrivePollMs);
            if (LogicalDrives() != driveMask) {
                break;
            }
            const int64_t elapsed = clock.NowSeconds() - start;
            if (elapsed > kNewDriveWaitSeconds) {
                return static_cast<int>(elapsed);
            }
        }
    }
    Log(L"A new Drive mounted. Wait 10 seconds for it to stablize...");
    for (int i = 0; i < kSettlePasses; ++i) {
        if (IsCancelRequested()) {
            return 0;
        }
        clock.SleepMs(kSettlePassMs);
        if (stepProgress) {
            (void)m_progress->StepStage(1);
        }
    }
    return 0;
}

// --- bringing the player into a mode that accepts an update ---

int CKrUpdater::PrepareDeviceForUpdate(int updating) {
    plat::Clock& clock = plat::CurrentClock();
    bool expectRecovery = false;
    bool expectUpdater = false;
    bool switchAllowed = updating != 0;
    int searchType = kSearchAny;
    int r = 0;
    // Passes spent waiting for a player that was switched to another mode and has not shown up
    // in it yet; bounded, so that a player that never comes back cannot hold the search.
    int waitPasses = 0;
    // Boot-image downloads of this search.
    int downloads = 0;

    // Step 1: whatever is attached now.
    if (m_mode != kModeNone && m_mode != kModeRecovery) {
        CloseAllDevices();
    }
    Log(L"Looking for any KRVX MSC, MTP, HID, or Recovery device.");
    (void)FindDevice(kSearchAny);  // the mode tells what was found
    m_progress->ShowDeviceMode();

    // Step 2: during a scan an MTP or limited player is switched at once.
    const int alwaysRecovery = m_config->GetAlwaysUseRecovery();
    const bool earlySwitch = !updating && m_mode != kModeNone &&
                             (m_mode == kModeMtp || m_mode == kModeLimitedMsc || alwaysRecovery);
    if (earlySwitch) {
        m_progress->SetStage(kStageInitializing, 10);
        bool toRecovery = alwaysRecovery == 1;
        if (alwaysRecovery == 0) {
            r = ResetToUpdater();
            toRecovery = r != 0;
        }
        if (!toRecovery) {
            Log(L"Waiting for a UPDATER MSC device...");
            expectUpdater = true;
            searchType = kSearchUpdaterMsc;
            clock.SleepMs(kModeChangePauseMs);
        } else {
            r = ResetToRecovery();
            if (r != 0) {
                return 0;  // the player stays as it was; the scan shows it
            }
            Log(L"Waiting for a Player Recovery Class device or a HID device...");
            expectRecovery = true;
            switchAllowed = true;
            searchType = kSearchRecovery;
            clock.SleepMs(kModeChangePauseMs);
        }
    }

    // Step 3: a player that takes updating commands needs no switch.
    if (m_mode == kModeUpdaterMsc || m_mode == kModeHostlinkMsc) {
        Log(L"Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds.");
        return 0;
    }

    // Step 4.
    for (;;) {
        if (IsCancelRequested()) {
            break;
        }
        r = FindDevice(searchType);
        if (IsBootImageFailure(r)) {
            break;
        }
        m_progress->ShowDeviceMode();

        // A player expected in recovery mode that came back in player mode: the user has to
        // put it into recovery mode by hand. Also checked when no recovery-class and no HID
        // device is there at all.
        if (expectRecovery && (r == kErrNoRecoveryDevice || r == kErrNoHidDevice)) {
            int check = FindMscDevice(kSearchPlayerMsc);
            if (check != 0 && check != kErrMediaNotInitialized &&
                check != kErrCannotOpenFirmwareFile) {
                check = FindRecoveryDevice();
            }
            if (IsBootImageFailure(check)) {
                r = check;
                break;
            }
            if (check == 0 || check == kErrMediaNotInitialized) {
                if (m_mode != kModeRecovery && m_mode != kModeHid) {
                    CloseAllDevices();
                    Log(L"ResetToRecovery Failed. Found Hostlink MSC device when we were "
                        L"expecting a Player Recovery Class device.");
                    return kErrNeedsRecoveryMode;
                }
                if (m_mode == kModeRecovery || m_mode == kModeHid) {
                    r = 0;  // it came in the meantime
                }
            }
            if (r == kErrNoRecoveryDevice) {
                if (++waitPasses > kModeChangeWaitPasses) {
                    break;  // r stays -14: no device came in recovery mode
                }
                if (updating) {
                    (void)m_progress->StepStage(1);
                }
                clock.SleepMs(kModeChangePassMs);
                continue;
            }
        }

        if (r != 0 && r != kErrMediaNotInitialized) {
            r = 0;
            if (expectUpdater && ++waitPasses <= kModeChangeWaitPasses) {
                if (updating) {
                    (void)m_progress->StepStage(1);
                }
                clock.SleepMs(kModeChangePassMs);
                continue;
            }
            break;
        }

        // A player was found; in the mode it was switched to?
        if ((expectRecovery && m_mode != kModeRecovery && m_mode != kModeHid) ||
            (expectUpdater && m_mode != kModeUpdaterMsc)) {
            if (updating) {
                (void)m_progress->StepStage(1);
            }
            CloseAllDevices();
            if (++waitPasses > kModeChangeWaitPasses) {
                break;
            }
            if (expectUpdater) {
                clock.SleepMs(kModeChangePassMs);
            }
            continue;
        }

        m_progress->SetStage(kStageInitializing, 10);
        enum class Next { Recovery, Download, Done } next;
        if (!switchAllowed) {
            next = (m_mode == kModeRecovery || m_mode == kModeHid) ? Next::Download : Next::Done;
        } else if (m_mode == kModeRecovery || m_mode == kModeHid) {
            next = Next::Download;
        } else if ((m_mode == kModeMtp || m_mode == kModeLimitedMsc) &&
                   m_config->GetRecoverMtpAndLimited() == 1) {
            next = Next::Recovery;
        } else if (m_mode == kModeUpdaterMsc) {
            next = Next::Done;
        } else if (m_config->GetAlwaysUseRecovery() == 1) {
            next = Next::Recovery;
        } else {
            next = Next::Done;
        }

        if (next == Next::Done) {
            break;
        }
        if (next == Next::Recovery) {
            r = ResetToRecovery();
            if (r == kErrNotSupported) {
                (void)ForceRecovery();  // always 1; r stays -5
            }
            Log(L"Waiting for a Player Recovery Class device or a HID device...");
            searchType = kSearchRecovery;
            expectRecovery = true;
            expectUpdater = false;
            waitPasses = 0;
            if (updating) {
                (void)m_progress->StepStage(1);
            }
            clock.SleepMs(kModeChangePassMs);
            if (IsCancelRequested()) {
                continue;
            }
            if (updating) {
                (void)m_progress->StepStage(1);
            }
            clock.SleepMs(kModeChangePassMs);
            for (int i = 0; i < kModeChangeWaitPasses; ++i) {
                if (IsCancelRequested()) {
                    break;
                }
                r = FindDevice(kSearchRecovery);
                // A boot image that cannot be loaded will not load on the next try either.
                if (r == 0 || IsBootImageFailure(r)) {
                    break;
                }
                clock.SleepMs(kModeChangePassMs);
            }
            continue;
        }

        // Boot-image download to a player in recovery or HID mode.
        expectRecovery = false;
        if (++downloads > kMaxBootImageDownloads) {
            CloseAllDevices();
            Log(L"The device did not start the downloaded firmware.");
            r = kErrCannotWriteFirmwareData;
            break;
        }
        const uint32_t mask = LogicalDrives();
        r = DownloadToRecoveryDevice();
        if (r != 0) {
            break;
        }
        Log(L"Waitng for up to 2 minutes for a new Drive to mount...");
        (void)WaitForNewDrive(mask, updating);
        if (m_mscDev) {
            m_mscDev->CloseTransport();
        }
        uint8_t row = CKrError::kNoRow;
        if (m_config->FindUpdaterDrive(&row) != 0) {
            Log(L"Waiting for a Hostlink MSC device because there is no updater.qfw...");
            searchType = kSearchPlayerMsc;
        } else {
            Log(L"Waiting for an UPDATER MSC device...");
            searchType = kSearchUpdaterMsc;
        }
        expectUpdater = false;
        waitPasses = 0;
    }

    // Step 5.
    if (updating) {
        m_progress->SetStage(kStageSearchDone, 0);
    }
    Log(L"The device should now be in a mode that supports updating.");
    m_progress->ShowDeviceMode();
    return r;
}
