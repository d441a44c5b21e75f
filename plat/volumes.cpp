/*
 * Tells FAT from FAT32 by the bytes of a boot sector alone, without any I/O.
 */
#include "plat/volumes.h"

#include <cstring>

#include "plat/little_endian.h"

namespace plat {

namespace {
constexpr size_t kBootSectorBytes = 512;

bool IsPowerOfTwo(uint32_t v) {
    // Subtracting 1 flips the lowest set bit and those below: 512 & 511 is 0, 513 & 512 is not.
    // Zero would pass the mask test, hence the first condition.
    return v != 0 && (v & (v - 1)) == 0;
}
}  // namespace

std::wstring FatFileSystemName(const uint8_t* s, size_t length) {
    if (!s || length < kBootSectorBytes) {
        return {};
    }
    const uint16_t bytesPerSector = LoadLe16(s + 11);
    const uint8_t sectorsPerCluster = s[13];
    const uint16_t reserved = LoadLe16(s + 14);
    const uint8_t fats = s[16];
    const bool jump = s[0] == 0xEB || s[0] == 0xE9;
    const bool signature = s[510] == 0x55 && s[511] == 0xAA;
    if (!jump || !signature || bytesPerSector < 512 || !IsPowerOfTwo(bytesPerSector) ||
        !IsPowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0) {
        return {};
    }
    const uint16_t fatSize16 = LoadLe16(s + 22);
    const uint32_t fatSize32 = LoadLe32(s + 36);
    // The 16-bit size decides first; the 32-bit field counts only when it is zero.
    if (fatSize16 != 0) {
        return L"FAT";
    }
    return fatSize32 != 0 ? L"FAT32" : std::wstring();
}

}  // namespace plat
