#pragma once
// Text measuring and the screen's size, as interfaces: layout code is fed by them and tested
// with fixed numbers.
#include <string_view>

#include "ui/geometry.h"

namespace ui {

class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // Width and height in pixels of text drawn on one line (tabs and line breaks are not
    // expanded: callers take them out first).
    virtual Size Extent(std::wstring_view text) const = 0;
    // The width of one tab at the default tab stops (eight average character widths).
    virtual int TabWidth() const = 0;
    // The size of text drawn as a static draws it in a given width: line feeds break lines,
    // words wrap where a line is wider, tabs go to the default tab stops. The width is that of
    // the widest line drawn, the height that of all lines. This one wraps with Extent, word by
    // word, and counts a tab as a blank; the dialog's own metrics lay the text out as it is
    // drawn.
    virtual Size WrappedExtent(std::wstring_view text, int width) const;
};

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    virtual Size ScreenSize() const = 0;
};

// The primary screen of the running Application (its logical pixels); 0 x 0 without one.
// UI thread.
const ScreenInfo& PrimaryScreen();

}  // namespace ui
