/*
 * Converts between wide text and bytes and parses short hexadecimal numbers. Bad text never fails
 * a conversion: both UTF-8 directions put U+FFFD in its place and go on, while ParseHex refuses
 * the whole input. The functions share no state.
 */
#include "plat/text.h"

#include <charconv>

namespace plat {

std::optional<uint32_t> ParseHex(std::string_view digits, size_t maxDigits) {
    // Eight digits fill 32 bits exactly, so no accepted length can overflow the value.
    if (digits.empty() || digits.size() > maxDigits || digits.size() > 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    // Parsing stops at the first character that is no digit, so "1G" ends before the G and is
    // refused by the comparison with end.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Surrogates and values past the Unicode range have no UTF-8 form. A negative wchar_t
        // turns into a huge unsigned value and is caught here too.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    // Every byte that does not start a well-formed sequence becomes one U+FFFD, and decoding goes
    // on with the next byte. Overlong forms, surrogates and values past U+10FFFF are refused too:
    // an overlong "/" or "." must never reach a file name as that character.
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t c;
        uint32_t min;
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        if ((b0 >> 5) == 0x6) {
            extra = 1;
            c = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 >> 4) == 0xE) {
            extra = 2;
            c = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 >> 3) == 0x1E) {
            extra = 3;
            c = b0 & 0x07;
            min = 0x10000;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        // The sequence must fit in what is left: E2 82 at the end has extra = 2 with 2 bytes left,
        // so it fails before anything past the end is read.
        bool ok = extra < text.size() - i;
        for (size_t k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and ends up as two
        // U+FFFD, one per byte.
        ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!ok) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return out;
}

std::wstring Widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (char c : text) {
        // Going through unsigned char keeps byte E9 at U+00E9; a signed char would be
        // sign-extended.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace plat
