/*
 * Builds the byte layout of the player's vendor commands and a few standard SCSI ones, and decodes
 * what comes back. A constructor fixes the command length, the data-out length and the expected
 * reply size, which the base class CKrDdiApi works from; BuildCommand then fills in the opcode and
 * parameters, and after the send the accessors read typed values out of Reply(). Since a
 * constructor cannot return an error, an unknown request or an impossible size is left in
 * m_lastError. The allocation table takes another path: it is parsed while the reply is taken in,
 * and its accessor only copies the result.
 */
#include "core/vendor_commands.h"

#include <algorithm>

#include "core/error_codes.h"
#include "plat/text.h"

// Replaces the ROM id that GetROMRevId hands back, when its low 16 bits are not zero. Zero means
// no override, and so does a value such as 0x10000, whose low half is zero.
int g_romIdOverride = 0;

namespace {
constexpr int32_t kStandardCdb10 = 10;
constexpr int32_t kInquiryCdbLength = 6;
constexpr uint32_t kProtocolReplySize = 2;
constexpr uint32_t kChipIdReplySize = 2;
constexpr uint32_t kRomIdReplySize = 2;
constexpr uint32_t kSerialLengthReplySize = 2;
constexpr uint32_t kJanusReplySize = 1;
constexpr uint32_t kPropertyReplySize = 4;
constexpr uint32_t kCapacityReplySize = 8;
// The standard INQUIRY data every device sends, through the revision.
constexpr uint32_t kStandardInquiryBytes = 36;

// A transfer size that does not fit in 32 bits is a buffer that cannot be had: callers get -1
// as for any allocation failure, never a size that wrapped around.
constexpr uint32_t kSizeOverflow = UINT32_MAX;

// The product is formed in 64 bits, so it cannot wrap before it is compared. 8 sectors of 512
// bytes give 4096; 65536 times 65536 would wrap to 0 in 32 bits and gives kSizeOverflow instead. A
// true product equal to the marker counts as overflow too, so the marker stays unambiguous.
uint32_t Product(uint32_t a, uint32_t b) {
    const uint64_t p = uint64_t{a} * b;
    return p >= kSizeOverflow ? kSizeOverflow : static_cast<uint32_t>(p);
}
// The base refuses a negative data-out length as an allocation failure.
int32_t DataOutLength(uint32_t bytes) {
    // kSizeOverflow lies above INT32_MAX, so an overflowed product ends up as -1 here without a
    // check of its own. So does a size that fits 32 bits but not the signed length: 1048576
    // sectors of 2048 bytes make 2147483648, one more than INT32_MAX.
    return bytes > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(bytes);
}

// What a query's accessors share: the first field of the reply, a big-endian number as wide as
// `Wire`, given as the type `out` points at; and only of the reply the query asked for: the
// accessor of another kind of reply is the request's error and reads nothing.
template <typename Wire, typename T>
int ReadAskedField(const CKrByteArray& reply, bool asked, T* out) {
    if (!asked) {
        return kErrBadMediaInfoRequest;
    }
    // Read into a local first, so that a failed read leaves the caller's variable as it was.
    Wire value = 0;
    int rc = kOk;
    // Chosen at compile time, because the read calls take pointers of different widths and only
    // the matching one compiles for a given Wire.
    if constexpr (sizeof(Wire) == 1) {
        rc = reply.GetAt(0, &value);
    } else if constexpr (sizeof(Wire) == 2) {
        rc = reply.ReadUInt16BE(&value, 0);
    } else if constexpr (sizeof(Wire) == 4) {
        rc = reply.ReadUInt32BE(&value, 0);
    } else {
        // Stops the build for a width that has no read call, for instance a three-byte type.
        static_assert(sizeof(Wire) == 8);
        rc = reply.ReadUInt64BE(&value, 0);
    }
    if (rc == kOk) {
        *out = static_cast<T>(value);
    }
    return rc;
}
}  // namespace

// Gives the reply length for a media information type, and false for a type that has none. The
// size is written in both cases, so a refused request carries 0 and not an old value. The length
// argument counts for type 8 alone; the other types have a fixed size and ignore it. The size here
// and the Wire type of the matching accessor must agree, or the read takes too few bytes or runs
// past the reply.
bool KrMediaInfoReplySize(int32_t infoType, uint32_t length, uint32_t* size) {
    switch (infoType) {
        case 0:
            *size = 2;
            return true;
        case 1:
        case 13:
            *size = 8;
            return true;
        case 5:
        case 9:
            *size = 1;
            return true;
        case 6:
        case 7:
        case 11:
        case 12:
        case 14:
            *size = 4;
            return true;
        case 8:
            *size = length;
            return true;
        default:  // 2, 3, 4, 10, above 14, negative
            *size = 0;
            return false;
    }
}

// The same contract as KrMediaInfoReplySize with a numbering of its own: type 1 is eight bytes
// there and four here. The caller's length is used for type 11 alone.
bool KrDriveInfoReplySize(int32_t infoType, uint32_t length, uint32_t* size) {
    switch (infoType) {
        case 0:
        case 1:
        case 3:
        case 5:
            *size = 4;
            return true;
        case 2:
        case 4:
            *size = 8;
            return true;
        case 6:
        case 9:
            *size = 1;
            return true;
        case 7:
        case 8:
            *size = kDriveInfoVersionReplySize;
            return true;
        case 10:
            *size = 2;
            return true;
        case 11:
            *size = length;
            return true;
        default:
            *size = 0;
            return false;
    }
}

// --- CKrGetProtocolVersion ------------------------------------------------------------------

CKrGetProtocolVersion::CKrGetProtocolVersion(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_responseSize = kProtocolReplySize;
}

void CKrGetProtocolVersion::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetProtocolVersion);
}

// Two bytes are asked for and the first one is the version; the second is not looked at. The
// command has a single kind of reply, hence the constant true.
int CKrGetProtocolVersion::GetProtocolVersion(uint8_t* version) const {
    return ReadAskedField<uint8_t>(Reply(), true, version);
}

// --- CKrGetLogicalMediaInfo -----------------------------------------------------------------

CKrGetLogicalMediaInfo::CKrGetLogicalMediaInfo(int32_t infoType, uint32_t length, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_infoType(infoType) {
    // The switch has already set m_responseSize to 0 when it returns false, so a refused type
    // leaves both an error and an empty reply size.
    if (!KrMediaInfoReplySize(infoType, length, &m_responseSize)) {
        m_lastError = kErrBadMediaInfoRequest;
    }
}

void CKrGetLogicalMediaInfo::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetLogicalMediaInfo);
    PutByte(2, static_cast<uint8_t>(m_infoType));
}

int CKrGetLogicalMediaInfo::GetMediaCapacity(uint64_t* bytes) const {
    return ReadAskedField<uint64_t>(Reply(), m_infoType == kMediaInfoCapacity, bytes);
}

// The type is one byte on the wire and is widened to the caller's 32 bits.
int CKrGetLogicalMediaInfo::GetMediaType(uint32_t* type) const {
    return ReadAskedField<uint8_t>(Reply(), m_infoType == kMediaInfoType, type);
}

// The conversion to bool makes every non-zero byte true, not just 1.
int CKrGetLogicalMediaInfo::GetType9Flag(bool* flag) const {
    return ReadAskedField<uint8_t>(Reply(), m_infoType == kMediaInfoType9Flag, flag);
}

int CKrGetLogicalMediaInfo::GetNandPageSize(uint32_t* size) const {
    return ReadAskedField<uint32_t>(Reply(), m_infoType == kMediaInfoNandPageSize, size);
}

int CKrGetLogicalMediaInfo::GetNandManufacturerId(uint32_t* id) const {
    return ReadAskedField<uint32_t>(Reply(), m_infoType == kMediaInfoNandManufacturerId, id);
}

// The eight bytes are copied in the order they arrive, with no big-endian conversion, unlike the
// other numeric fields of this command. On a little-endian host the bytes 01 02 03 04 therefore
// become 0x04030201 in out[0].
int CKrGetLogicalMediaInfo::GetNandId(uint32_t out[2]) const {
    if (m_infoType != kMediaInfoNandId) {
        return kErrBadMediaInfoRequest;
    }
    const CKrByteArray& reply = Reply();
    return reply.ReadBytes(reinterpret_cast<uint8_t*>(out), 8, 0);
}

int CKrGetLogicalMediaInfo::GetChipSelectCount(uint32_t* count) const {
    return ReadAskedField<uint32_t>(Reply(), m_infoType == kMediaInfoChipSelectCount, count);
}

// --- CKrGetLogicalTable ---------------------------------------------------------------------

CKrGetLogicalTable::CKrGetLogicalTable(uint8_t maxEntries, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)),
      m_maxEntries(static_cast<uint8_t>(std::min<uint32_t>(maxEntries, kMaxAllocationEntries))) {
    // Two bytes of count, then room for as many entries as are asked for. It is computed from the
    // capped m_maxEntries, the same number BuildCommand sends, so the command and the buffer
    // agree.
    m_responseSize = m_maxEntries * kAllocationEntryWireSize + 2;
}

void CKrGetLogicalTable::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetLogicalTable);
    PutByte(2, m_maxEntries);
}

// Parses the table as soon as the base class has accepted the reply, so a malformed table fails
// the command itself and not a later GetTable. The base has to run first, because m_response is
// read right after it.
int CKrGetLogicalTable::TakeResponse(const CKrByteArray* reply) {
    int rc = CKrDdiApi::TakeResponse(reply);
    if (rc != kOk) {
        return rc;
    }
    uint16_t count = 0;
    rc = m_response->ReadUInt16BE(&count, 0);
    if (rc != kOk) {
        return rc;
    }
    // The count is stored before the entries are checked. After an error it can therefore stand
    // beside entries that were never filled, and the table must not be used.
    m_table.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        // The reply holds at most the entries asked for, so a larger count fails on the first
        // entry that is not there; the table's capacity guards against a longer reply too.
        if (i >= kMaxAllocationEntries) {
            return kErrBadIndex;
        }
        KrAllocationEntry entry{};
        rc = ParseEntry(static_cast<uint8_t>(i), &entry);
        if (rc != kOk) {
            return rc;
        }
        // Stored only once complete, so an entry that fails halfway leaves no partial values in
        // the table.
        m_table.entries[i] = entry;
    }
    return kOk;
}

// An entry is a drive number, a type and a tag of one byte each, followed by a big-endian 64-bit
// size: eleven bytes, at base to base + 10. The first failed read skips the others, and out is
// written only when all four succeeded.
int CKrGetLogicalTable::ParseEntry(uint8_t index, KrAllocationEntry* out) const {
    const uint32_t base = 2 + kAllocationEntryWireSize * index;
    uint8_t number = 0;
    uint8_t type = 0;
    uint8_t tag = 0;
    uint64_t size = 0;
    int rc = m_response->GetAt(base, &number);
    if (rc == kOk) {
        rc = m_response->GetAt(base + 1, &type);
    }
    if (rc == kOk) {
        rc = m_response->GetAt(base + 2, &tag);
    }
    if (rc == kOk) {
        rc = m_response->ReadUInt64BE(&size, base + 3);
    }
    if (rc == kOk) {
        out->driveNumber = number;
        out->type = type;
        out->tag = tag;
        out->sizeBytes = size;
    }
    return rc;
}

// Hands over the device's count unchanged but copies only as many entries as KrTableEntryCount
// allows; the rest of the caller's entries keep their values. A loop over the result should be
// bounded by KrTableEntryCount as well. There is nothing left to fail here, as TakeResponse has
// done the parsing.
int CKrGetLogicalTable::GetTable(KrAllocationTable* out) const {
    out->count = m_table.count;
    const uint32_t n = KrTableEntryCount(m_table);
    for (uint32_t i = 0; i < n; ++i) {
        out->entries[i] = m_table.entries[i];
    }
    return kOk;
}

// --- CKrAllocateLogicalMedia ----------------------------------------------------------------

CKrAllocateLogicalMedia::CKrAllocateLogicalMedia(const KrAllocationTable* table, std::string name)
    : CKrDdiApi(kVendorCdbLength,
                static_cast<int32_t>(KrTableEntryCount(*table) * kAllocationEntryWireSize),
                std::move(name)),
      m_request(table) {
    m_timeoutSeconds = kLongTimeoutSeconds;
}

// The table is held by pointer and read here, so it has to outlive the command and must not change
// its entry count after construction, when the data-out length was taken from it.
void CKrAllocateLogicalMedia::BuildCommand() {
    const uint32_t count = KrTableEntryCount(*m_request);
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdAllocateLogicalMedia);
    PutByte(2, static_cast<uint8_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        // The entries follow the command bytes in the same buffer, so their offsets start at
        // kVendorCdbLength. A request entry has no drive number: type, tag and size take 1 + 1 + 8
        // = 10 bytes, one fewer than the entry ParseEntry reads.
        const uint32_t at = kVendorCdbLength + kAllocationRequestEntrySize * i;
        const KrAllocationEntry& e = m_request->entries[i];
        PutByte(at, e.type);
        PutByte(at + 1, e.tag);
        PutUInt64BE(at + 2, e.sizeBytes);
    }
}

// --- CKrEraseLogicalMedia -------------------------------------------------------------------

CKrEraseLogicalMedia::CKrEraseLogicalMedia(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_timeoutSeconds = kLongTimeoutSeconds;
}

void CKrEraseLogicalMedia::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdEraseLogicalMedia);
    // The flag is read at build time, so SetPreserveJanus has to be called before the command is
    // built.
    PutByte(2, static_cast<uint8_t>(m_preserveJanus));
}

// --- CKrGetLogicalDriveInfo -----------------------------------------------------------------

CKrGetLogicalDriveInfo::CKrGetLogicalDriveInfo(uint8_t driveNumber, int32_t infoType,
                                               uint32_t length, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)),
      m_driveNumber(driveNumber),
      m_infoType(infoType) {
    // An unknown type is recorded as an error with a reply size of 0, as in the media information
    // command.
    if (!KrDriveInfoReplySize(infoType, length, &m_responseSize)) {
        m_lastError = kErrBadDriveInfoRequest;
    }
}

void CKrGetLogicalDriveInfo::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetLogicalDriveInfo);
    PutByte(2, m_driveNumber);
    PutByte(3, static_cast<uint8_t>(m_infoType));
}

int CKrGetLogicalDriveInfo::GetSectorSize(uint32_t* size) const {
    return ReadAskedField<uint32_t>(Reply(), m_infoType == kDriveInfoSectorSize, size);
}

int CKrGetLogicalDriveInfo::GetSectorCount(uint64_t* count) const {
    return ReadAskedField<uint64_t>(Reply(), m_infoType == kDriveInfoSectorCount, count);
}

int CKrGetLogicalDriveInfo::GetComponentVersion(CKrVersionInfo* version) const {
    if (m_infoType != kDriveInfoComponentVersion) {
        return kErrBadMediaInfoRequest;
    }
    return ReadVersion(version);
}

int CKrGetLogicalDriveInfo::GetProductVersion(CKrVersionInfo* version) const {
    if (m_infoType != kDriveInfoProductVersion) {
        return kErrBadMediaInfoRequest;
    }
    return ReadVersion(version);
}

// Shared by both version accessors, which check the request type first. The reply holds three
// big-endian 16-bit numbers: 00 02 00 0A 01 00 is read as major 2, minor 10, revision 256. The
// caller's version changes only when all three were read.
int CKrGetLogicalDriveInfo::ReadVersion(CKrVersionInfo* version) const {
    const CKrByteArray& reply = Reply();
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
    int rc = reply.ReadUInt16BE(&major, 0);
    if (rc == kOk) {
        rc = reply.ReadUInt16BE(&minor, 2);
    }
    if (rc == kOk) {
        rc = reply.ReadUInt16BE(&revision, 4);
    }
    if (rc == kOk) {
        // Versions stored on the player are plain numbers, never packed decimal.
        version->SetMajor(major, false);
        version->SetMinor(minor, false);
        version->SetRevision(revision, false);
    }
    return rc;
}

// --- CKrReadLogicalDriveSector --------------------------------------------------------------

CKrReadLogicalDriveSector::CKrReadLogicalDriveSector(uint8_t driveNumber, uint32_t sectorSize,
                                                     uint64_t startSector, uint32_t sectorCount,
                                                     std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)),
      m_startSector(startSector),
      m_sectorCount(sectorCount),
      m_driveNumber(driveNumber) {
    // Product returns its marker instead of a wrapped size. The marker must not stay in
    // m_responseSize, where it would pass for a request of almost 4 GiB, so it is replaced by 0
    // and an error.
    m_responseSize = Product(sectorCount, sectorSize);
    if (m_responseSize == kSizeOverflow) {
        m_responseSize = 0;
        m_lastError = kErrNoMemory;
    }
    // Kept so that ViewData can tell a complete reply from a short one.
    m_askedBytes = m_responseSize;
}

void CKrReadLogicalDriveSector::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdReadLogicalDriveSector);
    PutByte(2, m_driveNumber);
    // The start sector fills bytes 3 to 10, which is why the count begins at byte 11. Both are
    // big-endian.
    PutUInt64BE(3, m_startSector);
    PutUInt32BE(11, m_sectorCount);
}

namespace {
// Copies a reply into out over the length both have.
void CopyReply(const CKrByteArray& reply, CKrByteArray* out) {
    // The shorter length decides, so neither array is overrun. Bytes of out beyond it keep their
    // old values, and out is not resized: its size has to be set beforehand.
    const uint32_t n = std::min(reply.GetCount(), out->GetCount());
    if (n != 0) {
        (void)out->WriteBytes(reply.Data(), n, 0);  // n fits both
    }
}
}  // namespace

// The pointer is not needed here; ViewData is called for its checks, so that an incomplete read
// copies nothing at all.
int CKrReadLogicalDriveSector::GetData(CKrByteArray* out) const {
    const uint8_t* data = nullptr;
    if (const int rc = ViewData(&data); rc != kOk) {
        return rc;
    }
    CopyReply(Reply(), out);
    return kOk;
}

// Gives access to the sectors without a copy. The pointer leads into the reply's own bytes and is
// good only as long as those are. A reply shorter than the request is refused as a whole: with 2
// sectors of 2048 bytes asked for, 2048 bytes received give kErrIncompleteData and not one sector.
// On an error the caller's pointer is not set.
int CKrReadLogicalDriveSector::ViewData(const uint8_t** data) const {
    if (m_lastError != kOk) {
        return m_lastError;
    }
    const CKrByteArray& r = Reply();
    if (r.GetCount() < m_askedBytes) {
        return kErrIncompleteData;  // sectors the device did not send are no data
    }
    *data = r.Data();
    return kOk;
}

// --- CKrSetLogicalDriveInfo -----------------------------------------------------------------

CKrSetLogicalDriveInfo::CKrSetLogicalDriveInfo(uint8_t driveNumber, int32_t infoType,
                                               std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)),
      m_driveNumber(driveNumber),
      m_infoType(infoType) {}

void CKrSetLogicalDriveInfo::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdSetLogicalDriveInfo);
    PutByte(2, m_driveNumber);
    PutByte(3, static_cast<uint8_t>(m_infoType));
}

// Places the version in the command bytes themselves, at 4 to 9, directly after the four that
// BuildCommand writes. BuildCommand does not touch those six, so building the command again leaves
// the version in place.
int CKrSetLogicalDriveInfo::SetVersion(CKrVersionInfo version) {
    BuildCommand();
    PutUInt16BE(4, version.GetMajor());
    PutUInt16BE(6, version.GetMinor());
    PutUInt16BE(8, version.GetRevision());
    return kOk;
}

// --- CKrWriteLogicalDriveSector -------------------------------------------------------------

// The sectors' bytes overwrite the whole room, from SetData or in place: it is not zeroed first.
CKrWriteLogicalDriveSector::CKrWriteLogicalDriveSector(uint8_t driveNumber, uint32_t sectorSize,
                                                       uint64_t startSector, uint32_t sectorCount,
                                                       std::string name)
    : CKrDdiApi(kVendorCdbLength, DataOutLength(Product(sectorCount, sectorSize)), std::move(name),
                kKrUnfilled),
      m_sectorCount(sectorCount),
      m_startSector(startSector),
      m_driveNumber(driveNumber) {}

// Writes the command bytes only. The parameters have the same offsets as in the sector read; the
// sector data comes separately, through SetData or in place.
void CKrWriteLogicalDriveSector::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdWriteLogicalDriveSector);
    PutByte(2, m_driveNumber);
    PutUInt64BE(3, m_startSector);
    PutUInt32BE(11, m_sectorCount);
}

int CKrWriteLogicalDriveSector::SetData(const CKrByteArray* data) {
    return PlaceData(data);
}

// --- commands without parameters ------------------------------------------------------------

CKrEraseLogicalDrive::CKrEraseLogicalDrive(uint8_t driveNumber, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_driveNumber(driveNumber) {}

void CKrEraseLogicalDrive::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdEraseLogicalDrive);
    PutByte(2, m_driveNumber);
}

CKrGetChipMajorRevId::CKrGetChipMajorRevId(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_responseSize = kChipIdReplySize;
}

void CKrGetChipMajorRevId::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetChipMajorRevId);
}

int CKrGetChipMajorRevId::GetChipMajorRevId(uint16_t* id) const {
    return ReadAskedField<uint16_t>(Reply(), true, id);
}

CKrChipReset::CKrChipReset(std::string name) : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {}

void CKrChipReset::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdChipReset);
}

// Reading the serial number takes two commands: request 0 asks for its length in a two-byte reply,
// and request 1 asks for the number itself, with the length the caller passes in. Any other
// request is recorded as an error.
CKrGetChipSerialNumber::CKrGetChipSerialNumber(int32_t request, uint32_t length, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_infoType(request) {
    if (request == 0) {
        m_responseSize = kSerialLengthReplySize;
    } else if (request == 1) {
        m_responseSize = length;
    } else {
        m_lastError = kErrBadMediaInfoRequest;
    }
}

void CKrGetChipSerialNumber::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetChipSerialNumber);
    PutByte(2, static_cast<uint8_t>(m_infoType));
}

int CKrGetChipSerialNumber::GetSerialNumberLength(uint16_t* length) const {
    return ReadAskedField<uint16_t>(Reply(), m_infoType == 0, length);
}

// Copies up to the shorter of the reply and the caller's array, so the array must already have the
// size of the serial number; an empty one receives nothing.
int CKrGetChipSerialNumber::GetSerialNumber(CKrByteArray* out) const {
    if (m_infoType != 1) {
        return kErrBadMediaInfoRequest;
    }
    const CKrByteArray& reply = Reply();
    CopyReply(reply, out);
    return kOk;
}

CKrGetROMRevId::CKrGetROMRevId(std::string name) : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_responseSize = kRomIdReplySize;
}

// The byte count is the first byte of the length reply, which the big-endian read has put in the
// upper half. The reply 10 00 is read as 0x1000 and gives 16.
uint8_t KrSerialByteCount(uint16_t lengthReply) {
    return static_cast<uint8_t>(lengthReply >> 8);
}

// Two upper-case digits per byte, in the order of the bytes and with leading zeros kept: 0A FF
// becomes 0AFF. The text is thus always twice as long as the serial number, and empty for an empty
// one.
std::wstring KrSerialText(std::span<const uint8_t> serial) {
    std::wstring text;
    for (const uint8_t b : serial) {
        text += plat::WFormat(L"%02X", b);
    }
    return text;
}

void CKrGetROMRevId::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetROMRevId);
}

int CKrGetROMRevId::GetROMRevId(uint16_t* id) const {
    // Tested before the reply is read, so an override also wins over a reply that is too short. It
    // changes only the value handed back and does not keep the command from being sent.
    const uint16_t override16 = static_cast<uint16_t>(g_romIdOverride & 0xFFFF);
    if (override16 != 0) {
        *id = override16;
        return kOk;
    }
    return ReadAskedField<uint16_t>(Reply(), true, id);
}

CKrGetJanusStatus::CKrGetJanusStatus(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_responseSize = kJanusReplySize;
}

void CKrGetJanusStatus::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetJanusStatus);
}

int CKrGetJanusStatus::GetJanusStatus(bool* status) const {
    return ReadAskedField<uint8_t>(Reply(), true, status);
}

CKrInitializeJanus::CKrInitializeJanus(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {
    m_timeoutSeconds = kLongTimeoutSeconds;
}

void CKrInitializeJanus::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdInitializeJanus);
}

CKrResetToRecovery::CKrResetToRecovery(std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)) {}

void CKrResetToRecovery::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdResetToRecovery);
}

CKrInitializeDataStore::CKrInitializeDataStore(uint8_t storeNumber, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_storeNumber(storeNumber) {
    m_timeoutSeconds = kLongTimeoutSeconds;
}

void CKrInitializeDataStore::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdInitializeDataStore);
    PutByte(2, m_storeNumber);
}

CKrResetToUpdater::CKrResetToUpdater(uint32_t parameter, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_resetParameter(parameter) {}

void CKrResetToUpdater::BuildCommand() {
    PutByte(0, kVendorWrite);
    PutByte(1, kCmdResetToUpdater);
    // The parameter takes bytes 2 to 5, big-endian; ResetToUpdater of the device class passes 0.
    PutUInt32BE(2, m_resetParameter);
}

CKrGetDeviceProperties::CKrGetDeviceProperties(int32_t property, std::string name)
    : CKrDdiApi(kVendorCdbLength, 0, std::move(name)), m_property(property) {
    // Properties 0 and 1 are answered with four bytes. For any other number no reply bytes are
    // asked for.
    m_responseSize = (property == 0 || property == 1) ? kPropertyReplySize : 0;
}

void CKrGetDeviceProperties::BuildCommand() {
    PutByte(0, kVendorRead);
    PutByte(1, kCmdGetDeviceProperties);
    PutByte(2, static_cast<uint8_t>(m_property));
}

// This reply is little-endian, unlike the other numbers read here: 40 00 00 00 is 64. A big-endian
// read would turn it into 1073741824.
int CKrGetDeviceProperties::GetProperty(uint32_t* value) const {
    const CKrByteArray& reply = Reply();
    return reply.ReadUInt32LE(value, 0);
}

// --- standard SCSI commands -----------------------------------------------------------------

CKrScsiInquiry::CKrScsiInquiry(std::string name)
    : CKrDdiApi(kInquiryCdbLength, 0, std::move(name)) {
    // The size has to be set before CreateResponseBuffer, which takes no argument to carry it. The
    // other standard commands that read data keep the same order.
    m_responseSize = kInquiryDataSize;
    CreateResponseBuffer();
}

void CKrScsiInquiry::BuildCommand() {
    PutByte(0, kScsiInquiry);
    // Byte 4 of an INQUIRY is the allocation length, the most the device may return. It is a
    // single byte here, so kInquiryDataSize has to stay below 256.
    PutByte(4, static_cast<uint8_t>(kInquiryDataSize));
}

// Needs at least the 36 standard bytes and accepts anything beyond them as optional. A device that
// sends exactly 36 leaves zeros in the rest of the result, because data starts out cleared. The
// caller's array is written only at the end, so an error leaves it unchanged.
int CKrScsiInquiry::GetInquiryData(uint8_t out[kInquiryDataSize]) const {
    const CKrByteArray& r = Reply();
    uint8_t data[kInquiryDataSize] = {};
    if (const int rc = r.ReadBytes(data, kStandardInquiryBytes, 0); rc != kOk) {
        return rc;
    }
    (void)r.ReadBytes(data, std::min(r.GetCount(), kInquiryDataSize), 0);  // fits
    std::copy(data, data + kInquiryDataSize, out);
    return kOk;
}

CKrReadCapacity::CKrReadCapacity(std::string name) : CKrDdiApi(kStandardCdb10, 0, std::move(name)) {
    m_responseSize = kCapacityReplySize;
    CreateResponseBuffer();
}

void CKrReadCapacity::BuildCommand() {
    PutByte(0, kScsiReadCapacity10);
}

// READ CAPACITY returns the address of the last block, not the number of blocks, and then the
// block size. 00 0F FF FF 00 00 02 00 gives 1048575 and 512, so the medium has 1048576 blocks. The
// result of the second read decides, and out[0] may already be written when it fails.
int CKrReadCapacity::GetCapacity(uint32_t out[2]) const {
    const CKrByteArray& reply = Reply();
    (void)reply.ReadUInt32BE(&out[0], 0);  // a short reply fails the second read too
    return reply.ReadUInt32BE(&out[1], 4);
}

CKrRead::CKrRead(uint32_t lba, uint32_t blockCount, uint32_t blockSize, std::string name)
    : CKrDdiApi(kStandardCdb10, 0, std::move(name)),
      m_blockSize(blockSize),
      m_blockCount(blockCount),
      m_lba(lba) {
    m_responseSize = Product(blockCount, blockSize);
    // Returns before the buffer is created, so an impossible size never leads to an allocation.
    if (m_responseSize == kSizeOverflow) {
        m_responseSize = 0;
        m_lastError = kErrNoMemory;
        return;
    }
    CreateResponseBuffer();
}

void CKrRead::BuildCommand() {
    PutByte(0, kScsiRead10);
    PutUInt32BE(2, m_lba);
    // READ(10) has 16 bits for the block count, in bytes 7 and 8: 300 blocks go out as 01 2C. One
    // command can therefore ask for at most 65535 blocks, and larger reads have to be split by the
    // caller.
    PutUInt16BE(7, static_cast<uint16_t>(m_blockCount & 0xFFFF));
}

// Works out the expected size again from the block count and block size, and refuses a shorter
// reply before anything is copied.
int CKrRead::GetData(CKrByteArray* out) const {
    const CKrByteArray& r = Reply();
    const uint32_t asked = Product(m_blockCount, m_blockSize);
    if (asked != kSizeOverflow && r.GetCount() < asked) {
        return kErrIncompleteData;  // blocks the device did not send are no data
    }
    CopyReply(r, out);
    return kOk;
}

CKrWrite::CKrWrite(uint32_t lba, uint32_t blockCount, uint32_t blockSize, std::string name)
    : CKrDdiApi(kStandardCdb10, DataOutLength(Product(blockCount, blockSize)), std::move(name)),
      m_blockCount(blockCount),
      m_lba(lba) {}

// The layout matches the READ(10) above, with the same limit of 65535 blocks. The data-out length
// was fixed from the full block count at construction, so a count beyond the limit would no longer
// match the one sent.
void CKrWrite::BuildCommand() {
    PutByte(0, kScsiWrite10);
    PutUInt32BE(2, m_lba);
    PutUInt16BE(7, static_cast<uint16_t>(m_blockCount & 0xFFFF));
}

int CKrWrite::SetData(const CKrByteArray* data) {
    return PlaceData(data);
}
