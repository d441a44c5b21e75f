#include "ui/activation.h"

#include <QApplication>
#include <QWidget>

#include "ui/internal.h"

namespace ui {

bool RaiseWindowTitled(const std::vector<std::wstring>& captions) {
    if (!QApplication::instance()) {
        return false;
    }
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const std::wstring& caption : captions) {
        const QString title = internal::ToQ(caption);
        for (QWidget* window : windows) {
            if (!window->isWindow() || window->windowTitle() != title) {
                continue;
            }
            if (!window->isVisible()) {
                return true;  // found; a window the user was not meant to see stays hidden
            }
            // A modal box over the window is where the user was last: it comes to the front.
            QWidget* target = QApplication::activeModalWidget();
            if (!target || !target->isVisible()) {
                target = window;
            }
            if (window->isMinimized()) {
                window->showNormal();
            }
            target->raise();
            target->activateWindow();
            return true;
        }
    }
    return false;
}

}  // namespace ui
