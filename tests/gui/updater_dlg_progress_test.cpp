// The main dialog as the engine's progress interface: stage codes to status texts and log lines,
// the two bars with the Windows progress model, the device mode, and silence after the stop.
#include <gtest/gtest.h>

#include <thread>

#include "tests/gui/updater_dlg_rig.h"
#include "tests/support/test_access.h"

namespace {

// The defaulted equality compares both ends and the position, so a single EXPECT_EQ catches a bar
// that was moved as well as one that was re-ranged.
struct Bar {
    int low = 0;
    int high = 0;
    int pos = 0;
    friend bool operator==(const Bar&, const Bar&) = default;
};

Bar Read(ui::ProgressCtrl& bar) {
    Bar b;
    bar.GetRange(&b.low, &b.high);
    b.pos = bar.GetPos();
    return b;
}

// Lets gtest print a failed comparison readably: Bar{0, 16, 5} comes out as "0..16 @5".
std::ostream& operator<<(std::ostream& os, const Bar& b) {
    return os << b.low << ".." << b.high << " @" << b.pos;
}

class MainDialogProgress : public ::testing::Test {
protected:
    // The first scan has already run inside MakeIdle, so the log is cleared here and Lines() holds
    // only what the test itself causes.
    std::unique_ptr<CKrUpdaterDlg> Idle(int layout) {
        auto dialog = m_rig.MakeIdle(layout);
        m_rig.log.Clear();
        return dialog;
    }
    std::wstring Status(CKrUpdaterDlg& d) { return d.GetDlgItem(kIdcStatus).GetText(); }

    // Each dialog points at this rig's engine. The tests keep their dialogs as locals, which go
    // before this member does.
    krtest::DialogRig m_rig;
};

TEST_F(MainDialogProgress, StagesShowTheirTextLogItAndCountOnTheOverallBar) {
    auto d = Idle(kIddAdvanced);
    (void)d->m_overallBar.SetPos(5);

    // The search's stages re-range the step bar and leave the overall bar alone.
    d->SetStage(kStageSearching, 10);
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 10, 0}));
    EXPECT_EQ(Read(d->m_overallBar), (Bar{0, 16, 5}));
    EXPECT_EQ(Status(*d), L"Searching");
    EXPECT_EQ(d->m_stage, kStageSearching);
    EXPECT_EQ(d->m_stageSteps, 10);

    // An update's stage counts one step.
    d->SetStage(3, 0);
    EXPECT_EQ(Status(*d), L"Locking drives");
    // The bar was set to 5, the search stage added nothing, and this stage adds one: 6.
    EXPECT_EQ(Read(d->m_overallBar), (Bar{0, 16, 6}));
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 0, 0})) << "an empty range, not a busy bar";

    // None of these three stages counts as an update step, so the overall bar must still be at 6
    // afterwards.
    for (int stage : {kStageInitializing, kStageReady, kStageConnectDevice}) {
        d->SetStage(stage, 0);
    }
    EXPECT_EQ(Read(d->m_overallBar), (Bar{0, 16, 6}));
    EXPECT_EQ(Status(*d), L"Please connect device");

    d->SetStage(1, 0);  // the empty status
    EXPECT_EQ(Status(*d), L"");
    // One line for each of the six SetStage calls, in order: "*" and then the status text, so the
    // empty status still logs a bare "*".
    EXPECT_EQ(m_rig.log.Lines(),
              (std::vector<std::wstring>{L"*Searching", L"*Locking drives", L"*Initializing...",
                                         L"*Ready", L"*Please connect device", L"*"}));
}

TEST_F(MainDialogProgress, ErrorFillsTheOverallBarEverywhereCompleteOutsideTheSmallLayout) {
    for (int layout : {kIddStandard, kIddAdvanced}) {
        for (int stage : {kStageError, kStageComplete}) {
            // A new dialog for each layout and stage, so a bar filled by one case cannot make the
            // next one pass.
            auto d = Idle(layout);
            (void)d->m_overallBar.SetPos(2);
            d->SetStage(stage, 1);
            const Bar bar = Read(d->m_overallBar);
            // The bar started at 2, so standing at its upper end means that the stage filled it
            // rather than stepped it. The end is read back because the layouts differ in range.
            EXPECT_EQ(bar.pos, bar.high) << layout << " " << stage;
            EXPECT_EQ(Status(*d), stage == kStageError ? L"Error" : L"Complete");
        }
    }
    auto small = Idle(kIddSmall);
    small->SetStage(kStageError, 1);
    EXPECT_EQ(Status(*small), L"Error");
    EXPECT_EQ(Read(small->m_stepBar), (Bar{0, 1, 0}));
}

TEST_F(MainDialogProgress, TheOverallBarWrapsPastItsEndUntilTheLastStageFillsIt) {
    auto d = Idle(kIddAdvanced);
    // The range 0..16 has 17 positions: sixteen stages take the bar from 0 to 16, and the
    // seventeenth brings it back to 0.
    for (int i = 0; i < 16; ++i) {
        d->SetStage(3, 0);
    }
    EXPECT_EQ(Read(d->m_overallBar).pos, 16);
    d->SetStage(3, 0);
    EXPECT_EQ(Read(d->m_overallBar).pos, 0) << "a step past the end starts over";
    d->SetStage(kStageComplete, 1);
    // The bar was at 0 after wrapping; a plain step would have left it at 1.
    EXPECT_EQ(Read(d->m_overallBar).pos, 16);
}

TEST_F(MainDialogProgress, TotalStepsSizeTheOverallBarOnlyDuringAnUpdate) {
    auto d = Idle(kIddStandard);
    // Outside an update the total is only noted in m_totalSteps, and the bar keeps its range.
    d->SetTotalSteps(26);
    EXPECT_EQ(d->m_totalSteps, 26);
    EXPECT_EQ(Read(d->m_overallBar), (Bar{0, 100, 0})) << "the control's own range";
    (void)d->BeginUpdate();
    // The total is above 16 bits on purpose: 0x10026 & 0xFFFF is 0x26, so the bar ends at 38.
    d->SetTotalSteps(0x10026);
    EXPECT_EQ(Read(d->m_overallBar), (Bar{0, 0x26, 0})) << "16 bits of the total";
    d->EndUpdate();

    auto small = Idle(kIddSmall);
    (void)small->BeginUpdate();
    small->SetTotalSteps(26);
    EXPECT_EQ(small->m_totalSteps, 26);
    small->EndUpdate();
}

TEST_F(MainDialogProgress, IndexedStagesNameTheirRow) {
    auto d = Idle(kIddStandard);
    uint8_t boot = 0;
    ASSERT_EQ(m_rig.config.FindBootManagerDrive(&boot), 0);
    std::wstring bootName;
    ASSERT_EQ(m_rig.config.GetDriveDescription(boot, &bootName), 0);

    // The stage that ends up in m_stage can differ from the one passed: 29 becomes 30 and 56
    // becomes 57, while 7 stays 7 and has no text.
    d->SetIndexedStage(29, 4, boot);
    EXPECT_EQ(d->m_stage, 30);
    EXPECT_EQ(Status(*d), L"Erasing: " + bootName);
    d->SetIndexedStage(7, 4, 0);
    EXPECT_EQ(d->m_stage, 7);
    EXPECT_EQ(Status(*d), L"");
    // The row shows as 1, the low byte of 0x101.
    d->SetIndexedStage(56, 4, 0x101);
    EXPECT_EQ(d->m_stage, 57);
    EXPECT_EQ(Status(*d), L"Writing FAT Area 1");
    EXPECT_EQ(m_rig.log.Lines().back(), L"*Writing FAT Area 1");
}

TEST_F(MainDialogProgress, DuringAnUpdateTheAnimationKeepsTheStepBarsRange) {
    auto d = Idle(kIddStandard);
    d->m_stepBar.SetRange(0, 12);
    (void)d->m_stepBar.SetStep(1);
    (void)d->m_stepBar.SetPos(7);
    // With this flag set the step bar belongs to the animation: SetStage takes the position from 7
    // back to 0 but ignores its 40 steps and keeps 0..12.
    d->m_downloadMutexOpen = true;
    d->SetStage(3, 40);
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 12, 0})) << "rewound, not re-ranged";

    // While the animation holds on to the bar the stage leaves it, but still shows and logs.
    (void)d->m_stepBar.SetPos(5);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread animation([&] {
        d->m_downloadMutex.lock();
        (void)d->m_stepBar.StepIt();  // a call to the window while holding the lock
        // Set only after the lock is taken and the bar has stepped from 5 to 6, so the stage below
        // is sure to meet a held mutex.
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
        d->m_downloadMutex.unlock();
    });
    // This thread has to serve window calls while it waits, because the animation's StepIt comes
    // from another thread; a bare loop on the flag would not serve it.
    ASSERT_TRUE(ui::WaitServingUntil([&] { return held.load(); }, plat::kInfinite));
    // SetStage must not wait for the mutex: release is set only after it returns, so waiting here
    // would hang the test.
    d->SetStage(4, 0);
    release = true;
    animation.join();
    // Position 6 is the animation's own step; a rewind by the stage would have left 0.
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 12, 6}));
    EXPECT_EQ(m_rig.log.Lines().back(), L"*" + Status(*d));
    EXPECT_FALSE(Status(*d).empty());
    d->m_downloadMutexOpen = false;
}

TEST_F(MainDialogProgress, AfterTheStopNothingIsShownAndTheCallerIsToldToStop) {
    auto d = Idle(kIddAdvanced);
    d->SetStage(kStageReady, 0);
    EXPECT_EQ(d->StepStage(1), 1);
    // Taken before the stop, to show that neither StepTotal nor the error stage, which otherwise
    // fills the bar, moves it afterwards.
    const Bar overall = Read(d->m_overallBar);
    m_rig.log.Clear();

    d->m_stopEvent->Set();
    d->SetStage(3, 5);
    EXPECT_EQ(d->m_stage, 3) << "the stage is still noted";
    EXPECT_EQ(Status(*d), L"Ready");
    EXPECT_TRUE(m_rig.log.Lines().empty());
    EXPECT_EQ(d->StepStage(1), 0);
    d->StepTotal();
    d->SetStage(kStageError, 1);
    EXPECT_EQ(Read(d->m_overallBar), overall);
    // A mode that has a text is needed here: kModeNone shows an empty one anyway, and the checks
    // below would then prove nothing.
    krtest::TestAccess::SetMode(m_rig.engine, kModeUpdaterMsc);
    d->ShowDeviceMode();
    EXPECT_EQ(d->GetDlgItem(kIdcModeValue).GetText(), L"");
    EXPECT_EQ(d->m_details[9], L"");
}

TEST_F(MainDialogProgress, AnUpdatesStageShowsByItsNextStepAndItsEndAtOnce) {
    auto d = Idle(kIddAdvanced);
    ASSERT_EQ(d->BeginUpdate(), 0);
    m_rig.log.Clear();
    (void)d->m_stepBar.SetRange(0, 4);
    (void)d->m_stepBar.SetPos(3);

    d->SetTotalSteps(100);
    const auto overall = [&] { return d->m_overallBar.GetPos(); };
    // The checks below are relative to this position, and the total of 100 leaves room for their
    // few steps without a wrap.
    const int before = overall();

    // Told and logged at once; shown, with its step of the overall bar, by the step that comes
    // while the next request is out.
    d->SetStage(3, 0);
    EXPECT_EQ(d->m_stage, 3);
    EXPECT_EQ(m_rig.log.Lines(), (std::vector<std::wstring>{L"*Locking drives"}));
    EXPECT_EQ(Status(*d), L"");
    EXPECT_EQ(overall(), before);
    (void)d->StepStage(0);
    EXPECT_EQ(Status(*d), L"Locking drives");
    // The range 0..4 at 3 set above is replaced only now, together with the status, not when
    // SetStage was called.
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 0, 0}));
    EXPECT_EQ(overall(), before + 1);

    // Of two stages before a step, the later one shows and both count; an error shows at once
    // and is not overwritten by the stage it followed.
    d->SetStage(3, 0);
    d->SetStage(kStageErasing, 0);
    (void)d->StepStage(1);
    std::wstring erasing;
    m_rig.resource.GetStatusString(kStageErasing, &erasing, 0);
    ASSERT_FALSE(erasing.empty());
    EXPECT_EQ(Status(*d), erasing);
    // One step was counted before, and the two stages waiting together add two more, though only
    // the later text is shown.
    EXPECT_EQ(overall(), before + 3);
    d->SetStage(3, 0);
    d->SetStage(kStageInitializing, 0);  // a search stage: it leaves the overall bar alone
    (void)d->StepStage(0);
    // Stage 3 adds one and the initializing stage none, so the count goes from 3 to 4.
    EXPECT_EQ(overall(), before + 4);
    d->SetStage(3, 0);
    d->SetStage(kStageError, 1);
    EXPECT_EQ(Status(*d), L"Error");
    (void)d->StepStage(0);
    // The error dropped the waiting stage 3, so this later step has nothing left to show over it.
    EXPECT_EQ(Status(*d), L"Error");

    // A stage still owed when the update ends is shown then.
    d->SetStage(3, 0);
    // No StepStage follows the last stage, so EndUpdate itself has to show it.
    d->EndUpdate();
    EXPECT_EQ(Status(*d), L"Locking drives");
}

TEST_F(MainDialogProgress, StepStageAnswersTheQuit) {
    auto d = Idle(kIddSmall);
    EXPECT_EQ(d->StepStage(0), 1);
    ui::PostQuit();
    EXPECT_EQ(d->StepStage(0), 0);
    EXPECT_EQ(d->StepStage(0), 0) << "the quit stays posted";
    // Cleared while the dialog still exists; the rig's destructor also clears the quit, but runs
    // only after the dialog has gone.
    ui::ClearQuit();
}

TEST_F(MainDialogProgress, TheDeviceModeInEveryMode) {
    struct Case {
        int16_t mode;
        const wchar_t* text;
    };
    const Case cases[] = {
        {kModeMtp, L"MTP"},        {kModeRecovery, L"RCV"},    {kModeHid, L"HID"},
        {kModeLimitedMsc, L"LIM"}, {kModeHostlinkMsc, L"MSC"}, {kModeUpdaterMsc, L"UPD"},
        {kModeNone, L""}};
    auto advanced = Idle(kIddAdvanced);
    auto standard = Idle(kIddStandard);
    // kModeNone comes last, after a mode with a text, so its row also checks that an old text is
    // emptied and the label disabled again.
    for (const Case& c : cases) {
        krtest::TestAccess::SetMode(m_rig.engine, c.mode);
        EXPECT_EQ(KrDeviceModeText(m_rig.engine), c.text);
        advanced->ShowDeviceMode();
        EXPECT_EQ(advanced->GetDlgItem(kIdcModeValue).GetText(), c.text);
        EXPECT_EQ(advanced->GetDlgItem(kIdcModeLabel).IsEnabled(), c.mode != kModeNone);
        EXPECT_EQ(advanced->m_details[9], c.text);
        // The other layouts show no mode, but the detail dump still has it.
        standard->ShowDeviceMode();
        EXPECT_EQ(standard->m_details[9], c.text);
    }
}

TEST_F(MainDialogProgress, AWorkersCallsReachTheWindow) {
    auto d = Idle(kIddAdvanced);
    krtest::TestAccess::SetMode(m_rig.engine, kModeHostlinkMsc);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        d->SetTotalSteps(1);
        d->SetStage(kStageSearching, 10);
        (void)d->StepStage(1);
        d->ShowDeviceMode();
        done = true;
    });
    // The worker's calls need this thread to serve them, so it waits here first and joins only
    // once they have all returned.
    ASSERT_TRUE(ui::WaitServingUntil([&] { return done.load(); }, plat::kInfinite));
    worker.join();
    (void)ui::PumpMessages();
    EXPECT_EQ(Status(*d), L"Searching");
    EXPECT_EQ(Read(d->m_stepBar), (Bar{0, 10, 0}));
    EXPECT_EQ(d->GetDlgItem(kIdcModeValue).GetText(), L"MSC");
    EXPECT_TRUE(d->GetDlgItem(kIdcModeLabel).IsEnabled());
}

}  // namespace
