#pragma once
// The byte buffer that carries every command block, reply, sector and firmware chunk. Its
// readers and writers fix the device protocol's byte order: big-endian, with one little-endian
// reader. Every access that would run past the end is refused with -3 and changes nothing.
#include <cstdint>
#include <string>

#include "core/base.h"

class CKrByteArray : public CKrArray<unsigned char> {
public:
    explicit CKrByteArray(uint32_t count, std::string name = "CKrByteArray")
        : CKrArray<unsigned char>(count, std::move(name)) {}
    // Bytes as the allocator gives them: every one is written before it is read.
    CKrByteArray(uint32_t count, std::string name, KrUnfilled unfilled)
        : CKrArray<unsigned char>(count, std::move(name), unfilled) {}

    [[nodiscard]] int ReadUInt16BE(uint16_t* value, uint32_t offset) const;
    [[nodiscard]] int ReadUInt32BE(uint32_t* value, uint32_t offset) const;
    [[nodiscard]] int ReadUInt32LE(uint32_t* value, uint32_t offset) const;
    [[nodiscard]] int ReadUInt64BE(uint64_t* value, uint32_t offset) const;
    [[nodiscard]] int ReadBool(bool* value, uint32_t offset) const;
    [[nodiscard]] int ReadBytes(uint8_t* dest, uint32_t count, uint32_t offset) const;

    [[nodiscard]] int WriteUInt16BE(uint16_t value, uint32_t offset);
    [[nodiscard]] int WriteUInt32BE(uint32_t value, uint32_t offset);
    [[nodiscard]] int WriteUInt64BE(uint64_t value, uint32_t offset);
    [[nodiscard]] int WriteBytes(const uint8_t* src, uint32_t count, uint32_t offset);

    // 1 when both arrays hold the same bytes (two empty arrays are equal), else 0.
    int IsEqual(const CKrByteArray* other) const;
    int IsNotEqual(const CKrByteArray* other) const { return IsEqual(other) ? 0 : 1; }

    // "0x%x, " for every byte but the last, which is "0x%x"; empty for an empty array.
    std::wstring ToString() const;

    // Keeps the first `count` bytes and drops the others without moving any; -2 when there are
    // fewer.
    [[nodiscard]] int Truncate(uint32_t count) {
        if (count > m_count) {
            return -2;
        }
        m_count = count;
        return 0;
    }

    // True when `width` bytes fit from `offset` on (written so that no sum can overflow).
    bool Fits(uint32_t offset, uint32_t width) const {
        return offset <= m_count && width <= m_count - offset;
    }
};
