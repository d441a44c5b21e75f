#include "app/cmd_line.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "app/resource.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "plat/text.h"

namespace {

constexpr int kErrTwoLayouts = -3;
constexpr uint32_t kIdUsage = 3205;
constexpr wchar_t kEscapedByteBase = 0xDC00;  // bytes 0x80-0xFF that are no UTF-8
// Ends each argument in a joined argument list: the one character no argument can hold.
constexpr wchar_t kArgumentEnd = L'\0';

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
        line += KrDecodeArgument(argv[i] ? argv[i] : "");
        line += kArgumentEnd;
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

namespace {

// The options a word can name besides the usage text's words.
constexpr wchar_t kRomIdWord[] = L"romid";

// Options that take an argument: written "/word=value", or "/word" followed by a word that is no
// option.
bool TakesArgument(std::wstring_view word) {
    return word == L"log" || word == L"recover2dd" || word == L"lang" || word == kRomIdWord;
}

// One word of the command line; when it is an option, its word (lower-case) and its argument.
struct Token {
    std::wstring original;
    std::wstring option;  // empty: no option
    bool hasValue = false;
    std::wstring value;  // as typed: file names on this system are case-sensitive
    bool taken = false;  // the argument of the option before it
};

// The words of a command line. An argument list (arguments each ended by a NUL, as
// KrJoinCommandLine gives them) has one word per argument, blanks and all, and an empty argument
// is an empty word. A line typed as one text is cut at blanks (U+0020 only: a tab is part of its
// word, quotation marks mean nothing).
std::vector<std::wstring> CutWords(const std::wstring& line) {
    std::vector<std::wstring> out;
    const bool arguments = line.find(kArgumentEnd) != std::wstring::npos;
    const wchar_t separator = arguments ? kArgumentEnd : L' ';
    size_t i = 0;
    while (i < line.size()) {
        const size_t end = std::min(line.find(separator, i), line.size());
        if (arguments || end > i) {
            out.push_back(line.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

// Reads which words are options: "/word" or "-word" in any letter case, with "=value" where the
// option takes an argument; "english" also without a prefix. Any other word is no option, also
// one that merely contains an option ("/logfile", "/srv/format/run.txt", "english_log.txt").
std::vector<Token> ReadWords(
    const std::wstring& line,
    const std::array<std::wstring, CKrCmdLineProcessor::kWordCount>& words) {
    auto isWord = [&](std::wstring_view w) {
        return w == kRomIdWord || std::find(words.begin(), words.end(), w) != words.end();
    };
    std::vector<Token> tokens;
    for (std::wstring& word : CutWords(line)) {
        Token t;
        t.original = std::move(word);
        const std::wstring lower = AsciiLower(t.original);
        if (lower == words[CKrCmdLineProcessor::kEnglish]) {
            t.option = lower;
        } else if (lower.size() > 1 && (lower[0] == L'/' || lower[0] == L'-')) {
            const size_t equals = lower.find(L'=');
            const std::wstring name =
                lower.substr(1, equals == std::wstring::npos ? equals : equals - 1);
            if (isWord(name) && (equals == std::wstring::npos || TakesArgument(name))) {
                t.option = name;
                if (equals != std::wstring::npos) {
                    t.hasValue = true;
                    t.value = t.original.substr(equals + 1);
                }
            }
        }
        tokens.push_back(std::move(t));
    }
    // An option's argument is the next word unless that word is an option itself.
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        Token& t = tokens[k];
        if (!t.option.empty() && !t.taken && !t.hasValue && TakesArgument(t.option) &&
            tokens[k + 1].option.empty()) {
            t.hasValue = true;
            t.value = tokens[k + 1].original;
            tokens[k + 1].taken = true;
        }
    }
    return tokens;
}

// What the words said about one option: given at all, and the first argument given with it.
struct Found {
    bool given = false;
    std::optional<std::wstring> value;
};

Found Look(const std::vector<Token>& tokens, std::wstring_view word) {
    Found found;
    for (const Token& t : tokens) {
        if (t.taken || t.option != word) {
            continue;
        }
        found.given = true;
        if (t.hasValue && !found.value) {
            found.value = t.value;
        }
    }
    return found;
}

bool IsEnglish(const std::wstring& text) {
    return AsciiLower(text) == L"english";
}

// "autoall" is the three together.
void ReadRunOptions(CKrCmdLineProcessor& c, int autoStart, int autoQuit, int useDefault,
                    int autoAll) {
    c.m_autoStart = autoStart || autoAll;
    c.m_autoQuit = autoQuit || autoAll;
    c.m_default = useDefault || autoAll;
}

// The log's file name is the first one given with "log"; without one the log goes to its
// default file.
void ReadLog(CKrCmdLineProcessor& c, const std::vector<Token>& tokens) {
    c.m_english = 0;
    c.m_logFileName.clear();
    const Found log = Look(tokens, c.m_words[CKrCmdLineProcessor::kLog]);
    c.m_log = log.given ? 1 : 0;
    if (!c.m_log) {
        return;
    }
    c.m_english = Look(tokens, c.m_words[CKrCmdLineProcessor::kEnglish]).given ? 1 : 0;
    // "/log=English" is the English option, as "/log English" is.
    for (const Token& t : tokens) {
        if (!t.taken && t.option == c.m_words[CKrCmdLineProcessor::kLog] && t.hasValue) {
            if (IsEnglish(t.value)) {
                c.m_english = 1;
            } else if (!t.value.empty()) {
                c.m_logFileName = t.value;
                return;
            }
        }
    }
}

// "recover2dd" implies "format"; its image is optional.
void ReadRecover(CKrCmdLineProcessor& c, const Found& recover) {
    c.m_recover2dd = 0;
    if (!recover.given) {
        return;
    }
    c.m_recover2dd = 1;
    c.m_format = 1;
    c.m_recoverImageGiven = 0;
    if (c.m_config) {
        c.m_config->SetRecover2ndDataDrive(1);
    }
    if (recover.value && !recover.value->empty()) {
        c.m_recoverImageGiven = 1;
        if (c.m_config) {
            c.m_config->SetUseRecoverImage(1);
            c.m_config->SetRecoverImageFile(&*recover.value);
        }
    }
}

// An unreadable "romid" keeps the value there was.
void ReadNumbers(CKrCmdLineProcessor& c, const Found& lang, const Found& romid) {
    if (lang.given) {
        c.m_langId = ReadLanguage(lang.value.value_or(std::wstring()));
    }
    if (romid.given && romid.value) {
        if (auto value = ReadDecimal(*romid.value)) {
            g_romIdOverride = *value;
        }
    }
}

}  // namespace

int CKrCmdLineProcessor::Parse(const std::wstring& commandLine) {
    const std::vector<Token> tokens = ReadWords(commandLine, m_words);
    auto has = [&](Word w) { return Look(tokens, m_words[w]).given ? 1 : 0; };

    ReadRunOptions(*this, has(kAutoStart), has(kAutoQuit), has(kDefault), has(kAutoAll));
    ReadLog(*this, tokens);
    m_help = has(kHelp);
    m_format = has(kFormat);
    m_fat16 = has(kFat16);
    ReadRecover(*this, Look(tokens, m_words[kRecover2dd]));
    m_eraseMedia = has(kEraseMedia);
    m_std = has(kStd);
    m_adv = has(kAdv);
    m_min = has(kMin);
    if (m_std + m_adv + m_min >= 2) {
        return kErrTwoLayouts;  // "lang", "silent" and "romid" are not read
    }
    ReadNumbers(*this, Look(tokens, m_words[kLang]), Look(tokens, kRomIdWord));
    m_silent = has(kSilent);
    if (m_silent) {
        m_autoStart = 1;
        m_autoQuit = 1;
        m_default = 1;
    }
    return kOk;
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
