#pragma once
// The user's default language identifier (a Windows LANGID), from the POSIX locale.
#include <cstdint>
#include <string>

namespace plat {

inline constexpr uint16_t kLangEnglishUs = 0x0409;

// From LC_ALL, then LC_MESSAGES, then LANG (the first one set and non-empty); C, POSIX or an
// unknown language give 0x0409.
uint16_t UserDefaultLangId();
// The LANGID of one locale name such as "de_DE.UTF-8" (0x0409 when not known).
uint16_t LangIdFromLocaleName(const std::string& name);

inline constexpr uint16_t PrimaryLangId(uint16_t lang) {
    return lang & 0x3FF;
}
inline constexpr uint16_t MakeLangId(uint16_t primary, uint16_t sub) {
    return static_cast<uint16_t>((sub << 10) | primary);
}

}  // namespace plat
