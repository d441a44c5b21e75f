/*
 * Turns what the player reports about its chip and media into text, for the dialog's controls and
 * for its shared record m_details. The free functions only decode and format. A details object is
 * used as Read, then Show: Read asks the engine, keeps the values in the object and writes the
 * record, and Show fills the controls from the object alone, not from the record. Device values
 * are mostly queried independently of each other, while the media queries stop at the first
 * failure.
 */
#include "app/detail_strings.h"

#include "app/updater_dlg.h"
#include "core/byte_array.h"
#include "core/updater.h"
#include "plat/text.h"
#include "ui/dialog.h"

void CKrDetailStrings::Clear() {
    for (std::wstring& text : m_texts) {
        text.clear();
    }
}

namespace {

// NAND media above this many bytes gets the FAT32 offer even when its data drive's size is not
// known.
constexpr uint64_t kLargeNandBytes = 0x10000000;  // 256 MiB
// The data-drive size from which FAT32 is offered.
constexpr double kFat32MinMegabytes = 256.0;

// The reply byte i (0-7) of a NAND id.
uint8_t NandIdByte(const uint32_t id[2], int i) {
    // Byte i sits in word i / 4, shifted up by 8 * (i % 4) bits: byte 5 is bits 8 to 15 of id[1].
    return static_cast<uint8_t>(id[i / 4] >> (8 * (i % 4)));
}

}  // namespace

std::wstring KrMediaTypeText(uint32_t mediaType) {
    switch (mediaType) {
        case 0:
            return L"NAND";
        case 1:
            return L"MMC/SD";
        case 2:
            return L"HDD";
        case 3:
            return L"RAM";
        case 4:
            return L"iNAND";
        default:
            return L"Unknown";
    }
}

std::wstring KrManufacturerName(uint8_t code) {
    switch (code) {
        case 0x07:
            return L"Renesas";
        case 0x20:
            return L"ST Micro";
        case 0x2C:
            return L"Micron";
        case 0x45:
            return L"Sandisk";
        case 0x89:
            return L"Intel";
        case 0x98:
            return L"Toshiba";
        case 0xAD:
            return L"Hynix";
        case 0xEC:
            return L"Samsung";
        default:
            return L"Unknown";
    }
}

std::wstring KrNandIdText(const uint32_t id[2]) {
    // The fields have no fixed width, so small bytes print as one digit: id[0] = 0x1295D798 and
    // id[1] = 0x00000A44 give "0.0.a441295". R0 and R1 are left out.
    return plat::WFormat(L"%x.%x.%x%x%x%x", NandIdByte(id, 7), NandIdByte(id, 6), NandIdByte(id, 5),
                         NandIdByte(id, 4), NandIdByte(id, 3), NandIdByte(id, 2));
}

uint16_t KrCellLevelCount(const uint32_t id[2]) {
    // The result is 0, 2, 4 or 6. With R5 = 0x08 the code is (8 >> 2) & 3 = 2 and the count 4,
    // which KrCellTypeText shows as "MLC<4>".
    const int code = (NandIdByte(id, 5) >> 2) & 3;
    return static_cast<uint16_t>(2 * code);
}

std::wstring KrCellTypeText(uint16_t cellLevelCount) {
    return cellLevelCount == 0 ? std::wstring(L"SLC")
                               : plat::WFormat(L"MLC<%d>", static_cast<int>(cellLevelCount));
}

double KrWholeMegabytes(uint64_t bytes) {
    // The shift drops the remainder before the conversion, so 1.5 MiB gives 1 and anything below 1
    // MiB gives 0.
    return static_cast<double>(bytes >> 20);
}

std::wstring KrMegabytesText(double megabytes) {
    return plat::WFormat(L"%g(MB)", megabytes);
}

std::wstring KrCapacityText(uint64_t capacityBytes) {
    // The shift has to come before the narrowing: 8 GiB becomes 8192 here, while its low 32 bits
    // alone are 0.
    return plat::WFormat(L"%d(MB)",
                         static_cast<int32_t>(static_cast<uint32_t>(capacityBytes >> 20)));
}

int KrMediaOver256MB(uint64_t capacityBytes) {
    return capacityBytes > kLargeNandBytes ? 1 : 0;
}

bool KrOffersFat32(double totalMegabytes, int mediaOver256MB) {
    // A known size decides alone: 100 MB gets no FAT32 offer even when mediaOver256MB is set,
    // because the flag counts only for a size of exactly 0.
    return totalMegabytes >= kFat32MinMegabytes || (totalMegabytes == 0 && mediaOver256MB != 0);
}

// --- the device details ---

void CKrDeviceDetails::Read() {
    CKrUpdater* engine = m_dialog->Engine();
    CKrDetailStrings& details = m_dialog->m_details;
    if (engine->GetChipMajorRevId(&m_chipId) == 0) {
        details[kDetailChipId] = plat::WFormat(L"%04X", m_chipId);
    }
    if (engine->GetROMRevId(&m_romRevision) == 0) {
        details[kDetailRomRevision] = plat::WFormat(L"0x%X", m_romRevision);
    }
    if (engine->GetExternalRamSize(&m_externalRamMB) == 0) {
        details[kDetailExternalRam] = plat::WFormat(L"%d(MB)", m_externalRamMB);
    }
    if (engine->GetVirtualRamSize(&m_virtualRamMB) == 0) {
        details[kDetailVirtualRam] = plat::WFormat(L"%d(MB)", m_virtualRamMB);
    }
    // The serial number takes three steps that build on each other: its length, a buffer sized
    // from that length, then the bytes. A failure in one of them ends the read, but the four
    // values above are already stored by then.
    uint16_t length = 0;
    if (engine->GetChipSerialNumberLength(&length) != 0) {
        return;
    }
    CKrByteArray serial(KrSerialByteCount(length), "CKrByteArray");
    if (serial.GetLastError() != 0) {
        return;  // no memory for it: the serial number stays unknown
    }
    if (engine->GetChipSerialNumber(&serial) == 0) {
        m_serial = KrSerialText(serial);
        details[kDetailSerial] = m_serial;
    }
}

void CKrDeviceDetails::Show() {
    CKrUpdater* engine = m_dialog->Engine();
    struct Value {
        int labelId;
        int valueId;
        std::wstring text;  // empty: nothing to show
    };
    // The members start at 0, so 0 doubles as "not read" and becomes an empty text, which the loop
    // below passes over.
    const Value values[] = {
        {kIdcChipIdLabel, kIdcChipIdValue,
         m_chipId != 0 ? plat::WFormat(L"%04X", m_chipId) : std::wstring()},
        {kIdcRomRevLabel, kIdcRomRevValue,
         m_romRevision != 0 ? plat::WFormat(L"0x%X", m_romRevision) : std::wstring()},
        {kIdcExternalRamLabel, kIdcExternalRamValue,
         m_externalRamMB != 0 ? plat::WFormat(L"%d(MB)", m_externalRamMB) : std::wstring()},
        {kIdcVirtualRamLabel, kIdcVirtualRamValue,
         m_virtualRamMB != 0 ? plat::WFormat(L"%d(MB)", m_virtualRamMB) : std::wstring()},
        {kIdcSerialLabel, kIdcSerialValue, m_serial},
    };
    // This is tested before the texts, so in any other mode even a value that was read is blanked.
    const bool answers = engine->IsHostlinkMscMode() || engine->IsUpdaterMscMode();
    for (const Value& v : values) {
        if (!answers) {
            m_dialog->GetDlgItem(v.valueId).SetText(L"");
            m_dialog->GetDlgItem(v.labelId).Enable(false);
        } else if (!v.text.empty()) {
            m_dialog->GetDlgItem(v.valueId).SetText(v.text);
            m_dialog->GetDlgItem(v.labelId).Enable(true);
        }
    }
}

// --- the media details ---

void CKrMediaDetails::SetManufacturerName(uint8_t code) {
    m_manufacturerName = KrManufacturerName(code);
}

int CKrMediaDetails::Read() {
    CKrUpdater* engine = m_dialog->Engine();
    CKrDetailStrings& details = m_dialog->m_details;

    uint32_t chipSelects = 0;
    // Nothing has been stored at this point, so after a failure here a new object has no row for
    // Show to display.
    if (const int r = engine->GetChipSelectCount(&chipSelects); r != 0) {
        return r;
    }
    m_chipSelects = static_cast<int32_t>(chipSelects);
    m_chipSelectsText = plat::WFormat(L"%d", m_chipSelects);

    // The result is checked only after the next line, so the chip-select count reaches the record
    // even when the maker query fails.
    const int maker = engine->GetNandManufacturerId(&m_manufacturerId);
    details[kDetailChipSelects] = plat::WFormat(L"%d", m_chipSelects);
    if (maker != 0) {
        return maker;
    }

    // Cleared on every call, so a repeated Read does not start from the id of the one before.
    m_nandId[0] = 0;
    m_nandId[1] = 0;
    // Only the low byte of the id selects the name: 0x12EC is looked up as 0xEC.
    SetManufacturerName(static_cast<uint8_t>(m_manufacturerId));
    details[kDetailManufacturer] = m_manufacturerName;

    // The id and its cell type are shown even when the query failed: an id of zeros.
    const int id = engine->GetNandId(m_nandId);
    // An id of zeros gives "0.0.0000", a cell-level count of 0 and so the text "SLC".
    m_nandIdText = KrNandIdText(m_nandId);
    details[kDetailNandId] = m_nandIdText;
    m_cellLevelCount = KrCellLevelCount(m_nandId);
    m_cellTypeText = KrCellTypeText(m_cellLevelCount);
    details[kDetailCellType] = m_cellTypeText;
    if (id != 0) {
        return id;
    }

    const int capacity = engine->GetMediaCapacity(&m_capacity);
    // Written before the result is checked: if the query fails and leaves m_capacity at its
    // initial 0, the record gets "0(MB)", while Show skips the row.
    details[kDetailCapacity] = KrCapacityText(m_capacity);
    if (capacity != 0) {
        return capacity;
    }

    // Read into a local first, so a failed query leaves m_pageSize alone. The record is written
    // either way and then holds the earlier value, "0" for a new object.
    uint32_t pageSize = 0;
    const int page = engine->GetNandPageSize(&pageSize);
    if (page == 0) {
        m_pageSize = static_cast<int32_t>(pageSize);
    }
    details[kDetailPageSize] = plat::WFormat(L"%d", m_pageSize);
    return page;
}

void CKrMediaDetails::Show() {
    struct Row {
        int labelId;
        int labelStringId;  // 0: the fixed "NAND ID:"
        int valueId;
        std::wstring text;  // empty: not read
    };
    // Chip selects are judged by their text, so a count of 0 that was read still appears as "0".
    // Capacity and page size are judged by the number, and 0 hides them.
    const Row rows[] = {
        {kIdcChipSelectsLabel, kIdsChipSelects, kIdcChipSelectsValue, m_chipSelectsText},
        {kIdcManufacturerLabel, kIdsManufacturer, kIdcManufacturerValue, m_manufacturerName},
        {kIdcCellTypeLabel, kIdsCellType, kIdcCellTypeValue, m_cellTypeText},
        {kIdcNandIdLabel, 0, kIdcNandIdValue, m_nandIdText},
        {kIdcCapacityLabel, kIdsCapacity, kIdcCapacityValue,
         m_capacity != 0 ? KrCapacityText(m_capacity) : std::wstring()},
        {kIdcPageSizeLabel, kIdsPageSize, kIdcPageSizeValue,
         m_pageSize != 0 ? plat::WFormat(L"%d", m_pageSize) : std::wstring()},
    };
    for (const Row& row : rows) {
        // After a Read that stopped early, the rows it did not reach keep the state their controls
        // had.
        if (row.text.empty()) {
            continue;
        }
        ui::Item label = m_dialog->GetDlgItem(row.labelId);
        if (row.labelStringId != 0) {
            label.SetText(m_dialog->LoadText(row.labelStringId));
        } else {
            label.SetText(kKrNandIdLabel);
        }
        label.Enable(true);
        ui::Item value = m_dialog->GetDlgItem(row.valueId);
        value.Enable(true);
        value.SetText(row.text);
        label.Show(true);
    }
}
