/*
 * Checks the defaults of the CKrProgress base, the shared null progress and the recording test
 * double. The base is watched through a small subclass that notes each SetStage call. The null
 * progress must accept calls without keeping state, and the recorder must keep calls in order and
 * lose none when several threads report at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/progress.h"
#include "tests/support/recording_progress.h"

namespace {

// An implementation that overrides only what it must, to see what the base does.
class Minimal : public CKrProgress {
public:
    std::vector<int> stages;
    void SetTotalSteps(int total) override { m_totalSteps = total; }
    void SetStage(int stage, int steps) override {
        stages.push_back(stage);
        m_stage = stage;
        m_stageSteps = steps;
    }
    int StepStage(int) override { return 1; }
    void StepTotal() override {}
    void ShowDeviceMode() override {}
};

// The base must not forward an indexed stage to SetStage: that would add to stages and change
// m_stage.
TEST(CKrProgressTest, TheBaseIndexedStageDoesNothing) {
    Minimal p;
    p.SetIndexedStage(7, 3, 2);
    p.SetIndexedStage(56, 1, 4);
    EXPECT_TRUE(p.stages.empty());
    EXPECT_EQ(p.m_stage, 0);
    p.Reserved();
}

TEST(CKrProgressTest, BusyOnlyBetweenBeginAndEnd) {
    Minimal p;
    EXPECT_EQ(p.IsBusy(), 0);
    EXPECT_EQ(p.BeginUpdate(), 0);
    EXPECT_EQ(p.IsBusy(), 1);
    p.EndUpdate();
    EXPECT_EQ(p.IsBusy(), 0);
}

TEST(CKrProgressTest, EveryMemberStartsAtZero) {
    Minimal p;
    EXPECT_EQ(p.m_totalSteps, 0);
    EXPECT_EQ(p.m_stageSteps, 0);
    EXPECT_EQ(p.m_stage, 0);
    EXPECT_EQ(p.m_busy, 0);
}

TEST(CKrProgressTest, TheNullProgressGoesOnAndHasNoState) {
    CKrProgress& p = KrNullProgress();
    EXPECT_EQ(&p, &KrNullProgress());
    p.SetTotalSteps(26);
    p.SetStage(4, 10);
    p.SetIndexedStage(7, 1, 2);
    EXPECT_EQ(p.StepStage(0), 1);
    EXPECT_EQ(p.StepStage(5), 1);
    p.StepTotal();
    p.ShowDeviceMode();
    EXPECT_EQ(p.m_stage, 0);
    EXPECT_EQ(p.IsBusy(), 0);
}

TEST(RecordingProgressTest, KeepsCallsInOrderAndDropsIdleSteps) {
    krtest::RecordingProgress p;
    p.SetStage(77, 10);
    // A step of 0 is idle: it stays in Calls and Count but is left out of the filtered list, hence
    // five calls there against four here.
    EXPECT_EQ(p.StepStage(0), 1);
    EXPECT_EQ(p.StepStage(1), 1);
    p.SetIndexedStage(7, 3, 2);
    p.ShowDeviceMode();
    using C = krtest::ProgressCall;
    EXPECT_EQ(p.CallsWithoutIdleSteps(), (std::vector<C>{{"SetStage", 77, 10},
                                                         {"StepStage", 1},
                                                         {"SetIndexedStage", 7, 3, 2},
                                                         {"ShowDeviceMode"}}));
    EXPECT_EQ(p.Calls().size(), 5u);
    EXPECT_EQ(p.Count("StepStage"), 2);
    p.Clear();
    EXPECT_TRUE(p.Calls().empty());
}

TEST(RecordingProgressTest, TakesCallsFromSeveralThreads) {
    krtest::RecordingProgress p;
    constexpr int kThreads = 4;
    constexpr int kSteps = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&p] {
            for (int i = 0; i < kSteps; ++i) {
                (void)p.StepStage(0);  // the transport's wait loop
            }
        });
    }
    // The counts are read only after the join, when no thread adds calls any more. All 4 * 500 =
    // 2000 steps must be there.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(p.Count("StepStage"), kThreads * kSteps);
    EXPECT_TRUE(p.CallsWithoutIdleSteps().empty());
}

}  // namespace
