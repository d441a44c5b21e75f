#pragma once
// A firmware version as three 16-bit numbers, decoded from packed BCD where a firmware image
// header stores it, compared field by field and shown as "%03d.%03d.%03d".
#include <cstdint>
#include <string>

#include "core/base.h"

class CKrVersionInfo : public CKrBase {
public:
    explicit CKrVersionInfo(std::string name = "CKrVersionInfo") : CKrBase(std::move(name)) {}
    CKrVersionInfo(const CKrVersionInfo& other);
    CKrVersionInfo& operator=(const CKrVersionInfo& other);

    uint16_t GetMajor() const { return m_major; }
    uint16_t GetMinor() const { return m_minor; }
    uint16_t GetRevision() const { return m_revision; }
    void SetMajor(uint16_t value, bool bcd) { m_major = Decode(value, bcd); }
    void SetMinor(uint16_t value, bool bcd) { m_minor = Decode(value, bcd); }
    void SetRevision(uint16_t value, bool bcd) { m_revision = Decode(value, bcd); }

    // 1 when this version is strictly greater than `other`, else 0.
    int IsNewerThan(const CKrVersionInfo* other) const;
    std::wstring ToString() const;

    // Four packed decimal digits; the low byte holds the two high digits. Digits above 9 count
    // with their value.
    static uint16_t DecodeBcd(uint16_t v);

    // 1 when the version was read from an image bound into the program rather than from a file.
    uint32_t GetFromResource() const { return m_fromResource; }
    void SetFromResource(uint32_t fromResource) { m_fromResource = fromResource; }

private:
    static uint16_t Decode(uint16_t v, bool bcd) { return bcd ? DecodeBcd(v) : v; }

    uint32_t m_fromResource = 0;
    uint16_t m_major = 0;
    uint16_t m_minor = 0;
    uint16_t m_revision = 0;
};

// Owns its versions. Every element is created with the array; one whose allocation fails makes
// the whole array fail (-1) rather than leave a null version for its users.
class CKrVersionInfoPtrArray : public CKrOwningPtrArray<CKrVersionInfo> {
public:
    explicit CKrVersionInfoPtrArray(uint32_t count, std::string name = "CKrVersionInfoPtrArray");
};
