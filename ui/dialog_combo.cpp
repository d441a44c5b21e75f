/*
 * Runs the calls on a drop-down list against the ComboModel kept in the dialog's Control record.
 * Calls that alter the entries or the selection go through ComboChange, which follows the change
 * with SyncCombo; queries and item data go straight to the model. Everything here goes through
 * ReadItem, even the changes, because they have an answer to bring back.
 */
#include "ui/internal_dialog.h"

// ComboBox: a drop-down list of a dialog.
namespace ui {
namespace {

using internal::Control;

// change takes a ComboModel& and returns an int, which becomes the answer. SyncCombo is handed
// just the control, so it must run after the change to see the new entries; it also runs when
// change answers kCbErr.
template <typename F>
int ComboChange(Dialog::Impl* d, int id, F change) {
    return d->ReadItem<int>(id, kCbErr, [d, change](Control& c) {
        if (c.kind != ControlKind::DropDownList) {
            return kCbErr;
        }
        const int answer = change(c.combo);
        d->SyncCombo(c);
        return answer;
    });
}

}  // namespace

int ComboBox::AddString(const std::wstring& text) {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return ComboChange(m_dialog->m_impl.get(), m_id,
                       [text](ComboModel& m) { return m.AddString(text); });
}

int ComboBox::DeleteString(int index) {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return ComboChange(m_dialog->m_impl.get(), m_id,
                       [index](ComboModel& m) { return m.DeleteString(index); });
}

// Returns nothing, yet a worker still waits here, as ComboChange reads rather than posts.
void ComboBox::ResetContent() {
    if (m_dialog == nullptr) {
        return;
    }
    // Emptying a list cannot fail; a control that is no list is left as it is.
    (void)ComboChange(m_dialog->m_impl.get(), m_id, [](ComboModel& m) {
        m.ResetContent();
        return 0;
    });
}

int ComboBox::GetCount() const {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return m_dialog->m_impl->ReadItem<int>(m_id, kCbErr, [](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.GetCount() : kCbErr;
    });
}

int ComboBox::SetCurSel(int index) {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return ComboChange(m_dialog->m_impl.get(), m_id,
                       [index](ComboModel& m) { return m.SetCurSel(index); });
}

int ComboBox::GetCurSel() const {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return m_dialog->m_impl->ReadItem<int>(m_id, kCbErr, [](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.GetCurSel() : kCbErr;
    });
}

int ComboBox::SetItemData(int index, intptr_t data) {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    // Leaves out SyncCombo, unlike the calls that alter entries or the selection.
    return m_dialog->m_impl->ReadItem<int>(m_id, kCbErr, [index, data](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.SetItemData(index, data) : kCbErr;
    });
}

intptr_t ComboBox::GetItemData(int index) const {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    // Stored data equal to kCbErr cannot be told from a failed call.
    return m_dialog->m_impl->ReadItem<intptr_t>(m_id, kCbErr, [index](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.GetItemData(index)
                                                   : static_cast<intptr_t>(kCbErr);
    });
}

// An empty answer may mean no dialog, no such control, an index out of range or an entry without
// text.
std::wstring ComboBox::GetLBText(int index) const {
    if (m_dialog == nullptr) {
        return {};
    }
    return m_dialog->m_impl->ReadItem<std::wstring>(m_id, {}, [index](Control& c) {
        std::wstring text;
        (void)c.combo.GetText(index, &text);  // out of range: stays empty, as the caller expects
        return text;
    });
}

}  // namespace ui
