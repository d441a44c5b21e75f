#pragma once
// The player's vendor command set and the four standard SCSI commands the program needs, one
// class per command. Vendor command blocks are 16 bytes: byte 0 is 0xC0 when the device returns
// data and 0xC1 when the host sends data or nothing, byte 1 the command code, parameters from
// byte 2 on, every multi-byte field big-endian, every other byte 0.
#include <cstdint>
#include <span>
#include <string>

#include "core/byte_array.h"
#include "core/ddi_api.h"
#include "core/version_info.h"

// The "romid" option's value: when its low 16 bits are not 0 they stand in for the ROM
// revision the player reports.
extern int g_romIdOverride;

// ---------------------------------------------------------------------------------------------
// The allocation table: the player's list of logical drives. In memory a host-order count and
// 20 packed 11-byte entries; on the wire see CKrGetLogicalTable and CKrAllocateLogicalMedia.

inline constexpr uint32_t kMaxAllocationEntries = 20;
inline constexpr uint32_t kAllocationEntryWireSize = 11;     // in the table reply
inline constexpr uint32_t kAllocationRequestEntrySize = 10;  // in the allocation request

#pragma pack(push, 1)
struct KrAllocationEntry {
    uint8_t driveNumber;
    uint8_t type;  // 0 data drive, 1 system drive, 2 hidden data drive
    uint8_t tag;
    uint64_t sizeBytes;
};
struct KrAllocationTable {
    uint16_t count;
    KrAllocationEntry entries[kMaxAllocationEntries];
};
#pragma pack(pop)
static_assert(sizeof(KrAllocationEntry) == 11);
static_assert(sizeof(KrAllocationTable) == 222);

// The entries of a table that hold a drive: its count, at most kMaxAllocationEntries.
inline uint16_t KrTableEntryCount(const KrAllocationTable& table) {
    return table.count < kMaxAllocationEntries ? table.count
                                               : static_cast<uint16_t>(kMaxAllocationEntries);
}

// ---------------------------------------------------------------------------------------------
// Vendor command codes (command block byte 1).
enum : uint8_t {
    kVendorRead = 0xC0,
    kVendorWrite = 0xC1,
    kCmdGetProtocolVersion = 0x00,
    kCmdGetLogicalMediaInfo = 0x02,
    kCmdGetLogicalTable = 0x05,
    kCmdAllocateLogicalMedia = 0x06,
    kCmdEraseLogicalMedia = 0x07,
    kCmdGetLogicalDriveInfo = 0x12,
    kCmdReadLogicalDriveSector = 0x13,
    kCmdSetLogicalDriveInfo = 0x20,
    kCmdWriteLogicalDriveSector = 0x23,
    kCmdEraseLogicalDrive = 0x2F,
    kCmdGetChipMajorRevId = 0x30,
    kCmdChipReset = 0x31,
    kCmdGetChipSerialNumber = 0x32,
    kCmdGetROMRevId = 0x37,
    kCmdGetJanusStatus = 0x40,
    kCmdInitializeJanus = 0x41,
    kCmdResetToRecovery = 0x42,
    kCmdInitializeDataStore = 0x43,
    kCmdResetToUpdater = 0x44,
    kCmdGetDeviceProperties = 0x45,
};
// Standard SCSI operation codes.
enum : uint8_t {
    kScsiInquiry = 0x12,
    kScsiReadCapacity10 = 0x25,
    kScsiRead10 = 0x28,
    kScsiWrite10 = 0x2A,
};

// Media information types of CKrGetLogicalMediaInfo with an accessor.
enum : int32_t {
    kMediaInfoCapacity = 1,
    kMediaInfoType = 6,
    kMediaInfoType9Flag = 9,
    kMediaInfoNandPageSize = 11,
    kMediaInfoNandManufacturerId = 12,
    kMediaInfoNandId = 13,
    kMediaInfoChipSelectCount = 14,
};
// Drive information types of CKrGetLogicalDriveInfo / CKrSetLogicalDriveInfo.
enum : int32_t {
    kDriveInfoSectorSize = 0,
    kDriveInfoSectorCount = 4,
    kDriveInfoComponentVersion = 7,
    kDriveInfoProductVersion = 8,
};
inline constexpr uint32_t kDriveInfoVersionReplySize = 52;
inline constexpr uint32_t kInquiryDataSize = 96;

// The reply length of a media information type (0 for a type that is never asked), and of a
// drive information type; `length` is used for the types whose length the caller gives.
// Return false for an unsupported type.
bool KrMediaInfoReplySize(int32_t infoType, uint32_t length, uint32_t* size);
bool KrDriveInfoReplySize(int32_t infoType, uint32_t length, uint32_t* size);

// ---------------------------------------------------------------------------------------------

class CKrGetProtocolVersion : public CKrDdiApi {
public:
    explicit CKrGetProtocolVersion(std::string name);
    void BuildCommand() override;
    // Reply byte 0: the major protocol version.
    [[nodiscard]] int GetProtocolVersion(uint8_t* version) const;
};

class CKrGetLogicalMediaInfo : public CKrDdiApi {
public:
    CKrGetLogicalMediaInfo(int32_t infoType, uint32_t length, std::string name);
    void BuildCommand() override;
    int32_t GetInfoType() const { return m_infoType; }
    [[nodiscard]] int GetMediaCapacity(uint64_t* bytes) const;    // type 1
    [[nodiscard]] int GetMediaType(uint32_t* type) const;         // type 6, reply byte 0
    [[nodiscard]] int GetType9Flag(bool* flag) const;             // type 9
    [[nodiscard]] int GetNandPageSize(uint32_t* size) const;      // type 11
    [[nodiscard]] int GetNandManufacturerId(uint32_t* id) const;  // type 12
    // Type 13: the eight raw bytes in reply order into the eight bytes of out (so the numeric
    // value of out[0] depends on the host's byte order; the details view reads the bytes).
    [[nodiscard]] int GetNandId(uint32_t out[2]) const;
    [[nodiscard]] int GetChipSelectCount(uint32_t* count) const;  // type 14

private:
    int32_t m_infoType;
};

class CKrGetLogicalTable : public CKrDdiApi {
public:
    // maxEntries above the table's capacity is clamped to it: the object's table holds 20.
    CKrGetLogicalTable(uint8_t maxEntries, std::string name);
    void BuildCommand() override;
    // The base behaviour, then the table is parsed; the first failing read ends the parse and is
    // returned (-2 or -3), keeping the reply's count and the entries parsed before it.
    [[nodiscard]] int TakeResponse(const CKrByteArray* reply) override;
    // Copies the count and the first count entries; the rest of out is left as it was.
    [[nodiscard]] int GetTable(KrAllocationTable* out) const;

private:
    [[nodiscard]] int ParseEntry(uint8_t index, KrAllocationEntry* out) const;

    uint8_t m_maxEntries;
    KrAllocationTable m_table{};
};

class CKrAllocateLogicalMedia : public CKrDdiApi {
public:
    // Keeps the pointer: the table must stay alive and unchanged until the command was sent.
    // A count above the table's capacity is sent as the capacity.
    CKrAllocateLogicalMedia(const KrAllocationTable* table, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }

private:
    const KrAllocationTable* m_request;
};

class CKrEraseLogicalMedia : public CKrDdiApi {
public:
    explicit CKrEraseLogicalMedia(std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
    // 1 erases the whole media except the Janus drive, 0 everything.
    virtual void SetPreserveJanus(int32_t preserve) { m_preserveJanus = preserve; }

private:
    int32_t m_preserveJanus = 0;
};

class CKrGetLogicalDriveInfo : public CKrDdiApi {
public:
    CKrGetLogicalDriveInfo(uint8_t driveNumber, int32_t infoType, uint32_t length,
                           std::string name);
    void BuildCommand() override;
    int32_t GetInfoType() const { return m_infoType; }
    [[nodiscard]] int GetSectorSize(uint32_t* size) const;                 // type 0
    [[nodiscard]] int GetSectorCount(uint64_t* count) const;               // type 4
    [[nodiscard]] int GetComponentVersion(CKrVersionInfo* version) const;  // type 7
    [[nodiscard]] int GetProductVersion(CKrVersionInfo* version) const;    // type 8

private:
    [[nodiscard]] int ReadVersion(CKrVersionInfo* version) const;

    uint8_t m_driveNumber;
    int32_t m_infoType;
};

class CKrReadLogicalDriveSector : public CKrDdiApi {
public:
    CKrReadLogicalDriveSector(uint8_t driveNumber, uint32_t sectorSize, uint64_t startSector,
                              uint32_t sectorCount, std::string name);
    void BuildCommand() override;
    // The object's last error when set; -6 when the device sent fewer bytes than the sectors
    // asked for; else the reply into out over the length both have.
    [[nodiscard]] int GetData(CKrByteArray* out) const;
    // The same checks, then the sectors' bytes where the reply holds them (GetAskedBytes of
    // them), for a reader that needs no copy.
    [[nodiscard]] int ViewData(const uint8_t** data) const;
    uint32_t GetAskedBytes() const { return m_askedBytes; }
    uint64_t GetStartSector() const { return m_startSector; }

private:
    uint32_t m_askedBytes = 0;
    uint64_t m_startSector;
    uint32_t m_sectorCount;
    uint8_t m_driveNumber;
};

class CKrSetLogicalDriveInfo : public CKrDdiApi {
public:
    CKrSetLogicalDriveInfo(uint8_t driveNumber, int32_t infoType, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
    // Builds the block, then writes major, minor and revision as plain big-endian numbers into
    // bytes 4-9 (BuildCommand writes bytes 0-3 only, so they stay).
    [[nodiscard]] int SetVersion(CKrVersionInfo version);

private:
    uint8_t m_driveNumber;
    int32_t m_infoType;
};

class CKrWriteLogicalDriveSector : public CKrDdiApi {
public:
    CKrWriteLogicalDriveSector(uint8_t driveNumber, uint32_t sectorSize, uint64_t startSector,
                               uint32_t sectorCount, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
    // -10 when data is longer than the room behind the block; a shorter array leaves zeros.
    [[nodiscard]] int SetData(const CKrByteArray* data);
    // The room for the sectors' bytes, for a caller that writes all of them in place instead.
    using CKrDdiApi::DataRoom;
    using CKrDdiApi::DataRoomLength;

private:
    uint32_t m_sectorCount;
    uint64_t m_startSector;
    uint8_t m_driveNumber;
};

class CKrEraseLogicalDrive : public CKrDdiApi {
public:
    CKrEraseLogicalDrive(uint8_t driveNumber, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }

private:
    uint8_t m_driveNumber;
};

class CKrGetChipMajorRevId : public CKrDdiApi {
public:
    explicit CKrGetChipMajorRevId(std::string name);
    void BuildCommand() override;
    [[nodiscard]] int GetChipMajorRevId(uint16_t* id) const;
};

class CKrChipReset : public CKrDdiApi {
public:
    explicit CKrChipReset(std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
};

class CKrGetChipSerialNumber : public CKrDdiApi {
public:
    // Request 0 asks for the serial number's length, 1 for the number itself (`length` bytes);
    // any other request is -8.
    CKrGetChipSerialNumber(int32_t request, uint32_t length, std::string name);
    void BuildCommand() override;
    [[nodiscard]] int GetSerialNumberLength(uint16_t* length) const;  // request 0
    [[nodiscard]] int GetSerialNumber(CKrByteArray* out) const;       // request 1

private:
    int32_t m_infoType;
};

// How many bytes the serial number has: the first byte of the player's length reply, the high
// byte of the 16-bit length.
uint8_t KrSerialByteCount(uint16_t lengthReply);
// "%02X" of each byte in order, as the serial number is shown and named.
std::wstring KrSerialText(std::span<const uint8_t> serial);
inline std::wstring KrSerialText(const CKrByteArray& serial) {
    return KrSerialText(std::span<const uint8_t>(serial.Data(), serial.GetCount()));
}

class CKrGetROMRevId : public CKrDdiApi {
public:
    explicit CKrGetROMRevId(std::string name);
    void BuildCommand() override;
    // The "romid" override when set, else the reply's big-endian value.
    [[nodiscard]] int GetROMRevId(uint16_t* id) const;
};

class CKrGetJanusStatus : public CKrDdiApi {
public:
    explicit CKrGetJanusStatus(std::string name);
    void BuildCommand() override;
    [[nodiscard]] int GetJanusStatus(bool* status) const;
};

class CKrInitializeJanus : public CKrDdiApi {
public:
    explicit CKrInitializeJanus(std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
};

class CKrResetToRecovery : public CKrDdiApi {
public:
    explicit CKrResetToRecovery(std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
};

class CKrInitializeDataStore : public CKrDdiApi {
public:
    CKrInitializeDataStore(uint8_t storeNumber, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }

private:
    uint8_t m_storeNumber;
};

class CKrResetToUpdater : public CKrDdiApi {
public:
    CKrResetToUpdater(uint32_t parameter, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }

private:
    uint32_t m_resetParameter;
};

// Created as "CKrGetDeviceInfo" by every creator.
class CKrGetDeviceProperties : public CKrDdiApi {
public:
    // Properties 0 (external RAM) and 1 (virtual RAM) ask for 4 bytes; any other asks for none
    // and sets no error (GetProperty then fails with -3).
    CKrGetDeviceProperties(int32_t property, std::string name);
    void BuildCommand() override;
    // The only reply read little-endian.
    [[nodiscard]] int GetProperty(uint32_t* value) const;

private:
    int32_t m_property;
};

class CKrScsiInquiry : public CKrDdiApi {
public:
    explicit CKrScsiInquiry(std::string name);
    void BuildCommand() override;
    // The 96 bytes of INQUIRY data (vendor at 8-15, product at 16-31, revision at 32-35). Most
    // devices send only the 36 standard bytes: the rest is then zero. -3 when fewer came.
    [[nodiscard]] int GetInquiryData(uint8_t out[kInquiryDataSize]) const;
};

class CKrReadCapacity : public CKrDdiApi {
public:
    explicit CKrReadCapacity(std::string name);
    void BuildCommand() override;
    // out[0] the last logical block address, out[1] the block length in bytes.
    [[nodiscard]] int GetCapacity(uint32_t out[2]) const;
};

class CKrRead : public CKrDdiApi {
public:
    // Only the low 16 bits of blockCount travel in the block; the reply is sized for all.
    CKrRead(uint32_t lba, uint32_t blockCount, uint32_t blockSize, std::string name);
    void BuildCommand() override;
    // -6 when the device sent fewer bytes than the blocks asked for; else the reply into out
    // over the length both have.
    [[nodiscard]] int GetData(CKrByteArray* out) const;

private:
    uint32_t m_blockSize;
    uint32_t m_blockCount;
    uint32_t m_lba;
};

class CKrWrite : public CKrDdiApi {
public:
    // The block size sizes the data behind the block (blockCount x blockSize bytes) and
    // travels nowhere else, so the command keeps only the count and the address.
    CKrWrite(uint32_t lba, uint32_t blockCount, uint32_t blockSize, std::string name);
    void BuildCommand() override;
    bool IsDataOut() const override { return true; }
    [[nodiscard]] int SetData(const CKrByteArray* data);

private:
    uint32_t m_blockCount;
    uint32_t m_lba;
};
