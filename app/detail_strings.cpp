#include "app/detail_strings.h"

#include "core/byte_array.h"
#include "plat/text.h"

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
    return plat::WFormat(L"%x.%x.%x%x%x%x", NandIdByte(id, 7), NandIdByte(id, 6), NandIdByte(id, 5),
                         NandIdByte(id, 4), NandIdByte(id, 3), NandIdByte(id, 2));
}

uint16_t KrCellLevelCount(const uint32_t id[2]) {
    const int code = (NandIdByte(id, 5) >> 2) & 3;
    return static_cast<uint16_t>(2 * code);
}

std::wstring KrCellTypeText(uint16_t cellLevelCount) {
    return cellLevelCount == 0 ? std::wstring(L"SLC")
                               : plat::WFormat(L"MLC<%d>", static_cast<int>(cellLevelCount));
}

std::wstring KrSerialText(const CKrByteArray& serial) {
    std::wstring text;
    for (uint32_t i = 0; i < serial.GetCount(); ++i) {
        text += plat::WFormat(L"%02X", serial.Data()[i]);
    }
    return text;
}

uint8_t KrSerialByteCount(uint16_t lengthReply) {
    return static_cast<uint8_t>(lengthReply >> 8);
}

double KrWholeMegabytes(uint64_t bytes) {
    return static_cast<double>(bytes >> 20);
}

std::wstring KrMegabytesText(double megabytes) {
    return plat::WFormat(L"%g(MB)", megabytes);
}

std::wstring KrCapacityText(uint64_t capacityBytes) {
    return plat::WFormat(L"%d(MB)",
                         static_cast<int32_t>(static_cast<uint32_t>(capacityBytes >> 20)));
}

int KrMediaOver256MB(uint64_t capacityBytes) {
    return capacityBytes > kLargeNandBytes ? 1 : 0;
}

bool KrOffersFat32(double totalMegabytes, int mediaOver256MB) {
    return totalMegabytes >= kFat32MinMegabytes || (totalMegabytes == 0 && mediaOver256MB != 0);
}
