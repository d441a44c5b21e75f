#pragma once
// The build's configuration: names and USB identifiers of the product, option flags and the
// drive table listing the player's logical drives and the firmware image of each.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base.h"

namespace krtest {
struct TestAccess;
}

// Drive types of the drive table and of the player's allocation table.
enum : uint8_t { kDriveTypeData = 0, kDriveTypeSystem = 1, kDriveTypeHiddenData = 2 };

// Drive tags with a meaning of their own.
enum : uint8_t {
    kTagPlayer = 0x00,
    kTagHostlink = 0x01,
    kTagPlayerResource = 0x02,
    kTagHostResource = 0x06,
    kTagFirstDataDrive = 0x0A,
    kTagJanus = 0x0B,
    kTagBootManager = 0x50,
    kTagUpdaterAlt = 0xFE,
    kTagUpdater = 0xFF,
};
// Data volume i carries the tag 0x0A + 16 * i.
inline constexpr uint8_t kDataVolumeTagStep = 0x10;

struct CKrDriveTableRow {
    std::string fileName;      // empty when the drive gets no image
    std::wstring description;  // empty for rows without a text
    uint8_t type;
    uint8_t tag;
    uint8_t flag;     // 1 for the player's own firmware images; nothing reads it
    uint32_t sizeKb;  // minimum drive size
};

// The compiled-in drive table of this product (12 rows).
const std::vector<CKrDriveTableRow>& KrBuiltinDriveTable();

// The mass-storage device and the update run take rows by position, so every drive table must
// keep this layout: the system rows follow one another from the boot-manager row on, the updater
// row is the last row of type 1, hidden data drive i is row i + 1, and data drive i (the i-th row
// of type 0) carries the tag 0x0A + 16 * i. Returns what is broken, or "" when the layout holds.
std::string KrCheckDriveTableLayout(const std::vector<CKrDriveTableRow>& table);

class CKrConfigInfo : public CKrBase {
public:
    CKrConfigInfo();
    // A configuration with another drive table (tests, and products built from these tables).
    explicit CKrConfigInfo(std::vector<CKrDriveTableRow> driveTable);

    // --- compiled-in constants ---
    // The program's file name on this system: the usage text shows a command that works, and the
    // single-instance lock is named after it.
    std::wstring GetAppFileName() const { return L"krvx-updater"; }
    std::string GetScsiVendorId() const { return "Morvane"; }
    std::string GetScsiProductId() const { return "Orvix"; }
    // Copies the MTP manufacturer name into buf (always terminated, at most size-1 characters).
    [[nodiscard]] int GetMtpManufacturer(wchar_t* buf, int size) const;
    std::wstring GetMtpManufacturer() const { return L"Morvane"; }
    uint16_t GetUsbVendorId() const { return 0xE5A7; }
    uint16_t GetUsbProductId() const { return 0x8559; }
    [[nodiscard]] int GetVolumeLabel(std::string* label) const;
    std::wstring GetRecoverFolderName() const { return L"recover"; }
    // Returns 1, as its callers expect (they show the text without testing the result).
    [[nodiscard]] int GetBaseSdkVersion(std::wstring* text) const;
    std::wstring GetBaseSdkVersion() const { return L"SDK4.420"; }
    int IsSdk3() const;
    uint32_t GetDriveTableSize() const { return static_cast<uint32_t>(m_driveTable.size()); }
    int GetDialogStyle() const { return 2; }
    int GetFormatDataAreaDefault() const { return 0; }
    int GetShowDatabaseNotice() const { return 1; }
    // Build options that are off in this configuration.
    int UseCustomVersionText() const { return 0; }
    int EndUpdateAfterFirmware() const { return 0; }
    int ReadLimitedPlayerVersions() const { return 0; }
    int CompareProductIdToFirstBlank() const { return 0; }
    int AcceptFailedMediaInfoTest() const { return 0; }

    // --- texts through the string service (-28 without one) ---
    [[nodiscard]] int GetLegalNotice(std::wstring* text, uint16_t lang) const;
    [[nodiscard]] int GetAppTitle(std::wstring* text, uint16_t lang) const;
    [[nodiscard]] int GetAboutTitle(std::wstring* text, uint16_t lang) const;
    [[nodiscard]] int GetProductDescription(std::wstring* text, uint16_t lang) const;
    void SetResource(CKrBaseToResource* resource) { m_resource = resource; }
    // Any text of the string table (-28 without the string service).
    [[nodiscard]] int LoadText(int stringId, std::wstring* text) const;

    // --- drive table ---
    [[nodiscard]] int GetDriveType(uint8_t row, int* type) const;
    [[nodiscard]] int GetDriveTag(uint8_t row, uint8_t* tag) const;
    [[nodiscard]] int GetDriveSize(uint8_t row, uint32_t* bytes) const;
    [[nodiscard]] int GetDriveFileName(uint8_t row, std::string* name) const;
    [[nodiscard]] int GetDriveDescription(uint8_t row, std::wstring* text) const;
    [[nodiscard]] int FindUpdaterDrive(uint8_t* row) const;
    [[nodiscard]] int FindPlayerDrive(uint8_t* row) const;
    [[nodiscard]] int FindBootManagerDrive(uint8_t* row) const;
    uint8_t FindDriveByTag(uint8_t tag) const;
    [[nodiscard]] int GetSystemDriveCount(uint8_t* count) const;
    [[nodiscard]] int GetDataDriveCount(uint8_t* count) const;
    [[nodiscard]] int GetHiddenDataDriveCount(uint8_t* count) const;
    const std::vector<CKrDriveTableRow>& GetDriveTable() const { return m_driveTable; }

    // --- options ---
    void SetRecover2ndDataDrive(int value) { m_recover2ndDataDrive = value; }
    void SetRecoverImageFile(const std::wstring* file) { m_recoverImageFile = *file; }
    void GetRecoverImageFile(std::wstring* file) const { *file = m_recoverImageFile; }
    void SetFileSystem(uint8_t fs) { m_fileSystem = fs; }
    uint8_t GetFileSystem() const { return m_fileSystem; }
    int GetUseExternalFiles() const { return m_useExternalFiles; }
    void SetUseExternalFiles(int value) { m_useExternalFiles = value; }
    int GetRecoverMtpAndLimited() const { return m_recoverMtpAndLimited; }
    int GetAlwaysUseRecovery() const { return m_alwaysUseRecovery; }
    void SetAlwaysUseRecovery(int value) {
        m_alwaysUseRecovery = value;
        m_recoverMtpAndLimited = 1;
    }
    // 1 when the second data volume gets the raw image file instead of the folder's files.
    void SetUseRecoverImage(int value) { m_useRecoverImage = value; }
    int GetUseRecoverImage() const { return m_useRecoverImage; }

private:
    // The tests' seam: it reads and sets options no caller of the program needs (tests/support).
    friend struct krtest::TestAccess;

    int m_recover2ndDataDrive = 0;
    int m_useRecoverImage = 0;
    std::wstring m_recoverImageFile;
    CKrBaseToResource* m_resource = nullptr;
    uint8_t m_fileSystem = 2;  // 0 automatic, 1 FAT16, 2 FAT32
    int m_useExternalFiles = 1;
    int m_recoverMtpAndLimited = 1;
    int m_alwaysUseRecovery = 0;

    const CKrDriveTableRow* Row(uint8_t row) const {
        return row < m_driveTable.size() ? &m_driveTable[row] : nullptr;
    }
    [[nodiscard]] int FindFirstTag(uint8_t tag, uint8_t* row) const;

    std::vector<CKrDriveTableRow> m_driveTable;
};

// File-system choices of m_fileSystem.
enum : uint8_t { kFileSystemAuto = 0, kFileSystemFat16 = 1, kFileSystemFat32 = 2 };
