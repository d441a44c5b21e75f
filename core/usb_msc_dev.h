#pragma once
// The player seen as a USB mass-storage device that answers the vendor command set, in player
// mode (hostlink), limited mode (older device software) or updater mode. Every update of such a
// player runs through one object of this class: the engine creates it while it searches,
// opens it, asks it for versions and properties, has it carry out the update and deletes it
// whenever the player changes mode.
//
// The class reads as its life, one source file per part of it:
//   usb_msc_dev.cpp          construction, open, the allocation table, drives and versions
//   usb_msc_dev_queries.cpp  one wrapper per whole-device vendor command
//   usb_msc_dev_media.cpp    the media operations of an update and the chip reset
//   usb_msc_dev_hds.cpp      the HDS (licence) files and the second data volume's content
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/hds_transfer.h"
#include "core/vendor_commands.h"
#include "core/version_info.h"

class CKrScsi;
class CKrUpdater;
class CKrProgress;
class CKrDataDrive;
class CKrDataDrivePtrArray;
class CKrSystemDrivePtrArray;
class CKrHiddenDataDrivePtrArray;
class CKrUsbMscDevVolumeAccess;

namespace plat {
class Directory;
class WorkerThread;
}  // namespace plat

class CKrUsbMscDev : public CKrDevice {
public:
    // A table with this many entries or fewer is no usable table: the media must be
    // re-allocated.
    static constexpr uint16_t kMinUsableTableEntries = 5;
    // The initialisations are polled this often (process clock) while their worker runs.
    static constexpr uint64_t kInitPollMs = 1000;
    // The command's own 600 s time-out ends a worker whose player never answers; a worker that
    // still has not ended a minute later hangs in the system, and the update is given up.
    static constexpr uint64_t kInitPollLimitMs = 660 * 1000;
    // Players below this protocol have no Janus store or data store to initialise.
    static constexpr uint8_t kInitMinProtocolVersion = 4;

    explicit CKrUsbMscDev(CKrUpdater* updater, std::string className = "CKrUsbMscDev");
    ~CKrUsbMscDev() override;
    CKrUsbMscDev(const CKrUsbMscDev&) = delete;
    CKrUsbMscDev& operator=(const CKrUsbMscDev&) = delete;

    // --- life ---
    [[nodiscard]] int CreateTransport();
    // updaterMode 0 looks for a player in player (hostlink or limited) mode, 1 in updater mode.
    [[nodiscard]] int Open(int updaterMode);
    // Always 0.
    [[nodiscard]] int ReleaseDrives();
    void CloseTransport();
    [[nodiscard]] int LoadFirmwareImages();

    // --- allocation table ---
    [[nodiscard]] int ReadAllocationTable();
    [[nodiscard]] int AssignAllocationEntries();
    void BuildAllocationTable(KrAllocationTable* request) const;
    int MatchesAllocationTable(const KrAllocationTable* request) const;
    // *needed is 1 when the table the player answers does not fit the drive table. A read of
    // the table that fails, now or at the open, is that read's error (*needed 0): it tells
    // nothing about the media.
    [[nodiscard]] int IsReallocationNeeded(int* needed);
    [[nodiscard]] int SetAllocationTable();
    // Before anything is erased: the layout SetAllocationTable would ask for, each drive counted
    // as the player may round it, must fit the player's media and leave every data drive room
    // for a file system. Only a layout that could outgrow the media (a drive larger than its
    // present entry, or one the player does not have) is checked, against the media size this
    // open asked once; a player that does not tell its size is not checked. 0 when it fits;
    // else -23 with the player's own text for "allocation too large", nothing sent beyond the
    // size query.
    [[nodiscard]] int CheckAllocationFits();

    // --- versions and simple queries ---
    [[nodiscard]] int ReadVersions(int openError, int mediaUninitialized);
    [[nodiscard]] int GetCurrentComponentVersions(CKrVersionInfoPtrArray** versions) const;
    [[nodiscard]] int GetUpgradeComponentVersions(CKrVersionInfoPtrArray** versions) const;
    [[nodiscard]] int GetCurrentProductVersion(CKrVersionInfo* version) const;
    [[nodiscard]] int GetUpgradeProductVersion(CKrVersionInfo* version) const;
    wchar_t GetDriveLetter() const { return m_driveLetter; }
    int IsLimited() const { return m_limited; }
    // The protocol major version the transport read from the player; 0 without a transport.
    uint8_t GetProtocolVersion() const;
    [[nodiscard]] int GetDataDriveCapacity(int index, int* sectorCount, uint16_t* sectorSize);
    // Counts the volumes the player shows. Returns the first look-up of a volume the drive
    // table has that got no answer (a failed command, a control failure, a time-out): the open
    // is that error, never a player with a volume fewer. A volume that is simply not there is
    // noted for the open, which fails only when the player's allocation table has it.
    [[nodiscard]] int CountDataVolumes(int updaterMode);
    [[nodiscard]] int InitDataDrives(int noTransport);
    [[nodiscard]] int InitSystemDrives(int noTransport);

    // --- device queries and whole-device commands ---
    [[nodiscard]] int GetMediaType(uint32_t* type);
    [[nodiscard]] int GetMediaCapacity(uint64_t* bytes);
    [[nodiscard]] int GetNandPageSize(uint32_t* bytes);
    [[nodiscard]] int GetNandManufacturerId(uint32_t* id);
    [[nodiscard]] int GetNandId(uint32_t id[2]);
    [[nodiscard]] int GetChipSelectCount(uint32_t* count);
    [[nodiscard]] int GetChipSerialNumberLength(uint16_t* length);
    [[nodiscard]] int GetChipSerialNumber(CKrByteArray* serial);
    [[nodiscard]] int EraseLogicalMedia(int preserveJanus);
    [[nodiscard]] int GetChipMajorRevId(uint16_t* id);
    [[nodiscard]] int GetROMRevId(uint16_t* id);
    [[nodiscard]] int GetExternalRamSize(int* megabytes);
    [[nodiscard]] int GetVirtualRamSize(int* megabytes);
    [[nodiscard]] int GetAllocationTable(KrAllocationTable* table);
    [[nodiscard]] int AllocateLogicalMedia(KrAllocationTable table);
    [[nodiscard]] int ResetToRecovery();
    [[nodiscard]] int ResetToUpdater();
    [[nodiscard]] int GetJanusStatus(uint8_t* status);
    [[nodiscard]] int GetUpdaterNandVersion(CKrVersionInfo* version);

    // --- media operations of an update ---
    int GetProgressStepCount(int flags) const;
    [[nodiscard]] int LockDrives();
    [[nodiscard]] int WriteSystemDrives();
    [[nodiscard]] int WriteJanusDrive();
    [[nodiscard]] int FormatDataDrives();
    [[nodiscard]] int InitializeJanus();
    [[nodiscard]] int InitializeDataStore();
    // Thread procedures of the two initialisations: the argument is the device, the exit code
    // the command's result.
    static uint32_t InitializeJanusThread(void* device);
    static uint32_t InitializeDataStoreThread(void* device);
    [[nodiscard]] int UnlockDrives();
    [[nodiscard]] int ChipReset();
    [[nodiscard]] int EraseBootManagerAndChipReset();

    // --- HDS files and the second data volume ---
    // The save settles, before the erase, whose the HDS folder is and whether the restore may
    // use it; the restore goes by that and reads nothing of the player (CKrHdsTransfer).
    [[nodiscard]] int SaveRestoreHds(int restore);
    // Before an erase that no save precedes and a restore follows: settles the same, so that a
    // kept save that cannot go back stops the update while nothing is erased.
    [[nodiscard]] int CheckKeptHds();
    [[nodiscard]] int TransferSecondDataDriveContent();
    // The folder copy and deletion of the host-side copies, on directory handles: every name
    // they meet is one path component, and no current directory is ever changed.
    [[nodiscard]] int CopyFolder(plat::Directory& source, plat::Directory* destination,
                                 int countOnly, int recurse, std::string_view pattern,
                                 uint32_t attributeMask);
    [[nodiscard]] int DeleteFiles(plat::Directory& folder, std::string_view pattern);

    // --- what the engine and the tests look at ---
    CKrScsi* GetTransport() const { return m_transport; }
    int IsMediaUninitialized() const { return m_mediaUninitialized; }
    uint8_t GetDataVolumeCount() const { return m_dataVolumeCount; }
    uint8_t GetSystemDriveCount() const { return m_systemDriveCount; }
    uint8_t GetDataDriveCount() const { return m_dataDriveCount; }
    uint8_t GetHiddenDriveCount() const { return m_hiddenDriveCount; }
    uint16_t GetChipId() const { return m_chipId; }
    uint16_t GetRomId() const { return m_romId; }
    const KrAllocationTable& GetAllocationTableCopy() const { return m_allocationTable; }
    CKrDataDrivePtrArray* GetDataDrives() const { return m_dataDrives; }
    CKrSystemDrivePtrArray* GetSystemDrives() const { return m_systemDrives; }
    CKrHiddenDataDrivePtrArray* GetHiddenDrives() const { return m_hiddenDrives; }

private:
    friend class CKrUsbMscDevVolumeAccess;

    // False when construction could not build every drive (out of memory): such an object
    // refuses to open.
    bool IsComplete() const;
    // The data drive that stands for volume i (tagged 0x0A + 16 * i), or null.
    CKrDataDrive* DataVolumeDrive(int index) const;
    // True when the data drive at index i is tagged as volume i: the drive table has that
    // volume, whether or not it was found.
    bool IsDataVolumeRow(uint32_t index) const;
    // The media size an image file must not exceed: the one its engine saw last; 0 when none
    // is known.
    uint64_t KnownMediaBytes() const;
    // True when a drive of the request is larger than its entry in the player's table, or has
    // none there.
    bool CouldOutgrowMedia(const KrAllocationTable& request) const;
    // Logs why and records the player's "allocation too large" text; -23.
    [[nodiscard]] int RefuseAllocation(const std::wstring& why);
    // The player's media size, asked at most once per open (GetMediaCapacity); the query's
    // error, kept, when it cannot be had.
    [[nodiscard]] int QueryMediaBytes(uint64_t* bytes);
    // The media size an image file of the drive-table row must not exceed: 0 (not asked) when
    // the row's drive holds it as the player has it now, or when the size cannot be had.
    uint64_t MediaLimitFor(uint8_t row, uint64_t fileBytes);
    // After the open read the table: -22 when a volume CountDataVolumes did not find is one the
    // player's table has, or the table could not be read; else 0.
    [[nodiscard]] int CheckVolumesNotFound() const;
    // FindVolume (index, m_updaterMode), then Open; the first failure.
    [[nodiscard]] int SelectVolume(int index);
    // The transport, once no initialisation worker uses it any more (waits for one that was
    // given up). Every operation that reaches the player goes through here.
    CKrScsi* Transport();
    // Marks the transport's handle closed after the player left the bus.
    void AbandonTransportHandle();
    // Runs one initialisation on a worker thread and polls it.
    [[nodiscard]] int RunInitialization(uint32_t (*procedure)(void*));
    void JoinInitWorker();
    void Log(const std::wstring& line) const { KrEngineLog(m_owner, line); }
    CKrProgress& Progress() const { return KrEngineProgress(m_owner); }
    // The table of a log line, one entry per line.
    static std::wstring TableText(const KrAllocationTable& table, bool withDriveNumbers);

    CKrScsi* m_transport = nullptr;
    CKrDataDrivePtrArray* m_dataDrives = nullptr;
    CKrSystemDrivePtrArray* m_systemDrives = nullptr;
    CKrHiddenDataDrivePtrArray* m_hiddenDrives = nullptr;
    CKrVersionInfoPtrArray* m_currentComponentVersions = nullptr;
    CKrVersionInfoPtrArray* m_upgradeComponentVersions = nullptr;
    CKrVersionInfo m_currentProductVersion{"CKrVersionInfo"};
    CKrVersionInfo m_upgradeProductVersion{"CKrVersionInfo"};
    int m_mediaUninitialized = 0;
    // The error of the open's table read; 0 when the player answered (usable or not).
    int m_tableReadError = 0;
    int m_limited = 0;
    KrAllocationTable m_allocationTable{};
    uint8_t m_driveTableSize = 0;
    uint8_t m_systemDriveCount = 0;
    uint8_t m_dataDriveCount = 0;
    uint8_t m_hiddenDriveCount = 0;
    uint8_t m_dataVolumeCount = 0;
    // The volumes of the drive table the last count did not find.
    std::vector<uint8_t> m_volumesNotFound;
    uint16_t m_chipId = 0;
    uint16_t m_romId = 0x00FF;
    wchar_t m_driveLetter = 0;
    uint16_t m_updaterMode = 0;
    // The media size as this open learned it (QueryMediaBytes).
    bool m_mediaBytesAsked = false;
    uint64_t m_mediaBytes = 0;
    int m_mediaBytesError = 0;
    // The worker of the last initialisation, joined before the transport goes.
    std::unique_ptr<plat::WorkerThread> m_initWorker;
    // What the update settled about the HDS folder before its erase, for its restore.
    KrHdsRun m_hdsRun;
};
