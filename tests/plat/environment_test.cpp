/*
 * Runs TemporaryFolder and InvokingUserId through tables of environment values and compares each
 * answer with the one listed. Each row builds a TwoVariables, which saves two variables, sets or
 * unsets them, and restores them when the loop body ends, so no row sees the values of another.
 * The environment belongs to the whole process, so rows must run one after another, not in
 * parallel.
 */
#include "plat/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears two variables for one case and puts the runner's values back.
class TwoVariables {
public:
    TwoVariables(const char* first, const char* firstValue, const char* second,
                 const char* secondValue)
        : m_first(first), m_second(second) {
        // Both old values are saved before either is written; if the two names were ever the same,
        // the second save would otherwise keep the test's own value.
        Keep(m_first, &m_firstKept);
        Keep(m_second, &m_secondKept);
        Put(m_first, firstValue);
        Put(m_second, secondValue);
    }
    ~TwoVariables() {
        // An empty optional turns into a null pointer, which Put takes as unset, so a variable
        // that did not exist does not come back as an empty one.
        Put(m_first, m_firstKept ? m_firstKept->c_str() : nullptr);
        Put(m_second, m_secondKept ? m_secondKept->c_str() : nullptr);
    }
    TwoVariables(const TwoVariables&) = delete;
    TwoVariables& operator=(const TwoVariables&) = delete;

private:
    // Leaves *out empty for an unset variable. The text is copied because a later setenv may
    // invalidate what getenv returned.
    static void Keep(const char* name, std::optional<std::string>* out) {
        if (const char* value = std::getenv(name)) {
            *out = value;
        }
    }
    static void Put(const char* name, const char* value) {
        if (value) {
            (void)setenv(name, value, 1);  // a test's own environment: cannot fail here
        } else {
            (void)unsetenv(name);  // likewise
        }
    }
    // Only the pointers are held, so the names must outlive the object; string literals do.
    const char* m_first;
    const char* m_second;
    std::optional<std::string> m_firstKept;
    std::optional<std::string> m_secondKept;
};

TEST(EnvironmentTest, TemporaryFolderPrefersTempThenTmpdirAndSkipsEmptyValues) {
    struct Case {
        const char* temp;
        const char* tmpdir;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, ""}, {"/a", "/b", "/a"},
        {nullptr, "/b", "/b"},  {"", "/b", "/b"},  // an empty TEMP says nothing
        {"", "", ""},
    };
    for (const Case& c : cases) {
        TwoVariables env("TEMP", c.temp, "TMPDIR", c.tmpdir);
        EXPECT_EQ(plat::TemporaryFolder(), c.expected)
            << (c.temp ? c.temp : "(unset)") << " " << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

TEST(EnvironmentTest, TheInvokingUserIsADecimalUserIdOfSudoElsePkexec) {
    struct Case {
        const char* sudo;
        const char* pkexec;
        std::optional<uint32_t> expected;
    };
    // 4294967296 is 2^32: cut to 32 bits it would become 0, the id of root, so it has to be
    // refused and not wrapped.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"1000", nullptr, 1000u},
        {nullptr, "1001", 1001u},
        {"1000", "1001", 1000u},  // sudo's word decides
        {"", "1001", 1001u},      // an empty SUDO_UID says nothing
        {"0", nullptr, 0u},
        {"4294967294", nullptr, 4294967294u},
        // No user ids: the invoker is then unknown, whatever the other variable says.
        {"4294967295", nullptr, std::nullopt},  // "no user"
        {"4294967296", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
        {"-1", nullptr, std::nullopt},
        {"+1000", nullptr, std::nullopt},
        {" 1000", nullptr, std::nullopt},
        {"1000 ", nullptr, std::nullopt},
        {"10x", "1001", std::nullopt},
        {"0x10", nullptr, std::nullopt},
        {nullptr, "root", std::nullopt},
    };
    for (const Case& c : cases) {
        TwoVariables env("SUDO_UID", c.sudo, "PKEXEC_UID", c.pkexec);
        EXPECT_EQ(plat::InvokingUserId(), c.expected)
            << (c.sudo ? c.sudo : "(unset)") << " " << (c.pkexec ? c.pkexec : "(unset)");
    }
}

}  // namespace
