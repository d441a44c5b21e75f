/*
 * Computes what a progress bar and a combo box hold, without touching a widget. ProgressModel
 * passes each new position through Clamp, also after a range change, so the position never lies
 * outside the range. ComboModel keeps its selection as an index into the item vector and corrects
 * it when items are removed.
 */
#include "ui/control_models.h"

namespace ui {

uint32_t ProgressModel::SetRange(int low, int high) {
    const uint32_t previous =
        (static_cast<uint32_t>(m_low) & 0xFFFF) | ((static_cast<uint32_t>(m_high) & 0xFFFF) << 16);
    // Values outside 16 bits wrap: -1 becomes 65535 and 65536 becomes 0.
    m_low = static_cast<uint16_t>(low & 0xFFFF);
    m_high = static_cast<uint16_t>(high & 0xFFFF);
    m_pos = Clamp(m_pos);
    return previous;
}

int ProgressModel::Clamp(int pos) const {
    // Tested first, because the checks below would contradict each other: with low 10 and high 5,
    // position 12 would otherwise give 5.
    if (m_high < m_low) {
        return m_low;  // an inverted range holds only its start
    }
    if (pos < m_low) {
        return m_low;
    }
    if (pos > m_high) {
        return m_high;
    }
    return pos;
}

int ProgressModel::SetPos(int pos) {
    const int previous = m_pos;
    m_pos = Clamp(pos);
    return previous;
}

int ProgressModel::SetStep(int step) {
    const int previous = m_step;
    m_step = step;
    return previous;
}

int ProgressModel::StepIt() {
    const int previous = m_pos;
    // With range 0 to 100 and step 10, 90 goes to 100 and only the next step returns to 0.
    // Overshoot is dropped: 95 also goes to 0, not 5.
    const int next = m_pos + m_step;
    if (next > m_high) {
        m_pos = m_low;
    } else if (next < m_low) {
        m_pos = m_high;
    } else {
        m_pos = next;
    }
    m_pos = Clamp(m_pos);
    return previous;
}

int ProgressModel::DeltaPos(int delta) {
    const int previous = m_pos;
    m_pos = Clamp(m_pos + delta);
    return previous;
}

int ComboModel::AddString(std::wstring text) {
    m_items.push_back({std::move(text), 0});
    return static_cast<int>(m_items.size()) - 1;
}

int ComboModel::DeleteString(int index) {
    if (index < 0 || index >= GetCount()) {
        return kCbErr;
    }
    m_items.erase(m_items.begin() + index);
    // Keeps the selection on the same item: with item 3 selected, deleting item 1 makes it 2.
    // Deleting the selected item leaves none selected.
    if (m_sel == index) {
        m_sel = kCbErr;
    } else if (m_sel > index) {
        --m_sel;
    }
    return GetCount();
}

void ComboModel::ResetContent() {
    m_items.clear();
    m_sel = kCbErr;
}

int ComboModel::SetCurSel(int index) {
    if (index < 0 || index >= GetCount()) {
        m_sel = kCbErr;
        return kCbErr;
    }
    m_sel = index;
    return index;
}

int ComboModel::SetItemData(int index, intptr_t data) {
    if (index < 0 || index >= GetCount()) {
        return kCbErr;
    }
    m_items[static_cast<size_t>(index)].data = data;
    return 0;
}

intptr_t ComboModel::GetItemData(int index) const {
    if (index < 0 || index >= GetCount()) {
        // An item whose data is -1 gives the same answer, so compare the index with GetCount to
        // tell them apart.
        return kCbErr;
    }
    return m_items[static_cast<size_t>(index)].data;
}

bool ComboModel::GetText(int index, std::wstring* text) const {
    if (index < 0 || index >= GetCount()) {
        text->clear();
        return false;
    }
    *text = m_items[static_cast<size_t>(index)].text;
    return true;
}

}  // namespace ui
