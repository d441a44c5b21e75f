/*
 * Moves integers and raw bytes between callers and the array's buffer at a given offset. Values
 * are built and split by shifts, so the result does not depend on the host's byte order or on
 * alignment. Each read and write asks Fits first and returns before it touches the buffer or the
 * output. Comparison and text output stop at m_count, so bytes dropped by Truncate take no part.
 */
#include "core/byte_array.h"

#include <cstring>

namespace {
constexpr int kErrBounds = -3;
}

int CKrByteArray::ReadUInt16BE(uint16_t* value, uint32_t offset) const {
    if (!Fits(offset, 2)) {
        return kErrBounds;
    }
    *value = static_cast<uint16_t>((m_data[offset] << 8) | m_data[offset + 1]);
    return 0;
}

int CKrByteArray::ReadUInt32BE(uint32_t* value, uint32_t offset) const {
    if (!Fits(offset, 4)) {
        return kErrBounds;
    }
    // Each shifted byte is widened first: 0x80 or more shifted by 24 as an int would reach the
    // sign bit.
    const uint8_t* p = m_data + offset;
    *value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return 0;
}

int CKrByteArray::ReadUInt32LE(uint32_t* value, uint32_t offset) const {
    if (!Fits(offset, 4)) {
        return kErrBounds;
    }
    // The bytes 78 56 34 12 give 0x12345678.
    const uint8_t* p = m_data + offset;
    *value = (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    return 0;
}

int CKrByteArray::ReadUInt64BE(uint64_t* value, uint32_t offset) const {
    if (!Fits(offset, 8)) {
        return kErrBounds;
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        v = (v << 8) | m_data[offset + i];
    }
    *value = v;
    return 0;
}

int CKrByteArray::ReadBool(bool* value, uint32_t offset) const {
    if (!Fits(offset, 1)) {
        return kErrBounds;
    }
    *value = m_data[offset] != 0;
    return 0;
}

int CKrByteArray::ReadBytes(uint8_t* dest, uint32_t count, uint32_t offset) const {
    if (!Fits(offset, count)) {
        return kErrBounds;
    }
    // An empty array has a null m_data, which memcpy must not be given even for zero bytes.
    if (count != 0) {
        std::memcpy(dest, m_data + offset, count);
    }
    return 0;
}

int CKrByteArray::WriteUInt16BE(uint16_t value, uint32_t offset) {
    if (!Fits(offset, 2)) {
        return kErrBounds;
    }
    m_data[offset] = static_cast<uint8_t>(value >> 8);
    m_data[offset + 1] = static_cast<uint8_t>(value);
    return 0;
}

int CKrByteArray::WriteUInt32BE(uint32_t value, uint32_t offset) {
    if (!Fits(offset, 4)) {
        return kErrBounds;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // The shifts run 24, 16, 8, 0, so the highest byte lands at the lowest offset.
        m_data[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    return 0;
}

int CKrByteArray::WriteUInt64BE(uint64_t value, uint32_t offset) {
    if (!Fits(offset, 8)) {
        return kErrBounds;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        m_data[offset + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
    return 0;
}

int CKrByteArray::WriteBytes(const uint8_t* src, uint32_t count, uint32_t offset) {
    if (!Fits(offset, count)) {
        return kErrBounds;
    }
    if (count != 0) {
        // memmove lets src overlap the target, as when bytes shift within this buffer.
        std::memmove(m_data + offset, src, count);
    }
    return 0;
}

int CKrByteArray::IsEqual(const CKrByteArray* other) const {
    if (other->m_count != m_count) {
        return 0;
    }
    // The zero test comes first because empty arrays hold null pointers.
    return m_count == 0 || std::memcmp(m_data, other->m_data, m_count) == 0 ? 1 : 0;
}

std::wstring CKrByteArray::ToString() const {
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    for (uint32_t i = 0; i < m_count; ++i) {
        out += L"0x";
        const uint8_t b = m_data[i];
        // No leading zero: 0x0A becomes "0xa", 0x1F "0x1f".
        if (b >= 0x10) {
            out += kHex[b >> 4];
        }
        out += kHex[b & 0xF];
        if (i + 1 < m_count) {
            out += L", ";
        }
    }
    return out;
}
