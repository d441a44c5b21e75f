#pragma once
// What a Dialog keeps behind its handles: the Qt window, its controls and the state Windows would
// keep for them. Shared by the files that carry out Dialog (dialog.cpp), the window's building and
// teardown (dialog_window.cpp), Item (dialog_item.cpp), ProgressCtrl (dialog_progress.cpp) and
// ComboBox (dialog_combo.cpp); the bodies are in internal_dialog.cpp but for the templates and
// the one-line ones. Never included outside ui/: it names Qt types.
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QRect>
#include <QSignalBlocker>
#include <QTextOption>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/application.h"
#include "ui/dialog.h"
#include "ui/internal.h"
#include "ui/threads.h"

namespace ui::internal {

// The size the system's icons are drawn at, and that an icon static takes.
constexpr int kIconSize = 32;

QColor ToQColor(Color c);
QRect ToQRect(const Rect& r);
Rect FromQRect(const QRect& r);

// What the Qt windows report to the dialog that owns them.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual void OnWindowCommand(int id) = 0;
    virtual void OnWindowClose() = 0;
    virtual void OnWindowContextMenu(const QPoint& globalPos) = 0;
};

class KrWindow final : public QDialog {
public:
    KrWindow(WindowSink* sink, QWidget* parent, Qt::WindowFlags flags)
        : QDialog(parent, flags), m_sink(sink) {}
    void Detach() { m_sink = nullptr; }

protected:
    // Escape.
    void reject() override;
    void accept() override;
    // The close box: the dialog decides, as a Cancel.
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    WindowSink* m_sink;
};

// One control of the window: its widget and the state Windows would keep for it.
struct Control {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    uint32_t style = 0;
    QWidget* widget = nullptr;
    std::wstring text;
    bool enabled = true;
    bool visible = true;
    ProgressModel progress;
    ComboModel combo;
    ControlHook* hook = nullptr;
    std::unique_ptr<ControlWindow> hookWindow;
    std::map<uintptr_t, std::unique_ptr<QTimer>> timers;
};

// The default tab stops of a font: every eight average character widths, in whole pixels so
// that the measuring and the drawing of a static agree.
int TabStop(const QFontMetricsF& metrics);

// How a static lays its text out: the flags its painting stands for.
inline constexpr int kStaticTextFlags =
    Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs;

// A static text, painted as a Windows static paints: words wrapped, tabs at every eight average
// character widths, and the colours its hook gives (when it has one).
class KrLabel final : public QLabel {
public:
    using QLabel::QLabel;
    Control* control = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class QtMetrics final : public TextMetrics {
public:
    void SetFont(const QFont& font) { m_metrics = std::make_unique<QFontMetricsF>(font); }
    // Widths round up, so that a static as wide as its widest line never wraps that line.
    Size Extent(std::wstring_view text) const override;
    int TabWidth() const override { return m_metrics ? TabStop(*m_metrics) : 0; }
    // Laid out as a static paints it (KrLabel), so that a text measured here is drawn in as
    // many lines.
    Size WrappedExtent(std::wstring_view text, int width) const override;

private:
    // A height no text reaches: the layout's room below the text never ends it.
    static constexpr qreal kUnbounded = 1e6;
    std::unique_ptr<QFontMetricsF> m_metrics;
};

struct Token {
    struct Dialog::Impl* impl = nullptr;
};

}  // namespace ui::internal

namespace ui {

struct Dialog::Impl final : public internal::WindowSink {
    Impl(Dialog* owner, const DialogTemplate& t, Dialog* parentDialog);
    ~Impl() override;

    Dialog* self;
    DialogTemplate tpl;
    Dialog* parent;
    std::wstring caption;
    std::shared_ptr<internal::Token> token;
    std::atomic<bool> refused{false};
    std::atomic<bool> closing{false};
    internal::KrWindow* window = nullptr;
    std::map<int, internal::Control> controls;
    std::map<int, std::function<void()>> clickHandlers;
    std::map<int, std::function<void()>> selHandlers;
    std::map<uintptr_t, std::unique_ptr<QTimer>> timers;
    // The system menu's added items; id 0 is a separator.
    std::vector<std::pair<unsigned, std::wstring>> sysMenu;
    QPixmap icon;
    bool mainWindow = false;
    bool modal = false;
    bool ended = false;
    int result = 0;
    bool fontReady = false;
    QFont font;
    BaseUnits units;
    internal::QtMetrics metrics;

    bool WorkerCallsBlocked() const { return refused.load() || closing.load(); }

    internal::Control* Find(int id);

    // Changes run at once on the UI thread and are posted from any other.
    template <typename F>
    void Write(F f) {
        if (IsUiThread() || !HasApplication()) {
            f();
            return;
        }
        if (WorkerCallsBlocked()) {
            return;
        }
        std::shared_ptr<internal::Token> t = token;
        Post([t, f]() mutable {
            if (t->impl != nullptr && !t->impl->WorkerCallsBlocked()) {
                f();
            }
        });
    }

    // Questions run at once on the UI thread; any other thread waits for the answer.
    template <typename R, typename F>
    R Read(R fallback, F f) {
        if (IsUiThread() || !HasApplication()) {
            return f();
        }
        if (WorkerCallsBlocked()) {
            return fallback;
        }
        R answer = fallback;
        std::shared_ptr<internal::Token> t = token;
        Invoke([&] {
            if (t->impl != nullptr && !t->impl->WorkerCallsBlocked()) {
                answer = f();
            }
        });
        return answer;
    }

    template <typename F>
    void WriteItem(int id, F f) {
        Write([this, id, f]() mutable {
            if (internal::Control* c = Find(id)) {
                f(*c);
            }
        });
    }

    template <typename R, typename F>
    R ReadItem(int id, R fallback, F f) {
        return Read<R>(fallback, [&]() -> R {
            internal::Control* c = Find(id);
            return c != nullptr ? f(*c) : fallback;
        });
    }

    void EnsureFont();
    QWidget* ParentWindow() const;

    bool Build();
    void BuildControl(const ControlTemplate& ct);
    // Gives the focus to the first control in the template's order that a person can act on
    // (a button, check box, drop-down list or writable edit that is enabled and shown): never
    // to a read-only field.
    void FocusFirstActable();
    void Teardown();

    void SyncProgress(internal::Control& c);
    void SyncCombo(internal::Control& c);
    void SetTimerFor(std::map<uintptr_t, std::unique_ptr<QTimer>>& map, uintptr_t id,
                     unsigned periodMs, std::function<void()> tick);
    void DispatchCommand(int id);
    void DispatchSelChange(int id);
    void ControlTick(int id, uintptr_t timerId);

    void OnWindowCommand(int id) override { DispatchCommand(id); }
    void OnWindowClose() override;
    void OnWindowContextMenu(const QPoint& globalPos) override;
};

}  // namespace ui

namespace ui::internal {

// A control's own window, for the code of a subclassed control.
class HookWindow final : public ControlWindow {
public:
    HookWindow(Dialog::Impl* dialog, int id) : m_dialog(dialog), m_id(id) {}
    uintptr_t SetTimer(uintptr_t id, unsigned periodMs) override;
    bool KillTimer(uintptr_t id) override;
    void Invalidate() override;

private:
    Dialog::Impl* m_dialog;
    int m_id;
};

// The layer's way into a Dialog's state, for the layer's own functions.
struct DialogAccess {
    static Dialog::Impl* Of(Dialog* dialog) { return dialog->m_impl.get(); }
};

}  // namespace ui::internal
