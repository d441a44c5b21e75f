#pragma once
// What the window tests share: the one Application of the test program and waits that keep the
// UI thread handling events.
#include <chrono>
#include <functional>
#include <vector>

#include "ui/dialog_template.h"

class QWidget;

namespace krtest {

// A template in the dialog font of the program's own templates.
inline ui::DialogTemplate TestTemplateOf(const wchar_t* caption, int cx, int cy,
                                         std::vector<ui::ControlTemplate> controls,
                                         bool systemMenu = false) {
    ui::DialogTemplate t;
    t.id = 900;
    t.caption = caption;
    t.cx = cx;
    t.cy = cy;
    t.font = {L"MS Shell Dlg", 8};
    t.systemMenu = systemMenu;
    t.controls = std::move(controls);
    return t;
}

// Handles the UI thread's events until done() answers true, at most `limit` of real time.
// False on time-out.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Calls act(window) on the UI thread from inside the modal loop of the next modal window to open
// (a modal run blocks the test's own code until it ends). Gives up after `limit`.
void WhenModalOpens(std::function<void(QWidget*)> act,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace krtest
