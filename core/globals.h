#pragma once
// The OS kind the program's behaviour depends on, and whether MTP players can be reached.
#include <cstdint>
#include <string>

#include "core/base.h"

enum : int {
    kOsWin2000 = 2,
    kOsWinXp = 3,
    kOsWin52 = 4,  // Server 2003 / XP x64
    kOsVista32 = 7,
    kOsVista64 = 8,
    kOsUnsupported = 9,
};

class CKrGlobals : public CKrBase {
public:
    explicit CKrGlobals(std::string name = "CKrGlobals");

    // Classifies the running system afresh on every call.
    static int GetOsType();
    static uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }
    [[nodiscard]] static int ZeroFill(void* p, int size);
    [[nodiscard]] static int ReplaceSpaces(std::string& text);

    bool IsWmp10OrLater() const { return m_isWmp10OrLater; }
    // Reads the Media Player version again (tests that change the OS kind or the registry).
    void Refresh();

    bool m_isWmp10OrLater = false;
};

CKrGlobals& TheGlobals();
// The program's one CKrGlobals (built on first use, so that static start-up order cannot bite).
inline CKrGlobals& theGlobals = TheGlobals();
