// The main dialog's versions, its device, media and data-drive details, and the firmware
// version details behind "Show Details".
//
// The details are kept as text in m_details in every layout (the detail dump reads them); the
// advanced layout also shows them in its three groups. The scan worker writes them while it
// scans, the UI thread at the end of START, never both at once.
#include <mutex>

#include "app/custom_support.h"
#include "app/detail_strings.h"
#include "app/fw_version_dlg.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/updater.h"
#include "core/version_info.h"
#include "plat/file_access.h"
#include "plat/text.h"
#include "ui/threads.h"

namespace {

// The engine's data-drive query writes the drive name ("X:") and the file-system name into
// buffers of these sizes (wide characters).
constexpr size_t kDriveNameChars = 8;
constexpr uint16_t kFileSystemNameChars = 16;
// The file-system box's entry that only large data drives are offered.
constexpr int kFat32Entry = 2;
constexpr const wchar_t* kFat32EntryText = L"FAT32";

// What ClearDetails empties and disables, group by group.
constexpr int kDeviceValues[] = {kIdcChipIdValue,      kIdcRomRevValue,     kIdcModeValue,
                                 kIdcExternalRamValue, kIdcVirtualRamValue, kIdcSerialValue};
constexpr int kDeviceLabels[] = {kIdcChipIdLabel,      kIdcRomRevLabel,     kIdcModeLabel,
                                 kIdcExternalRamLabel, kIdcVirtualRamLabel, kIdcSerialLabel};
constexpr int kMediaValues[] = {kIdcMediaTypeValue, kIdcChipSelectsValue, kIdcManufacturerValue,
                                kIdcCellTypeValue,  kIdcNandIdValue,      kIdcCapacityValue,
                                kIdcPageSizeValue};
// The media labels that are shown only once their value was read.
constexpr int kMediaLabelsShownWithValue[] = {kIdcChipSelectsLabel, kIdcManufacturerLabel,
                                              kIdcCellTypeLabel,    kIdcNandIdLabel,
                                              kIdcCapacityLabel,    kIdcPageSizeLabel};
constexpr int kDataAreaValues[] = {kIdcDataDriveName,   kIdcDataDriveSize,   kIdcFreeSpaceValue,
                                   kIdcFileSystemValue, kIdcSectorSizeValue, kIdcSectorCountValue};
constexpr int kDataAreaLabels[] = {kIdcFreeSpaceLabel, kIdcFileSystemLabel, kIdcSectorSizeLabel,
                                   kIdcSectorCountLabel};
// Every detail label and value, disabled once an update has ended.
constexpr int kEveryDetailControl[] = {
    kIdcChipIdLabel,      kIdcRomRevLabel,       kIdcModeLabel,         kIdcExternalRamLabel,
    kIdcVirtualRamLabel,  kIdcSerialLabel,       kIdcChipIdValue,       kIdcRomRevValue,
    kIdcModeValue,        kIdcExternalRamValue,  kIdcVirtualRamValue,   kIdcSerialValue,
    kIdcMediaTypeLabel,   kIdcChipSelectsLabel,  kIdcManufacturerLabel, kIdcCellTypeLabel,
    kIdcNandIdLabel,      kIdcCapacityLabel,     kIdcPageSizeLabel,     kIdcMediaTypeValue,
    kIdcChipSelectsValue, kIdcManufacturerValue, kIdcCellTypeValue,     kIdcNandIdValue,
    kIdcCapacityValue,    kIdcPageSizeValue,     kIdcDataDriveName,     kIdcDataDriveSize,
    kIdcFreeSpaceLabel,   kIdcFileSystemLabel,   kIdcSectorSizeLabel,   kIdcSectorCountLabel,
    kIdcFreeSpaceValue,   kIdcFileSystemValue,   kIdcSectorSizeValue,   kIdcSectorCountValue,
};

// A media type no player answers: what a player that cannot be asked shows ("Unknown").
constexpr uint32_t kMediaTypeNotRead = 0xFFFFFFFF;

// A data drive's details as text, in the order of the detail strings.
struct DataDriveTexts {
    std::wstring name;
    std::wstring fileSystem;
    std::wstring size;
    std::wstring freeSpace;
    std::wstring sectorSize;
    std::wstring sectorCount;
};

// Keeps them in the detail strings, and shows them in the advanced layout.
void ShowDataDriveTexts(CKrUpdaterDlg& dialog, const DataDriveTexts& texts) {
    struct Place {
        KrDetail detail;
        int control;
        std::wstring DataDriveTexts::*text;
    };
    constexpr Place kPlaces[] = {
        {kDetailDriveName, kIdcDataDriveName, &DataDriveTexts::name},
        {kDetailFileSystem, kIdcFileSystemValue, &DataDriveTexts::fileSystem},
        {kDetailDriveSize, kIdcDataDriveSize, &DataDriveTexts::size},
        {kDetailFreeSpace, kIdcFreeSpaceValue, &DataDriveTexts::freeSpace},
        {kDetailSectorSize, kIdcSectorSizeValue, &DataDriveTexts::sectorSize},
        {kDetailSectorCount, kIdcSectorCountValue, &DataDriveTexts::sectorCount},
    };
    for (const Place& place : kPlaces) {
        dialog.m_details[place.detail] = texts.*place.text;
        if (dialog.IsAdvanced() != 0) {
            dialog.GetDlgItem(place.control).SetText(texts.*place.text);
        }
    }
}

std::wstring VersionText(const CKrVersionInfo& version, const CKrConfigInfo* config) {
    if (config != nullptr && config->UseCustomVersionText() != 0) {
        return CCustomSupport::GetVersionText(&version);
    }
    return version.ToString();
}

}  // namespace

// --- the record and the groups ---

void CKrUpdaterDlg::ClearDetailStrings() {
    m_details.Clear();
}

void CKrUpdaterDlg::ClearDetails() {
    if (m_advanced == 0) {
        return;
    }
    for (int id : kDeviceValues) {
        GetDlgItem(id).SetText(L"");
    }
    for (int id : kDeviceLabels) {
        GetDlgItem(id).Enable(false);
    }
    for (int id : kMediaValues) {
        GetDlgItem(id).SetText(L"");
    }
    GetDlgItem(kIdcMediaTypeLabel).Enable(false);
    for (int id : kMediaLabelsShownWithValue) {
        GetDlgItem(id).Enable(false);
        GetDlgItem(id).Show(false);
    }
    for (int id : kDataAreaValues) {
        GetDlgItem(id).SetText(L"");
    }
    for (int id : kDataAreaLabels) {
        GetDlgItem(id).Enable(false);
    }
}

void CKrUpdaterDlg::RefreshDeviceDetails() {
    CKrDeviceDetails details(this);
    details.Read();
    if (m_advanced != 0) {
        details.Show();
        ui::Item modeLabel = GetDlgItem(kIdcModeLabel);
        if (!modeLabel.IsEnabled()) {
            modeLabel.Enable(true);
        }
        ShowDeviceMode();
    }
}

void CKrUpdaterDlg::ShowMediaType() {
    uint32_t type = kMediaTypeNotRead;
    if (m_engine->GetMediaType(&type) != 0) {
        if (m_advanced != 0) {
            GetDlgItem(kIdcMediaTypeLabel).Enable(false);
            GetDlgItem(kIdcMediaTypeValue).SetText(L"");
        }
        return;
    }
    const std::wstring text = KrMediaTypeText(type);
    if (type == 0) {
        CKrMediaDetails media(this);
        (void)media.Read();  // what was read before a failing query is shown all the same
        if (m_advanced != 0) {
            media.Show();
        }
        m_mediaOver256MB = KrMediaOver256MB(media.GetCapacity());
    }
    if (m_advanced != 0) {
        GetDlgItem(kIdcMediaTypeLabel).Enable(true);
        GetDlgItem(kIdcMediaTypeValue).SetText(text);
    }
    m_details[kDetailMediaType] = text;
}

void CKrUpdaterDlg::ShowDataDriveDetails() {
    if (m_engine->IsMtpMode() || m_engine->IsRecoveryClassMode() || m_engine->IsHidMode()) {
        return;  // no data drive to look at
    }
    wchar_t driveName[kDriveNameChars] = {};
    wchar_t fileSystemName[kFileSystemNameChars] = {};
    int sectorCount = 0;
    uint16_t sectorSize = 0;
    // A drive whose capacity cannot be read shows what is known: the zeros and empty names.
    (void)m_engine->GetDataDriveInfo(0, driveName, fileSystemName, kFileSystemNameChars,
                                     &sectorCount, &sectorSize);
    plat::VolumeSpace space;
    if (driveName[0] != L'\0' &&
        plat::CurrentFileAccess().QueryVolume(driveName[0], &space) != plat::FsResult::kOk) {
        space = {};  // the sizes cannot be read: both show 0
    }
    const double totalMB = KrWholeMegabytes(space.TotalBytes());
    const double freeMB = KrWholeMegabytes(space.FreeBytes());

    if (m_advanced != 0) {
        (void)m_fileSystemBox.DeleteString(kFat32Entry);  // not there unless offered before
        if (KrOffersFat32(totalMB, m_mediaOver256MB)) {
            (void)m_fileSystemBox.AddString(kFat32EntryText);
        }
        // A file system the list no longer offers leaves no entry chosen.
        (void)m_fileSystemBox.SetCurSel(Config() != nullptr ? Config()->GetFileSystem() : 0);
        for (int id : kDataAreaLabels) {
            GetDlgItem(id).Enable(true);
        }
    }
    ShowDataDriveTexts(
        *this, {driveName, fileSystemName, KrMegabytesText(totalMB), KrMegabytesText(freeMB),
                plat::WFormat(L"%d", static_cast<int>(sectorSize)),
                plat::WFormat(L"0x%X", static_cast<uint32_t>(sectorCount))});
}

void CKrUpdaterDlg::ShowDataDriveDetailsAfterUpdate() {
    // The data volume is the player's as it is now: after a mode change it may have come back
    // under another letter than the scan saw, and without one there is nothing to read (never
    // the root of some other drive).
    const wchar_t letter = m_engine->GetDriveLetter();
    plat::VolumeSpace space;
    if (letter != 0 &&
        plat::CurrentFileAccess().QueryVolume(letter, &space) == plat::FsResult::kOk) {
        ShowDataDriveTexts(
            *this, {std::wstring{letter, L':'}, space.fileSystemName,
                    KrMegabytesText(KrWholeMegabytes(space.TotalBytes())),
                    KrMegabytesText(KrWholeMegabytes(space.FreeBytes())),
                    plat::WFormat(L"%d", static_cast<int>(space.bytesPerSector)),
                    // Sectors of the data area's clusters, so not the count the player gave.
                    plat::WFormat(L"0x%x", space.totalClusters * space.sectorsPerCluster)});
        DumpDetails(false);
    }
    if (m_advanced != 0) {
        for (int id : kEveryDetailControl) {
            GetDlgItem(id).Enable(false);
        }
    }
}

// --- the versions ---

int CKrUpdaterDlg::ShowVersions(int reported) {
    CKrVersionInfo current("CKrVersionInfo");
    CKrVersionInfo upgrade("CKrVersionInfo");
    if (m_engine->GetProductVersions(&current, &upgrade) != 0 || m_engine->IsLimitedMscMode()) {
        if (const int r = m_engine->GetUpgradeProductVersion(&upgrade); r != 0) {
            if (r != reported) {
                ReportError(r);  // the same failure again (a missing image) is said once
            }
            return r;
        }
    }
    const CKrConfigInfo* config = Config();
    GetDlgItem(kIdcCurrentFwVersion).SetText(VersionText(current, config));
    GetDlgItem(kIdcUpgradeFwVersion).SetText(VersionText(upgrade, config));
    (void)ui::PumpMessages();  // nothing on the scan worker; the UI thread repaints
    return 0;
}

void CKrUpdaterDlg::OnShowDetails() {
    if (m_small != 0) {
        return;
    }
    ui::Item button = GetDlgItem(kIdcShowVersionDetails);
    button.Enable(false);
    // The engine is the scan's while it scans; the scan may be waiting for this thread.
    (void)ui::WaitServingUntil([this] { return m_engineLock.try_lock(); }, plat::kInfinite);
    std::unique_lock<std::mutex> engineOwner(m_engineLock, std::adopt_lock);
    if (IsStopped()) {
        return;  // the window closed meanwhile (a signal's Close served by the wait)
    }

    CKrVersionInfoPtrArray* current = nullptr;
    CKrVersionInfoPtrArray* upgrade = nullptr;
    const int found = m_engine->FindMscDevice(0);
    m_engine->CloseTransport();
    bool haveBoth = false;
    if (found != 0 && found != kErrMediaNotInitialized) {
        // A player that is not there is only logged.
        ReportError(found == kErrDeviceNotConnected ? kErrNotConnectedVersions : found);
    } else if (!m_engine->IsLimitedMscMode()) {
        haveBoth = m_engine->GetComponentVersions(&current, &upgrade) == 0;
    }
    if (!haveBoth) {
        // The versions of the image files alone.
        delete current;
        current = nullptr;
        delete upgrade;
        upgrade = nullptr;
        CKrVersionInfo product("CKrVersionInfo");
        if (const int r = m_engine->LoadUpgradeVersions(&product, &upgrade); r != 0) {
            ReportError(r);
        }
    }
    m_engine->CloseAllDevices();
    engineOwner.unlock();

    CKrFwVersionDlg versions(current, upgrade, Config(), nullptr);
    (void)versions.DoModal();  // the box only informs: OK is its one answer
    delete current;
    delete upgrade;
    button.Enable(true);
}
