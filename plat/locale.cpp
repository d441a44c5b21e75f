/*
 * Turns the locale named in the environment into a Windows language id. UserDefaultLangId picks
 * the variable, and LangIdFromLocaleName splits its value and looks it up in a fixed table. A name
 * that matches no row ends as US English.
 */
#include "plat/locale.h"

#include <cctype>
#include <cstdlib>

namespace plat {

namespace {
// Each language in the table needs a row with an empty territory, as the fallback lookup relies on
// it.
struct LocaleRow {
    const char* language;   // ISO 639 code
    const char* territory;  // ISO 3166 code, or "" for the language's default
    uint16_t lang;
};

// The program's nine languages and their usual regional variants.
constexpr LocaleRow kLocales[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "", 0x0409},   {"de", "DE", 0x0407},
    {"de", "AT", 0x0C07}, {"de", "CH", 0x0807}, {"de", "", 0x0407},   {"fr", "FR", 0x040C},
    {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C}, {"fr", "", 0x040C},
    {"it", "IT", 0x0410}, {"it", "CH", 0x0810}, {"it", "", 0x0410},   {"es", "ES", 0x0C0A},
    {"es", "MX", 0x080A}, {"es", "", 0x0C0A},   {"ja", "JP", 0x0411}, {"ja", "", 0x0411},
    {"ko", "KR", 0x0412}, {"ko", "", 0x0412},   {"zh", "CN", 0x0804}, {"zh", "SG", 0x1004},
    {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "", 0x0804},
};
}  // namespace

uint16_t LangIdFromLocaleName(const std::string& name) {
    // language[_territory][.codeset][@modifier]
    std::string base = name.substr(0, name.find_first_of(".@"));
    std::string language = base.substr(0, base.find('_'));
    std::string territory;
    if (auto us = base.find('_'); us != std::string::npos) {
        territory = base.substr(us + 1);
    }
    for (auto& c : language) {
        // The cast matters: tolower is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (auto& c : territory) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Exact match first: "de_CH.UTF-8" gives 0x0807. "de_LU" has no row and falls to the second
    // loop, which gives 0x0407.
    for (const auto& row : kLocales) {
        if (language == row.language && territory == row.territory) {
            return row.lang;
        }
    }
    for (const auto& row : kLocales) {
        if (language == row.language && row.territory[0] == '\0') {
            return row.lang;
        }
    }
    return kLangEnglishUs;
}

uint16_t UserDefaultLangId() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        // An empty variable counts as unset. The first non-empty one decides, even if unknown:
        // LC_ALL=C hides LANG=de_DE.
        if (value && *value) {
            return LangIdFromLocaleName(value);
        }
    }
    return kLangEnglishUs;
}

}  // namespace plat
