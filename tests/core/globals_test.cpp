/*
 * Checks how CKrGlobals sorts Windows versions into kinds, how it derives the Media Player flag
 * from that kind and a registry value, and what its small string, maximum and zero-fill helpers
 * return. A test pins a version through the platform layer or names one in KRVX_OS_VERSION, shapes
 * the registry, and then compares CKrGlobals' answer with a table or a literal. The pinned
 * version, the environment variable and the current registry outlive a single test, so the fixture
 * puts them back afterwards. Registry defaults depend on the variable, so a change to the variable
 * has to be followed by a reset before it takes full effect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "plat/os.h"
#include "plat/registry.h"

namespace {

using plat::Hive;

// Pins the reported Windows version and gives each test a registry of its own making; both
// return to the process's defaults afterwards.
class OsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied because the pointer from getenv need not survive a later setenv. An
        // unset variable leaves the optional empty, which TearDown keeps apart from a variable set
        // to an empty text.
        if (const char* env = std::getenv("KRVX_OS_VERSION")) {
            m_savedEnv = env;
        }
        plat::CurrentRegistry().ResetToDefaults();
    }
    void TearDown() override {
        plat::SetOsVersionForTests(std::nullopt);
        if (m_savedEnv) {
            setenv("KRVX_OS_VERSION", m_savedEnv->c_str(), 1);
        } else {
            unsetenv("KRVX_OS_VERSION");
        }
        // Comes after the variable is back, since the reset seeds the registry from it; in the
        // other order a key seeded for "6.0-x64" could reach the next test.
        plat::CurrentRegistry().ResetToDefaults();
    }
    // Sets the version and the x64 key together. With false the key is deleted rather than left
    // alone, so a case in a loop does not inherit it from the case before.
    static void Pin(uint32_t major, uint32_t minor, bool vistaX64Key) {
        plat::SetOsVersionForTests(plat::OsVersion{major, minor, false});
        if (vistaX64Key) {
            plat::CurrentRegistry().CreateKey(Hive::LocalMachine, plat::kVistaX64KeyPath);
        } else {
            plat::CurrentRegistry().DeleteKey(Hive::LocalMachine, plat::kVistaX64KeyPath);
        }
    }

private:
    std::optional<std::string> m_savedEnv;
};

using CKrGlobalsOsTest = OsFixture;

TEST_F(CKrGlobalsOsTest, ClassifiesEveryVersionItKnowsAndRefusesTheRest) {
    struct Case {
        uint32_t major;
        uint32_t minor;
        bool key;
        int kind;
    };
    // Kind 4 covers 5.2 and the higher 5.x minors tried here, 6.0 splits into 7 or 8 by the key,
    // and 9 is the answer for every version outside 5.x and 6.0, older or newer.
    const std::vector<Case> cases = {
        {5, 0, false, 2},  {5, 1, false, 3},  {5, 2, false, 4}, {5, 3, false, 4},
        {5, 99, false, 4}, {5, 0, true, 2},   {5, 2, true, 4},  // the key matters only on 6.0
        {6, 0, false, 7},  {6, 0, true, 8},   {6, 1, false, 9}, {6, 1, true, 9},
        {6, 2, false, 9},  {4, 10, false, 9}, {4, 0, false, 9}, {3, 51, false, 9},
        {7, 0, false, 9},  {10, 0, false, 9}, {0, 0, false, 9},  // a failed query reads 0.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                     (c.key ? " with the x64 key" : ""));
        Pin(c.major, c.minor, c.key);
        EXPECT_EQ(CKrGlobals::GetOsType(), c.kind);
    }
}

TEST_F(CKrGlobalsOsTest, TheX64KeyIsFoundWhateverItsSpelling) {
    Pin(6, 0, false);
    plat::CurrentRegistry().CreateKey(
        Hive::LocalMachine, "software\\microsoft\\WINDOWS NT\\CurrentVersion\\hotfix\\ntvdm64");
    EXPECT_EQ(CKrGlobals::GetOsType(), 8);
    // Only the machine hive counts.
    Pin(6, 0, false);
    // The second Pin deleted the machine key by its usual spelling, which has to remove the one
    // created above in mixed case; otherwise the result would still be 8.
    plat::CurrentRegistry().CreateKey(Hive::CurrentUser, plat::kVistaX64KeyPath);
    EXPECT_EQ(CKrGlobals::GetOsType(), 7);
}

TEST_F(CKrGlobalsOsTest, TheEnvironmentNamesTheVersionAndX64SeedsTheKey) {
    struct Case {
        const char* env;
        int kind;
    };
    const std::vector<Case> cases = {
        {"5.0", 2},     {"5.1", 3}, {"5.2", 4},   {"6.0", 7},
        {"6.0-x64", 8}, {"6.1", 9}, {"vista", 9},  // a text that is no version is an unsupported
                                                   // system
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        // No version is pinned in this test, so the variable decides.
        setenv("KRVX_OS_VERSION", c.env, 1);
        // "6.0" and "6.0-x64" share the version 6.0; the key planted by this reset is what turns 7
        // into 8.
        plat::CurrentRegistry().ResetToDefaults();  // as at start-up
        EXPECT_EQ(CKrGlobals::GetOsType(), c.kind);
    }
    unsetenv("KRVX_OS_VERSION");
    plat::CurrentRegistry().ResetToDefaults();
    EXPECT_EQ(CKrGlobals::GetOsType(), 4);  // the default: 5.2
}

using CKrGlobalsMediaPlayerTest = OsFixture;

TEST_F(CKrGlobalsMediaPlayerTest, FlagFollowsOsKindAndTheValuesVersionWord) {
    // The word under test is bytes 2 and 3, low byte first: 0x0A, 0 reads as 10, the lowest
    // version that sets the flag.
    const std::vector<uint8_t> v10 = {0, 0, 0x0A, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> v11 = {0, 0, 0x0B, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        uint32_t major;
        uint32_t minor;
        bool x64;
        bool key;                                   // the Media Player key exists
        std::optional<std::vector<uint8_t>> value;  // "wmplayer.exe"
        bool flag;
    };
    // Besides the version, the table fixes the accepted length: four and eight bytes pass, while
    // three, none and nine give false, the last although its word is 11. The bytes 0, 1 read as
    // 0x0100, or 256, and pass; read the other way round they would be 1 and fail.
    const std::vector<Case> cases = {
        {"XP, version 10", 5, 1, false, true, v10, true},
        {"XP, version 9", 5, 1, false, true, std::vector<uint8_t>{0, 0, 9, 0, 0, 0, 0, 0}, false},
        {"XP, version 11", 5, 1, false, true, v11, true},
        {"XP, word is little-endian", 5, 1, false, true, std::vector<uint8_t>{0, 0, 0, 1}, true},
        {"XP, only bytes 2-3 count", 5, 1, false, true,
         std::vector<uint8_t>{0xFF, 0xFF, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"XP, four bytes", 5, 1, false, true, std::vector<uint8_t>{0, 0, 0x0A, 0}, true},
        {"XP, three bytes", 5, 1, false, true, std::vector<uint8_t>{0, 0, 0x0A}, false},
        {"XP, empty value", 5, 1, false, true, std::vector<uint8_t>{}, false},
        {"XP, value longer than the buffer", 5, 1, false, true,
         std::vector<uint8_t>{0, 0, 0x0B, 0, 0, 0, 0, 0, 0}, false},
        {"XP, no value", 5, 1, false, true, std::nullopt, false},
        {"XP, no key", 5, 1, false, false, std::nullopt, false},
        {"2000 never reads it", 5, 0, false, true, v11, false},
        {"5.2", 5, 2, false, true, v10, true},
        {"Vista 32", 6, 0, false, true, v10, true},
        {"Vista 64", 6, 0, true, true, v10, true},
        {"6.1 is unsupported", 6, 1, false, true, v11, false},
        {"4.0 is unsupported", 4, 0, false, true, v11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pin(c.major, c.minor, c.x64);
        auto& reg = plat::CurrentRegistry();
        // Deleting the key first also drops the value written by the previous case, so "no value"
        // and "no key" start from nothing.
        reg.DeleteKey(Hive::LocalMachine, plat::kMediaPlayerKeyPath);
        if (c.key) {
            reg.CreateKey(Hive::LocalMachine, plat::kMediaPlayerKeyPath);
        }
        if (c.value) {
            reg.SetValue(Hive::LocalMachine, plat::kMediaPlayerKeyPath, "WMPlayer.exe", *c.value);
        }
        // Built after the version and the registry are in place, because the flag is expected
        // without a call to Refresh.
        CKrGlobals g;
        EXPECT_EQ(g.IsWmp10OrLater(), c.flag);
        EXPECT_EQ(g.m_isWmp10OrLater, c.flag);
        EXPECT_EQ(g.GetName(), "CKrGlobals");
    }
}

TEST_F(CKrGlobalsMediaPlayerTest, TheSeededRegistryMakesMtpReachable) {
    Pin(5, 1, false);
    // The reset brings back the seeded Media Player key and value that the flag relies on here.
    plat::CurrentRegistry().ResetToDefaults();
    CKrGlobals g;
    EXPECT_TRUE(g.IsWmp10OrLater());
    // Refresh reads again after the registry changed.
    plat::CurrentRegistry().DeleteValue(Hive::LocalMachine, plat::kMediaPlayerKeyPath,
                                        plat::kMediaPlayerValueName);
    g.Refresh();
    EXPECT_FALSE(g.IsWmp10OrLater());
}

TEST(CKrGlobalsTest, TheGlobalsIsOneObject) {
    EXPECT_EQ(&theGlobals, &TheGlobals());
    EXPECT_EQ(theGlobals.GetName(), "CKrGlobals");
}

TEST(CKrGlobalsTest, Helpers) {
    std::string text = "Morvane Orvix ";
    // Works in place and replaces the trailing space too. The result is 0 whether or not a space
    // was found, so it does not tell if the text changed.
    EXPECT_EQ(CKrGlobals::ReplaceSpaces(text), 0);
    EXPECT_EQ(text, "Morvane_Orvix_");
    std::string none = "Orvix";
    EXPECT_EQ(CKrGlobals::ReplaceSpaces(none), 0);
    EXPECT_EQ(none, "Orvix");

    // The comparison has to be unsigned: taken as a signed int, 0xFFFFFFFF would be -1 and 3 would
    // win.
    EXPECT_EQ(CKrGlobals::Max(3, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(CKrGlobals::Max(7, 7), 7u);

    unsigned char buf[6] = {1, 2, 3, 4, 5, 6};
    // Clears indexes 1 to 4 in the middle of the buffer, so the untouched 1 and 6 at the ends
    // would show a write outside the range.
    EXPECT_EQ(CKrGlobals::ZeroFill(buf + 1, 4), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6),
              (std::vector<unsigned char>{1, 0, 0, 0, 0, 6}));
    EXPECT_EQ(CKrGlobals::ZeroFill(buf, 0), 0);
    EXPECT_EQ(buf[0], 1);
}

}  // namespace
