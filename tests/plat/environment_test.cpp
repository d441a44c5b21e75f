#include "plat/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears TEMP and TMPDIR for one case and puts the runner's values back.
class TempVariables {
public:
    TempVariables(const char* temp, const char* tmpdir) {
        Keep("TEMP", &m_temp);
        Keep("TMPDIR", &m_tmpdir);
        Put("TEMP", temp);
        Put("TMPDIR", tmpdir);
    }
    ~TempVariables() {
        Put("TEMP", m_temp ? m_temp->c_str() : nullptr);
        Put("TMPDIR", m_tmpdir ? m_tmpdir->c_str() : nullptr);
    }
    TempVariables(const TempVariables&) = delete;
    TempVariables& operator=(const TempVariables&) = delete;

private:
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
    std::optional<std::string> m_temp;
    std::optional<std::string> m_tmpdir;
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
        TempVariables env(c.temp, c.tmpdir);
        EXPECT_EQ(plat::TemporaryFolder(), c.expected)
            << (c.temp ? c.temp : "(unset)") << " " << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

}  // namespace
