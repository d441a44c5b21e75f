#include "core/system_drive.h"

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "plat/text.h"

CKrSystemDrive::CKrSystemDrive(uint16_t languageId, std::string name)
    : CKrDrive(std::move(name)), m_languageId(languageId) {
    m_driveTableRow = 0;
    m_requestedEntry = KrAllocationEntry{kNoDriveNumber, kDriveTypeSystem, 0, 0};
    m_deviceEntry = m_requestedEntry;
}

CKrSystemDrive::~CKrSystemDrive() {
    delete m_image;
}

void CKrSystemDrive::Release() {
    delete m_image;
    m_image = nullptr;
}

int CKrSystemDrive::Init(CKrScsi* transport, CKrUpdater* owner,
                         const KrAllocationEntry* deviceEntry, uint16_t romRevision) {
    Bind(transport, owner, deviceEntry);
    m_romRevision = romRevision;
    Release();  // the device releases the drives before each open; an image left over would leak
    m_image =
        new (std::nothrow) CKrFwComponent(owner, m_driveTableRow, m_languageId, "CKrFwComponent");
    if (m_image && m_image->GetLastError() == kErrNoImageFile) {
        return kErrNoImageFile;
    }
    if (!m_image || !m_image->IsOpen()) {
        return kErrCannotOpenFirmwareFile;
    }
    ComputeRequestedSize();
    return m_image->GetLastError();
}

int CKrSystemDrive::LoadImage() {
    if (!m_image) {
        return kErrCannotOpenFirmwareFile;
    }
    if (m_image->IsOpen()) {
        return 0;
    }
    if (const int r = m_image->Open(); r != 0) {
        return r;
    }
    ComputeRequestedSize();
    return 0;  // a failed payload step stays in the image's own last error
}

void CKrSystemDrive::ComputeRequestedSize() {
    uint32_t rowBytes = 0;
    const CKrConfigInfo* config = m_owner ? m_owner->GetConfigInfo() : nullptr;
    if (!config || config->GetDriveSize(m_driveTableRow, &rowBytes) != 0) {
        rowBytes = 0;
    }
    const uint64_t imageBytes = m_image ? m_image->GetSize() : 0;
    m_requestedEntry.sizeBytes = imageBytes >= rowBytes ? imageBytes : rowBytes;
}

std::wstring CKrSystemDrive::ImageFileName() const {
    return m_image ? plat::FromUtf8(m_image->GetFileName()) : std::wstring();
}

int CKrSystemDrive::ReadSectorSize() {
    if (const int r = GetSectorSize(&m_sectorSize); r != 0) {
        return r;
    }
    return m_sectorSize == 0 ? kErrBadDiskGeometry : 0;
}

int CKrSystemDrive::Write(uint32_t* steps) {
    uint32_t ownSteps = 0;
    if (!steps) {
        steps = &ownSteps;
    }
    Log(plat::WFormat(L" Writing %s to Logical Drive %d, tag: 0x%02x, type %d. ", ImageFileName(),
                      m_deviceEntry.driveNumber, m_deviceEntry.tag, m_deviceEntry.type));

    int r = kErrCannotOpenFirmwareFile;
    CKrVersionInfo product("CKrVersionInfo");
    CKrVersionInfo component("CKrVersionInfo");
    if (m_image) {
        (void)m_image->GetProductVersion(&product);  // a plain copy, always 0
        (void)m_image->GetComponentVersion(&component);
        r = SetDeviceProductVersion(product);
        if (r == 0) {
            r = SetDeviceComponentVersion(component);
        }
        if (r == 0) {
            r = ReadSectorSize();
        }
    }
    if (r != 0) {
        Log(L"   FAIL");
        return RecordFailure(r);
    }

    const KrChunkPlan plan = KrChunkPlan::For(
        static_cast<uint32_t>(m_image->GetSizeInBlocks(m_sectorSize)), m_sectorSize);
    *steps = plan.Steps();
    Progress().SetIndexedStage(kStageWriting, static_cast<int>(*steps), m_driveTableRow);

    uint32_t written = 0;
    r = plan.ForEachChunk(
        [&](uint64_t firstSector, uint32_t count, uint32_t) {
            const uint32_t bytes = count * m_sectorSize;
            CKrByteArray chunk(bytes, "CKrByteArray");
            int result = chunk.GetLastError();
            if (result == 0) {
                result = m_image->GetData(static_cast<uint32_t>(firstSector * m_sectorSize), bytes,
                                          &chunk);
            }
            if (result == 0) {
                result = WriteSectors(firstSector, count, &chunk);
            }
            if (result == 0) {
                (void)Progress().StepStage(1);  // a started write runs to its end: no cancel here
            }
            return result;
        },
        &written);

    if (r != 0) {
        Log(plat::WFormat(L"  (FAIL) Wrote 0x%x(%d) of 0x%x(%d) sectors.", written, written,
                          plan.sectors, plan.sectors));
        return RecordFailure(r);
    }
    Log(plat::WFormat(L"  (PASS) Wrote 0x%x(%d) sectors.", plan.sectors, plan.sectors));
    return 0;
}

int CKrSystemDrive::Verify() {
    Log(plat::WFormat(L" Verifying %s on Logical Drive %d, tag: 0x%02x, type %d. ", ImageFileName(),
                      m_deviceEntry.driveNumber, m_deviceEntry.tag, m_deviceEntry.type));
    int r = m_image ? 0 : kErrCannotOpenFirmwareFile;
    // A drive verified without a write in this run has no sector size yet: ask the player.
    if (r == 0 && m_sectorSize == 0) {
        r = ReadSectorSize();
    }
    if (r != 0) {
        Log(L"   FAIL");
        return RecordFailure(r);
    }

    const KrChunkPlan plan = KrChunkPlan::For(
        static_cast<uint32_t>(m_image->GetSizeInBlocks(m_sectorSize)), m_sectorSize);
    uint32_t verified = 0;
    // Compares `count` sectors from `firstSector` with the image bytes at the same offset.
    auto verifyRun = [&](uint64_t firstSector, uint32_t count) {
        const uint32_t bytes = count * m_sectorSize;
        CKrByteArray expected(bytes, "CKrByteArray");
        CKrByteArray readBack(bytes, "CKrByteArray");
        int result =
            expected.GetLastError() != 0 ? expected.GetLastError() : readBack.GetLastError();
        if (result == 0) {
            result = m_image->GetData(static_cast<uint32_t>(firstSector * m_sectorSize), bytes,
                                      &expected);
        }
        if (result == 0) {
            result = ReadSectors(firstSector, count, &readBack);
        }
        if (result == 0 && readBack.IsNotEqual(&expected)) {
            result = kErrVerifyFailed;
        }
        return result;
    };
    r = plan.ForEachChunk(
        [&](uint64_t firstSector, uint32_t count, uint32_t) {
            const int result = verifyRun(firstSector, count);
            if (result == 0) {
                (void)Progress().StepStage(1);  // the verify runs to its end: no cancel here
            }
            return result;
        },
        &verified);

    if (r != 0) {
        Log(plat::WFormat(L"  (FAIL) Verified 0x%x(%d) of 0x%x(%d) sectors.", verified, verified,
                          plan.sectors, plan.sectors));
        return RecordFailure(r);
    }
    Log(plat::WFormat(L"  (PASS) Verified 0x%x(%d) sectors.", plan.sectors, plan.sectors));
    return 0;
}

int CKrSystemDrive::GetDeviceComponentVersion(CKrVersionInfo* version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoComponentVersion,
                                   kDriveInfoVersionReplySize, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetComponentVersion(version); });
}

int CKrSystemDrive::GetDeviceProductVersion(CKrVersionInfo* version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoProductVersion,
                                   kDriveInfoVersionReplySize, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetProductVersion(version); });
}

int CKrSystemDrive::GetImageComponentVersion(CKrVersionInfo* version) {
    return m_image ? m_image->GetComponentVersion(version) : 0;
}

int CKrSystemDrive::GetImageProductVersion(CKrVersionInfo* version) {
    return m_image ? m_image->GetProductVersion(version) : 0;
}

namespace {
int SendVersion(CKrScsi* transport, uint8_t driveNumber, int32_t infoType,
                const CKrVersionInfo& version) {
    CKrSetLogicalDriveInfo command(driveNumber, infoType, "CKrSetLogicalDriveInfo");
    return KrPlaceAndSend(transport, command,
                          [&](CKrSetLogicalDriveInfo& c) { return c.SetVersion(version); });
}
}  // namespace

int CKrSystemDrive::SetDeviceComponentVersion(CKrVersionInfo version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    return SendVersion(m_transport, m_deviceEntry.driveNumber, kDriveInfoComponentVersion, version);
}

int CKrSystemDrive::SetDeviceProductVersion(CKrVersionInfo version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    return SendVersion(m_transport, m_deviceEntry.driveNumber, kDriveInfoProductVersion, version);
}

int CKrSystemDrive::ReadSectors(uint64_t startSector, uint32_t count, CKrByteArray* out) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrReadLogicalDriveSector command(m_deviceEntry.driveNumber, m_sectorSize, startSector, count,
                                      "CKrReadLogicalDriveSector");
    return KrSendAndRead(m_transport, command,
                         [&](CKrReadLogicalDriveSector& c) { return c.GetData(out); });
}

int CKrSystemDrive::WriteSectors(uint64_t startSector, uint32_t count, const CKrByteArray* data) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrWriteLogicalDriveSector command(m_deviceEntry.driveNumber, m_sectorSize, startSector, count,
                                       "CKrWriteLogicalDriveSector");
    return KrPlaceAndSend(m_transport, command,
                          [&](CKrWriteLogicalDriveSector& c) { return c.SetData(data); });
}

CKrSystemDrivePtrArray::CKrSystemDrivePtrArray(uint32_t count, uint16_t languageId,
                                               std::string name)
    : CKrOwningPtrArray<CKrSystemDrive>(count, std::move(name)) {
    for (uint32_t i = 0; i < m_count; ++i) {
        m_data[i] = new (std::nothrow) CKrSystemDrive(languageId, "CKrSystemDrive");
    }
}
