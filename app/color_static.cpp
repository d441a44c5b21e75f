/*
 * Paints a static control in its own colours and lets its text alternate between two of them.
 * FlashText starts or stops the timer, OnTimer flips m_flashState and invalidates the window, and
 * the next paint takes its colour from that state through CtlColor. SubclassDlgItem or Attach has
 * to set m_window first, or FlashText starts no timer. The destructor and OnDestroy cover the two
 * orders in which the object and its window can go away.
 */
#include "app/color_static.h"

#include "ui/dialog.h"

namespace {

// Flash periods of the speeds 0, 1 and 2.
constexpr unsigned kSlowPeriodMs = 2000;
constexpr unsigned kMediumPeriodMs = 1000;
constexpr unsigned kFastPeriodMs = 500;

unsigned FlashPeriod(unsigned speed) {
    switch (speed) {
        case 0:
            return kSlowPeriodMs;
        case 1:
            return kMediumPeriodMs;
        case 2:
            return kFastPeriodMs;
        default:
            // The value is the period itself: 250 flips the colour every 250 ms, while 3 means
            // every 3 ms.
            return speed;
    }
}

}  // namespace

CColorStaticST::CColorStaticST()
    : m_textColor(ui::GetSysColor(ui::SysColor::ButtonText)),
      m_flashColor1(m_textColor),
      m_flashColor2(m_textColor),
      m_backColor(ui::GetSysColor(ui::SysColor::ButtonFace)) {}

CColorStaticST::~CColorStaticST() {
    // OnDestroy clears m_window, so a control that went first is not touched here.
    if (m_window == nullptr) {
        return;
    }
    if (m_timerId != 0) {
        (void)m_window->KillTimer(m_timerId);  // a timer that is gone already needs nothing
    }
    if (m_dialog != nullptr) {
        // The window outlives this object: it must not call a hook that is gone.
        (void)m_dialog->GetDlgItem(m_id).Subclass(nullptr);
    }
}

bool CColorStaticST::SubclassDlgItem(int id, ui::Dialog* parent) {
    m_window = parent->GetDlgItem(id).Subclass(this);
    // Set only on success, so the destructor gives back only a control that was really taken over.
    m_dialog = m_window != nullptr ? parent : nullptr;
    m_id = id;
    return m_window != nullptr;
}

void CColorStaticST::SetFlashColors(ui::Color first, ui::Color second) {
    m_flashColor1 = first;
    m_flashColor2 = second;
}

void CColorStaticST::FlashText(int on, unsigned speed) {
    // The running timer goes first on every call, so a restart with another speed never leaves two
    // of them ticking.
    if (m_timerId != 0) {
        if (m_window != nullptr) {
            (void)m_window->KillTimer(m_timerId);  // stopping a stopped timer changes nothing
        }
        m_timerId = 0;
    }
    m_flashing = on;
    m_flashState = 0;
    if (on != 1 || m_window == nullptr) {
        return;
    }
    m_timerId = m_window->SetTimer(kFlashTimerId, FlashPeriod(speed));
}

bool CColorStaticST::CtlColor(ui::Color* text, ui::Color* background) {
    if (m_flashing != 0) {
        *text = m_flashState == 0 ? m_flashColor1 : m_flashColor2;
    } else {
        *text = m_textColor;
    }
    *background = m_backColor;
    return true;
}

bool CColorStaticST::OnTimer(uintptr_t id) {
    // The second test matters when no timer runs: m_timerId is 0 then, and an id of 0 would
    // otherwise match.
    if (id != m_timerId || m_timerId == 0) {
        return false;
    }
    if (m_flashing == 0) {
        return true;
    }
    m_flashState = m_flashState == 0 ? 1 : 0;
    if (m_window != nullptr) {
        m_window->Invalidate();
    }
    return true;
}

void CColorStaticST::OnDestroy() {
    if (m_timerId != 0 && m_window != nullptr) {
        (void)m_window->KillTimer(m_timerId);  // the control goes with its timers anyway
    }
    // With these cleared the destructor returns at once and a later FlashText starts nothing.
    m_timerId = 0;
    m_window = nullptr;
    m_dialog = nullptr;
}
