#pragma once
// A dialog built from a template, with its controls reached by id and the meanings Windows gives
// them, message handlers, timers, the system menu, and modal and modeless runs.
//
// Threads: a dialog's window lives on the UI thread. Every operation of Dialog, Item,
// ProgressCtrl and ComboBox may be called from any thread unless its comment says "UI thread":
// from a worker, operations that change something are posted to the UI thread and return at
// once; operations that answer something (and DoModal) block until the UI thread has answered
// (threads.h). After RefuseWorkerCalls, and once the window is being destroyed, calls from
// workers do nothing and answer as though the control did not exist. Handlers and the virtual
// On... functions always run on the UI thread. Construct and destroy a Dialog on the UI thread;
// it must outlive every worker that still calls it.
//
// Operations on an id the template does not have, or on a dialog without window, do nothing
// and answer 0, false, empty or kCbErr.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ui/control_hook.h"
#include "ui/control_models.h"
#include "ui/dialog_template.h"
#include "ui/geometry.h"
#include "ui/text_metrics.h"

namespace ui {

class Dialog;
namespace internal {
struct DialogAccess;
}

inline constexpr int kUnchecked = 0;
inline constexpr int kChecked = 1;

// The system's message-box icons.
enum class StockIcon { Hand, Asterisk, Exclamation, Question };

// A control of a dialog, by id: a handle that stays valid while the dialog exists.
class Item {
public:
    Item() = default;
    Item(Dialog* dialog, int id) : m_dialog(dialog), m_id(id) {}

    int Id() const { return m_id; }
    // True when the window exists and has this control.
    bool Exists() const;

    void SetText(const std::wstring& text);
    std::wstring GetText() const;
    void Enable(bool enable);
    // The control's own state, whatever its dialog's.
    bool IsEnabled() const;
    void Show(bool show);
    // The control's own visible style, whatever its dialog's.
    bool IsVisible() const;
    // Check boxes: kUnchecked or kChecked.
    void SetCheck(int state);
    int GetCheck() const;
    // Rectangle in pixels in the dialog's client area.
    Rect GetRect() const;
    // The part of the rectangle the control's text is drawn in: less its frame, margins and
    // check mark (a group box: the room its title has). UI thread.
    Rect GetTextRect() const;
    void Move(const Rect& rect);
    void SetFocus();
    // A font of the control's family with this character height in pixels and weight (400
    // normal, 700 bold).
    void SetFont(int pixelHeight, int weight);
    // Icon statics: one of the system's icons, or an image (PNG and the other formats Qt
    // reads); the control takes the icon's size, 32 x 32. False when the image cannot be read.
    void SetIcon(StockIcon icon);
    bool SetIconImage(std::span<const uint8_t> image);

    // Gives the control behaviour of its own (UI thread). The hook must outlive the window or
    // be detached with Subclass(nullptr); the answer is the window the hook works on (null
    // when the control does not exist).
    ControlWindow* Subclass(ControlHook* hook);
    void Invalidate();

protected:
    Dialog* m_dialog = nullptr;
    int m_id = 0;
};

// A progress bar control: the range, position and step of ProgressModel. No text is drawn, and a
// range whose ends are equal shows an empty bar.
class ProgressCtrl : public Item {
public:
    using Item::Item;
    void SetRange(int low, int high);
    void GetRange(int* low, int* high) const;
    int SetPos(int pos);  // the previous position
    int GetPos() const;
    int SetStep(int step);
    int StepIt();  // the previous position
};

// A drop-down list control. Only the user's choice of an entry reports a selection change;
// SetCurSel and the other calls report nothing.
class ComboBox : public Item {
public:
    using Item::Item;
    int AddString(const std::wstring& text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const;
    int SetCurSel(int index);
    int GetCurSel() const;
    int SetItemData(int index, intptr_t data);
    intptr_t GetItemData(int index) const;
    std::wstring GetLBText(int index) const;
};

class Dialog {
public:
    // The template is copied. parent owns the window: a modal run disables the parent only.
    explicit Dialog(const DialogTemplate& dialogTemplate, Dialog* parent = nullptr);
    // End the window (DoModal's end, DestroyWindow) before the object goes: a window still
    // there is torn down without OnDestroy, as the derived part is gone by then.
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    const DialogTemplate& Template() const;

    // --- running ---
    // Creates the window, runs OnInitDialog, shows it and handles events until EndDialog; the
    // window is destroyed before it returns. Returns EndDialog's result, or -1 when the window
    // could not be created. From a worker it runs on the UI thread and blocks.
    int DoModal();
    // Creates the window (modeless) and runs OnInitDialog; shown when show is true.
    bool Create(bool show);
    // Ends a modal run with result.
    void EndDialog(int result);
    void DestroyWindow();
    bool HasWindow() const;
    void ShowWindow(bool show);
    bool IsWindowVisible() const;
    // Makes this the program's main window: destroying its window posts the quit.
    void SetMainWindow();
    // From now on calls from other threads do nothing (the window is closing); a modal run a
    // worker asks for with this dialog as parent is not shown and answers -1.
    void RefuseWorkerCalls();
    bool RefusesWorkerCalls() const;

    // --- controls ---
    Item GetDlgItem(int id) { return Item(this, id); }
    ProgressCtrl GetProgress(int id) { return ProgressCtrl(this, id); }
    ComboBox GetCombo(int id) { return ComboBox(this, id); }

    // --- the window ---
    void SetWindowText(const std::wstring& text);
    std::wstring GetWindowText() const;
    // Client area in pixels: (0, 0, width, height).
    Rect GetClientRect() const;
    void SetClientSize(Size size);
    // The client area's rectangle on the screen.
    Rect GetWindowRect() const;
    void SetFocus();
    bool SetWindowIcon(std::span<const uint8_t> image);
    // Dialog timers: OnTimer(id) every periodMs milliseconds. Returns id, or 0 (id 0, or no
    // window).
    uintptr_t SetTimer(uintptr_t id, unsigned periodMs);
    bool KillTimer(uintptr_t id);
    // The system menu (offered as the window's context menu). False without one.
    bool HasSystemMenu() const;
    void AppendSystemMenuSeparator();
    void AppendSystemMenuItem(unsigned id, const std::wstring& text);

    // The pixel size of the template's dialog units, from its font. UI thread.
    BaseUnits GetBaseUnits();
    // Measures text in the dialog's font. UI thread; valid while the dialog exists.
    const TextMetrics& Metrics();

    // --- acting as the user (UI thread) ---
    // A click on a button or check box (a check box toggles first): the click handler runs.
    void Click(int id);
    // The user's choice of entry index in a drop-down list: selection, then its handler.
    void ChooseEntry(int comboId, int index);
    void PressEscape();
    void PressCloseBox();
    void ChooseSystemMenuItem(unsigned id);
    // Draws the window as it is into a PNG file. False when it has no window or the file
    // cannot be written.
    bool RenderToPng(const std::string& path);

protected:
    // The window exists with every control; true leaves the focus where the layer puts it.
    virtual bool OnInitDialog() { return true; }
    // Default handling of the OK button (id 1) and of Escape / the close box / id 2 when no
    // handler is set for them: end the modal run with kIdOk or kIdCancel.
    virtual void OnOK() { EndDialog(kIdOk); }
    virtual void OnCancel() { EndDialog(kIdCancel); }
    virtual void OnTimer(uintptr_t id) { (void)id; }
    // Items of the system menu.
    virtual void OnSysCommand(unsigned id) { (void)id; }
    // The window is being destroyed; controls still exist.
    virtual void OnDestroy() {}

    // The message map: handlers for a button's click and a drop-down list's selection change.
    // Set them in the constructor.
    void OnClicked(int id, std::function<void()> handler);
    void OnSelChange(int id, std::function<void()> handler);

public:
    // The window's state, known only to the layer.
    struct Impl;

private:
    friend class Item;
    friend class ProgressCtrl;
    friend class ComboBox;
    friend struct internal::DialogAccess;
    std::unique_ptr<Impl> m_impl;
};

// The program's icon, which every window without an icon of its own shows (the system's message
// boxes too). False when the image cannot be read. UI thread.
bool SetProgramIcon(std::span<const uint8_t> image);

}  // namespace ui
