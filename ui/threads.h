#pragma once
// Calls between threads and the UI thread's message pump.
//
// Windows belong to the UI thread. A worker that touches a control through Dialog, Item,
// ProgressCtrl or ComboBox is carried there by the layer itself: writes are posted (the worker
// goes on at once) and reads are blocking calls (the worker waits for the answer). Posted and
// blocking calls run in the order they were made. The UI thread runs them whenever it handles
// events: in its event loop, in PumpMessages, in modal loops, and in the serving waits below.
//
// A UI thread that waits for a worker must use a serving wait: a worker that makes a blocking
// call meanwhile would otherwise wait for the UI thread forever.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace plat {
class Event;
}

namespace ui {

class Dialog;

// Runs fn on the UI thread later, in order. Any thread (on the UI thread it still runs later).
void Post(std::function<void()> fn);
// Runs fn on the UI thread and returns when it has run. On the UI thread fn runs at once.
// Any thread.
void Invoke(const std::function<void()>& fn);

// Handles every event waiting for the calling thread, then the calls posted to it. Returns 0
// once the quit has been posted (the quit stays posted: every later call answers 0 as well),
// else 1. On any thread other than the UI thread it does nothing and answers 1.
int PumpMessages();
// As PumpMessages, but only when the UI thread's events were last handled at least kPumpPace
// ago (on the wall clock: the display is a person's); sooner it handles nothing and only tells
// whether the quit is posted. For callers that keep the display alive many times in the time a
// person can see a change: each pump costs more than a quick device's answer.
inline constexpr std::chrono::milliseconds kPumpPace{5};
[[nodiscard]] int PumpMessagesPaced();
// Blocks until something arrives for the UI thread (an event, a posted call, the quit) and
// handles what has arrived; returns at once once the quit is posted. UI thread.
void WaitMessage();
// The modeless main loop: handles events as they come, blocking between them, until the quit is
// posted. UI thread.
void RunUntilQuit();
// Posts the quit: set when the main window is destroyed (Dialog::SetMainWindow). Any thread.
void PostQuit();
bool IsQuitPosted();
// Takes the quit back (a test that runs several modeless loops in one process). UI thread.
void ClearQuit();

// Waits on the UI thread for the first of events to be set, at most ms milliseconds of the
// process clock (plat::kInfinite: no limit), while running the calls that workers carry to
// the UI thread. Returns the index of the event taken, or -1 on time-out. Any thread (off the
// UI thread it is a plain wait).
int WaitServing(const std::vector<plat::Event*>& events, uint64_t ms);
// Waits in the same way until done() answers true; false on time-out. done is asked on the
// calling thread between the calls it serves.
bool WaitServingUntil(const std::function<bool()>& done, uint64_t ms);
// Wakes the serving waits so that they ask their done() again at once: for a thread that has
// just changed what a done() asks (released a lock it waits for). Any thread.
void WakeServingWaits();

// Modal runs (message boxes, modal dialogs) nest on the UI thread: a handler that runs inside
// one runs above the window under it, which cannot end before the run above it has.
//
// Answers every box and modal dialog running above base (all of them when base runs no modal
// loop of its own) as Escape would: No for a question, OK for a box with OK only, Cancel for a
// dialog. The runs end as their loops return. UI thread.
void EscapeModalRunsAbove(Dialog* base);
// Runs fn once no box or modal dialog runs above base: at once when none does, else from the
// event loop under the last of them, after it has ended. UI thread.
void WhenNoModalRunAbove(Dialog* base, std::function<void()> fn);

}  // namespace ui
