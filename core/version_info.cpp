/*
 * Copies, decodes, compares and prints three-part versions, and fills an array with new ones. The
 * setters decode BCD on entry, so comparison and printing work on plain numbers.
 */
#include "core/version_info.h"

#include "plat/text.h"

// The name given to the base is only a start value: the assignment replaces it with the other's.
CKrVersionInfo::CKrVersionInfo(const CKrVersionInfo& other) : CKrBase("CKrBase") {
    *this = other;
}

CKrVersionInfo& CKrVersionInfo::operator=(const CKrVersionInfo& other) {
    if (this != &other) {
        m_fromResource = other.m_fromResource;
        m_major = other.m_major;
        m_minor = other.m_minor;
        m_revision = other.m_revision;
        m_lastError = other.m_lastError;
        m_systemError = other.m_systemError;
        m_name = other.m_name;
    }
    return *this;
}

// For 0x3412 the low byte gives 1 and 2, the high byte 3 and 4, so the result is 1234.
uint16_t CKrVersionInfo::DecodeBcd(uint16_t v) {
    return static_cast<uint16_t>(((v >> 4) & 0xF) * 1000 + (v & 0xF) * 100 +
                                 ((v >> 12) & 0xF) * 10 + ((v >> 8) & 0xF));
}

// A lower field counts only when those above it are equal: 2.0.0 is newer than 1.9.9.
int CKrVersionInfo::IsNewerThan(const CKrVersionInfo* other) const {
    if (m_major != other->m_major) {
        return m_major > other->m_major ? 1 : 0;
    }
    if (m_minor != other->m_minor) {
        return m_minor > other->m_minor ? 1 : 0;
    }
    return m_revision > other->m_revision ? 1 : 0;
}

std::wstring CKrVersionInfo::ToString() const {
    return plat::WFormat(L"%03d.%03d.%03d", m_major, m_minor, m_revision);
}

CKrVersionInfoPtrArray::CKrVersionInfoPtrArray(uint32_t count, std::string name)
    : CKrOwningPtrArray<CKrVersionInfo>(count, std::move(name)) {
    for (uint32_t i = 0; i < m_count; ++i) {
        m_data[i] = new (std::nothrow) CKrVersionInfo("CKrVersionInfo");
        if (!m_data[i]) {
            m_lastError = -1;
        }
    }
}
