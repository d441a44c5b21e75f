#pragma once
// The OS kind the program's behaviour depends on, and whether MTP players can be reached.
#include <cstdint>
#include <optional>
#include <string>

#include "core/base.h"

enum : int {
    // The Windows 9x family: the legacy transport serves it, but no system this program
    // classifies is one of them.
    kOsWindows95 = 0,
    kOsWindows98 = 1,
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
    // Tests pin the kind GetOsType gives (the only way to the Windows 9x kinds); nullopt
    // classifies the system again.
    static void SetOsTypeForTests(std::optional<int> kind);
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
