// The engine's update run, the versions of the firmware image files, and the forwarders to the
// mass-storage device.
#include <cstring>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/text.h"
#include "plat/volumes.h"

namespace {

// Update flags.
enum : int {
    kFlagUpdate = 0x01,
    kFlagFormatDataArea = 0x02,
    kFlagFullMediaErase = 0x04,
    kFlagEraseWithJanus = 0x08,
    kFlagSecondDataDrive = 0x10,
};

// Players from this protocol on keep their Janus drive across a data-area format.
constexpr uint8_t kJanusKeptFromProtocol = 4;
// The older systems need a moment after the last command before the drive is usable again.
constexpr uint64_t kLegacySystemSettleMs = 5000;

// The first system drive whose image is shorter than an image header, or null.
const CKrSystemDrive* DriveWithShortImage(const CKrUsbMscDev& device) {
    CKrSystemDrivePtrArray* drives = device.GetSystemDrives();
    const uint32_t count = drives ? drives->GetCount() : 0;
    for (uint32_t i = 0; i < count; ++i) {
        CKrSystemDrive** slot = drives->ElementAt(i);
        const CKrSystemDrive* drive = slot ? *slot : nullptr;
        if (drive && drive->GetImage() && drive->GetImage()->IsShorterThanHeader()) {
            return drive;
        }
    }
    return nullptr;
}

}  // namespace

int CKrUpdater::UpdateDevice(int flags) {
    CKrUsbMscDev* d = m_mscDev;
    if (!d) {
        return kErrDeviceNotInitialized;
    }
    // An image shorter than its own header is no firmware: a drive written with it leaves a
    // player that cannot start. Refused before anything reaches the player.
    if (const CKrSystemDrive* drive = DriveWithShortImage(*d)) {
        Log(plat::WFormat(L"  Firmware file %s is shorter than an image header: not used.",
                          plat::FromUtf8(drive->GetImage()->GetFileName())));
        if (m_error) {
            m_error->Clear();
            m_error->SetError(kErrCannotReadFirmwareFile, 0);
            m_error->SetDriveTableRow(drive->GetDriveTableRow());
        }
        return kErrCannotReadFirmwareFile;
    }
    const int osKind = CKrGlobals::GetOsType();
    const bool eraseWithJanus = (flags & (kFlagEraseWithJanus | kFlagFullMediaErase)) != 0;
    const bool format = (flags & kFlagFormatDataArea) != 0;

    m_progress->SetTotalSteps(d->GetProgressStepCount(flags));
    if (const int r = d->LockDrives(); r != 0) {
        return r;
    }

    if (eraseWithJanus || format) {
        // The new layout must fit the media before anything is erased: an image set too large
        // for it would otherwise leave the player erased, its licence files gone, when the
        // allocation is refused.
        if (const int r = d->CheckAllocationFits(); r != 0) {
            return r;
        }
        int keepJanus = 0;
        if (eraseWithJanus) {
            if (format && !(flags & kFlagFullMediaErase)) {
                // The restore after this erase puts back a kept save: whether there is one it
                // may use is settled while nothing is erased.
                if (const int r = d->CheckKeptHds(); r != 0) {
                    return r;
                }
            }
            m_progress->SetStage(kStageErasing, 10);
            Log(L"Erasing entire media INCLUDING the Janus drive.");
        } else {
            // Only the data area is reformatted: the licence files go aside first, and a save
            // that is not complete stops the update before anything is erased.
            Log(L"Saving the HDS.");
            if (const int r = d->SaveRestoreHds(0); r != 0) {
                Log(L"  FAIL");
                return r;
            }
            m_progress->SetStage(kStageErasing, 10);
            Log(L"Erasing entire media EXCEPT for the Janus drive.");
            keepJanus = 1;
        }
        if (const int r = d->EraseLogicalMedia(keepJanus); r != 0) {
            Log(L"  FAIL");
            return r;
        }
        Log(L"Setting Allocation Table.");
        if (const int r = d->SetAllocationTable(); r != 0) {
            Log(L"  FAIL");
            return r;
        }
    }

    if (const int r = d->WriteSystemDrives(); r != 0) {
        return r;
    }
    if (eraseWithJanus || (format && d->GetProtocolVersion() < kJanusKeptFromProtocol)) {
        if (const int r = d->WriteJanusDrive(); r != 0) {
            return r;
        }
    }
    if (format) {
        if (const int r = d->FormatDataDrives(); r != 0) {
            return r;
        }
        if (!(flags & kFlagFullMediaErase)) {
            // Without a save of this run the restore brings back what this player's earlier
            // save kept.
            Log(L"Restoring the HDS.");
            if (const int r = d->SaveRestoreHds(1); r != 0) {
                Log(L" FAIL");
                return r;
            }
        }
    }
    if (eraseWithJanus) {
        Log(L"Sending Janus Init command.");
        if (const int r = d->InitializeJanus(); r != 0) {
            Log(L" FAIL");
            return r;
        }
        Log(L" PASS");
    }
    if (format) {
        Log(L"Sending DataStore Init command.");
        if (const int r = d->InitializeDataStore(); r != 0) {
            Log(L" FAIL");
            return r;
        }
        Log(L" PASS");
        if (flags & kFlagSecondDataDrive) {
            Log(L"Transferring 2nd Data drive content.");
            if (const int r = d->TransferSecondDataDriveContent(); r != 0) {
                Log(L" FAIL");
                return r;
            }
        }
    }
    (void)d->UnlockDrives();  // the update is written; a volume left locked ends with the device

    if (osKind == 0 || osKind == 1) {
        plat::SleepMs(kLegacySystemSettleMs);
    }
    return 0;
}

// --- versions of the firmware image files ---

int CKrUpdater::LoadUpgradeVersions(CKrVersionInfo* productVersion,
                                    CKrVersionInfoPtrArray** componentVersions) {
    const uint32_t rows = m_config->GetDriveTableSize();
    uint8_t systemCount = 0;
    (void)m_config->GetSystemDriveCount(&systemCount);  // always 0
    uint8_t playerRow = CKrError::kNoRow;
    (void)m_config->FindPlayerDrive(&playerRow);  // no player row: no product version

    // A load that fails leaves no cache behind: a half-read cache would later be reported as
    // the versions of the files.
    delete m_imageComponentVersions;
    m_imageComponentVersions = nullptr;
    m_imageProductVersion = CKrVersionInfo("CKrVersionInfo");

    auto* cache =
        new (std::nothrow) CKrVersionInfoPtrArray(systemCount + 1u, "CKrVersionInfoPtrArray");
    if (!cache || cache->GetLastError() != 0) {
        delete cache;
        return kErrNoMemory;
    }
    CKrVersionInfo product("CKrVersionInfo");
    // Each image file read once for all its rows, and none larger than the player's media.
    CKrImageLoad load(m_playerMediaBytes);
    uint32_t k = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        int type = -1;
        if (m_config->GetDriveType(static_cast<uint8_t>(row), &type) != 0 ||
            type != kDriveTypeSystem) {
            continue;
        }
        auto* image = new (std::nothrow)
            CKrFwComponent(this, static_cast<uint8_t>(row), m_languageId, "CKrFwComponent");
        if (!image) {
            delete cache;
            return kErrNoMemory;
        }
        // An image that could not be opened at all keeps its last error at 0: its creator
        // reports it, or its 0.0.0 would be shown as the file's version.
        const int r = image->GetLastError() != 0 ? image->GetLastError()
                      : image->IsOpen()          ? 0
                                                 : kErrCannotOpenFirmwareFile;
        if (r != 0) {
            delete image;
            delete cache;
            return r;
        }
        if (row == playerRow) {
            (void)image->GetProductVersion(&product);  // the header was read by the open
        }
        CKrVersionInfo* element = nullptr;
        if (cache->GetAt(k, &element) == 0 && element) {
            (void)image->GetComponentVersion(element);
            element->SetFromResource(image->IsFromResource() ? 1 : 0);
        }
        delete image;
        ++k;
    }
    m_imageComponentVersions = cache;
    m_imageProductVersion = product;

    if (productVersion) {
        *productVersion = m_imageProductVersion;
    }
    if (componentVersions) {
        auto* copy =
            new (std::nothrow) CKrVersionInfoPtrArray(systemCount, "CKrVersionInfoPtrArray");
        if (!copy || copy->GetLastError() != 0) {
            delete copy;
            *componentVersions = nullptr;
            return kErrNoMemory;
        }
        for (uint32_t i = 0; i < systemCount; ++i) {
            CKrVersionInfo* from = nullptr;
            CKrVersionInfo* to = nullptr;
            if (cache->GetAt(i, &from) == 0 && copy->GetAt(i, &to) == 0 && from && to) {
                *to = *from;
            }
        }
        *componentVersions = copy;
    }
    return 0;
}

int CKrUpdater::GetUpgradeProductVersion(CKrVersionInfo* version) {
    if (m_imageComponentVersions) {
        *version = m_imageProductVersion;
        return 0;
    }
    CKrVersionInfo temporary("CKrVersionInfo");
    CKrVersionInfoPtrArray* array = nullptr;
    const int r = LoadUpgradeVersions(&temporary, &array);
    if (r == 0) {
        *version = temporary;
    }
    delete array;
    return r;
}

// --- forwarders ---

int CKrUpdater::IsReallocationNeeded(int* needed) {
    return m_mscDev ? m_mscDev->IsReallocationNeeded(needed) : kErrDeviceNotInitialized;
}

int CKrUpdater::LoadFirmwareImages() {
    return m_mscDev ? m_mscDev->LoadFirmwareImages() : kErrDeviceNotInitialized;
}

int CKrUpdater::GetJanusStatus(uint8_t* status) {
    return m_mscDev ? m_mscDev->GetJanusStatus(status) : kErrDeviceNotInitialized;
}

int CKrUpdater::ChipReset() {
    return m_mscDev ? m_mscDev->ChipReset() : kErrDeviceNotInitialized;
}

int CKrUpdater::GetComponentVersions(CKrVersionInfoPtrArray** current,
                                     CKrVersionInfoPtrArray** upgrade) {
    if (!m_mscDev) {
        return kErrDeviceNotInitialized;
    }
    (void)m_mscDev->GetCurrentComponentVersions(current);  // null when it could not be made
    (void)m_mscDev->GetUpgradeComponentVersions(upgrade);
    return 0;
}

int CKrUpdater::GetProductVersions(CKrVersionInfo* current, CKrVersionInfo* upgrade) {
    if (!m_mscDev) {
        return kErrDeviceNotInitialized;
    }
    (void)m_mscDev->GetCurrentProductVersion(current);  // always 0
    (void)m_mscDev->GetUpgradeProductVersion(upgrade);
    return 0;
}

void CKrUpdater::CloseTransport() {
    if (m_mscDev) {
        m_mscDev->CloseTransport();
    }
}

wchar_t CKrUpdater::GetDriveLetter() {
    return m_mscDev ? m_mscDev->GetDriveLetter() : 0;
}

int CKrUpdater::GetChipMajorRevId(uint16_t* id) {
    if (m_mscDev) {
        *id = m_mscDev->GetChipId();
    }
    return 0;
}

int CKrUpdater::GetROMRevId(uint16_t* id) {
    if (g_romIdOverride != 0) {
        *id = static_cast<uint16_t>(g_romIdOverride);
    } else if (m_mscDev) {
        *id = m_mscDev->GetRomId();
    }
    return 0;
}

// The device queries below pass the player's answer on: a failed query (a device error, a
// failed control call, a player whose device software does not know it) leaves the caller's
// value as it was and says so, and the details view then keeps what it showed. Without a
// mass-storage device there is nothing to ask: the value stays and the result is 0.
int CKrUpdater::GetMediaType(uint32_t* type) {
    return m_mscDev ? m_mscDev->GetMediaType(type) : 0;
}

int CKrUpdater::GetMediaCapacity(uint64_t* bytes) {
    return m_mscDev ? m_mscDev->GetMediaCapacity(bytes) : 0;
}

int CKrUpdater::GetNandPageSize(uint32_t* bytes) {
    return m_mscDev ? m_mscDev->GetNandPageSize(bytes) : 0;
}

int CKrUpdater::GetNandManufacturerId(uint32_t* id) {
    return m_mscDev ? m_mscDev->GetNandManufacturerId(id) : 0;
}

int CKrUpdater::GetNandId(uint32_t id[2]) {
    return m_mscDev ? m_mscDev->GetNandId(id) : 0;
}

int CKrUpdater::GetChipSelectCount(uint32_t* count) {
    return m_mscDev ? m_mscDev->GetChipSelectCount(count) : 0;
}

int CKrUpdater::GetChipSerialNumberLength(uint16_t* length) {
    return m_mscDev ? m_mscDev->GetChipSerialNumberLength(length) : 0;
}

int CKrUpdater::GetChipSerialNumber(CKrByteArray* serial) {
    return m_mscDev ? m_mscDev->GetChipSerialNumber(serial) : 0;
}

int CKrUpdater::GetExternalRamSize(int* megabytes) {
    return m_mscDev ? m_mscDev->GetExternalRamSize(megabytes) : 0;
}

int CKrUpdater::GetVirtualRamSize(int* megabytes) {
    return m_mscDev ? m_mscDev->GetVirtualRamSize(megabytes) : 0;
}

int CKrUpdater::GetDataDriveInfo(int index, wchar_t driveName[4], wchar_t* fileSystemName,
                                 uint16_t fileSystemNameSize, int* sectorCount,
                                 uint16_t* sectorSize) {
    driveName[0] = L'\0';
    if (m_mscDev) {
        if (const int r = m_mscDev->GetDataDriveCapacity(index, sectorCount, sectorSize); r != 0) {
            return r;
        }
        const wchar_t letter = m_mscDev->GetDriveLetter();
        driveName[0] = letter;
        driveName[1] = L':';
        driveName[2] = L'\0';
    }
    if (fileSystemName && fileSystemNameSize > 0) {
        // The file-system name of the volume, as the system reports it for its root.
        const std::wstring name =
            driveName[0] ? plat::CurrentVolumes().FileSystemName(driveName[0]) : std::wstring();
        const size_t n = std::min<size_t>(name.size(), fileSystemNameSize - 1u);
        std::wmemcpy(fileSystemName, name.data(), n);
        fileSystemName[n] = L'\0';
    }
    return 0;
}
