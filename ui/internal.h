#pragma once
// Pieces the layer's own files share. Never included outside ui/: it names Qt types.
#include <QFont>
#include <QString>
#include <string>

#include "ui/dialog_template.h"

namespace ui::internal {

// The cross-thread queue's life, tied to the Application.
void StartBridge();
void StopBridge();
// Runs every call queued for the UI thread. UI thread.
void DrainBridge();

// The font a template's face and size stand for, in the families of the UI language.
QFont DialogFont(const FontSpec& spec);

inline QString ToQ(const std::wstring& text) {
    return QString::fromStdWString(text);
}
inline std::wstring FromQ(const QString& text) {
    return text.toStdWString();
}

}  // namespace ui::internal

class QWidget;

namespace ui {
class Dialog;
}

namespace ui::internal {

// The Qt window of a dialog (null without one) and whether it turns workers' calls away.
// UI thread, and any thread for the second.
QWidget* WindowOf(Dialog* dialog);
bool RefusesWorkers(Dialog* dialog);

// Deletes a window once no event of the layer is being handled: a window whose button handler
// destroys it must outlive the button's click. UI thread.
void DeleteWindowLater(QWidget* window);
// Deletes what DeleteWindowLater kept, when nothing is being handled (force: at the end).
void FlushDeletes(bool force);

// Counts the layer's event handling in progress (UI thread).
class HandlingScope {
public:
    HandlingScope();
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
};

}  // namespace ui::internal
