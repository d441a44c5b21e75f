#include "app/cmd_line.h"

#include <climits>
#include <optional>
#include <vector>

#include "app/resource.h"
#include "core/config_info.h"
#include "plat/text.h"

namespace {

constexpr int kErrTwoLayouts = -3;
constexpr uint32_t kIdUsage = 3205;
constexpr wchar_t kEscapedByteBase = 0xDC00;  // bytes 0x80-0xFF that are no UTF-8

// One blank-separated word: its place in the command line, and its text as typed and with
// ASCII letters lower-cased (never by the user's locale: "I" must become "i" in every one).
struct Token {
    size_t start;
    std::wstring original;
    std::wstring lower;
    bool argument = false;  // taken as an option's argument: not read as options
};

wchar_t AsciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c;
}

std::wstring AsciiLower(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

std::vector<Token> Tokenize(const std::wstring& line) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == L' ') {
            ++i;
            continue;
        }
        const size_t end = std::min(line.find(L' ', i), line.size());
        Token t{i, line.substr(i, end - i), AsciiLower(line.substr(i, end - i))};
        tokens.push_back(std::move(t));
        i = end;
    }
    return tokens;
}

// Where word starts in the token when "-" + word, or else "/" + word, is in it.
std::optional<size_t> FindPrefixed(const std::wstring& lower, const std::wstring& word) {
    for (wchar_t prefix : {L'-', L'/'}) {
        const size_t at = lower.find(std::wstring(1, prefix) + word);
        if (at != std::wstring::npos) {
            return at + 1;
        }
    }
    return std::nullopt;
}

// Two hexadecimal numbers separated by a comma; one that cannot be read counts as 0. A number
// is an optional "0x" and up to eight hexadecimal digits, read as far as they go.
uint32_t ReadHex(std::wstring_view text) {
    if (text.size() >= 2 && text[0] == L'0' && AsciiLower(text[1]) == L'x') {
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    size_t digits = 0;
    for (wchar_t c : text) {
        const wchar_t l = AsciiLower(c);
        uint32_t d;
        if (l >= L'0' && l <= L'9') {
            d = static_cast<uint32_t>(l - L'0');
        } else if (l >= L'a' && l <= L'f') {
            d = static_cast<uint32_t>(l - L'a' + 10);
        } else {
            break;
        }
        if (++digits > 8) {
            return 0;  // too long for any number: not read
        }
        value = value * 16 + d;
    }
    return value;
}

uint16_t ReadLanguage(std::wstring_view text) {
    const size_t comma = text.find(L',');
    const uint32_t primary = ReadHex(text.substr(0, comma));
    const uint32_t sub = comma == std::wstring_view::npos ? 0 : ReadHex(text.substr(comma + 1));
    return static_cast<uint16_t>((sub << 10) | primary);
}

// A signed decimal number at the start of text, as far as its digits go; nullopt when there
// is none or it does not fit an int.
std::optional<int> ReadDecimal(std::wstring_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == L'-' || text[0] == L'+')) {
        negative = text[0] == L'-';
        text.remove_prefix(1);
    }
    long long value = 0;
    size_t digits = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            break;
        }
        value = value * 10 + (c - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

std::wstring KrDecodeArgument(std::string_view bytes) {
    std::wstring out;
    size_t i = 0;
    while (i < bytes.size()) {
        // Take the longest well-formed sequence that starts here, else escape the one byte.
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const size_t len = b0 < 0x80           ? 1
                           : (b0 >> 5) == 0x6  ? 2
                           : (b0 >> 4) == 0xE  ? 3
                           : (b0 >> 3) == 0x1E ? 4
                                               : 0;
        if (len > 0 && i + len <= bytes.size()) {
            const std::string_view seq = bytes.substr(i, len);
            const std::wstring decoded = plat::FromUtf8(seq);
            if (decoded.size() == 1 && plat::ToUtf8(decoded) == seq) {
                out += decoded;
                i += len;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(kEscapedByteBase + b0));
        ++i;
    }
    return out;
}

std::string KrEncodeArgument(std::wstring_view text) {
    std::string out;
    size_t run = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool escaped = i < text.size() && text[i] >= kEscapedByteBase + 0x80 &&
                             text[i] <= kEscapedByteBase + 0xFF;
        if (i == text.size() || escaped) {
            out += plat::ToUtf8(text.substr(run, i - run));
            if (escaped) {
                out.push_back(static_cast<char>(text[i] - kEscapedByteBase));
            }
            run = i + 1;
        }
    }
    return out;
}

std::wstring KrJoinCommandLine(int argc, const char* const* argv) {
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += L' ';
        }
        line += KrDecodeArgument(argv[i] ? argv[i] : "");
    }
    return line;
}

CKrCmdLineProcessor::CKrCmdLineProcessor(std::wstring commandLine, CKrConfigInfo* config)
    : m_words{L"log", L"autostart", L"autoquit", L"autoall",    L"default", L"format",
              L"?",   L"english",   L"fat16",    L"recover2dd", L"std",     L"adv",
              L"min", L"lang",      L"silent",   L"erasemedia"},
      m_config(config) {
    m_lastError = Parse(commandLine);
}

CKrCmdLineProcessor::~CKrCmdLineProcessor() = default;

int CKrCmdLineProcessor::Parse(const std::wstring& commandLine) {
    std::vector<Token> tokens = Tokenize(commandLine);

    // Arguments first, left to right, so that no word taken as an argument is read as options:
    // "/log /srv/format/run.txt" must not format the player. The first word that carries an
    // option gives its argument, except that "/log english" leaves the name to a later "/log".
    const std::wstring romIdWord = L"romid";  // no word of the usage text
    struct Argument {
        bool taken = false;
        std::wstring value;
    };
    Argument log, recover, romid, lang;
    auto isEnglish = [](const std::wstring& text) { return AsciiLower(text) == L"english"; };
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].argument) {
            continue;
        }
        const std::pair<const std::wstring*, Argument*> options[] = {
            {&m_words[kLog], &log},
            {&m_words[kRecover2dd], &recover},
            {&romIdWord, &romid},
            {&m_words[kLang], &lang},
        };
        for (const auto& [word, arg] : options) {
            const auto at = FindPrefixed(tokens[i].lower, *word);
            const bool open = !arg->taken || (arg == &log && isEnglish(arg->value));
            if (!at || !open) {
                continue;
            }
            // One character past the word is skipped, whatever it is; then comes the rest of
            // the word, or the next word, or nothing when the command line ends.
            const size_t from = *at + word->size() + 1;
            arg->taken = true;
            if (from < tokens[i].original.size()) {
                arg->value = tokens[i].original.substr(from);
            } else if (i + 1 < tokens.size()) {
                arg->value = tokens[i + 1].original;
                tokens[i + 1].argument = true;
            } else {
                arg->value.clear();
            }
            break;
        }
    }

    auto hasWord = [&](const std::wstring& word) {
        for (const Token& t : tokens) {
            if (!t.argument && FindPrefixed(t.lower, word)) {
                return 1;
            }
        }
        return 0;
    };
    auto has = [&](Word w) { return hasWord(m_words[w]); };

    m_autoStart = has(kAutoStart) || has(kAutoAll);
    m_autoQuit = has(kAutoQuit) || has(kAutoAll);
    m_default = has(kDefault) || has(kAutoAll);

    m_log = has(kLog);
    m_english = 0;
    m_logFileName.clear();
    if (m_log) {
        // "english" belongs after "log" and needs no prefix; it is looked for in every word.
        for (const Token& t : tokens) {
            if (t.lower.find(m_words[kEnglish]) != std::wstring::npos) {
                m_english = 1;
                break;
            }
        }
        // "/log English" alone asks for English, not for a file named english.
        m_logFileName = isEnglish(log.value) ? std::wstring() : log.value;
    }

    m_help = has(kHelp);
    m_format = has(kFormat);
    m_fat16 = has(kFat16);

    m_recover2dd = 0;
    if (has(kRecover2dd)) {
        m_recover2dd = 1;
        m_format = 1;
        m_recoverImageGiven = 0;
        if (m_config) {
            m_config->SetRecover2ndDataDrive(1);
        }
        if (!recover.value.empty()) {
            m_recoverImageGiven = 1;
            if (m_config) {
                m_config->m_useRecoverImage = 1;
                m_config->SetRecoverImageFile(&recover.value);
            }
        }
    }

    m_eraseMedia = has(kEraseMedia);
    m_std = has(kStd);
    m_adv = has(kAdv);
    m_min = has(kMin);
    if (m_std + m_adv + m_min >= 2) {
        return kErrTwoLayouts;
    }

    if (has(kLang)) {
        m_langId = ReadLanguage(lang.value);
    }
    m_silent = has(kSilent);
    if (hasWord(romIdWord)) {
        if (auto value = ReadDecimal(romid.value)) {
            g_romIdOverride = *value;
        }
    }
    if (m_silent) {
        m_autoStart = 1;
        m_autoQuit = 1;
        m_default = 1;
    }
    return 0;
}

std::wstring CKrCmdLineProcessor::GetUsageText(CKrResource* resource) const {
    if (!resource) {
        return {};
    }
    std::wstring format;
    (void)resource->GetString(kIdUsage, &format, 0);  // a missing text is recorded there
    const std::wstring app = m_config ? m_config->GetAppFileName() : std::wstring();
    const auto& w = m_words;
    return resource->FormatText(kIdUsage, format, app, w[kAutoStart], w[kAutoQuit], w[kDefault],
                                w[kAutoAll], w[kFormat], w[kEraseMedia], w[kLog], w[kLog], w[kHelp],
                                w[kLang], w[kAutoStart], w[kAutoQuit], w[kDefault], w[kAutoAll],
                                w[kAutoStart], w[kAutoQuit], w[kDefault], w[kFormat],
                                w[kEraseMedia], w[kLog], w[kLog], w[kLang]);
}
