#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/event.h"
#include "plat/services.h"
#include "plat/thread.h"
#include "plat/trace.h"
#include "tests/support/trace_recorder.h"

namespace {

using plat::Event;
using plat::WaitResult;

// Runs a test on a clock 1000 times faster than the wall: a 5 s time-out takes 5 ms.
class ScaledTime : public ::testing::Test {
protected:
    ScaledTime() : m_clock(1000.0), m_installed(plat::Services{.clock = &m_clock}) {}
    plat::ScaledClock m_clock;
    plat::ScopedServices m_installed;
};

TEST(ClockTest, ScaledDurations) {
    struct Case {
        double scale;
        uint64_t ms;
        std::chrono::nanoseconds real;
    };
    using std::chrono::nanoseconds;
    const std::vector<Case> cases = {
        {1000.0, 1000, std::chrono::milliseconds(1)},
        {1000.0, 180000, std::chrono::milliseconds(180)},  // the recovery wait
        {1.0, 250, std::chrono::milliseconds(250)},
        {0.5, 10, std::chrono::milliseconds(20)},
        // A scale that is no positive number runs at the wall clock's pace.
        {0.0, 40, std::chrono::milliseconds(40)},
        {-3.0, 40, std::chrono::milliseconds(40)},
        {std::nan(""), 40, std::chrono::milliseconds(40)},
        {std::numeric_limits<double>::infinity(), 40, std::chrono::milliseconds(40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        plat::ScaledClock clock(c.scale);
        EXPECT_EQ(clock.RealDuration(c.ms), c.real);
    }
}

TEST(ClockTest, HugeDurationsStayUsableAsDeadlines) {
    plat::SystemClock system;
    plat::ScaledClock slow(0.001);
    for (plat::Clock* clock : std::vector<plat::Clock*>{&system, &slow}) {
        for (uint64_t ms : {UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 62}) {
            const auto d = clock->RealDuration(ms);
            EXPECT_GT(d.count(), 0);
            // Adding it to now must not wrap round into the past.
            EXPECT_GT(std::chrono::steady_clock::now() + d, std::chrono::steady_clock::now());
        }
    }
}

TEST(ClockTest, TheSystemClockUntilAnotherIsInstalled) {
    plat::Clock& system = plat::CurrentClock();
    EXPECT_NE(dynamic_cast<plat::SystemClock*>(&system), nullptr);
    plat::ScaledClock scaled(10.0);
    {
        plat::ScopedServices installed({.clock = &scaled});
        EXPECT_EQ(&plat::CurrentClock(), &scaled);
    }
    EXPECT_EQ(&plat::CurrentClock(), &system);
}

TEST_F(ScaledTime, SleepAndNowRunOnTheScaledClock) {
    const uint64_t startMs = m_clock.NowMs();
    const int64_t startS = m_clock.NowSeconds();
    plat::SleepMs(3000);
    EXPECT_GE(m_clock.NowMs() - startMs, 3000u);
    EXPECT_GE(m_clock.NowSeconds() - startS, 2);
    plat::SleepMs(0);  // a yield, never a wait
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
    Event e(true, false);
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
    e.Set();
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
    Event initially(true, true);
    EXPECT_EQ(initially.Wait(0), WaitResult::Signaled);
    EXPECT_TRUE(initially.IsManualReset());
}

TEST(EventTest, AutoResetIsTakenByOneWait) {
    Event e(false, true);
    EXPECT_FALSE(e.IsManualReset());
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
    e.Set();
    e.Set();  // setting twice does not count twice
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
}

TEST_F(ScaledTime, TimedWaitLastsItsTimeOnTheProcessClock) {
    Event e(true, false);
    const uint64_t start = m_clock.NowMs();
    EXPECT_EQ(e.Wait(5000), WaitResult::Timeout);
    EXPECT_GE(m_clock.NowMs() - start, 5000u);
}

TEST_F(ScaledTime, SetFromAnotherThreadEndsTheWait) {
    for (uint64_t timeout : {plat::kInfinite, uint64_t{600000}}) {
        Event e(false, false);
        std::thread setter([&e] {
            plat::SleepMs(50);
            e.Set();
        });
        EXPECT_EQ(e.Wait(timeout), WaitResult::Signaled);
        setter.join();
        EXPECT_EQ(e.Wait(0), WaitResult::Timeout);  // the wait took the auto-reset event
    }
}

TEST_F(ScaledTime, AnAutoResetSetReleasesOneWaiterOnly) {
    // The waiters' limit is what the two left over wait out; it stays far beyond the moments a
    // busy machine may keep this thread from its Set (100 ms of real time).
    constexpr uint64_t kWaitMs = 100 * 1000;
    Event e(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (e.Wait(kWaitMs) == WaitResult::Signaled) {
                ++released;
            }
        });
    }
    e.Set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 1);
}

TEST(WaitAnyTest, ReturnsTheFirstSetEventAndTakesOnlyThatOne) {
    Event a(false, false);
    Event b(false, true);
    Event c(true, true);
    EXPECT_EQ(plat::WaitAny({&a, &b, &c}, 0), 1);
    EXPECT_EQ(b.Wait(0), WaitResult::Timeout);  // auto-reset: taken by WaitAny
    EXPECT_EQ(plat::WaitAny({&a, &b, &c}, 0), 2);
    EXPECT_TRUE(c.IsSet());  // manual reset: still set
    EXPECT_EQ(plat::WaitAny({&a, &b}, 0), -1);
    EXPECT_EQ(plat::WaitAny({}, plat::kInfinite), -1);
}

TEST_F(ScaledTime, WaitAnyTimesOutOnTheProcessClock) {
    Event a(true, false);
    Event b(false, false);
    const uint64_t start = m_clock.NowMs();
    EXPECT_EQ(plat::WaitAny({&a, &b}, 3000), -1);
    EXPECT_GE(m_clock.NowMs() - start, 3000u);
}

TEST_F(ScaledTime, WaitAnyWakesForASetFromAnotherThread) {
    // Many rounds with no time limit, so that a Set falling between the test of the events and
    // the start of the wait, if it were lost, would leave a wait that never ends.
    for (int round = 0; round < 200; ++round) {
        Event quit(true, false);
        Event rescan(false, false);
        std::thread setter([&] { (round % 2 ? quit : rescan).Set(); });
        const int got = plat::WaitAny({&quit, &rescan}, plat::kInfinite);
        setter.join();
        EXPECT_EQ(got, round % 2 ? 0 : 1) << "round " << round;
    }
}

TEST(WorkerThreadTest, RunsTheBodyAndTellsWhenItIsDone) {
    plat::WorkerThread w;
    EXPECT_TRUE(w.IsDone());  // nothing started, nothing to wait for
    EXPECT_FALSE(w.IsStarted());
    Event go(true, false);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(w.Start([&] {
        (void)go.Wait(plat::kInfinite);
        ran = true;
    }));
    EXPECT_TRUE(w.IsStarted());
    EXPECT_FALSE(w.IsDone());
    EXPECT_FALSE(w.Start([] {}));  // one body at a time
    go.Set();
    w.Join();
    EXPECT_TRUE(w.IsDone());
    EXPECT_TRUE(ran);
    // A finished worker can run the next body.
    std::atomic<int> second{0};
    ASSERT_TRUE(w.Start([&] { second = 2; }));
    w.Join();
    EXPECT_EQ(second.load(), 2);
}

// The caller fails with a code of its own; why the system refused is in the trace.
TEST(WorkerThreadTest, AThreadThatCannotStartIsAFailureRunsNothingAndSaysWhy) {
    krtest::TraceRecorder trace;
    plat::WorkerThread w;
    bool ran = false;
    plat::SetThreadStartFailureForTests(true);
    const bool started = w.Start([&] { ran = true; });
    plat::SetThreadStartFailureForTests(false);
    EXPECT_FALSE(started);
    EXPECT_FALSE(w.IsStarted());
    EXPECT_FALSE(ran);
    EXPECT_EQ(trace.With({"thread: pthread_create", "failed", plat::ErrnoText(EAGAIN)}).size(), 1u)
        << trace.Joined();
}

TEST(WorkerThreadTest, DestructionWaitsForTheBody) {
    std::atomic<bool> finished{false};
    Event go(true, false);
    std::thread releaser;
    {
        plat::WorkerThread w;
        ASSERT_TRUE(w.Start([&] {
            (void)go.Wait(plat::kInfinite);
            finished = true;
        }));
        releaser = std::thread([&] { go.Set(); });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

}  // namespace
