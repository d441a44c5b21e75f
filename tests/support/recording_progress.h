#pragma once
// A progress interface that records every call, for tests that check what the core reported;
// any thread may call it at any time.
#include <string>
#include <vector>

#include "core/progress.h"
#include "tests/support/unseen_mutex.h"

namespace krtest {

struct ProgressCall {
    std::string method;  // "SetTotalSteps", "SetStage", "SetIndexedStage", "StepStage", ...
    int a = 0;
    int b = 0;
    int c = 0;
    bool operator==(const ProgressCall&) const = default;
};

class RecordingProgress : public CKrProgress {
public:
    void SetTotalSteps(int total) override { Record({"SetTotalSteps", total}); }
    void SetIndexedStage(int stage, int steps, int index) override {
        Record({"SetIndexedStage", stage, steps, index});
    }
    void SetStage(int stage, int steps) override { Record({"SetStage", stage, steps}); }
    int StepStage(int steps) override {
        Record({"StepStage", steps});
        return 1;
    }
    void StepTotal() override { Record({"StepTotal"}); }
    void ShowDeviceMode() override { Record({"ShowDeviceMode"}); }

    std::vector<ProgressCall> Calls() const;
    // The calls without the StepStage(0) passes of waits, which depend on timing.
    std::vector<ProgressCall> CallsWithoutIdleSteps() const;
    int Count(const std::string& method) const;
    void Clear();

private:
    void Record(ProgressCall call);
    mutable UnseenMutex m_mutex;
    std::vector<ProgressCall> m_calls;
};

}  // namespace krtest
