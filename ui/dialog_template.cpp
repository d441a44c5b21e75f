#include "ui/dialog_template.h"

namespace ui {

const ControlTemplate* DialogTemplate::Find(int controlId) const {
    for (const auto& c : controls) {
        if (c.id == controlId) {
            return &c;
        }
    }
    return nullptr;
}

BaseUnits BaseUnits::FromFont(int alphabetWidth, int height) {
    // The rounded mean over 26 letter pairs, as the system's dialog manager does it.
    return {(alphabetWidth / 26 + 1) / 2, height};
}

Rect BaseUnits::Map(const DluRect& r) const {
    const int left = ToPixelsX(r.x);
    const int top = ToPixelsY(r.y);
    return {left, top, left + ToPixelsX(r.cx), top + ToPixelsY(r.cy)};
}

}  // namespace ui
