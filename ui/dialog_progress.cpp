/*
 * Works a progress bar through the ProgressModel in its Control record, with SyncProgress called
 * after a change. SetRange has no answer and is posted through WriteItem, while SetPos, SetStep
 * and StepIt share ProgressChange and wait for theirs.
 */
#include "ui/internal_dialog.h"

// ProgressCtrl: a progress bar of a dialog.
namespace ui {
namespace {

using internal::Control;

// Progress writes answer the previous position, which a worker can only have by waiting; they
// are blocking calls then.
template <typename F>
int ProgressChange(Dialog::Impl* d, int id, F change) {
    // An answer of 0 can mean a missing control, another kind of control or a true previous value
    // of 0.
    return d->ReadItem<int>(id, 0, [d, change](Control& c) {
        if (c.kind != ControlKind::Progress) {
            return 0;
        }
        // The answer is saved before SyncProgress, which has to follow the change to see it.
        const int previous = change(c.progress);
        d->SyncProgress(c);
        return previous;
    });
}

}  // namespace

void ProgressCtrl::SetRange(int low, int high) {
    if (m_dialog == nullptr) {
        return;
    }
    auto* d = m_dialog->m_impl.get();
    // The ends are captured by value, since a posted call runs after SetRange has returned.
    d->WriteItem(m_id, [d, low, high](Control& c) {
        if (c.kind == ControlKind::Progress) {
            (void)c.progress.SetRange(low, high);  // the former range: this setter returns none
            d->SyncProgress(c);
        }
    });
}

void ProgressCtrl::GetRange(int* low, int* high) const {
    *low = 0;
    *high = 0;
    if (m_dialog == nullptr) {
        return;
    }
    // Both ends are fetched in one call, so they belong to the same range; two separate reads
    // could have a change between them.
    const auto range = m_dialog->m_impl->ReadItem<std::pair<int, int>>(
        m_id, {0, 0},
        [](Control& c) { return std::pair<int, int>(c.progress.Low(), c.progress.High()); });
    *low = range.first;
    *high = range.second;
}

int ProgressCtrl::SetPos(int pos) {
    if (m_dialog == nullptr) {
        return 0;
    }
    return ProgressChange(m_dialog->m_impl.get(), m_id,
                          [pos](ProgressModel& m) { return m.SetPos(pos); });
}

int ProgressCtrl::GetPos() const {
    if (m_dialog == nullptr) {
        return 0;
    }
    return m_dialog->m_impl->ReadItem<int>(m_id, 0, [](Control& c) { return c.progress.Pos(); });
}

int ProgressCtrl::SetStep(int step) {
    if (m_dialog == nullptr) {
        return 0;
    }
    return ProgressChange(m_dialog->m_impl.get(), m_id,
                          [step](ProgressModel& m) { return m.SetStep(step); });
}

// Answers the position before the step; for the new one, call GetPos afterwards.
int ProgressCtrl::StepIt() {
    if (m_dialog == nullptr) {
        return 0;
    }
    return ProgressChange(m_dialog->m_impl.get(), m_id,
                          [](ProgressModel& m) { return m.StepIt(); });
}

}  // namespace ui
