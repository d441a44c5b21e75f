#include "core/globals.h"

#include <atomic>
#include <cstring>

#include "plat/os.h"
#include "plat/registry.h"

namespace {
constexpr uint16_t kFirstMtpMediaPlayer = 10;  // WMDM with MTP support came with version 10
std::atomic<int> g_pinnedOsType{-1};           // -1: classify the system
}  // namespace

CKrGlobals::CKrGlobals(std::string name) : CKrBase(std::move(name)) {
    Refresh();
}

void CKrGlobals::SetOsTypeForTests(std::optional<int> kind) {
    g_pinnedOsType = kind.value_or(-1);
}

int CKrGlobals::GetOsType() {
    if (const int pinned = g_pinnedOsType; pinned >= 0) {
        return pinned;
    }
    const plat::OsVersion v = plat::QueryOsVersion();
    if (v.major == 5) {
        return v.minor == 0 ? kOsWin2000 : v.minor == 1 ? kOsWinXp : kOsWin52;
    }
    if (v.major == 6 && v.minor == 0) {
        return plat::CurrentRegistry().KeyExists(plat::Hive::LocalMachine, plat::kVistaX64KeyPath)
                   ? kOsVista64
                   : kOsVista32;
    }
    return kOsUnsupported;
}

int CKrGlobals::ZeroFill(void* p, int size) {
    if (size > 0) {
        std::memset(p, 0, static_cast<size_t>(size));
    }
    return 0;
}

int CKrGlobals::ReplaceSpaces(std::string& text) {
    for (char& c : text) {
        if (c == ' ') {
            c = '_';
        }
    }
    return 0;
}

void CKrGlobals::Refresh() {
    m_isWmp10OrLater = false;
    const int os = GetOsType();
    if (os != kOsWinXp && os != kOsWin52 && os != kOsVista32 && os != kOsVista64) {
        return;
    }
    auto& reg = plat::CurrentRegistry();
    if (!reg.KeyExists(plat::Hive::LocalMachine, plat::kMediaPlayerKeyPath)) {
        return;
    }
    uint8_t value[8] = {};
    uint32_t size = sizeof(value);
    // The result is not looked at: a missing or too long value leaves the zeroed buffer.
    (void)reg.QueryValue(plat::Hive::LocalMachine, plat::kMediaPlayerKeyPath,
                         plat::kMediaPlayerValueName, value, &size);
    // A value too short to hold bytes 2-3 names no version, whatever its third byte is.
    if (size < 4) {
        return;
    }
    const uint16_t major = static_cast<uint16_t>(value[2] | (value[3] << 8));
    m_isWmp10OrLater = major >= kFirstMtpMediaPlayer;
}

CKrGlobals& TheGlobals() {
    static CKrGlobals* globals = new CKrGlobals("CKrGlobals");
    return *globals;
}
