#pragma once
// Bringing one of the program's windows to the front when the user starts the program a second
// time.
#include <string>
#include <vector>

namespace ui {

// Looks for a top-level window whose caption is the first of captions, else the second, and so
// on; raises the window the user last worked in over it (a box it shows, else the window
// itself), restoring it when minimised. A hidden window counts as found and stays hidden.
// False when no caption matches. UI thread.
bool RaiseWindowTitled(const std::vector<std::wstring>& captions);

}  // namespace ui
