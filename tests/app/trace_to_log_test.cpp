// The backends' trace in the program's log: taken only while a log is open, every level, each
// line an entry indented below the core's own lines, from any thread; nothing once it is gone.
#include "app/trace_to_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/logger.h"
#include "plat/text.h"
#include "plat/trace.h"
#include "tests/support/recording_logger.h"

namespace {

TEST(TraceToLog, ADisabledLogTakesNoTrace) {
    CKrLogger disabled(L"", 0);
    EXPECT_EQ(CKrTraceToLog::Install(&disabled), nullptr);
    EXPECT_EQ(CKrTraceToLog::Install(nullptr), nullptr);
    EXPECT_FALSE(plat::Tracing(plat::TraceLevel::kFailure));
}

TEST(TraceToLog, EveryLevelIsAnIndentedEntryUntilTheSinkGoes) {
    krtest::RecordingLogger log;
    {
        auto sink = CKrTraceToLog::Install(&log);
        ASSERT_NE(sink, nullptr);
        EXPECT_TRUE(plat::Tracing(plat::TraceLevel::kCommand));
        plat::Trace(plat::TraceLevel::kCommand, "sg_io: SG_IO /dev/sdb: cdb 12 00");
        std::thread worker([] { plat::TraceErrno("udev", "udev_new", "", 12); });
        worker.join();
    }
    plat::Trace(plat::TraceLevel::kFailure, "after the log went");
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0], L"      sg_io: SG_IO /dev/sdb: cdb 12 00");
    EXPECT_EQ(log.Lines()[1].rfind(L"      udev: udev_new failed: errno 12 (", 0), 0u)
        << plat::ToUtf8(log.Lines()[1]);
    EXPECT_FALSE(plat::Tracing(plat::TraceLevel::kFailure));
}

}  // namespace
