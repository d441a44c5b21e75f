#pragma once
// The modal runs of the UI thread (boxes and modal dialogs), kept while they run so that a
// request to close the program can answer them and wait for them to end (threads.h). Never
// included outside ui/: it names Qt types.
class QDialog;

namespace ui {
class Dialog;
}

namespace ui::internal {

// One modal run, registered for its length: a message box (box) or a dialog of the layer
// (dialog). Its end hands on what waited for the runs above a window to end. UI thread.
class ModalRun {
public:
    ModalRun(QDialog* box, Dialog* dialog);
    ~ModalRun();
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;
};

}  // namespace ui::internal
