#pragma once
// What the main dialog knows about the program, the player, its media and its data drive, as
// text: the record of detail strings (written in every layout, read by the detail dump), the
// two short-lived objects that read and show the device and media details, and the formatting
// of each value, kept free of windows so that it can be checked on its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/vendor_commands.h"  // the serial number's text: KrSerialText

class CKrByteArray;
class CKrUpdaterDlg;

// The detail strings by index (the detail dump writes them in this order).
enum KrDetail : int {
    kDetailVersion = 0,         // the program's version text
    kDetailBaseSdk = 1,         // the configuration's base SDK text
    kDetailUsbId = 2,           // "%04X_%04X" of the USB vendor and product id
    kDetailBoundResources = 3,  // "%u"
    kDetailChipId = 4,          // "%04X"
    kDetailRomRevision = 5,     // "0x%X"
    kDetailExternalRam = 6,     // "%d(MB)"
    kDetailVirtualRam = 7,      // "%d(MB)"
    kDetailSerial = 8,          // "%02X" per byte
    kDetailMode = 9,            // the device-mode text the dialog shows
    kDetailMediaType = 10,
    kDetailChipSelects = 11,  // "%d"
    kDetailManufacturer = 12,
    kDetailCellType = 13,   // "SLC" or "MLC<%d>"
    kDetailNandId = 14,     // "%x.%x.%x%x%x%x"
    kDetailCapacity = 15,   // "%d(MB)"
    kDetailPageSize = 16,   // "%d"
    kDetailDriveName = 17,  // drive letter and colon
    kDetailDriveSize = 18,  // "%g(MB)"
    kDetailFreeSpace = 19,  // "%g(MB)"
    kDetailFileSystem = 20,
    kDetailSectorSize = 21,   // "%d"
    kDetailSectorCount = 22,  // "0x%X" before an update, "0x%x" after one
};

// The detail strings: created empty, each keeps the last value written until a later read
// replaces it. Not locked: one thread writes them at a time (the scan worker while it scans,
// the UI thread at the end of START), and the dump reads them on the UI thread.
class CKrDetailStrings {
public:
    static constexpr size_t kCount = 23;

    std::wstring& operator[](size_t index) { return m_texts.at(index); }
    const std::wstring& operator[](size_t index) const { return m_texts.at(index); }
    auto begin() { return m_texts.begin(); }
    auto end() { return m_texts.end(); }
    auto begin() const { return m_texts.begin(); }
    auto end() const { return m_texts.end(); }
    // Empties all of them.
    void Clear();

private:
    std::array<std::wstring, kCount> m_texts;
};

// The media details' labels (string ids); the NAND id's label is a fixed text.
enum : int {
    kIdsPageSize = 1153,
    kIdsCapacity = 1154,
    kIdsManufacturer = 1166,
    kIdsCellType = 1167,
    kIdsChipSelects = 1168,
};
inline constexpr const wchar_t* kKrNandIdLabel = L"NAND ID:";

// --- formatting ---

// "NAND", "MMC/SD", "HDD", "RAM", "iNAND" for media types 0-4; "Unknown" for any other.
std::wstring KrMediaTypeText(uint32_t mediaType);
// The NAND maker of a JEDEC manufacturer code; "Unknown" for a code not listed.
std::wstring KrManufacturerName(uint8_t code);
// The NAND id as the player's reply bytes R0..R7 hold it (bytes 0-3 as one little-endian word
// in id[0], bytes 4-7 in id[1]): "%x.%x.%x%x%x%x" of R7, R6, R5, R4, R3, R2.
std::wstring KrNandIdText(const uint32_t id[2]);
// Twice the cell-type code of the NAND id (bits 2-3 of R5): 0 for single-level cells.
uint16_t KrCellLevelCount(const uint32_t id[2]);
// "SLC" for a cell-level count of 0, else "MLC<%d>" of it.
std::wstring KrCellTypeText(uint16_t cellLevelCount);
// Whole MiB of a byte count as a number, the way the data-drive sizes are shown.
double KrWholeMegabytes(uint64_t bytes);
// "%g(MB)": six significant digits, the exponent form from 1,000,000 on.
std::wstring KrMegabytesText(double megabytes);
// "%d(MB)" of the whole MiB of a media capacity (its low 32 bits).
std::wstring KrCapacityText(uint64_t capacityBytes);
// 1 when NAND media holds more than 256 MiB (exactly 256 MiB gives 0).
int KrMediaOver256MB(uint64_t capacityBytes);
// Whether the file-system box offers FAT32 for a data drive of totalMegabytes: from 256 MB on,
// or for a drive whose size is unknown (0) when the player's NAND media exceeded 256 MiB.
bool KrOffersFat32(double totalMegabytes, int mediaOver256MB);

// --- the details objects (each lives for one call of the dialog) ---

// The device details: chip id, ROM revision, RAM sizes and the serial number.
class CKrDeviceDetails {
public:
    explicit CKrDeviceDetails(CKrUpdaterDlg* dialog) : m_dialog(dialog) {}
    // Each value on its own: a query that succeeds stores its value and its detail string, a
    // failed one leaves both as they were.
    void Read();
    // Advanced layout: the values of a hostlink or updater player (a zero value or empty text
    // leaves its controls as they were); for any other mode the values are emptied and their
    // labels disabled.
    void Show();

    uint16_t m_chipId = 0;
    uint16_t m_romRevision = 0;
    int32_t m_externalRamMB = 0;
    int32_t m_virtualRamMB = 0;
    std::wstring m_serial;

private:
    CKrUpdaterDlg* m_dialog;
};

// The media details of a NAND player: chip selects, maker, NAND id and cell type, capacity and
// page size.
class CKrMediaDetails {
public:
    explicit CKrMediaDetails(CKrUpdaterDlg* dialog) : m_dialog(dialog) {}
    // Stops at the first failing query and returns its error; what was read before stays.
    [[nodiscard]] int Read();
    // Advanced layout: every value that was read, with its label.
    void Show();
    void SetManufacturerName(uint8_t code);
    uint64_t GetCapacity() const { return m_capacity; }

    int32_t m_chipSelects = 0;
    uint64_t m_capacity = 0;
    int32_t m_pageSize = 0;
    uint32_t m_manufacturerId = 0;
    uint32_t m_nandId[2] = {0, 0};
    uint16_t m_cellLevelCount = 0;
    std::wstring m_chipSelectsText;
    std::wstring m_manufacturerName;
    std::wstring m_nandIdText;
    std::wstring m_cellTypeText;

private:
    CKrUpdaterDlg* m_dialog;
};
