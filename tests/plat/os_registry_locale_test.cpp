#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plat/locale.h"
#include "plat/os.h"
#include "plat/registry.h"

namespace {

// Saves the named environment variables, clears them, and puts them back afterwards.
class EnvGuard {
public:
    // Leaves the named variables unset, so a test starts the same way whatever the shell had
    // exported. The loop goes over m_names because the parameter has been moved from.
    explicit EnvGuard(std::vector<std::string> names) : m_names(std::move(names)) {
        for (const auto& n : m_names) {
            const char* v = std::getenv(n.c_str());
            // Copied at once, since the pointer from getenv may not survive the unsetenv below.
            // Unset is kept as nullopt, apart from set but empty.
            m_saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n.c_str());
        }
    }
    // Also undoes what the test itself set. A variable that was unset before is removed again, not
    // left empty.
    ~EnvGuard() {
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (m_saved[i]) {
                setenv(m_names[i].c_str(), m_saved[i]->c_str(), 1);
            } else {
                unsetenv(m_names[i].c_str());
            }
        }
    }

private:
    std::vector<std::string> m_names;
    // Runs parallel to m_names: entry i is the old value of name i.
    std::vector<std::optional<std::string>> m_saved;
};

TEST(ParseOsVersionTest, AcceptsMajorDotMinorWithAnOptionalX64) {
    struct Case {
        const char* text;
        std::optional<plat::OsVersion> version;
    };
    using V = plat::OsVersion;
    // Each number has one to five digits, so 99999 passes and 123456 does not. The suffix must be
    // exactly "-x64", in lower case and once. Signs, spaces and a third number refuse the whole
    // text; nothing is accepted in part.
    const std::vector<Case> cases = {
        {"5.0", V{5, 0, false}},
        {"5.1", V{5, 1, false}},
        {"5.2", V{5, 2, false}},
        {"6.0", V{6, 0, false}},
        {"6.0-x64", V{6, 0, true}},
        {"6.1", V{6, 1, false}},
        {"10.0", V{10, 0, false}},
        {"99999.99999", V{99999, 99999, false}},
        {"", std::nullopt},
        {"5", std::nullopt},
        {"5.", std::nullopt},
        {".1", std::nullopt},
        {"5.1.2", std::nullopt},
        {"a.b", std::nullopt},
        {"-x64", std::nullopt},
        {"6.0-X64", std::nullopt},
        {"6.0-x64-x64", std::nullopt},
        {"5.1-x86", std::nullopt},
        {" 5.1", std::nullopt},
        {"5.1 ", std::nullopt},
        {"+5.1", std::nullopt},
        {"123456.0", std::nullopt},  // too long to be a version number
        {"5.-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const auto got = plat::ParseOsVersion(c.text);
        // Stops here on a mismatch, so the comparison below never reads a version that the table
        // does not have.
        ASSERT_EQ(got.has_value(), c.version.has_value());
        if (got) {
            EXPECT_EQ(got->major, c.version->major);
            EXPECT_EQ(got->minor, c.version->minor);
            EXPECT_EQ(got->is64Bit, c.version->is64Bit);
        }
    }
}

TEST(QueryOsVersionTest, TestPinThenEnvironmentThenDefault) {
    // Without this, a value exported by the developer would hide the default checked next.
    EnvGuard env({"KRVX_OS_VERSION"});
    auto v = plat::QueryOsVersion();
    EXPECT_EQ(v.major, 5u);  // the default: 5.2
    EXPECT_EQ(v.minor, 2u);

    setenv("KRVX_OS_VERSION", "6.0-x64", 1);
    v = plat::QueryOsVersion();
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_TRUE(v.is64Bit);

    setenv("KRVX_OS_VERSION", "garbage", 1);
    v = plat::QueryOsVersion();  // a failed query: 0.0, an unsupported system
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 0u);

    setenv("KRVX_OS_VERSION", "", 1);
    EXPECT_EQ(plat::QueryOsVersion().minor, 2u);  // empty counts as unset

    setenv("KRVX_OS_VERSION", "6.0", 1);
    // The variable says 6.0 and the pin 5.1, so the result shows which one wins.
    plat::SetOsVersionForTests(plat::OsVersion{5, 1, false});
    v = plat::QueryOsVersion();
    // Unpinned before the checks, so the pin is gone whatever they find.
    plat::SetOsVersionForTests(std::nullopt);
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 1u);
    // The variable counts again as soon as the pin is gone, so the answer is not cached.
    EXPECT_EQ(plat::QueryOsVersion().major, 6u);
}

using plat::Hive;
using plat::RegStatus;

TEST(RegistryTest, KeyAndValueNamesIgnoreCase) {
    plat::Registry reg;
    // No key is created first: setting a value makes the whole path.
    reg.SetValue(Hive::LocalMachine, "Software\\Microsoft\\MediaPlayer\\Setup\\Installed Versions",
                 "wmplayer.exe", {1, 2, 3, 4});
    EXPECT_TRUE(reg.KeyExists(Hive::LocalMachine,
                              "SOFTWARE\\MICROSOFT\\mediaplayer\\setup\\installed versions"));
    uint8_t buf[8] = {};
    // Goes in as the room in the buffer and comes back as the length of the value, here 8 and then
    // 4.
    uint32_t size = sizeof(buf);
    EXPECT_EQ(reg.QueryValue(Hive::LocalMachine,
                             "software\\microsoft\\MediaPlayer\\SETUP\\Installed Versions",
                             "WMPlayer.EXE", buf, &size),
              RegStatus::Ok);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Replacing through another spelling replaces the one value.
    reg.SetValue(Hive::LocalMachine, "SOFTWARE\\Microsoft\\MediaPlayer\\Setup\\Installed Versions",
                 "WMPLAYER.EXE", {9});
    EXPECT_EQ(
        reg.GetValue(Hive::LocalMachine,
                     "Software\\Microsoft\\MediaPlayer\\Setup\\Installed Versions", "wmplayer.exe"),
        std::vector<uint8_t>{9});
    // The hives are apart.
    EXPECT_FALSE(reg.KeyExists(Hive::CurrentUser,
                               "Software\\Microsoft\\MediaPlayer\\Setup\\Installed Versions"));
}

TEST(RegistryTest, QueryValueResults) {
    plat::Registry reg;
    const std::string key = "Software\\Test";
    reg.SetValue(Hive::LocalMachine, key, "eight", {1, 2, 3, 4, 5, 6, 7, 8});
    reg.SetValue(Hive::LocalMachine, key, "nine", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // A value of no bytes still exists: it gives Ok and size 0, where a missing one gives NotFound
    // and leaves the size at 8.
    reg.SetValue(Hive::LocalMachine, key, "empty", {});
    reg.CreateKey(Hive::LocalMachine, "Software\\NoValues");

    struct Case {
        const char* key;
        const char* name;
        RegStatus status;
        uint32_t size;                // afterwards
        std::vector<uint8_t> buffer;  // afterwards
    };
    // A filler that occurs in none of the stored values, so any byte written to the buffer shows.
    const std::vector<uint8_t> untouched(8, 0xEE);
    const std::vector<Case> cases = {
        {"Software\\Test", "eight", RegStatus::Ok, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Too long for the buffer: the length is told and the buffer is left alone.
        {"Software\\Test", "nine", RegStatus::MoreData, 9, untouched},
        {"Software\\Test", "empty", RegStatus::Ok, 0, untouched},
        {"Software\\Test", "missing", RegStatus::NotFound, 8, untouched},
        {"Software\\NoValues", "eight", RegStatus::NotFound, 8, untouched},
        {"Software\\Nothing", "eight", RegStatus::NotFound, 8, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        std::vector<uint8_t> buf = untouched;
        // Set again for each row, because the query overwrites it.
        uint32_t size = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(reg.QueryValue(Hive::LocalMachine, c.key, c.name, buf.data(), &size), c.status);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(buf, c.buffer);
    }

    // A shorter value fills only its own bytes.
    std::vector<uint8_t> big(12, 0xEE);
    uint32_t size = 12;
    ASSERT_EQ(reg.QueryValue(Hive::LocalMachine, key, "nine", big.data(), &size), RegStatus::Ok);
    EXPECT_EQ(size, 9u);
    // Index 9 is the first byte past the nine-byte value; the query must not touch the spare room.
    EXPECT_EQ(big[9], 0xEE);

    // No buffer: the length only.
    size = 0;
    // A size of 0 is less than 9, yet the result is Ok and not MoreData: with no buffer there is
    // nothing to overflow. Callers can ask for the length this way first and then allocate.
    EXPECT_EQ(reg.QueryValue(Hive::LocalMachine, key, "nine", nullptr, &size), RegStatus::Ok);
    EXPECT_EQ(size, 9u);
}

TEST(RegistryTest, DeletingKeysAndValues) {
    plat::Registry reg;
    reg.SetValue(Hive::CurrentUser, "Software\\A", "x", {1});
    reg.SetValue(Hive::CurrentUser, "Software\\A", "y", {2});
    reg.DeleteValue(Hive::CurrentUser, "SOFTWARE\\a", "X");
    EXPECT_FALSE(reg.GetValue(Hive::CurrentUser, "Software\\A", "x").has_value());
    EXPECT_TRUE(reg.GetValue(Hive::CurrentUser, "Software\\A", "y").has_value());
    reg.DeleteValue(Hive::CurrentUser, "Software\\Nowhere", "x");  // nothing there, no harm
    // The key still holds y, so deleting a key takes its values with it.
    reg.DeleteKey(Hive::CurrentUser, "software\\A");
    EXPECT_FALSE(reg.KeyExists(Hive::CurrentUser, "Software\\A"));
}

TEST(RegistryTest, DefaultsSeedTheMediaPlayerAndTheX64KeyByVersion) {
    for (bool x64 : {false, true}) {
        SCOPED_TRACE(x64 ? "6.0-x64" : "6.0");
        plat::SetOsVersionForTests(plat::OsVersion{6, 0, x64});
        plat::Registry reg;
        // Something the defaults do not contain, to show that the reset empties the registry
        // before seeding it.
        reg.SetValue(Hive::LocalMachine, "Software\\Stale", "v", {1});
        reg.ResetToDefaults();
        // Unpinned before the assertions, since a failed ASSERT returns from the test and would
        // leave the pin for later tests.
        plat::SetOsVersionForTests(std::nullopt);
        EXPECT_FALSE(reg.KeyExists(Hive::LocalMachine, "Software\\Stale"));
        EXPECT_EQ(reg.KeyExists(Hive::LocalMachine, plat::kVistaX64KeyPath), x64);
        const auto v = reg.GetValue(Hive::LocalMachine, plat::kMediaPlayerKeyPath,
                                    plat::kMediaPlayerValueName);
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(v->size(), 8u);
        // Bytes 2 and 3 form a little-endian 16-bit number: 0A 00 reads as 10. The size check
        // above must come first, as it guards these reads.
        EXPECT_GE((*v)[2] | ((*v)[3] << 8), 10);  // version 10 or later
    }
}

TEST(LocaleTest, LanguageIdsOfLocaleNames) {
    struct Case {
        const char* name;
        uint16_t lang;
    };
    // The encoding and modifier after the dot or at sign are ignored, and case does not matter. An
    // unknown region falls back to the language's default, so de_LU gives 0x0407. An unknown or
    // missing language gives US English, 0x0409.
    const std::vector<Case> cases = {
        {"en_US.UTF-8", 0x0409}, {"de_DE.UTF-8", 0x0407}, {"fr_FR.UTF-8", 0x040C},
        {"it_IT.UTF-8", 0x0410}, {"es_ES.UTF-8", 0x0C0A}, {"ja_JP.UTF-8", 0x0411},
        {"ko_KR.UTF-8", 0x0412}, {"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0404},
        {"zh_TW.Big5", 0x0404},  {"de_AT@euro", 0x0C07},  {"de_DE@euro", 0x0407},
        {"en_GB", 0x0809},       {"de", 0x0407},          {"ja", 0x0411},
        {"de_LU", 0x0407},  // a region without its own identifier: the language's default
        {"DE_de", 0x0407},       {"C", 0x0409},           {"POSIX", 0x0409},
        {"C.UTF-8", 0x0409},     {"pt_BR.UTF-8", 0x0409}, {"", 0x0409},
        {"_DE", 0x0409},         {"sr_RS@latin", 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::LangIdFromLocaleName(c.name), c.lang);
    }
    // The low ten bits are the language and the bits above them the sublanguage: 3 << 10 is
    // 0x0C00, and with 0x0A that makes 0x0C0A.
    EXPECT_EQ(plat::PrimaryLangId(0x0C0A), 0x0A);
    EXPECT_EQ(plat::MakeLangId(0x0A, 3), 0x0C0A);
}

TEST(LocaleTest, UserDefaultFollowsLcAllThenLcMessagesThenLang) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        uint16_t expected;
    };
    // The first variable that is set and not empty decides alone. If its name is unknown or means
    // C, the result is English; the search does not go on to the next variable.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, 0x0409},
        {nullptr, nullptr, "de_DE.UTF-8", 0x0407},
        {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", 0x040C},
        {"ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", 0x0411},
        {"", "ko_KR.UTF-8", "de_DE.UTF-8", 0x0412},  // empty counts as unset
        {"", "", "zh_TW.UTF-8", 0x0404},
        {"C", nullptr, "de_DE.UTF-8", 0x0409},  // C is set: it wins and means English
        {nullptr, "POSIX", "de_DE.UTF-8", 0x0409},
        {nullptr, nullptr, "C.UTF-8", 0x0409},
        {nullptr, nullptr, "xx_YY", 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " +
                     (c.lcMessages ? c.lcMessages : "-") + " / " + (c.lang ? c.lang : "-"));
        // Inside the loop, so each row starts with the three variables unset and nothing carries
        // over from the row before.
        EnvGuard env({"LC_ALL", "LC_MESSAGES", "LANG"});
        // Null in the table means leave it unset, which is a different case from the empty string.
        if (c.lcAll)
            setenv("LC_ALL", c.lcAll, 1);
        if (c.lcMessages)
            setenv("LC_MESSAGES", c.lcMessages, 1);
        if (c.lang)
            setenv("LANG", c.lang, 1);
        EXPECT_EQ(plat::UserDefaultLangId(), c.expected);
    }
}

}  // namespace
