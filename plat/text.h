#pragma once
// Wide text helpers: type-checked printf-style formatting and UTF-8 conversion at the edges.
#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/xchar.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// printf-style formatting of wide text; the arguments are checked against the format's types
// at run time (a mismatch throws fmt::format_error instead of reading the wrong argument).
template <typename... Args>
std::wstring WFormat(std::wstring_view format, const Args&... args) {
    return fmt::sprintf(format, args...);
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
    return fmt::sprintf(format, args...);
}

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Each byte as one character (the 8-bit texts of the configuration are plain ASCII).
std::wstring Widen(std::string_view text);

// The value of 1 to `maxDigits` (at most 8) hexadecimal digits, either case, and nothing else
// (no sign, prefix or blank); nullopt for anything else.
std::optional<uint32_t> ParseHex(std::string_view digits, size_t maxDigits);

}  // namespace plat
