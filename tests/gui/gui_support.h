#pragma once
// What the window tests share: the one Application of the test program and waits that keep the
// UI thread handling events.
#include <chrono>
#include <functional>

class QWidget;

namespace krtest {

// Handles the UI thread's events until done() answers true, at most `limit` of real time.
// False on time-out.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Calls act(window) on the UI thread from inside the modal loop of the next modal window to open
// (a modal run blocks the test's own code until it ends). Gives up after `limit`.
void WhenModalOpens(std::function<void(QWidget*)> act,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace krtest
