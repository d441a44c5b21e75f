#pragma once
// The program's one source of user-visible text: string tables in nine languages, the texts of
// program error codes, device error codes and status codes, the system's error texts, the
// application title, the version texts and the dialog icons.
//
// The string tables are the bound resources (type "KRVXSTRINGS", id 1, language) written as
// res/KRVXSTRINGS/1.<LANG>.txt: UTF-8, one text per line as the decimal id, one TAB and the text,
// with \n, \r, \t and \\ as the only escapes, # comments, blank lines ignored, ids ascending.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base.h"
#include "plat/text.h"

class CKrConfigInfo;
class CKrError;

// --- string tables -------------------------------------------------------------------------

inline constexpr const char* kKrStringTableType = "KRVXSTRINGS";
inline constexpr uint32_t kKrStringTableId = 1;
inline constexpr uint16_t kKrEnglishTable = 0x0409;
// The languages the program has a table for: English, Spanish, Traditional Chinese, German,
// French, Italian, Japanese, Korean and Simplified Chinese.
inline constexpr uint16_t kKrStringTableLanguages[] = {0x0409, 0x0C0A, 0x0404, 0x0407, 0x040C,
                                                       0x0410, 0x0411, 0x0412, 0x0804};

// Texts of one language by id.
using KrStringTable = std::map<uint32_t, std::wstring>;

struct KrStringTableProblem {
    int line;  // 1-based line number in the file
    std::string what;
};

// Reads a table file. A line that breaks the format (no id, no TAB, an id out of order or
// repeated, an empty text) is left out, so that the id falls back to English; smaller faults
// (an unknown escape, a raw TAB or CR, bytes that are not UTF-8) keep the line as read. Every
// fault is described in problems when it is given.
KrStringTable KrParseStringTable(std::string_view bytes,
                                 std::vector<KrStringTableProblem>* problems = nullptr);

// The table language for a user's language id: the exact one, else the table of its primary
// language (Chinese by script: Taiwan, Hong Kong and Macau Traditional, the others
// Simplified), else English. Only languages of kKrStringTableLanguages are returned.
uint16_t KrStringTableLanguageFor(uint16_t langId);

// The short tag of a language of kKrStringTableLanguages ("en", "es", "zh-TW", ...), as the
// tools that draw the windows name it; "" for any other.
const char* KrStringTableLanguageTag(uint16_t langId);

// The printf conversions of a text in order ("%s", "%03d", ...); "%%" is no conversion.
std::vector<std::wstring> KrFormatConversions(std::wstring_view text);

// The system's text for an error number (errno): English (the C locale) or in the user's
// locale; empty when there is none.
std::wstring KrSystemErrorText(int systemError, bool english);

// An icon bound into the program (res/ICON/<id>.png) and the square size it is shown at.
struct KrIcon {
    std::span<const uint8_t> image;
    int size = 0;
};

// --- the service ---------------------------------------------------------------------------

// Threads: the UI thread and the scan worker call every operation at once; the tables and maps
// never change after construction. SetErrorLanguage, SetErrorRecord and the two hooks belong
// to start-up, before another thread exists.
class CKrResource : public CKrBaseToResource {
public:
    // The string ids of the texts the program composes or shows specially.
    static constexpr uint32_t kIdInitializing = 3106;
    static constexpr uint32_t kIdInitializing2 = 3107;
    static constexpr uint32_t kIdSystemError = 3209;
    static constexpr uint32_t kIdUndefinedSenseCode = 3621;
    static constexpr uint32_t kIdVersion = 3626;
    static constexpr uint32_t kIdErasingDrive = 3171;
    static constexpr uint32_t kIdWritingDrive = 3196;
    static constexpr uint32_t kFirstConfigId = 4000;  // names, captions and buttons
    static constexpr uint32_t kLastConfigId = 4020;
    static constexpr uint16_t kLangEnglish = 9;

    // Shows the box of a failed load of ids 4000-4020 (caption, text).
    using FailureBoxFn = std::function<void(const std::wstring&, const std::wstring&)>;
    // The system's text of an error number, English or in the user's language.
    using SystemErrorTextFn = std::function<std::wstring(int systemError, bool english)>;

    // langId is the user's default language: it chooses the table, the Korean word order of
    // 3106/3107 and, until SetErrorLanguage, the language of system error texts. The error
    // record is the engine's (its system error goes into 3209; a failed load is recorded there).
    CKrResource(CKrConfigInfo* config, uint16_t langId, CKrError* errorRecord = nullptr);
    ~CKrResource() override;
    CKrResource(const CKrResource&) = delete;
    CKrResource& operator=(const CKrResource&) = delete;

    [[nodiscard]] int GetLastError() const override;
    [[nodiscard]] int GetSystemLastError() const override;

    // Text by id: 0, or -28 when no table holds it (text empty, except 3209, which still gets
    // the system's text). errorLanguage chooses the language of 3209's system text.
    [[nodiscard]] int GetString(uint32_t id, std::wstring* text, int errorLanguage);
    // Text of a program error code (0 to -60); -62 and an empty text for any other code.
    [[nodiscard]] int GetErrorString(int code, std::wstring* text, int errorLanguage);
    // Text of a program error code whose text holds one %s, filled with the file name of
    // drive-table row `row`.
    [[nodiscard]] int GetFileErrorString(int code, std::wstring* text, uint8_t row,
                                         int errorLanguage);
    // The same, filled with `fileName` (a file that is no row's).
    [[nodiscard]] int GetFileErrorString(int code, std::wstring* text, const std::wstring& fileName,
                                         int errorLanguage);
    // Text of a device error code (its low 16 bits); -65 with 3621's text for a code without one.
    [[nodiscard]] int GetDeviceErrorString(int deviceCode, std::wstring* text,
                                           int errorLanguage) override;
    // Text by id for the core; on failure text is left as it was.
    [[nodiscard]] int LoadString(int stringId, std::wstring* text) override;
    // Text of a status code (1-80); empty for codes without one.
    void GetStatusString(int status, std::wstring* text, int errorLanguage);
    // 3171 and 3196 filled with the description of drive-table row `row`; other ids plainly.
    [[nodiscard]] int GetDriveStatusString(uint32_t id, std::wstring* text, uint8_t row,
                                           int errorLanguage);
    // Language of the system texts that callers ask for with errorLanguage (9: English).
    void SetErrorLanguage(uint16_t langId);
    void SetErrorRecord(CKrError* record) { m_errorRecord = record; }
    void SetFailureBox(FailureBoxFn box) { m_failureBox = std::move(box); }
    void SetSystemErrorText(SystemErrorTextFn source) { m_systemErrorText = std::move(source); }

    // The main window's title (4003) in the user's language.
    std::wstring GetAppTitle();
    // "Version: " and the program's version, "1, 2, 3, 004".
    std::wstring GetVersionString();
    // The program's version as "1.2.3.004".
    std::wstring GetVersionNumber();
    // Icon 104 at 32 x 32, every other at 16 x 16; 0 or -41.
    [[nodiscard]] int GetIcon(uint32_t iconId, KrIcon* icon);

    // Fills a loaded text of `id` used as a printf format. A text whose conversions differ
    // from the English text's, or that the arguments do not fit, is never used: the English
    // text is, and failing that the format as it stands.
    template <typename... Args>
    std::wstring FormatText(uint32_t id, const std::wstring& format, const Args&... args) const {
        const std::wstring* english = FindIn(m_english, id);
        if (!english || KrFormatConversions(format) == KrFormatConversions(*english)) {
            if (auto text = TryFormat(format, args...)) {
                return *text;
            }
        }
        if (english) {
            if (auto text = TryFormat(*english, args...)) {
                return *text;
            }
        }
        return format;
    }

    uint16_t GetUserLangId() const { return m_userLangId; }
    // The language of the table the texts come from (English when the user's is missing).
    uint16_t GetTableLangId() const { return m_tableLangId; }
    uint16_t GetErrorLangId() const;
    // The string id of a program error code, of a device error code; 0 when it has none.
    uint32_t ErrorStringIdOf(int code) const;
    uint32_t DeviceErrorStringIdOf(int deviceCode) const;

private:
    static const std::wstring* FindIn(const KrStringTable& table, uint32_t id) {
        auto it = table.find(id);
        return it == table.end() ? nullptr : &it->second;
    }
    template <typename... Args>
    static std::optional<std::wstring> TryFormat(const std::wstring& format, const Args&... args) {
        try {
            return plat::WFormat(format, args...);
        } catch (const fmt::format_error&) {
            return std::nullopt;
        }
    }
    const std::wstring* Find(uint32_t id) const;
    [[nodiscard]] int RecordFailure(int code, int systemError);
    void AppendSystemErrorText(std::wstring* text, int errorLanguage) const;

    std::unordered_map<int32_t, uint32_t> m_errorMap;
    std::unordered_map<uint16_t, uint32_t> m_deviceErrorMap;
    CKrConfigInfo* m_config;
    uint16_t m_userLangId;
    uint16_t m_tableLangId;
    uint16_t m_errorLangId;
    KrStringTable m_english;
    KrStringTable m_user;  // empty when the user's table is English
    CKrError* m_errorRecord;
    FailureBoxFn m_failureBox;
    SystemErrorTextFn m_systemErrorText;
    mutable std::mutex m_failureMutex;  // a failed load may be recorded from two threads at once
};
