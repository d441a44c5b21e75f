/*
 * Pushes a wait cursor on Qt's override stack at construction and pops it at destruction, so
 * nested objects balance.
 */
#include "ui/wait_cursor.h"

#include <QCursor>
#include <QGuiApplication>

#include "ui/application.h"
#include "ui/threads.h"

namespace ui {
namespace {

void Change(bool on) {
    if (!HasApplication()) {
        return;
    }
    auto apply = [on] {
        if (on) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        } else {
            QGuiApplication::restoreOverrideCursor();
        }
    };
    if (IsUiThread()) {
        apply();
    } else {
        // Posted calls run in order, so a worker's push precedes its pop.
        Post(apply);
    }
}

}  // namespace

WaitCursor::WaitCursor() {
    Change(true);
}

WaitCursor::~WaitCursor() {
    Change(false);
}

}  // namespace ui
