#pragma once
// The wait cursor, shown while an object of this class lives. Nests. Any thread (from a worker
// the change is posted to the UI thread).
namespace ui {

class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace ui
