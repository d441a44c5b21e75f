#pragma once
// A static text with its own text and background colours, whose text can flash between two
// colours on a timer of its own (the "do not disconnect" warning of the main dialog).
//
// UI thread only: its timer ticks arrive through the UI thread's event handling, also while an
// update pumps events.
#include <cstdint>

#include "ui/control_hook.h"

namespace ui {
class Dialog;
}

class CColorStaticST : public ui::ControlHook {
public:
    // The timer id the control flashes with.
    static constexpr uintptr_t kFlashTimerId = 1;

    // The system's button-text colour for the text and both flash colours, its button-face
    // colour behind; no timer, not flashing.
    CColorStaticST();
    ~CColorStaticST() override;
    CColorStaticST(const CColorStaticST&) = delete;
    CColorStaticST& operator=(const CColorStaticST&) = delete;

    // Takes over the dialog's control id (after its window exists); false when the dialog has no
    // such control. The control is given back when this object goes first.
    bool SubclassDlgItem(int id, ui::Dialog* parent);
    // Works on a window of its own choosing (tests).
    void Attach(ui::ControlWindow* window) { m_window = window; }

    void SetFlashColors(ui::Color first, ui::Color second);
    // on 1 flashes: speed 0 every 2000 ms, 1 every 1000 ms, 2 every 500 ms, any other value is the
    // period in milliseconds. Any other on stops the timer; the text keeps its last colour until
    // the next repaint.
    void FlashText(int on, unsigned speed);

    // The colours of the next paint: while flashing, the flash colour of the state, else the
    // text colour; always the background colour behind.
    bool CtlColor(ui::Color* text, ui::Color* background) override;
    // A tick of the flash timer flips the state and repaints; any other id is not handled.
    bool OnTimer(uintptr_t id) override;
    // Kills a running timer; the control is gone afterwards.
    void OnDestroy() override;

    uintptr_t GetTimerId() const { return m_timerId; }
    int IsFlashing() const { return m_flashing; }
    int GetFlashState() const { return m_flashState; }

private:
    ui::Dialog* m_dialog = nullptr;  // the dialog whose control this is (null when attached)
    int m_id = 0;
    ui::ControlWindow* m_window = nullptr;
    uintptr_t m_timerId = 0;
    ui::Color m_textColor;
    ui::Color m_flashColor1;
    ui::Color m_flashColor2;
    int m_flashing = 0;
    int m_flashState = 0;
    ui::Color m_backColor;
};
