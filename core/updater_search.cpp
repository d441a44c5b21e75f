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

// What one search knows as it goes: the mode a switched player is awaited in, what the next
// pass looks for, how long it has waited and the result so far.
struct CKrUpdater::Search {
    explicit Search(int updatingArg)
        : updating(updatingArg != 0), switchAllowed(updatingArg != 0) {}
    const bool updating;  // START (progress steps are counted) rather than a scan
    bool switchAllowed;   // a found player may be switched to recovery mode
    bool expectRecovery = false;
    bool expectUpdater = false;
    int searchType = kSearchAny;
    int result = 0;
    // Passes spent waiting for a player that was switched to another mode and has not shown up
    // in it yet; bounded, so that a player that never comes back cannot hold the search.
    int waitPasses = 0;
    // Boot-image downloads of this search.
    int downloads = 0;
};

// What a pass of the search does next.
enum class CKrUpdater::PassOutcome {
    NextPass,  // look again
    GoOn,      // the pass goes on with the result it has
    Found,     // a player in the mode it was expected in (or any player when none was)
    End,       // the search ends with its result (the closing steps run)
    Return,    // the search returns its result at once
};

// What becomes of a player the search found.
enum class CKrUpdater::FoundPlayerStep { SwitchToRecovery, Download, Done };

int CKrUpdater::PrepareDeviceForUpdate(int updating) {
    Search search(updating);
    LookForAnyDevice();
    // During a scan an MTP or limited player is switched at once.
    const bool switchNow =
        !updating && m_mode != kModeNone &&
        (m_mode == kModeMtp || m_mode == kModeLimitedMsc || m_config->GetAlwaysUseRecovery());
    if (switchNow && !SwitchToUpdaterOrRecovery(search)) {
        return 0;  // the player stays as it was; the scan shows it
    }
    // A player that takes updating commands needs no switch.
    if (m_mode == kModeUpdaterMsc || m_mode == kModeHostlinkMsc) {
        Log(L"Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds.");
        return 0;
    }
    for (;;) {
        const PassOutcome pass = WaitForModeChange(search);
        if (pass == PassOutcome::Return) {
            return search.result;
        }
        if (pass == PassOutcome::End) {
            break;
        }
        if (pass == PassOutcome::NextPass) {
            continue;
        }
        m_progress->SetStage(kStageInitializing, 10);
        const FoundPlayerStep step = NextStepForFoundPlayer(search);
        if (step == FoundPlayerStep::Done) {
            break;
        }
        if (step == FoundPlayerStep::SwitchToRecovery) {
            SwitchToRecovery(search);
            continue;
        }
        uint32_t driveMask = 0;
        if (!DownloadBootImage(search, &driveMask)) {
            break;
        }
        WaitForDriveAfterDownload(search, driveMask);
    }
    return EndSearch(search);
}

void CKrUpdater::LookForAnyDevice() {
    if (m_mode != kModeNone && m_mode != kModeRecovery) {
        CloseAllDevices();
    }
    Log(L"Looking for any KRVX MSC, MTP, HID, or Recovery device.");
    (void)FindDevice(kSearchAny);  // the mode tells what was found
    m_progress->ShowDeviceMode();
}

bool CKrUpdater::SwitchToUpdaterOrRecovery(Search& search) {
    const int alwaysRecovery = m_config->GetAlwaysUseRecovery();
    m_progress->SetStage(kStageInitializing, 10);
    bool toRecovery = alwaysRecovery == 1;
    if (alwaysRecovery == 0) {
        search.result = ResetToUpdater();
        toRecovery = search.result != 0;
    }
    if (!toRecovery) {
        Log(L"Waiting for a UPDATER MSC device...");
        search.expectUpdater = true;
        search.searchType = kSearchUpdaterMsc;
        plat::SleepMs(kModeChangePauseMs);
        return true;
    }
    search.result = ResetToRecovery();
    if (search.result != 0) {
        return false;
    }
    Log(L"Waiting for a Player Recovery Class device or a HID device...");
    search.expectRecovery = true;
    search.switchAllowed = true;
    search.searchType = kSearchRecovery;
    plat::SleepMs(kModeChangePauseMs);
    return true;
}

CKrUpdater::PassOutcome CKrUpdater::WaitForModeChange(Search& search) {
    if (IsCancelRequested()) {
        return PassOutcome::End;
    }
    int& r = search.result;
    r = FindDevice(search.searchType);
    if (IsBootImageFailure(r)) {
        return PassOutcome::End;
    }
    m_progress->ShowDeviceMode();

    if (search.expectRecovery && (r == kErrNoRecoveryDevice || r == kErrNoHidDevice)) {
        if (const PassOutcome check = CheckForPlayerModeInstead(search);
            check != PassOutcome::GoOn) {
            return check;
        }
    }
    if (r != 0 && r != kErrMediaNotInitialized) {
        r = 0;
        if (search.expectUpdater && ++search.waitPasses <= kModeChangeWaitPasses) {
            PauseBetweenPasses(search);
            return PassOutcome::NextPass;
        }
        return PassOutcome::End;
    }
    // A player was found; in the mode it was switched to?
    if ((search.expectRecovery && m_mode != kModeRecovery && m_mode != kModeHid) ||
        (search.expectUpdater && m_mode != kModeUpdaterMsc)) {
        if (search.updating) {
            (void)m_progress->StepStage(1);
        }
        CloseAllDevices();
        if (++search.waitPasses > kModeChangeWaitPasses) {
            return PassOutcome::End;
        }
        if (search.expectUpdater) {
            plat::SleepMs(kModeChangePassMs);
        }
        return PassOutcome::NextPass;
    }
    return PassOutcome::Found;
}

// A player expected in recovery mode that came back in player mode: the user has to put it into
// recovery mode by hand. Also checked when no recovery-class and no HID device is there at all.
CKrUpdater::PassOutcome CKrUpdater::CheckForPlayerModeInstead(Search& search) {
    int check = FindMscDevice(kSearchPlayerMsc);
    if (check != 0 && check != kErrMediaNotInitialized && check != kErrCannotOpenFirmwareFile) {
        check = FindRecoveryDevice();
    }
    if (IsBootImageFailure(check)) {
        search.result = check;
        return PassOutcome::End;
    }
    if (check == 0 || check == kErrMediaNotInitialized) {
        if (m_mode != kModeRecovery && m_mode != kModeHid) {
            CloseAllDevices();
            Log(L"ResetToRecovery Failed. Found Hostlink MSC device when we were "
                L"expecting a Player Recovery Class device.");
            search.result = kErrNeedsRecoveryMode;
            return PassOutcome::Return;
        }
        search.result = 0;  // it came in the meantime
    }
    if (search.result == kErrNoRecoveryDevice) {
        if (++search.waitPasses > kModeChangeWaitPasses) {
            return PassOutcome::End;  // the result stays -14: no device came in recovery mode
        }
        PauseBetweenPasses(search);
        return PassOutcome::NextPass;
    }
    return PassOutcome::GoOn;
}

CKrUpdater::FoundPlayerStep CKrUpdater::NextStepForFoundPlayer(const Search& search) const {
    const bool recoveryMode = m_mode == kModeRecovery || m_mode == kModeHid;
    if (!search.switchAllowed) {
        return recoveryMode ? FoundPlayerStep::Download : FoundPlayerStep::Done;
    }
    if (recoveryMode) {
        return FoundPlayerStep::Download;
    }
    if ((m_mode == kModeMtp || m_mode == kModeLimitedMsc) &&
        m_config->GetRecoverMtpAndLimited() == 1) {
        return FoundPlayerStep::SwitchToRecovery;
    }
    if (m_mode == kModeUpdaterMsc) {
        return FoundPlayerStep::Done;
    }
    return m_config->GetAlwaysUseRecovery() == 1 ? FoundPlayerStep::SwitchToRecovery
                                                 : FoundPlayerStep::Done;
}

void CKrUpdater::SwitchToRecovery(Search& search) {
    search.result = ResetToRecovery();
    if (search.result == kErrNotSupported) {
        (void)ForceRecovery();  // always 1; the result stays -5
    }
    Log(L"Waiting for a Player Recovery Class device or a HID device...");
    search.searchType = kSearchRecovery;
    search.expectRecovery = true;
    search.expectUpdater = false;
    search.waitPasses = 0;
    PauseBetweenPasses(search);
    if (IsCancelRequested()) {
        return;
    }
    PauseBetweenPasses(search);
    WaitForRecoveryDevice(search);
}

void CKrUpdater::WaitForRecoveryDevice(Search& search) {
    for (int i = 0; i < kModeChangeWaitPasses; ++i) {
        if (IsCancelRequested()) {
            return;
        }
        search.result = FindDevice(kSearchRecovery);
        // A boot image that cannot be loaded will not load on the next try either.
        if (search.result == 0 || IsBootImageFailure(search.result)) {
            return;
        }
        plat::SleepMs(kModeChangePassMs);
    }
}

bool CKrUpdater::DownloadBootImage(Search& search, uint32_t* driveMask) {
    search.expectRecovery = false;
    if (++search.downloads > kMaxBootImageDownloads) {
        CloseAllDevices();
        Log(L"The device did not start the downloaded firmware.");
        search.result = kErrCannotWriteFirmwareData;
        return false;
    }
    *driveMask = LogicalDrives();
    search.result = DownloadToRecoveryDevice();
    return search.result == 0;
}

void CKrUpdater::WaitForDriveAfterDownload(Search& search, uint32_t driveMask) {
    Log(L"Waitng for up to 2 minutes for a new Drive to mount...");
    (void)WaitForNewDrive(driveMask, search.updating ? 1 : 0);  // the search looks for itself
    if (m_mscDev) {
        m_mscDev->CloseTransport();
    }
    uint8_t row = CKrError::kNoRow;
    if (m_config->FindUpdaterDrive(&row) != 0) {
        Log(L"Waiting for a Hostlink MSC device because there is no updater.qfw...");
        search.searchType = kSearchPlayerMsc;
    } else {
        Log(L"Waiting for an UPDATER MSC device...");
        search.searchType = kSearchUpdaterMsc;
    }
    search.expectUpdater = false;
    search.waitPasses = 0;
}

int CKrUpdater::EndSearch(const Search& search) {
    if (search.updating) {
        m_progress->SetStage(kStageSearchDone, 0);
    }
    Log(L"The device should now be in a mode that supports updating.");
    m_progress->ShowDeviceMode();
    return search.result;
}

// One second between two passes of a wait, counted as a progress step during START.
void CKrUpdater::PauseBetweenPasses(const Search& search) {
    if (search.updating) {
        (void)m_progress->StepStage(1);
    }
    plat::SleepMs(kModeChangePassMs);
}
