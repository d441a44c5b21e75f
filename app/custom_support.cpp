/*
 * Builds the short letter-and-number form of a version.
 */
#include "app/custom_support.h"

#include "core/version_info.h"
#include "plat/text.h"

std::wstring CCustomSupport::GetVersionText(const CKrVersionInfo* version) {
    if (version == nullptr) {
        return {};
    }
    int n = version->GetRevision();
    // Revision 200 loses 100 and stays at 100, while 201 loses 200 and becomes 1.
    if (n > 100) {
        n -= 100 * ((n - 101) / 100 + 1);
    }
    const wchar_t letter = version->GetMinor() != 0 ? L'A' : L'X';
    return plat::WFormat(L"%c%02d", letter, n);
}
