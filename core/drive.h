#pragma once
// The player's logical drives as the program sees them: `CKrDrive` ties a row of the drive table
// to the allocation entry the drive needs and to the entry the player reports, and sends the
// per-drive vendor commands; `CKrDataDrive` is the FAT volume the formatter writes through the
// operating system's volume; `CKrDataDrivePtrArray` owns the data drives of one device.
#include <cstdint>
#include <string>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/config_info.h"
#include "core/vendor_commands.h"

class CKrScsi;
class CKrUpdater;
class CKrProgress;

// The drive number the allocation entries carry when there is no player drive behind them.
inline constexpr uint8_t kNoDriveNumber = 255;

class CKrDrive : public CKrBase {
public:
    explicit CKrDrive(std::string name);
    ~CKrDrive() override = default;
    CKrDrive(const CKrDrive&) = delete;
    CKrDrive& operator=(const CKrDrive&) = delete;

    virtual void Release() = 0;
    // Binds the drive to the transport, the engine and the player's entry for it. A null entry
    // means the player's table holds none for this drive: the drive then has no drive number,
    // so that no command of a previous binding can reach whatever drive now owns that number.
    [[nodiscard]] virtual int Init(CKrScsi* transport, CKrUpdater* owner,
                                   const KrAllocationEntry* deviceEntry, uint16_t romRevision) = 0;
    [[nodiscard]] virtual int GetRequestedEntry(KrAllocationEntry* out) const;
    [[nodiscard]] virtual int SetDriveTableRow(uint8_t row);
    virtual uint8_t GetDriveTableRow() const { return m_driveTableRow; }
    [[nodiscard]] virtual int GetSectorSize(uint32_t* size);
    [[nodiscard]] virtual int Erase();
    virtual uint8_t GetTag() const { return m_requestedEntry.tag; }
    virtual void SetTag(uint8_t tag) { m_requestedEntry.tag = tag; }

    [[nodiscard]] int SetRequestedEntry(const KrAllocationEntry* entry);
    [[nodiscard]] int SetDeviceEntry(const KrAllocationEntry* entry);
    // The player's table was read and holds no entry of this drive's type and tag: every
    // command of the drive is refused (-30) until an entry is bound again.
    void ClearDeviceEntry();
    // Copies the player's entry out (a null pointer copies nothing).
    [[nodiscard]] int GetDeviceEntry(KrAllocationEntry* out) const;
    uint8_t GetDriveNumber() const { return m_deviceEntry.driveNumber; }
    void SetTransport(CKrScsi* transport) { m_transport = transport; }
    CKrScsi* GetTransport() const { return m_transport; }
    [[nodiscard]] int GetSectorCount(uint64_t* count);

protected:
    // Stores what every Init stores; a null entry unbinds the drive (see Init).
    void Bind(CKrScsi* transport, CKrUpdater* owner, const KrAllocationEntry* deviceEntry);
    // 0 when a vendor command may be sent to this drive: a transport (-24 without) and a drive
    // number from the player's table (-30 without).
    [[nodiscard]] int CheckCommandTarget() const;
    void Log(const std::wstring& line) const { KrEngineLog(m_owner, line); }
    CKrProgress& Progress() const { return KrEngineProgress(m_owner); }
    // Records a failure of this drive in the engine's error record, naming the drive's row.
    // A code the transport raised is already recorded with its sense text; only the row is
    // added then. Returns the code.
    [[nodiscard]] int RecordFailure(int code);

    uint8_t m_driveTableRow = 255;
    CKrScsi* m_transport = nullptr;
    CKrUpdater* m_owner = nullptr;
    uint32_t m_sectorSize = 0;
    KrAllocationEntry m_deviceEntry{};
    KrAllocationEntry m_requestedEntry{};
};

class CKrDataDrive : public CKrDrive {
public:
    explicit CKrDataDrive(std::string name);

    void Release() override {}
    [[nodiscard]] int Init(CKrScsi* transport, CKrUpdater* owner,
                           const KrAllocationEntry* deviceEntry, uint16_t romRevision) override;

    // The drive letter of the player's volume; 0 without a transport.
    wchar_t GetDriveLetter() const;
    // Sector access through the operating system's volume (the formatter's road).
    [[nodiscard]] int WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                   uint32_t sectorSize);
    [[nodiscard]] int ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                                  uint32_t sectorSize);
    // capacity[0] = the last logical block address, capacity[1] = the block length.
    [[nodiscard]] int ReadCapacity(uint32_t capacity[2]);

    uint16_t GetRomRevision() const { return m_romRevision; }

protected:
    uint16_t m_romRevision = 0;
};

// Owns its drives. RemoveAll deletes them but keeps the element count, so that the device's
// loops over its data drives still see every slot (empty now).
class CKrDataDrivePtrArray : public CKrOwningPtrArray<CKrDataDrive> {
public:
    CKrDataDrivePtrArray(uint32_t count, std::string name);
    [[nodiscard]] int RemoveAll() override;
};
