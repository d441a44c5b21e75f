#pragma once
// The command-line options, read once at start-up and kept for the life of the program.
//
// Each of the process's arguments is one word, blanks and all, so that a file name with a blank
// is one name and never turns into options. An option is a whole word: "/" or "-" and the option
// word, in any letter case ("/logfile" and "/srv/format/run.txt" are no options); "english" also
// counts without a prefix. "log", "recover2dd", "romid" and "lang" take an argument, written
// "/log=run.txt" or as the next word when that word is no option: a word that is an option is
// never taken as an argument, and arguments keep their letter case (file names on this system
// are case-sensitive). A missing argument leaves the option's default: "/log" without a name
// logs to the log's default file.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base.h"

class CKrConfigInfo;
class CKrResource;

// The ROM revision to use in place of the player's (its low 16 bits, when not 0); defined by
// the vendor command layer, set here from "romid".
extern int g_romIdOverride;

// An argument's bytes as wide text: UTF-8 where it is well formed, every other byte kept as
// the code point U+DC00 + byte, so that a file name in another encoding survives unchanged.
std::wstring KrDecodeArgument(std::string_view bytes);
// The reverse: UTF-8, and each U+DC80-U+DCFF back to its byte.
std::string KrEncodeArgument(std::wstring_view text);
// argv[1..argc-1] decoded, each followed by a NUL (the one character no argument can hold), as
// Linux keeps a process's arguments: the command line the parser takes word by word.
std::wstring KrJoinCommandLine(int argc, const char* const* argv);

// Threads: built once on the UI thread before any other thread starts; read-only afterwards.
class CKrCmdLineProcessor : public CKrBaseToCmdLineProcessor {
public:
    // The option words, in the order the parser and the usage text take them.
    enum Word {
        kLog,
        kAutoStart,
        kAutoQuit,
        kAutoAll,
        kDefault,
        kFormat,
        kHelp,
        kEnglish,
        kFat16,
        kRecover2dd,
        kStd,
        kAdv,
        kMin,
        kLang,
        kSilent,
        kEraseMedia,
        kWordCount
    };

    // commandLine is the command line without the program's own name: the program's arguments
    // as KrJoinCommandLine gives them, or a line typed as one text, which is cut at blanks (a
    // line without a NUL). config (not owned) receives the "recover2dd" settings. The result of
    // the parse is the last error.
    CKrCmdLineProcessor(std::wstring commandLine, CKrConfigInfo* config);
    ~CKrCmdLineProcessor() override;
    CKrCmdLineProcessor(const CKrCmdLineProcessor&) = delete;
    CKrCmdLineProcessor& operator=(const CKrCmdLineProcessor&) = delete;

    // 0; -3 when more than one dialog layout is asked for ("lang", "silent" and "romid" are
    // then not read).
    [[nodiscard]] int Parse(const std::wstring& commandLine);
    std::wstring GetLogFileName() const { return m_logFileName; }
    // The usage text (3205) filled with the program name and the option words.
    std::wstring GetUsageText(CKrResource* resource) const;
    int IsFat16() override { return m_fat16; }

    int m_default = 0;
    int m_autoStart = 0;
    int m_autoQuit = 0;
    int m_format = 0;
    int m_log = 0;
    int m_help = 0;
    int m_english = 0;
    int m_fat16 = 0;
    int m_recover2dd = 0;
    int m_recoverImageGiven = 0;
    int m_std = 0;
    int m_adv = 0;
    int m_min = 0;
    uint16_t m_langId = 0;
    int m_silent = 0;
    int m_eraseMedia = 0;
    std::wstring m_logFileName;  // empty: the log's default name
    std::array<std::wstring, kWordCount> m_words;
    CKrConfigInfo* m_config;
};
