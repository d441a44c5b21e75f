#include "ui/threads.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "plat/clock.h"
#include "plat/event.h"
#include "ui/application.h"
#include "ui/dialog.h"
#include "ui/internal.h"
#include "ui/modal_runs.h"

namespace ui {
namespace {

// One call carried to the UI thread. A blocking call's caller waits on `done`.
struct Call {
    std::function<void()> fn;
    std::shared_ptr<struct Completion> completion;
};

struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Lives on the UI thread while the application does; a wake-up event it receives runs the
// queued calls from the event loop.
//
// The wake-up is a plain event of a type of its own, which Qt hands over, delivers and frees;
// this code never reads it (Qt's own dispatch picks out the type and calls customEvent). Qt
// hands posted events over under its own locks, which ThreadSanitizer does not see: a queued
// functor (invokeMethod with a lambda) or a look at the event here would be memory of the
// posting thread used on the UI thread by code compiled into this program, and every wake-up
// would read as a race. What the calls themselves share goes under the bridge's mutex.
class Waker final : public QObject {
public:
    static QEvent::Type WakeType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

protected:
    // Only the wake-ups have a user event type here.
    void customEvent(QEvent* /*wakeUp*/) override { internal::DrainBridge(); }
};

struct Bridge {
    std::mutex mutex;
    std::deque<Call> queue;
    // Set whenever a call is queued, so that serving waits wake for it.
    plat::Event queued{false, false};
    // Null while no application runs (the calls wait in the queue). Guarded by mutex, so that
    // a posting thread never wakes a waker that is being deleted.
    std::unique_ptr<Waker> waker;
};

Bridge& TheBridge() {
    static Bridge bridge;
    return bridge;
}

std::atomic<bool> g_quit{false};

// The modal runs in progress, innermost last, and what waits for the runs above a window to
// end. UI thread only.
struct ModalEntry {
    QDialog* box;
    Dialog* dialog;
};
struct WaitingCall {
    Dialog* base;
    std::function<void()> fn;
};
std::vector<ModalEntry> g_modalRuns;
std::vector<WaitingCall> g_waitingForModalRuns;

// The runs above base's own (every run when base has none).
size_t FirstRunAbove(Dialog* base) {
    for (size_t i = g_modalRuns.size(); base != nullptr && i-- > 0;) {
        if (g_modalRuns[i].dialog == base) {
            return i + 1;
        }
    }
    return 0;
}
bool HasRunAbove(Dialog* base) {
    return FirstRunAbove(base) < g_modalRuns.size();
}

// Called with the bridge's mutex held.
void WakeUiThread(Bridge& b) {
    if (b.waker) {
        QCoreApplication::postEvent(b.waker.get(), new QEvent(Waker::WakeType()));
    }
}

void Enqueue(Call call) {
    Bridge& b = TheBridge();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.queue.push_back(std::move(call));
        WakeUiThread(b);
    }
    b.queued.Set();
}

void Complete(const std::shared_ptr<Completion>& c) {
    if (!c) {
        return;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->done = true;
    c->cv.notify_all();
}

// Process-clock milliseconds that take about 2 ms of real time: the slice of a serving wait
// that polls a condition.
uint64_t PollSliceMs() {
    const auto perMs = plat::CurrentClock().RealDuration(1).count();
    if (perMs <= 0) {
        return 1;
    }
    return std::max<uint64_t>(1, static_cast<uint64_t>(2'000'000 / perMs));
}

}  // namespace

namespace internal {

void StartBridge() {
    Bridge& b = TheBridge();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.waker = std::make_unique<Waker>();
    WakeUiThread(b);  // calls queued before the application existed
}

void StopBridge() {
    DrainBridge();
    FlushDeletes(true);
    Bridge& b = TheBridge();
    std::unique_ptr<Waker> waker;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        waker = std::move(b.waker);
    }
    // Deleted outside the lock: its undelivered wake-ups go with it, and nothing posts to it
    // any more.
}

void DrainBridge() {
    Bridge& b = TheBridge();
    for (;;) {
        Call call;
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            if (b.queue.empty()) {
                break;
            }
            call = std::move(b.queue.front());
            b.queue.pop_front();
        }
        call.fn();
        Complete(call.completion);
    }
    FlushDeletes(false);
}

ModalRun::ModalRun(QDialog* box, Dialog* dialog) {
    g_modalRuns.push_back({box, dialog});
}

ModalRun::~ModalRun() {
    g_modalRuns.pop_back();
    // Handed on through the queue, so that they run from the loop under this run once it has
    // returned, not from inside what is still unwinding.
    std::vector<WaitingCall> waiting = std::move(g_waitingForModalRuns);
    g_waitingForModalRuns.clear();
    for (WaitingCall& call : waiting) {
        Post([call = std::move(call)]() mutable {
            WhenNoModalRunAbove(call.base, std::move(call.fn));
        });
    }
}

}  // namespace internal

void Post(std::function<void()> fn) {
    Enqueue({std::move(fn), nullptr});
}

void Invoke(const std::function<void()>& fn) {
    if (IsUiThread() || !HasApplication()) {
        fn();
        return;
    }
    auto completion = std::make_shared<Completion>();
    Enqueue({fn, completion});
    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->cv.wait(lock, [&] { return completion->done; });
}

namespace {
// When the UI thread last handled its events, on the steady clock (nanoseconds).
std::atomic<int64_t> g_lastServedNs{0};

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

int PumpMessages() {
    if (!IsUiThread()) {
        return 1;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    internal::DrainBridge();
    g_lastServedNs.store(SteadyNowNs(), std::memory_order_relaxed);
    return IsQuitPosted() ? 0 : 1;
}

int PumpMessagesPaced() {
    if (!IsUiThread()) {
        return 1;
    }
    const int64_t sinceNs = SteadyNowNs() - g_lastServedNs.load(std::memory_order_relaxed);
    if (sinceNs >= 0 && sinceNs < std::chrono::nanoseconds(kPumpPace).count()) {
        return IsQuitPosted() ? 0 : 1;
    }
    return PumpMessages();
}

void WaitMessage() {
    if (!IsUiThread() || IsQuitPosted()) {
        return;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    internal::DrainBridge();
    g_lastServedNs.store(SteadyNowNs(), std::memory_order_relaxed);
}

void RunUntilQuit() {
    while (PumpMessages() != 0) {
        WaitMessage();
    }
}

void PostQuit() {
    g_quit = true;
    // Wakes a UI thread that blocks in WaitMessage.
    if (HasApplication()) {
        Post([] {});
    }
}

bool IsQuitPosted() {
    return g_quit.load();
}

void ClearQuit() {
    g_quit = false;
}

int WaitServing(const std::vector<plat::Event*>& events, uint64_t ms) {
    if (!IsUiThread()) {
        return plat::WaitAny(events, ms);
    }
    Bridge& b = TheBridge();
    std::vector<plat::Event*> all = events;
    all.push_back(&b.queued);
    const uint64_t start = plat::CurrentClock().NowMs();
    for (;;) {
        internal::DrainBridge();
        uint64_t remaining = plat::kInfinite;
        if (ms != plat::kInfinite) {
            const uint64_t elapsed = plat::CurrentClock().NowMs() - start;
            remaining = elapsed >= ms ? 0 : ms - elapsed;
        }
        const int index = plat::WaitAny(all, remaining);
        if (index < 0) {
            return -1;
        }
        if (static_cast<size_t>(index) < events.size()) {
            return index;
        }
        // A call was queued: serve it and wait on.
    }
}

bool WaitServingUntil(const std::function<bool()>& done, uint64_t ms) {
    Bridge& b = TheBridge();
    const bool serve = IsUiThread();
    const uint64_t start = plat::CurrentClock().NowMs();
    const uint64_t slice = PollSliceMs();
    for (;;) {
        if (serve) {
            internal::DrainBridge();
        }
        if (done()) {
            return true;
        }
        const uint64_t elapsed = plat::CurrentClock().NowMs() - start;
        if (ms != plat::kInfinite && elapsed >= ms) {
            return false;
        }
        uint64_t wait = slice;
        if (ms != plat::kInfinite) {
            wait = std::min(wait, ms - elapsed);
        }
        if (serve) {
            (void)b.queued.Wait(wait);  // woken early by a queued call
        } else {
            plat::CurrentClock().SleepMs(wait);
        }
    }
}

void WakeServingWaits() {
    TheBridge().queued.Set();  // a wait that finds no call queued asks again and waits on
}

void EscapeModalRunsAbove(Dialog* base) {
    const size_t first = FirstRunAbove(base);
    // Innermost first: each answer ends a loop that the next one runs under.
    const std::vector<ModalEntry> above(g_modalRuns.begin() + static_cast<ptrdiff_t>(first),
                                        g_modalRuns.end());
    for (auto run = above.rbegin(); run != above.rend(); ++run) {
        if (run->box != nullptr) {
            run->box->reject();  // no button clicked: the box's Escape answer
        } else if (run->dialog != nullptr) {
            run->dialog->PressEscape();
        }
    }
}

void WhenNoModalRunAbove(Dialog* base, std::function<void()> fn) {
    if (HasRunAbove(base)) {
        g_waitingForModalRuns.push_back({base, std::move(fn)});
        return;
    }
    fn();
}

}  // namespace ui
