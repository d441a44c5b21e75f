#pragma once
// The state of the progress bar and the combo box with the meaning Windows gives them, kept apart
// from their widgets: the widgets only show what these models hold. Plain values: the dialog
// keeps them on the UI thread.
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

// The combo-box "error" answer: no selection, or an index out of range.
inline constexpr int kCbErr = -1;

// A progress bar: 16-bit range (0 to 100 at creation), position kept inside it, and a step that
// starts over at the range's start once it passes the end.
class ProgressModel {
public:
    // Both ends are taken as unsigned 16-bit numbers. Returns the previous range as (low | high <<
    // 16).
    uint32_t SetRange(int low, int high);
    // Clamped into the range; returns the previous position.
    int SetPos(int pos);
    // Returns the previous step.
    int SetStep(int step);
    // Advances by the step; past the end it starts over at the start (and past the start of a
    // negative step, at the end). Returns the previous position.
    int StepIt();
    // Moves by delta, clamped; returns the previous position.
    int DeltaPos(int delta);

    int Pos() const { return m_pos; }
    int Low() const { return m_low; }
    int High() const { return m_high; }
    int Step() const { return m_step; }

private:
    int Clamp(int pos) const;

    int m_low = 0;
    int m_high = 100;
    int m_pos = 0;
    int m_step = 10;
};

// A drop-down list: strings with item data, in insertion order, and one selection or none.
class ComboModel {
public:
    // Appends; returns the new item's index.
    int AddString(std::wstring text);
    // Returns the number of items left, or kCbErr when the index is out of range.
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const { return static_cast<int>(m_items.size()); }
    // Selects index; an index out of range clears the selection and returns kCbErr.
    int SetCurSel(int index);
    int GetCurSel() const { return m_sel; }
    // kCbErr for an index out of range.
    int SetItemData(int index, intptr_t data);
    intptr_t GetItemData(int index) const;
    // The text of an item; empty (and false) when out of range.
    bool GetText(int index, std::wstring* text) const;

private:
    struct Item {
        std::wstring text;
        intptr_t data = 0;
    };
    std::vector<Item> m_items;
    int m_sel = kCbErr;
};

}  // namespace ui
