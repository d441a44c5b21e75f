#pragma once
// Tests that need root (the program does its work for root only; acting as another user needs
// it too) skip for any other user with one reason, which scripts/test counts.
#include <gtest/gtest.h>
#include <unistd.h>

namespace krtest {

inline constexpr const char* kNeedsRoot = "needs root: run sudo scripts/test";

}  // namespace krtest

// Ends the test (or the fixture's SetUp) as skipped unless it runs as root.
#define KRTEST_SKIP_UNLESS_ROOT()                 \
    do {                                          \
        if (geteuid() != 0) {                     \
            GTEST_SKIP() << ::krtest::kNeedsRoot; \
        }                                         \
    } while (false)
