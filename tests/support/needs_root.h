#pragma once
// Tests that need root (the program does its work for root only; acting as another user, a real
// mount and a device node need it too) skip for any other user with one reason, which
// scripts/test counts: it counts the tests that skip with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace krtest {

inline constexpr const char* kNeedsRoot = "needs root: run sudo scripts/test";

// The rows of a table that need root. Another user runs every other row; the test then skips
// with the one reason (KRTEST_SKIP_IF_ROWS_NEED_ROOT), so that it is counted as skipped, and says
// which rows it left out.
class RowsNeedingRoot {
public:
    // Whether the row `name` runs here: always as root; for another user it is noted and left
    // out.
    bool Runs(bool needsRoot, const std::string& name) {
        if (!needsRoot || geteuid() == 0) {
            return true;
        }
        m_leftOut.push_back(name);
        return false;
    }
    bool AnyLeftOut() const { return !m_leftOut.empty(); }
    // Says which rows were left out, on a line of its own.
    void SayLeftOut() const {
        std::string names;
        for (const std::string& name : m_leftOut) {
            names += (names.empty() ? "" : "; ") + name;
        }
        std::printf("not run without root: %s\n", names.c_str());
    }

private:
    std::vector<std::string> m_leftOut;
};

}  // namespace krtest

// Ends the test (or the fixture's SetUp) as skipped unless it runs as root.
#define KRTEST_SKIP_UNLESS_ROOT()                 \
    do {                                          \
        if (geteuid() != 0) {                     \
            GTEST_SKIP() << ::krtest::kNeedsRoot; \
        }                                         \
    } while (false)

// Ends a test whose other rows have run as skipped when it left rows out for want of root.
#define KRTEST_SKIP_IF_ROWS_NEED_ROOT(rows)       \
    do {                                          \
        if ((rows).AnyLeftOut()) {                \
            (rows).SayLeftOut();                  \
            GTEST_SKIP() << ::krtest::kNeedsRoot; \
        }                                         \
    } while (false)
