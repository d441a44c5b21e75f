// The string tables the program carries: English complete, every other language holding the
// same texts (less the English-only ones) with the conversions, shortcuts, blanks and names the
// program relies on. A table that is not written yet is passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/resource.h"
#include "core/config_info.h"
#include "plat/resources.h"
#include "plat/text.h"

namespace {

constexpr uint16_t kEnglish = 0x0409;

// Keeps a table that is absent apart from one that is there but parsed to no texts. Without the
// flag the translation test could not pass over an unwritten table and still complain about an
// empty one.
struct LoadedTable {
    bool present = false;
    KrStringTable texts;
    std::vector<KrStringTableProblem> problems;
};

LoadedTable Load(uint16_t lang) {
    LoadedTable out;
    auto bytes = plat::CurrentResources().Find(kKrStringTableType, kKrStringTableId, lang);
    if (!bytes) {
        return out;
    }
    out.present = true;
    out.texts = KrParseStringTable(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        &out.problems);
    return out;
}

// Four upper-case digits with leading zeros, so 0x0409 gives "0409". The table file names are
// built from this form, and the shipped-files test reads the same four characters back as base 16.
std::string Hex(uint16_t lang) {
    return plat::Format("%04X", lang);
}

std::string Describe(const std::vector<KrStringTableProblem>& problems) {
    std::string out;
    for (const auto& p : problems) {
        out += "line " + std::to_string(p.line) + ": " + p.what + "\n";
    }
    return out;
}

// Every id the program shows, composes or logs.
std::set<uint32_t> ProgramIds() {
    std::set<uint32_t> ids;
    // Both ends belong to the range. A gap between two ranges is part of the check: 1152 lies
    // between 1140-1151 and 1153-1164, so an English text with that id is reported as not used. A
    // new text has to be entered here as well as in the table.
    auto range = [&](uint32_t first, uint32_t last) {
        for (uint32_t id = first; id <= last; ++id) {
            ids.insert(id);
        }
    };
    range(1140, 1151);  // labels of the advanced window
    range(1153, 1164);
    range(1166, 1168);
    ids.insert(3100);
    range(3106, 3138);  // captions and program errors
    range(3140, 3143);  // main and version windows
    range(3145, 3151);
    ids.insert(3154);
    ids.insert(3155);
    ids.insert(3159);
    range(3161, 3197);  // questions, status texts, errors
    ids.insert(3205);   // usage
    range(3207, 3222);
    range(3223, 3421);  // device errors
    range(3621, 3624);
    ids.insert(3626);
    ids.insert(3629);
    ids.insert(3631);
    ids.insert(3634);
    range(3636, 3640);
    range(3642, 3648);
    range(3660, 3661);  // a second instance that was asked to update; no display
    range(4002, 4005);  // names of the configuration
    range(4012, 4020);  // message box
    return ids;
}

// Texts that stay in English in the given table.
bool IsEnglishOnly(uint32_t id, uint16_t lang) {
    if ((id >= 3223 && id <= 3421) || id == 3621) {
        return true;  // what the player itself reports
    }
    // Text 3634 depends on the language: these five tables must leave it out, while a table such
    // as German 0x0407 must have it. CheckTranslation uses the answer both ways, excusing a
    // missing text and refusing a present one.
    const bool keeps3634 =
        lang == 0x0C0A || lang == 0x0404 || lang == 0x0804 || lang == 0x0411 || lang == 0x0412;
    return id == 3634 && keeps3634;
}

// Short texts that some languages write the same way as English.
bool MaySpellAsEnglish(uint32_t id) {
    static const std::set<uint32_t> same = {1141, 1149, 1151, 3140, 3155, 3168, 3626,
                                            4012, 4013, 4015, 4016, 4017, 4019, 4020};
    return same.count(id) != 0;
}

size_t CountOf(const std::wstring& text, wchar_t c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// Names a translation keeps as they are: file names, function names, command names and the
// command-line options.
std::vector<std::string> KeptNames(const std::wstring& english) {
    // The alternatives are, in order, file names, function names with their empty brackets,
    // upper-case names joined by underscores, fixed names and options. The option part wants the
    // start of the text or a non-letter before the slash, so the "/or" of "and/or" is not taken
    // for an option; just that part has a capture group.
    static const std::regex names(
        R"([A-Za-z0-9_]+\.(?:dll|DLL|dat)\b|[A-Za-z]+\(\)|\b[A-Z0-9]+_[A-Z0-9_]+\b|WNASPI32|)"
        R"(Morvane|Orvix|(?:^|[^A-Za-z])(/[a-z]+|/\?))");
    std::vector<std::string> out;
    const std::string text = plat::ToUtf8(english);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), names);
         it != std::sregex_iterator(); ++it) {
        // For an option the whole match includes the character before the slash, which a
        // translation need not keep. From ": /log" the match is " /log" and group 1 is "/log"; for
        // the other alternatives group 1 is unmatched and the whole match is the name.
        out.push_back((*it)[1].matched ? (*it)[1].str() : it->str());
    }
    return out;
}

// What is wrong with one translated table, one line per fault.
std::vector<std::string> CheckTranslation(uint16_t lang, const KrStringTable& english,
                                          const KrStringTable& table) {
    std::vector<std::string> faults;
    auto fault = [&](uint32_t id, const std::string& what) {
        faults.push_back(std::to_string(id) + ": " + what);
    };
    for (const auto& [id, text] : english) {
        if (!IsEnglishOnly(id, lang) && table.count(id) == 0) {
            fault(id, "missing");
        }
    }
    for (const auto& [id, text] : table) {
        auto en = english.find(id);
        if (en == english.end()) {
            fault(id, "no such id in English");
            continue;
        }
        if (IsEnglishOnly(id, lang)) {
            fault(id, "stays English only: leave it out");
            continue;
        }
        const std::wstring& source = en->second;
        // Compares the conversions themselves and not just how many there are: "%d" in place of
        // "%s" has the same count, yet no longer fits the argument the program passes.
        if (KrFormatConversions(text) != KrFormatConversions(source)) {
            fault(id, "its conversions differ from English (" +
                          std::to_string(KrFormatConversions(source).size()) + " in English)");
        }
        if (text == source && !MaySpellAsEnglish(id)) {
            fault(id, "is the English text");
        }
        // One-way check. Text such as "Scsi sense code: " is followed directly by a value, so
        // losing the blank would run the two together; a blank added by a translation is not
        // reported.
        if (source.back() == L' ' && text.back() != L' ') {
            fault(id, "lost the blank at its end (more text follows it)");
        }
        // Compares counts, so the shortcut may sit before a different letter. "&Starten" passes
        // for "&Start", while "Starten" and "&Star&ten" have zero and two marks and fail.
        if (CountOf(text, L'&') != CountOf(source, L'&')) {
            fault(id, "needs one & before its shortcut letter, as in English");
        }
        // For these two texts line feeds and carriage returns are counted separately. "a\n\nb\nc"
        // has three line feeds, so "A\nB\nC" with two is a fault, while the wording on each line
        // is free.
        if (id == 3205 || id == 3647) {
            if (CountOf(text, L'\n') != CountOf(source, L'\n') ||
                CountOf(text, L'\r') != CountOf(source, L'\r')) {
                fault(id, "changed the line structure");
            }
        }
        const std::string translated = plat::ToUtf8(text);
        for (const std::string& name : KeptNames(source)) {
            if (translated.find(name) == std::string::npos) {
                fault(id, "lost the name " + name);
            }
        }
    }
    return faults;
}

TEST(StringTableData, EnglishHoldsEveryTextOfTheProgram) {
    const LoadedTable en = Load(kEnglish);
    ASSERT_TRUE(en.present);
    EXPECT_TRUE(en.problems.empty()) << Describe(en.problems);

    std::set<uint32_t> ids;
    for (const auto& [id, text] : en.texts) {
        ids.insert(id);
    }
    const std::set<uint32_t> want = ProgramIds();
    std::vector<uint32_t> missing, extra;
    // set_difference needs both inputs sorted, which the sets guarantee. The two calls swap the
    // inputs: first the ids wanted but not in the table, then the ids in the table that the
    // program does not want.
    std::set_difference(want.begin(), want.end(), ids.begin(), ids.end(),
                        std::back_inserter(missing));
    std::set_difference(ids.begin(), ids.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "not used: " << ::testing::PrintToString(extra);

    // Every id the code maps to is there.
    CKrConfigInfo config;
    CKrResource res(&config, kEnglish);
    // A mapping of 0 means the code has no text of its own and is passed over. Any other result
    // must name a text in the table, so a code mapped to a mistyped id fails here with the code in
    // the message.
    for (int code = 10; code >= -80; --code) {
        if (uint32_t id = res.ErrorStringIdOf(code)) {
            EXPECT_TRUE(en.texts.count(id)) << code;
        }
    }
    // An int counter is needed: the loop covers all 65536 values of a 16-bit code, and a uint16_t
    // would wrap to 0 after 0xFFFF and run forever.
    for (int code = 0; code <= 0xFFFF; ++code) {
        if (uint32_t id = res.DeviceErrorStringIdOf(code)) {
            EXPECT_TRUE(en.texts.count(id)) << code;
        }
    }
    for (int status = 0; status <= 81; ++status) {
        std::wstring text;
        res.GetStatusString(status, &text, 0);
        EXPECT_EQ(text.find(L"%"), std::wstring::npos) << status;
    }
    EXPECT_EQ(res.GetLastError(), 0) << "a status text failed to load";
    EXPECT_EQ(KrFormatConversions(en.texts.at(3205)).size(), 23u);
}

TEST(StringTableData, TranslatedTablesFollowTheEnglishOne) {
    const LoadedTable en = Load(kEnglish);
    ASSERT_TRUE(en.present);
    for (uint16_t lang : kKrStringTableLanguages) {
        if (lang == kEnglish) {
            continue;
        }
        SCOPED_TRACE("1." + Hex(lang) + ".txt");
        const LoadedTable table = Load(lang);
        if (!table.present) {
            std::printf("table %s is not written yet\n", Hex(lang).c_str());
            continue;
        }
        EXPECT_TRUE(table.problems.empty()) << Describe(table.problems);
        std::string all;
        for (const auto& f : CheckTranslation(lang, en.texts, table.texts)) {
            all += f + "\n";
        }
        EXPECT_TRUE(all.empty()) << all;
    }
}

TEST(StringTableData, OnlyTheNineTablesAreShippedUnderTheirNames) {
    // Lists the source folder, whereas Load asks the resources bound into this program. Comparing
    // the two is what reveals a file that was added after the last configure.
    const std::filesystem::path dir = std::filesystem::path(KRVX_SOURCE_DIR) / "res/KRVXSTRINGS";
    std::set<std::string> allowed;
    for (uint16_t lang : kKrStringTableLanguages) {
        allowed.insert("1." + Hex(lang) + ".txt");
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(allowed.count(name)) << name << " is no table the program reads";
        // The name must be known before it is parsed. An allowed name has the form "1.0407.txt",
        // so characters 2 to 5 are four hex digits; for a foreign name stoul could throw and end
        // the test.
        if (allowed.count(name)) {
            // The build binds every file it finds; one that is not bound is a stale build.
            const uint16_t lang = static_cast<uint16_t>(std::stoul(name.substr(2, 4), nullptr, 16));
            EXPECT_TRUE(Load(lang).present) << name << " is not bound: configure again";
        }
    }
}

// The check itself: a sound translation passes, and each kind of fault is found.
TEST(StringTableData, TheCheckFindsEveryKindOfFault) {
    const KrStringTable english = {
        {3119, L"Unable to open %s firmware file."},
        {3146, L"&Start"},
        {3155, L"OK"},
        {3197, L"Log filename is missing in the command line option: /log"},
        {3208, L"Scsi sense code: "},
        {3213, L"Unable to load CFGMGR32.DLL."},
        {3223, L"Device reported - drive error, invalid drive number"},
        {3634, L"Unable to delete settings.dat file"},
        {3647, L"a\n\nb\nc"},
        {4005, L"Firmware updater for Morvane Orvix players"},
    };
    const KrStringTable good = {
        {3119, L"Die Firmware-Datei %s kann nicht ge\u00F6ffnet werden."},
        {3146, L"&Starten"},
        {3155, L"OK"},
        {3197, L"Der Name der Protokolldatei fehlt bei der Option /log"},
        {3208, L"Sense-Code: "},
        {3213, L"CFGMGR32.DLL kann nicht geladen werden."},
        {3634, L"settings.dat kann nicht gel\u00F6scht werden"},
        {3647, L"A\n\nB\nC"},
        {4005, L"Firmware-Aktualisierung f\u00FCr Orvix-Player von Morvane"},
    };
    EXPECT_TRUE(CheckTranslation(0x0407, english, good).empty())
        << ::testing::PrintToString(CheckTranslation(0x0407, english, good));
    // Spanish keeps 3634 in English.
    KrStringTable spanish = good;
    spanish.erase(3634);
    EXPECT_TRUE(CheckTranslation(0x0C0A, english, spanish).empty());

    struct Case {
        const char* what;
        uint16_t lang;
        uint32_t id;
        std::wstring text;  // empty: the id is left out
    };
    const std::vector<Case> cases = {
        {"missing", 0x0407, 3146, L""},
        {"missing where only Spanish may leave it out", 0x0407, 3634, L""},
        {"English-only translated", 0x0407, 3223, L"Ger\u00E4t meldet Fehler"},
        {"English-only translated in Korean", 0x0412, 3634, L"settings.dat \uC0AD\uC81C"},
        {"unknown id", 0x0407, 3999, L"zu viel"},
        {"conversion lost", 0x0407, 3119, L"Firmware-Datei fehlt."},
        {"conversion changed", 0x0407, 3119, L"Datei %d fehlt."},
        {"one conversion too many", 0x0407, 3119, L"Datei %s fehlt: %s"},
        {"copied English", 0x0407, 3197, english.at(3197)},
        {"lost trailing blank", 0x0407, 3208, L"Sense-Code:"},
        {"lost shortcut", 0x0407, 3146, L"Starten"},
        {"two shortcuts", 0x0407, 3146, L"&Star&ten"},
        {"line structure", 0x0407, 3647, L"A\nB\nC"},
        {"option word translated", 0x0407, 3197, L"Der Name fehlt bei /protokoll"},
        {"file name lost", 0x0407, 3213, L"Die Bibliothek kann nicht geladen werden."},
        {"product name translated", 0x0407, 4005, L"Firmware-Aktualisierung f\u00FCr Orviks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a table that passes, so the first fault can only come from the one changed
        // text. The Korean case uses the Spanish table because Korean, too, must not have 3634
        // before the case adds it.
        KrStringTable broken = c.lang == 0x0407 ? good : spanish;
        if (c.text.empty()) {
            broken.erase(c.id);
        } else {
            broken[c.id] = c.text;
        }
        const auto faults = CheckTranslation(c.lang, english, broken);
        ASSERT_FALSE(faults.empty());
        // Works because a fault line begins with its id and the ids are four digits long. It
        // proves that the changed text was found, not which message was given.
        EXPECT_EQ(faults[0].substr(0, 4), std::to_string(c.id)) << faults[0];
    }
}

}  // namespace
