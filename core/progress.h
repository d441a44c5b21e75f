#pragma once
// The progress interface the core reports through: a total of steps per update, stages by
// status code with their own steps, single steps, and the device mode. Cancellation is not part
// of it: the core polls the engine's cancel event.
#include <atomic>

// Status codes the engine announces itself.
enum : int {
    kStageSearchDone = 1,
    kStageErasing = 4,
    kStageInitializing = 77,
    kStageReady = 78,
    kStageConnectDevice = 79,
    kStageSearching = 80,
};

// Threads: the core calls every operation from several threads at once. The thread that runs
// the engine reports stages and steps; a command in flight is waited for on the thread that
// sent it, which calls StepStage(0) on every pass of its wait, and the Janus and data-store
// initialisations send their command from a worker while the engine's thread steps the stage
// once a second. The application's own threads (the scan and the animation) call it as well.
// Every implementation must take concurrent calls, and touch a window only from the thread that
// owns it.
class CKrProgress {
public:
    CKrProgress() = default;
    virtual ~CKrProgress() = default;

    virtual void SetTotalSteps(int total) = 0;
    // A stage of one drive-table row or FAT copy; the base does nothing.
    virtual void SetIndexedStage(int stage, int steps, int index) {
        (void)stage;
        (void)steps;
        (void)index;
    }
    virtual void SetStage(int stage, int steps) = 0;
    [[nodiscard]] virtual int StepStage(int steps) = 0;
    virtual void StepTotal() = 0;
    virtual void Reserved() {}
    virtual void ShowDeviceMode() = 0;
    [[nodiscard]] virtual int BeginUpdate() {
        m_busy = 1;
        return 0;
    }
    virtual void EndUpdate() { m_busy = 0; }

    int IsBusy() const { return m_busy; }

    // Initialised here: the implementation's threads may read them before its first stage.
    std::atomic<int> m_totalSteps{0};
    std::atomic<int> m_stageSteps{0};
    std::atomic<int> m_stage{0};
    std::atomic<int> m_busy{0};
};

// Reports nowhere: the engine's progress when no window is attached.
class CKrNullProgress final : public CKrProgress {
public:
    void SetTotalSteps(int) override {}
    void SetStage(int, int) override {}
    [[nodiscard]] int StepStage(int) override { return 1; }
    void StepTotal() override {}
    void ShowDeviceMode() override {}
};

CKrProgress& KrNullProgress();

// A long run that reports as one stage of a known number of steps (a drive's write or verify, the
// copy of a raw image): the count and the stepping live together, so that the stage a run opens
// and the steps it takes cannot drift apart. A step's answer (the cancel) is not asked: a started
// write or verify runs to its end.
class CKrProgressJob {
public:
    // Opens `stage` with `steps` steps.
    static CKrProgressJob Open(CKrProgress& progress, int stage, int steps) {
        progress.SetStage(stage, steps);
        return CKrProgressJob(progress, steps);
    }
    // Opens `stage` of one drive-table row or FAT copy with `steps` steps.
    static CKrProgressJob OpenIndexed(CKrProgress& progress, int stage, int steps, int index) {
        progress.SetIndexedStage(stage, steps, index);
        return CKrProgressJob(progress, steps);
    }
    // Takes `steps` steps of a stage opened for several runs (every drive's verify in one).
    static CKrProgressJob Within(CKrProgress& progress, int steps) {
        return CKrProgressJob(progress, steps);
    }

    void Step() {
        ++m_done;
        (void)m_progress->StepStage(1);  // a started run goes to its end: the cancel is not asked
    }
    int Steps() const { return m_steps; }
    int Done() const { return m_done; }

private:
    CKrProgressJob(CKrProgress& progress, int steps) : m_progress(&progress), m_steps(steps) {}

    CKrProgress* m_progress;
    int m_steps;
    int m_done = 0;
};
