#pragma once
// The letter form of a version: a letter for the minor number and two digits of the revision,
// which the configuration's option chooses instead of "%03d.%03d.%03d".
#include <string>

class CKrVersionInfo;

class CCustomSupport {
public:
    virtual ~CCustomSupport() = default;

    // "A" when the minor number is not 0, else "X", followed by the revision brought into 1 to
    // 100 ("%c%02d"): revision 205 with minor 3 gives "A05". Empty for a null version.
    static std::wstring GetVersionText(const CKrVersionInfo* version);
};
