#pragma once
// The update engine: the hub every device, drive, image, transport and formatter object reaches
// the configuration, the log, the progress interface, the error record and the cancel event
// through.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base.h"
#include "core/error.h"
#include "core/progress.h"
#include "core/version_info.h"
#include "plat/event.h"

class CKrByteArray;
class CKrConfigInfo;
class CKrUsbMscDev;
class CKrMtpDevice;
class CKrRecoveryDev;
class CKrHidDevice;
namespace krtest {
struct TestAccess;
}

// Device modes.
enum : int16_t {
    kModeNone = 0,
    kModeRecovery = 1,
    kModeMtp = 2,
    kModeHostlinkMsc = 3,
    kModeLimitedMsc = 4,
    kModeUpdaterMsc = 5,
    kModeHid = 6,
};

// The label the dialogs show for a device mode ("" for none).
const wchar_t* KrDeviceModeLabel(int mode);

class CKrUpdater : public CKrBase {
public:
    explicit CKrUpdater(CKrConfigInfo* config, std::string name = "CKrUpdater");
    ~CKrUpdater() override;
    CKrUpdater(const CKrUpdater&) = delete;
    CKrUpdater& operator=(const CKrUpdater&) = delete;

    void SetResource(CKrBaseToResource* resource) { m_resource = resource; }
    void SetCmdLineProcessor(CKrBaseToCmdLineProcessor* cmdLine) { m_cmdLine = cmdLine; }
    void SetLogger(CKrBaseToLogger* logger) { m_logger = logger; }
    // A null progress interface means "report nowhere", never a dangling pointer.
    void SetProgress(CKrProgress* progress) {
        m_progress = progress ? progress : &KrNullProgress();
    }
    void SetCancelEvent(plat::EventPtr event) { m_cancelEvent = std::move(event); }

    CKrConfigInfo* GetConfigInfo() const { return m_config; }
    void SetLanguageId(uint16_t lang) { m_languageId = lang; }
    uint16_t GetLanguageId() const { return m_languageId; }
    int GetMode() const { return m_mode; }

    int IsRecoveryClassMode() const { return m_mode == kModeRecovery; }
    int IsMtpMode() const { return m_mode == kModeMtp; }
    int IsHostlinkMscMode() const { return m_mode == kModeHostlinkMsc; }
    int IsLimitedMscMode() const { return m_mode == kModeLimitedMsc; }
    int IsUpdaterMscMode() const { return m_mode == kModeUpdaterMsc; }
    int IsHidMode() const { return m_mode == kModeHid; }
    int IsMtpOrLimitedMscMode() const { return m_mode == kModeMtp || m_mode == kModeLimitedMsc; }
    int IsDeviceConnected() const { return m_mode != kModeNone && m_mode != kModeRecovery; }

    // A zero-time test of the cancel event; no event means "not cancelled", so that the engine
    // runs without a window.
    bool IsCancelRequested() const;
    // Writes one line to the log, when there is one.
    void Log(const std::wstring& line) const;

    // --- device search and mode changes ---
    // Deletes every device object that exists and sets the mode to 0.
    void CloseAllDevices();
    // searchType: 0 any mode; 1 MTP only; 2 player-mode mass storage, else recovery or HID;
    // 3 updater-mode mass storage, else recovery or HID; 4 recovery or HID only.
    [[nodiscard]] int FindDevice(int searchType);
    [[nodiscard]] int FindMtpDevice();
    [[nodiscard]] int FindMscDevice(int searchType);
    [[nodiscard]] int FindRecoveryDevice();
    [[nodiscard]] int ResetToRecovery();
    [[nodiscard]] int ForceRecovery();
    [[nodiscard]] int ResetToUpdater();
    [[nodiscard]] int DownloadToRecoveryDevice();
    // Waits for the mask of drive letters to change, then lets the new drive settle; returns
    // the seconds waited when no drive came.
    [[nodiscard]] int WaitForNewDrive(uint32_t driveMask, int stepProgress);
    // Brings the player into a mode that accepts an update (updating 0: a scan; 1: START).
    [[nodiscard]] int PrepareDeviceForUpdate(int updating);

    // Sends the switch to updater mode to the MTP or mass-storage player and logs it.
    [[nodiscard]] int SendResetToUpdater();

    // --- the update run ---
    [[nodiscard]] int UpdateDevice(int flags);
    [[nodiscard]] int LoadUpgradeVersions(CKrVersionInfo* productVersion,
                                          CKrVersionInfoPtrArray** componentVersions);
    [[nodiscard]] int GetUpgradeProductVersion(CKrVersionInfo* version);
    // The media size of the last player a device of this engine opened (0 before any): an image
    // file larger than it is refused before it is read, also while no player is open.
    void NotePlayerMediaBytes(uint64_t bytes) { m_playerMediaBytes = bytes; }
    uint64_t GetPlayerMediaBytes() const { return m_playerMediaBytes; }

    // --- forwarders to the mass-storage device (-26 without one, where they report) ---
    [[nodiscard]] int IsReallocationNeeded(int* needed);
    [[nodiscard]] int LoadFirmwareImages();
    [[nodiscard]] int GetJanusStatus(uint8_t* status);
    [[nodiscard]] int ChipReset();
    [[nodiscard]] int GetComponentVersions(CKrVersionInfoPtrArray** current,
                                           CKrVersionInfoPtrArray** upgrade);
    [[nodiscard]] int GetProductVersions(CKrVersionInfo* current, CKrVersionInfo* upgrade);
    void CloseTransport();
    wchar_t GetDriveLetter();
    [[nodiscard]] int GetChipMajorRevId(uint16_t* id);
    [[nodiscard]] int GetROMRevId(uint16_t* id);
    // The player's details, each the device's answer; 0 without a mass-storage device, with
    // the value left as it was.
    [[nodiscard]] int GetMediaType(uint32_t* type);
    [[nodiscard]] int GetMediaCapacity(uint64_t* bytes);
    [[nodiscard]] int GetNandPageSize(uint32_t* bytes);
    [[nodiscard]] int GetNandManufacturerId(uint32_t* id);
    [[nodiscard]] int GetNandId(uint32_t id[2]);
    [[nodiscard]] int GetChipSelectCount(uint32_t* count);
    [[nodiscard]] int GetChipSerialNumberLength(uint16_t* length);
    [[nodiscard]] int GetChipSerialNumber(CKrByteArray* serial);
    [[nodiscard]] int GetExternalRamSize(int* megabytes);
    [[nodiscard]] int GetVirtualRamSize(int* megabytes);
    [[nodiscard]] int GetDataDriveInfo(int index, wchar_t driveName[4], wchar_t* fileSystemName,
                                       uint16_t fileSystemNameSize, int* sectorCount,
                                       uint16_t* sectorSize);

private:
    // The engine's services reach these through their own functions only (core/base.h).
    friend bool KrEngineLogs(const CKrUpdater* engine);
    friend CKrProgress& KrEngineProgress(const CKrUpdater* engine);
    friend CKrError* KrEngineErrors(const CKrUpdater* engine);
    friend CKrBaseToResource* KrEngineResource(const CKrUpdater* engine);
    friend int KrEngineMode(const CKrUpdater* engine);
    friend CKrBaseToCmdLineProcessor* KrEngineOptions(const CKrUpdater* engine);
    friend CKrBaseToLogger* KrEngineLogger(const CKrUpdater* engine);
    friend plat::Event* KrEngineCancelEvent(const CKrUpdater* engine);
    // The tests' seam: it sets the state a test needs without a player (tests/support).
    friend struct krtest::TestAccess;

    CKrVersionInfoPtrArray* m_imageComponentVersions = nullptr;
    CKrVersionInfo m_imageProductVersion{"CKrVersionInfo"};
    int16_t m_mode = kModeNone;
    uint16_t m_languageId;
    CKrBaseToCmdLineProcessor* m_cmdLine = nullptr;
    CKrBaseToResource* m_resource = nullptr;
    CKrBaseToLogger* m_logger = nullptr;
    CKrConfigInfo* m_config;
    CKrUsbMscDev* m_mscDev = nullptr;
    CKrMtpDevice* m_mtpDev = nullptr;
    CKrRecoveryDev* m_recoveryDev = nullptr;
    CKrHidDevice* m_hidDev = nullptr;
    CKrProgress* m_progress;
    // Freed after the devices are closed, so that a device may still report while it goes.
    std::unique_ptr<CKrError> m_error;
    plat::EventPtr m_cancelEvent;

    uint64_t m_playerMediaBytes = 0;
    // The steps of PrepareDeviceForUpdate, in the order it takes them (updater_search.cpp).
    struct Search;
    enum class PassOutcome;
    enum class FoundPlayerStep;
    void LookForAnyDevice();
    [[nodiscard]] bool SwitchToUpdaterOrRecovery(Search& search);
    [[nodiscard]] PassOutcome WaitForModeChange(Search& search);
    [[nodiscard]] PassOutcome CheckForPlayerModeInstead(Search& search);
    [[nodiscard]] FoundPlayerStep NextStepForFoundPlayer(const Search& search) const;
    void SwitchToRecovery(Search& search);
    void WaitForRecoveryDevice(Search& search);
    [[nodiscard]] bool DownloadBootImage(Search& search, uint32_t* driveMask);
    void WaitForDriveAfterDownload(Search& search, uint32_t driveMask);
    [[nodiscard]] int EndSearch(const Search& search);
    void PauseBetweenPasses(const Search& search);
};
