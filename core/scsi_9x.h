#pragma once
// The transport of the Windows 9x OS kinds (0 and 1): SCSI requests travel through the ASPI
// library (plat/aspi.h) to a host adapter and logical unit; volume locks, the drive map and the
// disk parameters go through DOS IOCTLs of the vwin32 device (plat/vwin32.h), whose handle is
// the transport's m_handle. The player is found by its INQUIRY answer on each host adapter,
// and its drive letter through the Int 13h unit the library reports and the system's drive map,
// or else through the system's SCSI device tree in the registry.
//
// The OS classification never gives these kinds, so the mass-storage device reaches this class
// only where a test pins the kind. Everything not here is CKrScsi's: the command road, READ(10)
// and WRITE(10) sector access, the protocol-version and media-information queries, the sense.
// One thread uses a transport at a time.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/scsi.h"
#include "plat/aspi.h"
#include "plat/vwin32.h"

class CKrScsi_9x : public CKrScsi {
public:
    // How often the calling thread looks at a pending request (on the process clock); the
    // progress interface is pumped once per slice.
    static constexpr uint64_t kPumpSliceMs = 10;
    static constexpr uint8_t kNoHostAdapter = 255;

    // Loads the ASPI library unless this process has it already and takes its entry points;
    // the last error is -19 without the library, -20 without an entry point, -21 when the
    // library is not ready.
    explicit CKrScsi_9x(CKrUpdater* owner, std::string name = "CKrScsi_9x");
    // Drops the entry points (the library stays loaded) and closes the vwin32 device.
    ~CKrScsi_9x() override;

    [[nodiscard]] int Open() override;
    [[nodiscard]] int Lock(int physical) override;
    [[nodiscard]] int LockForFormat(int physical) override;
    [[nodiscard]] int ReleaseFormatLock(int physical) override;
    [[nodiscard]] int Unlock(int physical) override;
    [[nodiscard]] int Close() override;
    [[nodiscard]] int Dismount() override;
    [[nodiscard]] int GetDriveGeometry(plat::DiskGeometry* out) override;
    // Addresses logical unit `index` of every host adapter in turn; the first that answers as
    // the player of the mode is taken, and its drive letter is looked up.
    [[nodiscard]] int FindVolume(int index, int updaterMode) override;
    [[nodiscard]] int SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                                  CKrByteArray* dataIn, int timeoutSeconds) override;
    // The vwin32 handle is no device handle: a reset leaves nothing to release but the handle.
    void AbandonHandle() override;

    // The name of the player's key in the registry's SCSI device tree: the vendor padded to 8
    // characters, the product padded to 24 characters in all, the first character of the
    // product revision, every blank made '_'.
    static std::string RegistryDeviceName(const std::string& vendor, const std::string& product,
                                          char revision);
    // The removable letters the registry's device tree gives the key `deviceName` for this
    // logical unit: -17 without the key, -18 without a letter.
    [[nodiscard]] int LettersFromRegistry(const std::string& deviceName,
                                          std::vector<wchar_t>* letters) const;
    // Sets the drive letter from the candidates: the only one, or among several the first
    // whose drive map shows a protected-mode removable drive without an Int 13h unit; -18
    // when none qualifies.
    [[nodiscard]] int ChooseLetter(const std::vector<wchar_t>& letters);
    // The drive map of a letter (16 bytes, DRIVE_MAP_INFO) through the open vwin32 device; -55
    // when the system gives none.
    [[nodiscard]] int GetDriveMap(wchar_t letter, uint8_t map[plat::kDriveMapInfoSize]);

    uint8_t m_hostAdapter = kNoHostAdapter;
    uint8_t m_lun = 0;
    plat::AspiModule* m_aspiModule = nullptr;
    plat::AspiModule::SupportInfoProc m_getSupportInfo;
    plat::AspiModule::SendCommandProc m_sendCommand;

private:
    // A request the library answers at once: the block of `size` bytes for `command`, on the
    // selected unit when `addressUnit` (else adapter 0); -23 when it fails.
    [[nodiscard]] int Query(uint8_t command, size_t size, bool addressUnit,
                            plat::AspiSrbPtr* answer);
    // SC_HA_INQUIRY: the number of host adapters; -23 when it fails.
    [[nodiscard]] int CountHostAdapters(uint8_t* count);
    // SC_GET_DISK_INFO of the selected unit: its Int 13h drive; -23 when it fails.
    [[nodiscard]] int GetInt13Drive(uint8_t* drive);
    // INQUIRY of the selected unit and the test of its strings; the INQUIRY data stay in
    // `data`.
    bool InquiryMatches(const std::string& vendor, const std::string& product, uint8_t data[]);
    // The letter whose drive map names this Int 13h unit; 0 when none does.
    wchar_t LetterOfInt13Unit(uint8_t unit);
    // One DOS IOCTL for the drive of `drive` (1 = A:), tried with the FAT32-aware category and
    // then the older one unless `oneCategory`; `memory` is what EDX addresses. True when a try
    // succeeded; *dosError holds the last failure's code.
    bool DosIoctl(uint8_t minor, uint32_t drive, uint32_t edx, std::span<uint8_t> memory,
                  bool oneCategory, uint32_t presetFlags, int32_t* dosError);
    // The DOS drive number of the found letter (1 = A:).
    uint32_t DriveNumber() const;
    // Records a request-block failure that carries no sense data.
    [[nodiscard]] int RecordRequestFailure(uint8_t status);
    void CloseDevice();
};
