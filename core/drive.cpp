/*
 * Represents the player's logical drives, each with the allocation entry asked for and the one the
 * device has. Bind supplies the transport, the owner and the device entry, and has to run before
 * any command. Commands addressed by drive number pass CheckCommandTarget first, then travel as
 * stack objects through the transport. Sector transfers and the capacity query of a data drive
 * need only the transport.
 */
#include "core/drive.h"

#include "core/error.h"
#include "core/error_codes.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "plat/text.h"

namespace {
// Reply lengths of the two drive-information types a drive reads.
constexpr uint32_t kSectorSizeReplyBytes = 4;
constexpr uint32_t kSectorCountReplyBytes = 8;
}  // namespace

// ---------------------------------------------------------------------------------------------
// CKrDrive

CKrDrive::CKrDrive(std::string name) : CKrBase(std::move(name)) {
    // Without a drive number in the device entry, a drive that was never bound is refused by
    // CheckCommandTarget and cannot address some real drive by accident.
    m_deviceEntry.driveNumber = kNoDriveNumber;
    m_requestedEntry.driveNumber = kNoDriveNumber;
}

int CKrDrive::GetRequestedEntry(KrAllocationEntry* out) const {
    if (out) {
        *out = m_requestedEntry;
    }
    return 0;
}

int CKrDrive::SetDriveTableRow(uint8_t row) {
    m_driveTableRow = row;
    return 0;
}

int CKrDrive::SetRequestedEntry(const KrAllocationEntry* entry) {
    if (entry) {
        m_requestedEntry = *entry;
    }
    return 0;
}

int CKrDrive::SetDeviceEntry(const KrAllocationEntry* entry) {
    if (entry) {
        m_deviceEntry = *entry;
    }
    return 0;
}

// Type and tag are copied from the requested entry at this moment, so a drive missing on the
// device still shows what it is meant to be. A later SetRequestedEntry does not refresh them.
void CKrDrive::ClearDeviceEntry() {
    m_deviceEntry.driveNumber = kNoDriveNumber;
    m_deviceEntry.type = m_requestedEntry.type;
    m_deviceEntry.tag = m_requestedEntry.tag;
    m_deviceEntry.sizeBytes = 0;
}

int CKrDrive::GetDeviceEntry(KrAllocationEntry* out) const {
    if (out) {
        *out = m_deviceEntry;
    }
    return 0;
}

// Set the requested entry before binding without a device entry, because ClearDeviceEntry reads
// it. The transport and owner are used by later calls and must outlive them.
void CKrDrive::Bind(CKrScsi* transport, CKrUpdater* owner, const KrAllocationEntry* deviceEntry) {
    m_transport = transport;
    m_owner = owner;
    if (deviceEntry) {
        m_deviceEntry = *deviceEntry;
    } else {
        ClearDeviceEntry();
    }
}

// The transport is tested first, so an unbound drive reports the bad handle even though it has no
// drive number either.
int CKrDrive::CheckCommandTarget() const {
    if (!m_transport) {
        return kErrBadDeviceHandle;
    }
    if (m_deviceEntry.driveNumber == kNoDriveNumber) {
        return kErrDriveNotInAllocationTable;
    }
    return 0;
}

// Returns the code it was given, with or without an error record, so a caller can return the
// result of this call directly.
int CKrDrive::RecordFailure(int code) {
    CKrError* record = KrEngineErrors(m_owner);
    if (!record) {
        return code;
    }
    // The transport records its own failures together with the device's sense text; the
    // record then only learns which drive it was.
    const bool transportRecorded = code == kErrScsiCommandFailed ||
                                   code == kErrDeviceIoControlFailed ||
                                   code == kErrCannotReadSector || code == kErrCannotWriteSector;
    if (transportRecorded) {
        record->SetDriveTableRow(m_driveTableRow);
        return code;
    }
    // The code sits in m_lastError only while the record captures this object. Clearing it
    // afterwards keeps a recorded failure from lingering as the drive's own error.
    m_lastError = code;
    (void)record->CaptureForRow(this, m_driveTableRow);  // the system error it returns is 0
    m_lastError = 0;
    return code;
}

int CKrDrive::GetSectorSize(uint32_t* size) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    // The information type, the reply length and the accessor in the lambda belong together;
    // change one and the others must follow. The sector count below uses its own set of three.
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoSectorSize,
                                   kSectorSizeReplyBytes, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetSectorSize(size); });
}

int CKrDrive::GetSectorCount(uint64_t* count) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoSectorCount,
                                   kSectorCountReplyBytes, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetSectorCount(count); });
}

int CKrDrive::Erase() {
    // Logged before the command, whatever its outcome, so that the log shows what was tried.
    Log(plat::WFormat(L" Erasing Logical Drive %d.", m_deviceEntry.driveNumber));
    // Comes after the log line, so a drive absent from the device is logged with the value of
    // kNoDriveNumber and no erase command is sent.
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrEraseLogicalDrive command(m_deviceEntry.driveNumber, "CKrEraseLogicalDrive");
    return KrSend(m_transport, command);
}

// ---------------------------------------------------------------------------------------------
// CKrDataDrive

CKrDataDrive::CKrDataDrive(std::string name) : CKrDrive(std::move(name)) {
    // The base constructor sets only the drive numbers. The type goes into both entries, and the
    // requested one matters most, since ClearDeviceEntry copies it over the other.
    m_driveTableRow = 0;
    m_requestedEntry.type = kDriveTypeData;
    m_requestedEntry.sizeBytes = 0;
    m_deviceEntry.type = kDriveTypeData;
}

// Sends nothing to the device; it only stores what later calls use.
int CKrDataDrive::Init(CKrScsi* transport, CKrUpdater* owner, const KrAllocationEntry* deviceEntry,
                       uint16_t romRevision) {
    Bind(transport, owner, deviceEntry);
    m_romRevision = romRevision;
    return 0;
}

// Returns 0 when no transport is bound, so the result must be tested before it goes into a path.
wchar_t CKrDataDrive::GetDriveLetter() const {
    return m_transport ? m_transport->GetDriveLetter() : 0;
}

int CKrDataDrive::WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                               uint32_t sectorSize) {
    // No drive number is passed on, so a missing one is no obstacle here and CheckCommandTarget is
    // not used. Reading sectors and the capacity follows the same rule.
    if (!m_transport) {
        return kErrBadDeviceHandle;
    }
    return m_transport->WriteSectors(data, count, lba, sectorSize);
}

int CKrDataDrive::ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                              uint32_t sectorSize) {
    if (!m_transport) {
        return kErrBadDeviceHandle;
    }
    return m_transport->ReadSectors(data, count, lba, sectorSize);
}

int CKrDataDrive::ReadCapacity(uint32_t capacity[2]) {
    if (!m_transport) {
        return kErrBadDeviceHandle;
    }
    CKrReadCapacity command("CKrReadCapacity");
    return KrSendAndRead(m_transport, command,
                         [&](CKrReadCapacity& c) { return c.GetCapacity(capacity); });
}

// ---------------------------------------------------------------------------------------------
// CKrDataDrivePtrArray

CKrDataDrivePtrArray::CKrDataDrivePtrArray(uint32_t count, std::string name)
    : CKrOwningPtrArray<CKrDataDrive>(count, std::move(name)) {
    // A slot whose allocation failed still counts in m_count, so users must test each pointer.
    for (uint32_t i = 0; i < m_count; ++i) {
        m_data[i] = new (std::nothrow) CKrDataDrive("CKrDataDrive");  // null when out of memory
    }
}

int CKrDataDrivePtrArray::RemoveAll() {
    DeleteElements();
    // Read after the deletion, so the result is whatever count DeleteElements leaves behind.
    return static_cast<int>(m_count);
}
