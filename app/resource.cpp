/*
 * Turns string ids, program error codes, device codes and progress stages into text, using string
 * tables bound into the program. The constructor parses the English table and, if the user's
 * language has another one, that too; lookups try the user's table first and fall back to English
 * string by string. Error and device codes pass through two maps to a string id, which GetString
 * then loads, adding system error text or the application title where the id asks for it. A
 * missing string is recorded under a mutex and, if still empty, in the error record given to the
 * constructor.
 */
#include "app/resource.h"

#include <langinfo.h>
#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/config_info.h"
#include "core/error.h"
#include "plat/locale.h"
#include "plat/resources.h"

#ifndef KRVX_VERSION_MAJOR
// Only the major number is tested above, so a build must define all four macros or none. With
// these zeros the version reads "0, 0, 0, 000".
#define KRVX_VERSION_MAJOR 0
#define KRVX_VERSION_MINOR 0
#define KRVX_VERSION_PATCH 0
#define KRVX_VERSION_TWEAK 0
#endif

namespace {

constexpr int kErrCannotLoadString = -28;
constexpr int kErrCannotLoadIcon = -41;
// This code and -65 have no row in kErrorRows, so asking GetErrorString for the text of -62 gives
// -62 again and an empty text.
constexpr int kErrNoErrorText = -62;
constexpr int kErrNoDeviceErrorText = -65;
constexpr int kErrNoConfiguration = -3;
// A table miss sets no errno of its own; this one names what happened.
constexpr int kSystemErrorNoText = ENOMSG;

constexpr uint32_t kIconLarge = 104;
constexpr int kLargeIconSize = 32;
constexpr int kSmallIconSize = 16;
constexpr const char* kIconType = "ICON";

// The first two are primary languages, the low ten bits of a language id; the next two are full
// ids with the sublanguage above them. 0x0404 is primary 0x04 with sublanguage 1, 0x0804 the same
// primary with sublanguage 2.
constexpr uint16_t kLangKorean = 0x12;
constexpr uint16_t kLangChinese = 0x04;
constexpr uint16_t kTableTraditionalChinese = 0x0404;
constexpr uint16_t kTableSimplifiedChinese = 0x0804;

// Program error codes 0 to -60, -64 and -71 and their texts; -38 and -39 cross.
struct ErrorRow {
    int32_t code;
    uint32_t id;
};
constexpr ErrorRow kErrorRows[] = {
    {-30, 3170}, {-31, 3150}, {-32, 3149}, {-33, 3174}, {-34, 3175}, {-35, 3176}, {-36, 3178},
    {-37, 3179}, {-38, 3177}, {-39, 3180}, {-40, 3195}, {-41, 3100}, {-42, 3197}, {-43, 3210},
    {-44, 3211}, {-45, 3212}, {-46, 3213}, {-47, 3214}, {-48, 3215}, {-49, 3216}, {-50, 3217},
    {-51, 3219}, {-52, 3220}, {-53, 3221}, {-54, 3222}, {-55, 3622}, {-56, 3623}, {-57, 3624},
    {-58, 3629}, {-59, 3634}, {-60, 3647}, {-64, 3660}, {-71, 3661},
};
// The id is 3108 minus the code, so -28 has 3136. Codes below -29 follow no such step and need
// their rows above.
constexpr int32_t kLastSteppedCode = -29;  // 0 to -29 have 3108 to 3137
constexpr uint32_t kFirstSteppedId = 3108;

// Device error codes in ascending order take the ids 3223 to 3421 one after another, except
// code 0, which has 3318 in the middle of the nandhal range.
struct DeviceRange {
    uint16_t first;
    // The last code belongs to the range, so {0x210, 0x210} holds one code.
    uint16_t last;
};
// Ids are counted through these ranges in order, so a code added or removed here shifts the id of
// each code after it, and the string tables must follow.
constexpr DeviceRange kDeviceRanges[] = {
    {0x101, 0x10F}, {0x200, 0x20D}, {0x210, 0x210}, {0x301, 0x303}, {0x401, 0x428}, {0x500, 0x515},
    {0x516, 0x51A}, {0x600, 0x60D}, {0x700, 0x704}, {0x800, 0x805}, {0x810, 0x813}, {0x820, 0x824},
    {0x830, 0x849}, {0x850, 0x855}, {0x860, 0x879}, {0x880, 0x885},
};
constexpr uint32_t kFirstDeviceId = 3223;
// The ranges up to here hold 95 codes, so 0x515 gets 3223 + 94 = 3317. Skipping 3318 gives 0x516
// the id 3319, and the last code, 0x885, ends at 3421.
constexpr uint16_t kCodeBeforeGap = 0x515;  // the next id after its one is code 0's
constexpr uint32_t kDeviceCodeZeroId = 3318;

bool IsTableLanguage(uint16_t lang) {
    for (uint16_t l : kKrStringTableLanguages) {
        if (l == lang) {
            return true;
        }
    }
    return false;
}

// Decodes one line of UTF-8; false when some byte was not part of a well-formed sequence
// (each such byte is decoded as U+FFFD, which does not encode back to it).
bool DecodeUtf8(std::string_view bytes, std::wstring* out) {
    *out = plat::FromUtf8(bytes);
    // A genuine U+FFFD in the file is the three bytes EF BF BD, which encode back to themselves,
    // so it does not count as an error.
    return plat::ToUtf8(*out) == bytes;
}

// The program's version as its version resource writes it: four numbers, the last with three
// digits.
std::wstring VersionConstant() {
    return plat::WFormat(L"%d, %d, %d, %03d", KRVX_VERSION_MAJOR, KRVX_VERSION_MINOR,
                         KRVX_VERSION_PATCH, KRVX_VERSION_TWEAK);
}

}  // namespace

// --- string tables -------------------------------------------------------------------------

KrStringTable KrParseStringTable(std::string_view bytes,
                                 std::vector<KrStringTableProblem>* problems) {
    // Reads one "id TAB text" entry per line. Some problems are reported and the line is still
    // used: a byte order mark, a carriage return, bad UTF-8, a raw TAB, an unknown escape. Others
    // drop the line: no valid id, no TAB after it, an id not above the last one, an empty text.
    KrStringTable table;
    auto problem = [&](int line, std::string what) {
        // A null list means the caller wants just the table; the constructor loads its tables this
        // way.
        if (problems) {
            problems->push_back({line, std::move(what)});
        }
    };
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        problem(1, "the file starts with a byte order mark");
        // Left in place, the mark would stand before the first id and that line would be dropped
        // for not starting with a digit.
        bytes.remove_prefix(3);
    }
    uint32_t lastId = 0;
    bool haveId = false;
    int lineNo = 0;
    while (!bytes.empty()) {
        ++lineNo;
        size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        // The last line may lack its LF; then the whole rest is taken and the loop ends.
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            problem(lineNo, "the line ends with a carriage return (write \\r for one)");
            line.remove_suffix(1);
        }
        // The blank test comes first, so front() is not called on an empty line. A # opens a
        // comment in the first column only; after a blank the line is reported as having no id.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') {
            continue;
        }
        size_t digits = 0;
        uint64_t id = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            id = id * 10 + static_cast<uint64_t>(line[digits] - '0');
            // The 64-bit id can hold one digit too many, so 4294967296 is seen as too large here,
            // before more digits could overflow it. The check after the loop then rejects the
            // line.
            if (id > UINT32_MAX) {
                break;
            }
            ++digits;
        }
        if (digits == 0 || id > UINT32_MAX) {
            problem(lineNo, "the line does not start with a decimal id");
            continue;
        }
        // The length is compared first because an id that fills the line has no character after it
        // to look at.
        if (digits == line.size() || line[digits] != '\t') {
            problem(lineNo, "the id is not followed by one TAB");
            continue;
        }
        // haveId lets 0 be the first id, which would otherwise equal the initial lastId. An id
        // that is too high makes the lines after it fail: with 3108, 3200, 3109 the last is
        // dropped.
        if (haveId && id <= lastId) {
            problem(lineNo, id == lastId ? "the id " + std::to_string(id) + " is repeated"
                                         : "the id " + std::to_string(id) + " is out of order");
            continue;
        }
        // The text is not trimmed, so blanks after the TAB or at the end of the line belong to it.
        std::string_view raw = line.substr(digits + 1);
        std::wstring decoded;
        if (!DecodeUtf8(raw, &decoded)) {
            problem(lineNo, "the text is not valid UTF-8");
        }
        std::wstring text;
        text.reserve(decoded.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            wchar_t c = decoded[i];
            if (c == L'\t') {
                // The TAB is reported but kept: it is not a backslash, so the next step copies it.
                problem(lineNo, "the text holds a raw TAB (write \\t for one)");
            }
            if (c != L'\\') {
                text.push_back(c);
                continue;
            }
            // \n, \r, \t and \\ are the only escapes.
            static constexpr std::wstring_view kEscaped = L"nrt\\";
            // Both strings are read with the same index and must stay in step: t is at index 2 in
            // the first, and the TAB character at index 2 here.
            static constexpr std::wstring_view kMeaning = L"\n\r\t\\";
            // A backslash at the very end of the line has nothing to escape and is treated as an
            // unknown escape.
            const size_t e =
                i + 1 < decoded.size() ? kEscaped.find(decoded[i + 1]) : std::wstring_view::npos;
            if (e == std::wstring_view::npos) {
                problem(lineNo, "unknown escape after a backslash (write \\\\ for one)");
                // Only the backslash is copied; the character after it is handled in the next
                // turn, so \q stays \q.
                text.push_back(L'\\');
                continue;
            }
            text.push_back(kMeaning[e]);
            // The escaped character is used up here. Without this step, two backslashes followed
            // by n would be read as a backslash and a line feed.
            ++i;
        }
        // An empty text stays out of the table, so a lookup in the user's table can still fall
        // back to English. lastId is not advanced, so a later line may use the same id.
        if (text.empty()) {
            problem(lineNo, "the text of " + std::to_string(id) + " is empty");
            continue;
        }
        table.emplace(static_cast<uint32_t>(id), std::move(text));
        lastId = static_cast<uint32_t>(id);
        haveId = true;
    }
    return table;
}

// Chooses by exact id, then by script for Chinese, then by primary language, and last English.
// Chinese must come before the loop because its two tables share one primary language and the loop
// would return whichever is listed first. 0x0C04 has sublanguage 3 and gets 0x0404.
uint16_t KrStringTableLanguageFor(uint16_t langId) {
    if (IsTableLanguage(langId)) {
        return langId;
    }
    const uint16_t primary = plat::PrimaryLangId(langId);
    if (primary == kLangChinese) {
        // Sublanguages 1 Taiwan, 3 Hong Kong, 5 Macau and 0x1F (zh-Hant) write Traditional.
        const uint16_t sub = langId >> 10;
        const bool traditional = sub == 0x01 || sub == 0x03 || sub == 0x05 || sub == 0x1F;
        return traditional ? kTableTraditionalChinese : kTableSimplifiedChinese;
    }
    for (uint16_t l : kKrStringTableLanguages) {
        if (plat::PrimaryLangId(l) == primary) {
            return l;
        }
    }
    return kKrEnglishTable;
}

const char* KrStringTableLanguageTag(uint16_t langId) {
    switch (langId) {
        case 0x0409:
            return "en";
        case 0x0C0A:
            return "es";
        case 0x0404:
            return "zh-TW";
        case 0x0407:
            return "de";
        case 0x040C:
            return "fr";
        case 0x0410:
            return "it";
        case 0x0411:
            return "ja";
        case 0x0412:
            return "ko";
        case 0x0804:
            return "zh-CN";
        // Exact table ids are expected here: 0x0C04 yields an empty tag, not "zh-TW".
        default:
            return "";
    }
}

// Lists the printf conversions of a text in order, so two texts can be compared by what they take.
// "%-8s: %d%%" gives "%-8s" and "%d"; the doubled % is skipped.
std::vector<std::wstring> KrFormatConversions(std::wstring_view text) {
    static constexpr std::wstring_view kFlags = L"-+ #0'";
    static constexpr std::wstring_view kLength = L"hlLqjzt";
    static constexpr std::wstring_view kTypes = L"diouxXeEfFgGaAcspn";
    std::vector<std::wstring> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == L'%') {
            i = j;
            continue;
        }
        while (j < text.size() && kFlags.find(text[j]) != std::wstring_view::npos) {
            ++j;
        }
        while (j < text.size() && (std::iswdigit(text[j]) || text[j] == L'*' || text[j] == L'.')) {
            ++j;
        }
        while (j < text.size() && kLength.find(text[j]) != std::wstring_view::npos) {
            ++j;
        }
        // A % that no conversion letter ends still counts: the formatter would refuse it.
        const size_t len =
            j < text.size() && kTypes.find(text[j]) != std::wstring_view::npos ? j + 1 - i : j - i;
        out.emplace_back(text.substr(i, len));
        // The length is at least 1, for the % itself. The character that broke off an unfinished
        // conversion is not part of it and is looked at next, so "%5%d" gives "%5" and "%d".
        i += len - 1;
    }
    return out;
}

std::wstring KrSystemErrorText(int systemError, bool english) {
    // A locale object leaves the process-wide locale alone, which other threads may be using.
    // LC_CTYPE is taken along with the messages because it decides the codeset asked for below.
    locale_t loc = english ? newlocale(LC_ALL_MASK, "C", nullptr)
                           : newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", nullptr);
    if (loc == nullptr) {
        loc = newlocale(LC_ALL_MASK, "C", nullptr);  // the user's locale is not installed
    }
    if (loc == nullptr) {
        return {};
    }
    std::wstring out;
    const char* text = strerror_l(systemError, loc);
    if (text != nullptr) {
        // The string strerror_l returns may not outlive a later strerror_l call or the locale, so
        // the work goes on with a copy.
        const std::string copy = text;
        if (std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0) {
            out = plat::FromUtf8(copy);
        } else {
            // Another codeset: convert on this thread under the locale the text was made in.
            locale_t previous = uselocale(loc);
            std::mbstate_t state{};
            const char* src = copy.c_str();
            // A wide character comes from at least one byte, so the byte count is room enough; n
            // then gives the real length.
            std::wstring wide(copy.size(), L'\0');
            size_t n = std::mbsrtowcs(wide.data(), &src, wide.size(), &state);
            // The thread's own locale returns before the result is looked at, so a failed
            // conversion restores it too. loc must not be in use when it is freed below.
            uselocale(previous);
            if (n != static_cast<size_t>(-1)) {
                wide.resize(n);
                out = std::move(wide);
            } else {
                out = plat::Widen(copy);
            }
        }
    }
    freelocale(loc);
    return out;
}

// --- the service ---------------------------------------------------------------------------

CKrResource::CKrResource(CKrConfigInfo* config, uint16_t langId, CKrError* errorRecord)
    : m_config(config),
      m_userLangId(langId),
      m_tableLangId(kKrEnglishTable),
      m_errorLangId(langId),
      m_errorRecord(errorRecord),
      m_failureBox([](const std::wstring& caption, const std::wstring& text) {
          std::fprintf(stderr, "%s%s%s\n", plat::ToUtf8(caption).c_str(),
                       caption.empty() ? "" : ": ", plat::ToUtf8(text).c_str());
      }),
      m_systemErrorText(KrSystemErrorText) {
    // The maps hold string ids, not texts, so they are the same for each language.
    for (int32_t code = 0; code >= kLastSteppedCode; --code) {
        m_errorMap.emplace(code, kFirstSteppedId + static_cast<uint32_t>(-code));
    }
    for (const auto& row : kErrorRows) {
        m_errorMap.emplace(row.code, row.id);
    }
    uint32_t id = kFirstDeviceId;
    for (const auto& range : kDeviceRanges) {
        // id runs on across the ranges and is not reset per range; the extra step after 0x515
        // leaves 3318 free for code 0.
        for (uint32_t code = range.first; code <= range.last; ++code) {
            m_deviceErrorMap.emplace(static_cast<uint16_t>(code), id++);
            if (code == kCodeBeforeGap) {
                ++id;
            }
        }
    }
    m_deviceErrorMap.emplace(0, kDeviceCodeZeroId);

    auto load = [](uint16_t lang) {
        auto bytes = plat::CurrentResources().Find(kKrStringTableType, kKrStringTableId, lang);
        if (!bytes) {
            // A table that is not bound counts as empty, so its lookups simply find nothing.
            return KrStringTable{};
        }
        return KrParseStringTable(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    };
    m_english = load(kKrEnglishTable);
    const uint16_t userTable = KrStringTableLanguageFor(langId);
    if (userTable != kKrEnglishTable) {
        m_user = load(userTable);
        // A missing or empty user table leaves m_tableLangId at English, which is then where the
        // texts come from.
        if (!m_user.empty()) {
            m_tableLangId = userTable;
        }
    }
}

CKrResource::~CKrResource() {
    m_errorMap.clear();
    m_deviceErrorMap.clear();
}

int CKrResource::GetLastError() const {
    // The mutex guards the code and the system error, which RecordFailure writes together. A
    // GetString that succeeds later does not reset them.
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_lastError;
}

int CKrResource::GetSystemLastError() const {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_systemError;
}

const std::wstring* CKrResource::Find(uint32_t id) const {
    // The fallback works per string, so a translation that lacks an id shows that one text in
    // English. The pointer leads into this object's tables; null means neither has the id.
    if (const std::wstring* text = FindIn(m_user, id)) {
        return text;
    }
    return FindIn(m_english, id);
}

// Returns the code so that callers can record and return in one statement. The results -3, -62 and
// -65 are returned without coming here, so GetLastError does not show them.
int CKrResource::RecordFailure(int code, int systemError) {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    m_lastError = code;
    m_systemError = systemError;
    // A text that fails while an earlier failure is being reported must not replace that
    // failure in the record: its own details (sense data, system text) would be lost.
    if (m_errorRecord && m_errorRecord->GetErrorCode() == 0) {
        // What Capture would take, without asking this object again under its own lock.
        m_errorRecord->SetClassName(GetName());
        m_errorRecord->SetError(code, systemError);
    }
    return code;
}

// Takes the system error from the error record, the failure being reported, not from this object's
// own last failure. Apart from English, the language id does not choose the words: they come in
// the locale of the user's environment.
void CKrResource::AppendSystemErrorText(std::wstring* text, int errorLanguage) const {
    if (!m_errorRecord || !m_systemErrorText) {
        return;
    }
    // Without the error language the user's own language is meant.
    const uint16_t lang = errorLanguage ? m_errorLangId : m_userLangId;
    *text += m_systemErrorText(m_errorRecord->GetSystemError(),
                               plat::PrimaryLangId(lang) == kLangEnglish);
}

// The error language affects only the system error text; the string itself comes from the same
// tables either way. The text is cleared first, so a missing string does not leave the caller's
// old words behind.
int CKrResource::GetString(uint32_t id, std::wstring* text, int errorLanguage) {
    const std::wstring* found = Find(id);
    text->clear();
    if (found) {
        *text = *found;
    }
    if (id >= kFirstConfigId && id <= kLastConfigId) {
        if (found) {
            return 0;
        }
        if (m_failureBox) {
            // The box runs before RecordFailure takes the mutex, so a box that calls GetLastError
            // does not block; it still gets the earlier failure.
            m_failureBox(L"", L"failed to load string");
        }
        return RecordFailure(kErrCannotLoadString, kSystemErrorNoText);
    }
    // This comes before the check for a missing string, so the system's words reach the caller
    // even when the result is -28.
    if (id == kIdSystemError) {
        AppendSystemErrorText(text, errorLanguage);
    }
    if (!found) {
        return RecordFailure(kErrCannotLoadString, kSystemErrorNoText);
    }
    if (id == kIdInitializing || id == kIdInitializing2) {
        const std::wstring title = GetAppTitle();
        // Korean puts the title before the text, the other languages after it. The user's language
        // decides this, even when the text fell back to English.
        if (plat::PrimaryLangId(m_userLangId) == kLangKorean) {
            *text = title + L" " + *text + L"...";
        } else {
            *text += L" " + title + L"...";
        }
    }
    return 0;
}

uint32_t CKrResource::ErrorStringIdOf(int code) const {
    // 0 stands for "no such code", so no code may be mapped to string id 0.
    auto it = m_errorMap.find(code);
    return it == m_errorMap.end() ? 0 : it->second;
}

uint32_t CKrResource::DeviceErrorStringIdOf(int deviceCode) const {
    // Only the low 16 bits count: 0x10515 is looked up as 0x515 and gives 3317.
    auto it = m_deviceErrorMap.find(static_cast<uint16_t>(deviceCode & 0xFFFF));
    return it == m_deviceErrorMap.end() ? 0 : it->second;
}

int CKrResource::GetErrorString(int code, std::wstring* text, int errorLanguage) {
    const uint32_t id = ErrorStringIdOf(code);
    if (id == 0) {
        text->clear();
        return kErrNoErrorText;
    }
    return GetString(id, text, errorLanguage);
}

int CKrResource::GetFileErrorString(int code, std::wstring* text, uint8_t row, int errorLanguage) {
    std::string fileName;
    if (m_config) {
        (void)m_config->GetDriveFileName(row, &fileName);  // a row without a file: empty name
    }
    return GetFileErrorString(code, text, plat::Widen(fileName), errorLanguage);
}

int CKrResource::GetFileErrorString(int code, std::wstring* text, const std::wstring& fileName,
                                    int errorLanguage) {
    std::wstring format;
    const int r = GetErrorString(code, &format, errorLanguage);
    if (r != 0) {
        // The caller gets the text of the failure instead. If the format string is missing, r is
        // -28 and its text, 3136, is loaded; the result is then 0 when that text is found.
        return GetErrorString(r, text, errorLanguage);
    }
    *text = FormatText(ErrorStringIdOf(code), format, fileName);
    return 0;
}

int CKrResource::GetDeviceErrorString(int deviceCode, std::wstring* text, int errorLanguage) {
    uint32_t id = DeviceErrorStringIdOf(deviceCode);
    if (id == 0) {
        // An unknown code still yields a text to show, but the result is -65, so a nonzero result
        // does not mean the text is empty.
        id = kIdUndefinedSenseCode;
    }
    std::wstring loaded;
    const int r = GetString(id, &loaded, errorLanguage);
    *text = loaded;
    return id == kIdUndefinedSenseCode ? kErrNoDeviceErrorText : r;
}

int CKrResource::LoadString(int stringId, std::wstring* text) {
    std::wstring loaded;
    const int r = GetString(static_cast<uint32_t>(stringId), &loaded, 0);
    if (r != 0) {
        // On failure the caller's text stays as it was, unlike with GetString, which clears it.
        return r;
    }
    *text = std::move(loaded);
    return 0;
}

void CKrResource::GetStatusString(int status, std::wstring* text, int errorLanguage) {
    uint8_t boot = 0;
    if (!m_config || m_config->FindBootManagerDrive(&boot) != 0) {
        // Without a boot manager row the second pass counts from row 0.
        boot = 0;
    }
    // Per-drive stages: 8-17 and 19-28 name drive-table rows 1-10, 30-39 and 41-50 the rows
    // from the boot manager's on.
    // A text that cannot be loaded leaves the stage without words; the bar still moves.
    auto drive = [&](uint32_t id, int row) {
        (void)GetDriveStatusString(id, text, static_cast<uint8_t>(row), errorLanguage);
    };
    auto plain = [&](uint32_t id) { (void)GetString(id, text, errorLanguage); };
    if (status >= 8 && status <= 17) {
        // Stage 8 is row 1 and stage 12 is row 5.
        return drive(kIdErasingDrive, status - 7);
    }
    if (status >= 19 && status <= 28) {
        return drive(kIdWritingDrive, status - 18);
    }
    if (status >= 30 && status <= 39) {
        // Stage 30 is the boot manager's own row. If that is row 4, stage 33 erases row 7 and
        // stage 44 writes it.
        return drive(kIdErasingDrive, boot + status - 30);
    }
    if (status >= 41 && status <= 50) {
        return drive(kIdWritingDrive, boot + status - 41);
    }
    if (status >= 57 && status <= 66) {
        // Stages 57 to 66 take 3184 to 3193 in step; 67 has the next id, 3194, in the switch
        // below.
        return plain(3184 + static_cast<uint32_t>(status - 57));  // "Writing FAT Area n"
    }
    switch (status) {
        case 2:
            return plain(3163);
        case 3:
            return plain(3164);
        case 4:
            return plain(3648);
        case 5:
            return plain(3173);
        case 6:
            return plain(3166);
        case 51:
            return plain(3138);
        case 52:
            return plain(3167);
        case 53:
            return plain(3181);
        case 54:
            return plain(3182);
        case 55:
            return plain(3183);
        case 67:
            return plain(3194);
        case 68:
            return plain(3165);
        case 69:
            return plain(3172);
        case 70:
            return plain(3218);
        case 71:
            return plain(3168);
        case 72:
            return plain(3169);
        case 73:
            return plain(3638);
        case 74:
        case 77:
            return plain(3639);
        case 75:
            return plain(3642);
        case 76:
            return plain(3643);
        case 78:
            return plain(3644);
        case 79:
            return plain(3645);
        case 80:
            return plain(3646);
        default:
            // 1 and the bases of the indexed stages (7, 18, 29, 40, 56) have no text.
            text->clear();
            return;
    }
}

int CKrResource::GetDriveStatusString(uint32_t id, std::wstring* text, uint8_t row,
                                      int errorLanguage) {
    if (!m_config) {
        return kErrNoConfiguration;
    }
    std::wstring description;
    // The row must have a description even for an id that does not use it. When this fails, or
    // without a configuration, the text is left untouched.
    if (int r = m_config->GetDriveDescription(row, &description); r != 0) {
        return r;
    }
    // These two strings are formats that take the drive's description; other ids are loaded as
    // they stand.
    if (id == kIdErasingDrive || id == kIdWritingDrive) {
        std::wstring format;
        (void)GetString(id, &format, errorLanguage);  // a missing format leaves it empty
        *text = FormatText(id, format, description);
    } else {
        (void)GetString(id, text, 0);  // a missing text leaves it empty, as above
    }
    return 0;
}

void CKrResource::SetErrorLanguage(uint16_t langId) {
    // The tables are not loaded again; the new language takes effect the next time system error
    // text is added.
    m_errorLangId = langId;
}

uint16_t CKrResource::GetErrorLangId() const {
    return m_errorLangId;
}

std::wstring CKrResource::GetAppTitle() {
    std::wstring title;
    if (!m_config || m_config->GetAppTitle(&title, m_userLangId) != 0) {
        // The configuration has no string service yet: the title is ours anyway.
        (void)LoadString(4003, &title);  // bound into the program: it is there
    }
    return title;
}

std::wstring CKrResource::GetVersionString() {
    std::wstring text;
    (void)GetString(kIdVersion, &text, 0);  // without the word the number still shows
    // Nothing is put between word and number, so a blank there has to be part of the string.
    return text + VersionConstant();
}

std::wstring CKrResource::GetVersionNumber() {
    std::wstring number = VersionConstant();
    for (size_t at = number.find(L", "); at != std::wstring::npos; at = number.find(L", ", at)) {
        number.replace(at, 2, L".");
    }
    return number;
}

int CKrResource::GetIcon(uint32_t iconId, KrIcon* icon) {
    auto bytes = plat::CurrentResources().Find(kIconType, iconId, 0);
    if (!bytes || bytes->empty()) {
        // The caller's icon is left as it was on failure.
        return RecordFailure(kErrCannotLoadIcon, ENOENT);
    }
    icon->image = *bytes;
    // The size follows from the id alone, not from the image: 104 is 32 pixels, other ids 16. A
    // new large icon needs its id considered here.
    icon->size = iconId == kIconLarge ? kLargeIconSize : kSmallIconSize;
    return 0;
}
