#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmd_line.h"
#include "app/resource.h"
#include "core/config_info.h"
#include "plat/resources.h"
#include "plat/text.h"
#include "tests/support/test_access.h"

namespace {

using namespace std::string_literals;

// Everything a parse decided, as one line: the options given, then the values.
std::string Summary(const CKrCmdLineProcessor& c, const CKrConfigInfo& config) {
    std::string out;
    std::wstring image;
    config.GetRecoverImageFile(&image);
    auto flag = [&](int on, const char* name) {
        if (on) {
            out += std::string(out.empty() ? "" : " ") + name;
        }
    };
    flag(c.m_autoStart, "autostart");
    flag(c.m_autoQuit, "autoquit");
    flag(c.m_default, "default");
    flag(c.m_silent, "silent");
    flag(c.m_log, "log");
    flag(c.m_english, "english");
    flag(c.m_help, "help");
    flag(c.m_format, "format");
    flag(c.m_fat16, "fat16");
    flag(c.m_recover2dd, "recover2dd");
    flag(c.m_eraseMedia, "erasemedia");
    flag(c.m_std, "std");
    flag(c.m_adv, "adv");
    flag(c.m_min, "min");
    flag(!c.m_logFileName.empty(), ("file=" + plat::ToUtf8(c.m_logFileName)).c_str());
    flag(c.m_recoverImageGiven,
         ("image=" + plat::ToUtf8(image) +
          (config.GetUseRecoverImage() && krtest::TestAccess::Recover2ndDataDrive(config)
               ? ""
               : "(not set)"))
             .c_str());
    flag(c.m_langId != 0, plat::Format("lang=%04X", c.m_langId).c_str());
    flag(g_romIdOverride != 0, ("romid=" + std::to_string(g_romIdOverride)).c_str());
    return out;
}

struct Case {
    std::wstring line;
    std::string want;
    int result = 0;
};

// A line as a trace shows it: the NUL that ends each argument of an argument list as "\0".
std::string Shown(const std::wstring& line) {
    std::string out;
    for (const char ch : plat::ToUtf8(line)) {
        out += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    }
    return out;
}

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(Shown(c.line));
        g_romIdOverride = 0;
        CKrConfigInfo config;
        CKrCmdLineProcessor cmd(c.line, &config);
        EXPECT_EQ(cmd.GetLastError(), c.result);
        EXPECT_EQ(Summary(cmd, config), c.want);
    }
    g_romIdOverride = 0;
}

TEST(CmdLineTest, OptionsAreWholeWordsInAnyLetterCase) {
    RunCases({
        {L"", ""},
        {L"   ", ""},
        {L"/AUTOSTART", "autostart"},
        {L"-autostart", "autostart"},
        {L"/autoquit", "autoquit"},
        {L"/default", "default"},
        {L"/autoall", "autostart autoquit default"},
        {L"/silent", "autostart autoquit default silent"},
        {L"-? /format /fat16 /erasemedia", "help format fat16 erasemedia"},
        {L"   /std    ", "std"},
        {L"/adv", "adv"},
        {L"/std /std", "std"},
        {L"format english ?", ""},  // no prefix, and english only with log
        // A word that merely contains an option is no option.
        {L"/autostartnow", ""},
        {L"/minimal", ""},
        {L"word-format", ""},
        {L"\"/format\"", ""},
        {L"/unknown /formats", ""},
        {L"/format\t/fat16", ""},   // a tab separates nothing: one word
        {L"/format=1 /std=x", ""},  // "=value" only where an argument is allowed
        {L"/ - // --format", ""},
    });
}

TEST(CmdLineTest, TwoLayoutsAreRefusedBeforeTheLaterOptionsAreRead) {
    RunCases({
        {L"/std /min", "std min", -3},
        {L"/std /adv /min", "std adv min", -3},
        {L"/std /min /silent /lang 9,1 /romid 5", "std min", -3},
        {L"/adv /min /log x", "log adv min file=x", -3},
        // An option is never the argument of another: "/std" is not lang's.
        {L"/lang /std /min", "std min", -3},
        {L"-lang -std -adv", "std adv", -3},
    });
}

TEST(CmdLineTest, TheLogTakesItsNameWithItsCaseAndEnglishBelongsToIt) {
    RunCases({
        {L"/log run.txt", "log file=run.txt"},
        {L"/LOG Run.txt", "log file=Run.txt"},
        {L"-log=Run.txt", "log file=Run.txt"},
        // A file name keeps its case.
        {L"/log C:\\Logs\\Run.txt", "log file=C:\\Logs\\Run.txt"},
        {L"/log /home/Bob/run.txt", "log file=/home/Bob/run.txt"},
        // "english" is a word of its own, never part of a file name.
        {L"/log english_log.txt", "log file=english_log.txt"},
        {L"/log english /log run.txt", "log english file=run.txt"},
        {L"/log run.txt /log english", "log english file=run.txt"},
        {L"/log English /log Run.txt", "log english file=Run.txt"},
        {L"/log run.txt /log other.txt", "log file=run.txt"},
        // "/log English" alone is the usage text's English option: the default file name.
        {L"/log english", "log english"},
        {L"/log=English", "log english"},
        {L"english /log", "log english"},
        {L"/log    x", "log file=x"},
        {L"/logs x", ""},
        {L"/logfile x", ""},
        {L"/log\tx", ""},
        {L"english", ""},
        {L"/log run.txt english", "log english file=run.txt"},
    });
}

TEST(CmdLineTest, TheLogWithoutItsNameUsesTheDefaultFileAndTheOtherOptionsStay) {
    // An option after the log is no file name: the log takes the default file, and the option
    // counts.
    RunCases({
        {L"/log", "log"},
        {L"-log=", "log"},
        {L"-log -silent", "autostart autoquit default silent log"},
        {L"-log -autoall", "autostart autoquit default log"},
        {L"/log /recover2dd", "log format recover2dd"},
        {L"/recover2dd /log", "log format recover2dd"},
        {L"/log /format /log", "log format"},
    });
}

// The program's arguments as main hands them on: each one word, whatever it holds.
std::wstring Arguments(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"krvx-updater"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return KrJoinCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CmdLineTest, EachArgumentIsOneWordAndTheLogFindsItsNameOrItsDefault) {
    RunCases({
        // An argument with blanks is one word: none of its pieces is read as an option.
        {Arguments({"-silent", "-log", "up -erasemedia"}),
         "autostart autoquit default silent log file=up -erasemedia"},
        {Arguments({"-log", "my log.txt"}), "log file=my log.txt"},
        {Arguments({"-log=my log.txt", "-format"}), "log format file=my log.txt"},
        {Arguments({"-recover2dd", "/srv/my -std.img", "-adv"}),
         "format recover2dd adv image=/srv/my -std.img"},
        {Arguments({"-silent -erasemedia"}), ""},
        {Arguments({"-format ", " -format", "-format\t"}), ""},
        {Arguments({"-log", " lead.txt"}), "log file= lead.txt"},
        {Arguments({"-log", "", "-std"}), "log std"},  // an empty name: the default file
        {Arguments({}), ""},
        {Arguments({""}), ""},
        // A bare log writes the default file, and every other option counts.
        {Arguments({"-log"}), "log"},
        {Arguments({"-log", "-silent"}), "autostart autoquit default silent log"},
        {Arguments({"-silent", "-log"}), "autostart autoquit default silent log"},
        {Arguments({"/log", "/autostart"}), "autostart log"},
        {Arguments({"-log", "-autoall"}), "autostart autoquit default log"},
        {Arguments({"-log="}), "log"},
        // "english" counts with or without a prefix, never inside another word.
        {Arguments({"/english", "/log", "x"}), "log english file=x"},
        {Arguments({"-ENGLISH", "-log"}), "log english"},
        {Arguments({"-log", "english"}), "log english"},
        {Arguments({"-log", "-english", "run.txt"}), "log english"},
        {Arguments({"-log", "english_log.txt"}), "log file=english_log.txt"},
        {Arguments({"-log", "x", "/englishman"}), "log file=x"},
        {Arguments({"/english"}), ""},  // only with the log
        {Arguments({"/english=yes", "/log"}), "log"},
    });
}

TEST(CmdLineTest, AWordTakenAsAnArgumentIsNeverReadAsOptions) {
    RunCases({
        {L"/log /srv/format/run.txt", "log file=/srv/format/run.txt"},
        {L"-log=/var/log/format/run.txt", "log file=/var/log/format/run.txt"},
        {L"/log=/tmp/std/adv.txt", "log file=/tmp/std/adv.txt"},
        {L"/log /tmp/std/adv.txt /min", "log min file=/tmp/std/adv.txt"},
        {L"/log /tmp/-erasemedia-/x /std", "log std file=/tmp/-erasemedia-/x"},
        {L"/log -format.txt", "log file=-format.txt"},
        {L"/log=-format", "log file=-format"},
        {L"/recover2dd /srv/catalog/x.img /log run.txt",
         "log format recover2dd file=run.txt image=/srv/catalog/x.img"},
        {L"-silent -recover2dd -log run.txt",
         "autostart autoquit default silent log format recover2dd file=run.txt"},
        {L"/romid /silent", "autostart autoquit default silent"},
        {L"/log /a/std /adv", "log adv file=/a/std"},
    });
}

TEST(CmdLineTest, RecoverTwoDdSetsTheConfigurationAndImpliesFormat) {
    RunCases({
        {L"/recover2dd", "format recover2dd"},
        {L"/recover2dd backup.img", "format recover2dd image=backup.img"},
        {L"/recover2dd /home/Bob/Backup.IMG", "format recover2dd image=/home/Bob/Backup.IMG"},
        {L"-recover2dd=backup.img", "format recover2dd image=backup.img"},
        {L"/recover2dd /format", "format recover2dd"},
    });
    CKrConfigInfo config;
    CKrCmdLineProcessor cmd(L"/recover2dd", &config);
    EXPECT_EQ(krtest::TestAccess::Recover2ndDataDrive(config), 1);
    EXPECT_EQ(config.GetUseRecoverImage(), 0);
}

TEST(CmdLineTest, NumbersOfLangAndRomIdReadAnyText) {
    RunCases({
        {L"/lang 9,1", "lang=0409"},
        {L"/lang 7", "lang=0007"},
        // The word is found in any case, and its argument is read with it.
        {L"/LANG 9,1", "lang=0409"},
        {L"/lang 0x9,0x1", "lang=0409"},
        {L"/lang 12,3F", "lang=FC12"},
        {L"/lang ,1", "lang=0400"},
        {L"/lang -9,1", "lang=0400"},
        {L"/lang 9;1", "lang=0009"},
        {L"/lang ffffffffff,1", "lang=0400"},  // too long to be a number
        {L"/lang", ""},
        {L"/lang=", ""},
        {L"/lang=9,1", "lang=0409"},
        {L"/lang x,y", ""},
        {L"/romid 5", "romid=5"},
        {L"/romid -5", "romid=-5"},
        {L"/romid +7", "romid=7"},
        {L"/romid 12abc", "romid=12"},
        {L"/romid 0x10", ""},  // a decimal 0
        {L"/romid x", ""},
        {L"/romid", ""},
        {L"-romid=5", "romid=5"},
        {L"/romid 2147483647", "romid=2147483647"},
        {L"/romid -2147483648", "romid=-2147483648"},
        {L"/romid 2147483648", ""},
        {L"/romid 99999999999999999999", ""},
    });
    // An unreadable number keeps the value there was.
    g_romIdOverride = 7;
    CKrConfigInfo config;
    CKrCmdLineProcessor cmd(L"/romid none", &config);
    EXPECT_EQ(g_romIdOverride, 7);
    g_romIdOverride = 0;
}

TEST(CmdLineTest, ArgumentsInAnyEncodingSurviveTheirWayToAFileName) {
    const char* argv[] = {"krvx-updater", "/log", "/tmp/\xE9t\xE9 \xC3\xA9.txt", "/format"};
    const std::wstring line = KrJoinCommandLine(4, argv);
    EXPECT_EQ(line, L"/log\0/tmp/\xDCE9t\xDCE9 \u00E9.txt\0/format\0"s);
    CKrConfigInfo config;
    CKrCmdLineProcessor cmd(line, &config);
    EXPECT_EQ(KrEncodeArgument(cmd.GetLogFileName()), "/tmp/\xE9t\xE9 \xC3\xA9.txt");
    EXPECT_EQ(cmd.m_format, 1);

    const std::vector<std::string> samples = {
        "",         "plain",        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5",
        "\xFF\xFE", "\xC3",         "\xE2\x82",
        "\xC0\xAF", "\xED\xA0\x80", "a\xF4\x90\x80\x80z"};
    for (const std::string& s : samples) {
        EXPECT_EQ(KrEncodeArgument(KrDecodeArgument(s)), s);
    }
    EXPECT_EQ(KrDecodeArgument("\xC0\xAF"), L"\xDCC0\xDCAF");  // an overlong "/" stays bytes
    EXPECT_EQ(KrJoinCommandLine(1, argv), L"");
}

TEST(CmdLineTest, UsageTextNamesTheProgramAndEveryOption) {
    CKrConfigInfo config;
    CKrResource res(&config, 0x0409);
    config.SetResource(&res);
    CKrCmdLineProcessor cmd(L"/?", &config);
    const std::wstring usage = cmd.GetUsageText(&res);
    const std::wstring app = config.GetAppFileName();
    EXPECT_EQ(usage.find(L"%s"), std::wstring::npos);
    EXPECT_NE(usage.find(L"Command Line Usage: \r\n\n" + app +
                         L" [/autostart] [/autoquit] [/default] [/autoall] [/format] "
                         L"[/erasemedia]\n\t\t[/log logfilename] [/log English] [/?] "
                         L"[/lang x,x]\r\n"),
              std::wstring::npos);
    EXPECT_NE(usage.find(L"/autoall\t\t - same as passing /autostart, /autoquit and /default "
                         L"together.\r\n/format\t\t - this option"),
              std::wstring::npos);
    EXPECT_NE(usage.find(L"/lang x,x\t\t - Force firmware language resource\r\n"),
              std::wstring::npos);

    // A translation whose conversions do not fit is never filled: the English text is.
    plat::CurrentResources().Add(kKrStringTableType, kKrStringTableId, 0x0407,
                                 {'3', '2', '0', '5', '\t', '%', 's', ' ', '%', 's', '\n'});
    CKrResource de(&config, 0x0407);
    EXPECT_EQ(cmd.GetUsageText(&de), usage);
    plat::CurrentResources().ClearAdded();
    EXPECT_EQ(cmd.GetUsageText(nullptr), L"");
}

}  // namespace
