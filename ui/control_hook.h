#pragma once
// A control with behaviour of its own, as a subclassed window: it answers the colour query made
// before it paints, receives its own timers and hears of its destruction.
#include <cstdint>

#include "ui/geometry.h"

namespace ui {

// What a control's own code may do to its window. Calls are made on the UI thread.
class ControlWindow {
public:
    virtual ~ControlWindow() = default;
    // Starts (or restarts) the control's timer id with a period in milliseconds; returns id, or
    // 0 when no timer could be started.
    virtual uintptr_t SetTimer(uintptr_t id, unsigned periodMs) = 0;
    // False when no such timer runs.
    virtual bool KillTimer(uintptr_t id) = 0;
    // Asks for the whole control to be repainted (with its background).
    virtual void Invalidate() = 0;
};

class ControlHook {
public:
    virtual ~ControlHook() = default;
    // Called before every paint. Return true with the colours to paint the text and the
    // background in; false keeps the control's usual look.
    virtual bool CtlColor(Color* text, Color* background) {
        (void)text;
        (void)background;
        return false;
    }
    // A tick of one of the control's timers. Return false to leave it to the control's default
    // handling (which does nothing).
    virtual bool OnTimer(uintptr_t id) {
        (void)id;
        return false;
    }
    // The control's window is being destroyed; its timers still run until this returns, then
    // the layer stops any that are left. The window must not be used afterwards.
    virtual void OnDestroy() {}
};

// Colours of the system's palette.
enum class SysColor { ButtonText, ButtonFace };
// The colour the platform gives the index (Windows's defaults before an Application exists).
// UI thread.
Color GetSysColor(SysColor which);

}  // namespace ui
