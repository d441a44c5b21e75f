// The letter form of a version.
#include <gtest/gtest.h>

#include "app/custom_support.h"
#include "core/version_info.h"

namespace {

TEST(CustomSupport, LetterFromTheMinorAndTheRevisionBroughtIntoOneToHundred) {
    struct Case {
        uint16_t minor;
        uint16_t revision;
        const wchar_t* text;
    };
    // Minor 0 gives X, the others here A. Revisions above 100 drop whole hundreds, but a multiple
    // gives 100 and not 0: 205 becomes 05, 200 becomes 100, 65535 becomes 35. Zero itself stays
    // 00.
    for (const Case& c :
         {Case{3, 205, L"A05"}, Case{0, 100, L"X100"}, Case{1, 7, L"A07"}, Case{0, 101, L"X01"},
          Case{5, 200, L"A100"}, Case{0, 0, L"X00"}, Case{9, 65535, L"A35"}}) {
        CKrVersionInfo v;
        v.SetMinor(c.minor, false);
        v.SetRevision(c.revision, false);
        EXPECT_EQ(CCustomSupport::GetVersionText(&v), c.text) << c.minor << "/" << c.revision;
    }
    EXPECT_EQ(CCustomSupport::GetVersionText(nullptr), L"");
}

}  // namespace
