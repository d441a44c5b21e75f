// Calls from worker threads into the UI thread, the serving waits and the pump.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "plat/clock.h"
#include "plat/event.h"
#include "plat/services.h"
#include "tests/gui/gui_support.h"
#include "ui/application.h"
#include "ui/dialog.h"
#include "ui/threads.h"
#include "ui/wait_cursor.h"

namespace {

// Has worker threads call into dialogs and the pump while the test thread plays the UI thread. A
// worker's writes are posted and return at once, whereas its reads and modal runs block until the
// UI thread serves them. Each test therefore pumps, or waits with a serving wait, before joining a
// worker that may be blocked. The posted quit is shared by the whole process, so a test that
// causes one clears it again.
ui::DialogTemplate SmallTemplate() {
    return krtest::TestTemplateOf(
        L"Threads", 100, 60,
        {
            {1013, ui::ControlKind::Edit, {5, 5, 90, 12}, L"", 0, ui::kStyleReadOnly},
            {1012, ui::ControlKind::PushButton, {5, 30, 40, 14}, L"&Start", 0, 0},
            {1011, ui::ControlKind::Progress, {5, 48, 90, 9}, L"", 0, 0},
        });
}

TEST(Threads, AWorkersWritesArePostedInOrderAndItsReadsWaitForTheUiThread) {
    ui::Dialog d(SmallTemplate());
    ASSERT_TRUE(d.Create(false));
    std::atomic<bool> wrote{false};
    std::atomic<bool> read{false};
    std::wstring seen;
    // Starts as true, so the false expected below has to come from the worker's read.
    bool enabled = true;
    std::thread worker([&] {
        EXPECT_FALSE(ui::IsUiThread());
        d.GetDlgItem(1013).SetText(L"Searching");
        d.GetDlgItem(1012).Enable(false);
        wrote = true;  // the writes return before the UI thread has run them
        // Queued behind the two writes, so by the time the UI thread answers it both have been
        // carried out.
        seen = d.GetDlgItem(1013).GetText();
        enabled = d.GetDlgItem(1012).IsEnabled();
        read = true;
    });
    ASSERT_TRUE(krtest::PumpUntil([&] { return read.load(); }));
    worker.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(seen, L"Searching") << "a read sees the writes posted before it";
    EXPECT_FALSE(enabled);
    d.DestroyWindow();
}

TEST(Threads, PumpMessagesOffTheUiThreadDoesNothingAndAnswersOne) {
    int answer = 0;
    std::thread worker([&] {
        ui::PostQuit();
        // Answers 1 although a quit has just been posted, because off the UI thread the quit is
        // not looked at.
        answer = ui::PumpMessages();
    });
    worker.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(ui::PumpMessages(), 0) << "the quit a worker posted reaches the UI thread";
    // The quit stays posted after a pump has told of it; without this the next pump would answer 0
    // again.
    ui::ClearQuit();
    EXPECT_EQ(ui::PumpMessages(), 1);
}

TEST(Threads, APacedPumpHandlesNothingSoonAfterTheLastAndAllOnceThePaceHasPassed) {
    // Sets the moment of the last pump, from which the pace is measured.
    ASSERT_EQ(ui::PumpMessages(), 1);
    const auto pumped = std::chrono::steady_clock::now();
    int ran = 0;
    ui::Post([&] { ++ran; });
    EXPECT_EQ(ui::PumpMessagesPaced(), 1);
    // On a slow machine the pace may already have passed, and then the paced pump is right to run
    // the call.
    if (std::chrono::steady_clock::now() - pumped < ui::kPumpPace) {  // not held up meanwhile
        EXPECT_EQ(ran, 0) << "handled again within " << ui::kPumpPace.count() << " ms";
    }
    ui::PostQuit();
    EXPECT_EQ(ui::PumpMessagesPaced(), 0) << "the quit is told without a pump";
    ui::ClearQuit();
    std::this_thread::sleep_for(ui::kPumpPace);  // the pace is a person's: the wall clock
    EXPECT_EQ(ui::PumpMessagesPaced(), 1);
    // The call held back by the first paced pump was kept in the queue, not dropped.
    EXPECT_EQ(ran, 1);
}

TEST(Threads, AServingWaitRunsAWorkersBlockingCallsWhileItWaitsForTheWorker) {
    ui::Dialog d(SmallTemplate());
    ASSERT_TRUE(d.Create(false));
    plat::Event finished(true, false);
    std::thread worker([&] {
        // The scan worker's last steps: a read (which waits for the UI thread) and a write.
        if (!d.GetDlgItem(1012).IsEnabled()) {
            d.GetDlgItem(1012).Enable(true);
        }
        (void)d.GetProgress(1011).SetPos(7);
        // Signalled last, so the wait below has to serve each blocking call before it can end.
        finished.Set();
    });
    // The worker may already be running, but its IsEnabled is served only from the wait below. It
    // therefore finds the button disabled and enables it again.
    d.GetDlgItem(1012).Enable(false);
    // A plain wait here would never end: the worker waits for the UI thread.
    EXPECT_EQ(ui::WaitServing({&finished}, 10'000'000), 0);
    worker.join();
    EXPECT_TRUE(d.GetDlgItem(1012).IsEnabled());
    EXPECT_EQ(d.GetProgress(1011).GetPos(), 7);

    plat::Event never(true, false);
    // With no time allowed and the event unset, the answer is -1 rather than an index.
    EXPECT_EQ(ui::WaitServing({&never}, 0), -1);
    std::atomic<bool> done{false};
    // This read also needs the UI thread, so the condition can come true only if waiting on it
    // serves calls as well.
    std::thread second([&] {
        (void)d.GetDlgItem(1013).GetText();
        done = true;
    });
    EXPECT_TRUE(ui::WaitServingUntil([&] { return done.load(); }, 10'000'000));
    second.join();
    EXPECT_FALSE(ui::WaitServingUntil([] { return false; }, 0));
    d.DestroyWindow();
}

// A clock whose every millisecond lasts an hour: a serving wait that slept out its slice would
// hold the test for an hour.
class HourPerMsClock final : public plat::Clock {
public:
    // Time stands still, so a deadline measured with this clock is not reached.
    uint64_t NowMs() override { return 0; }
    int64_t NowSeconds() override { return 0; }
    // Turns a wait in clock milliseconds into the time really slept: a slice of 1 ms becomes one
    // hour.
    std::chrono::nanoseconds RealDuration(uint64_t ms) override {
        return std::chrono::hours(1) * static_cast<int64_t>(ms);
    }
};

TEST(Threads, AServingWaitAsksAgainAsSoonAsAWorkerWakesIt) {
    HourPerMsClock clock;
    // Declared after the clock it points to, so the services are put back before the clock is
    // destroyed.
    const plat::ScopedServices services(plat::Services{&clock});
    std::atomic<bool> released{false};  // what a worker gives back, as the step bar's lock
    plat::Event asked(true, false);
    std::thread worker([&] {
        (void)asked.WaitRealTime(std::chrono::seconds(30));  // the UI thread asked once
        // Set before the wake: a wait woken first could ask, still see false and go back to sleep
        // for its slice.
        released = true;
        ui::WakeServingWaits();
    });
    // The limit is infinite, so only the condition can end this wait.
    EXPECT_TRUE(ui::WaitServingUntil(
        [&] {
            asked.Set();
            return released.load();
        },
        plat::kInfinite));
    worker.join();
}

TEST(Threads, AfterRefusalAWorkersCallsDoNothingAndAnswerDefaults) {
    ui::Dialog d(SmallTemplate());
    ASSERT_TRUE(d.Create(false));
    d.GetDlgItem(1013).SetText(L"Ready");
    d.RefuseWorkerCalls();
    // The starting values differ from the defaults expected below, so each result must have been
    // written by the worker.
    std::wstring seen = L"unset";
    bool exists = true;
    int childRun = 0;
    // Refusal is set on d alone; the child is refused because d is its parent.
    ui::Dialog child(SmallTemplate(), &d);
    std::thread worker([&] {
        d.GetDlgItem(1013).SetText(L"late");
        seen = d.GetDlgItem(1013).GetText();
        exists = d.GetDlgItem(1013).Exists();
        childRun = child.DoModal();
    });
    worker.join();  // no serving needed: nothing waits for the UI thread any more
    (void)ui::PumpMessages();
    EXPECT_EQ(seen, L"");
    EXPECT_FALSE(exists);
    EXPECT_EQ(childRun, -1) << "no modal run over a closing parent";
    // The pump above gave a posted "late" a chance to run, so the old text shows that the write
    // was dropped.
    EXPECT_EQ(d.GetDlgItem(1013).GetText(), L"Ready") << "the UI thread itself still works";
    d.DestroyWindow();
}

TEST(Threads, ModalRunAskedFromAWorkerRunsOnTheUiThreadAndBlocksTheWorker) {
    ui::Dialog d(SmallTemplate());
    std::atomic<bool> returned{false};
    bool blockedWhileOpen = false;
    bool onUiThread = false;
    krtest::WhenModalOpens([&](QWidget*) {
        blockedWhileOpen = !returned;
        onUiThread = ui::IsUiThread();
        // Called from inside the modal loop; the value travels through DoModal back to the worker.
        d.EndDialog(ui::kIdYes);
    });
    int result = 0;
    std::thread worker([&] {
        result = d.DoModal();
        returned = true;
    });
    ASSERT_TRUE(krtest::PumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(blockedWhileOpen);
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(result, ui::kIdYes);
    // The test does not destroy the window itself: the end of the modal run has already done so.
    EXPECT_FALSE(d.HasWindow());
}

TEST(Threads, TheModelessLoopBlocksUntilTheMainWindowIsDestroyed) {
    // A quit left over from earlier would end the loop below at once.
    ui::ClearQuit();
    ui::Dialog d(SmallTemplate());
    ASSERT_TRUE(d.Create(true));
    // Ties the quit to this window: destroying it is what ends RunUntilQuit.
    d.SetMainWindow();
    std::thread worker([&] {
        d.GetDlgItem(1013).SetText(L"Complete");
        d.DestroyWindow();  // posted: the loop below runs it
    });
    ui::RunUntilQuit();
    worker.join();
    EXPECT_FALSE(d.HasWindow());
    // The loop leaves the quit posted, so it is cleared here for the tests that follow.
    EXPECT_TRUE(ui::IsQuitPosted());
    ui::ClearQuit();
}

}  // namespace

namespace {

TEST(WaitCursor, ShowsWhileItLivesNestsAndComesFromWorkersToo) {
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        ui::WaitCursor outer;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        { ui::WaitCursor inner; }
        // Qt keeps override cursors on a stack, so the end of the inner one uncovers the outer
        // one.
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr) << "the outer one still shows";
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    std::atomic<bool> shown{false};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        ui::WaitCursor cursor;
        shown = true;
        // Keeps the cursor alive until the UI thread has seen it; otherwise it could come and go
        // between two looks.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(krtest::PumpUntil([&] { return shown && QGuiApplication::overrideCursor(); }));
    release = true;
    // Joining without pumping works because the cursor's destructor does not wait for the UI
    // thread. The removal may still be queued then, so the last check pumps again.
    worker.join();
    ASSERT_TRUE(krtest::PumpUntil([] { return QGuiApplication::overrideCursor() == nullptr; }));
}

}  // namespace
