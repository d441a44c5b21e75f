// The trace hook: a sink takes the lines up to its level, a nested one puts back the one it
// replaced, lines from many threads arrive whole, and the line helpers keep one error domain
// per field.
#include "plat/trace.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/trace_recorder.h"

namespace {

using plat::TraceLevel;

// The test needs a process with no sink installed, since it first checks that nothing is traced. A
// recorder works for as long as it lives: the inner block's end destroys the nested one, which
// must happen before the outer one is asked again. The nested sink replaces the first rather than
// sharing with it, so "a failure, taken" is missing from the outer recorder's lines.
TEST(Trace, ASinkTakesTheLinesUpToItsLevelAndANestedOnePutsItBack) {
    EXPECT_FALSE(plat::Tracing(TraceLevel::kFailure));
    plat::Trace(TraceLevel::kFailure, "nobody listens");
    krtest::TraceRecorder failures(TraceLevel::kFailure);
    EXPECT_TRUE(plat::Tracing(TraceLevel::kFailure));
    EXPECT_FALSE(plat::Tracing(TraceLevel::kCommand));
    plat::Trace(TraceLevel::kCommand, "a command");
    plat::Trace(TraceLevel::kFailure, "a failure");
    {
        krtest::TraceRecorder everything(TraceLevel::kCommand);
        plat::Trace(TraceLevel::kCommand, "a command, taken");
        plat::Trace(TraceLevel::kFailure, "a failure, taken");
        EXPECT_EQ(everything.Lines(),
                  (std::vector<std::string>{"a command, taken", "a failure, taken"}));
    }
    EXPECT_FALSE(plat::Tracing(TraceLevel::kCommand));
    plat::Trace(TraceLevel::kFailure, "back to the first");
    EXPECT_EQ(failures.Lines(), (std::vector<std::string>{"a failure", "back to the first"}));
}

TEST(Trace, LinesFromManyThreadsArriveWholeAndAllOfThem) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    krtest::TraceRecorder trace(TraceLevel::kCommand);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing its own t
        // while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                plat::Trace(TraceLevel::kCommand, "thread " + std::to_string(t) + " line");
            }
        });
    }
    // All writers must have ended before the lines are counted, and destroying a joinable
    // std::thread would end the process.
    for (std::thread& t : threads) {
        t.join();
    }
    const std::vector<std::string> lines = trace.Lines();
    // 8 threads of 200 lines make 1600. A lost line lowers this total, and a mixed-up one would be
    // missing from its thread's count of 200 below.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(trace.With({"thread " + std::to_string(t) + " line"}).size(),
                  static_cast<size_t>(kLinesEach));
    }
}

// An empty object is left out together with its space, as the udev_new line shows. The errno texts
// are those of the C library, while TraceFailure passes its error text through unchanged.
TEST(Trace, TheLineHelpers) {
    krtest::TraceRecorder trace;
    plat::TraceErrno("sg_io", "open", "/dev/sdb", 13);
    plat::TraceErrno("udev", "udev_new", "", 12);
    plat::TraceFailure("libusb", "libusb_open", "1-4", "LIBUSB_ERROR_ACCESS (-3)");
    const std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sg_io: open /dev/sdb failed: errno 13 (Permission denied)");
    EXPECT_EQ(lines[1], "udev: udev_new failed: errno 12 (Cannot allocate memory)");
    EXPECT_EQ(lines[2], "libusb: libusb_open 1-4 failed: LIBUSB_ERROR_ACCESS (-3)");
    const uint8_t bytes[] = {0xC0, 0x01, 0x0A};
    // Each byte gives two upper-case digits, so 0x01 keeps its leading zero, and there is no space
    // after the last one.
    EXPECT_EQ(plat::HexBytes(bytes), "C0 01 0A");
    EXPECT_EQ(plat::HexBytes({}), "");
}

}  // namespace
