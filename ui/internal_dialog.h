#pragma once
// What a Dialog keeps behind its handles: the Qt window, its controls and the state Windows would
// keep for them. Shared by the files that carry out Dialog (dialog.cpp), the window's building and
// teardown (dialog_window.cpp), Item (dialog_item.cpp), ProgressCtrl (dialog_progress.cpp) and
// ComboBox (dialog_combo.cpp). Never included outside ui/: it names Qt types.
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

inline QColor ToQColor(Color c) {
    return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}

inline QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}

inline Rect FromQRect(const QRect& r) {
    return Rect::FromSize(r.x(), r.y(), r.width(), r.height());
}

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
    void reject() override {
        if (m_sink != nullptr) {
            internal::HandlingScope scope;
            m_sink->OnWindowCommand(kIdCancel);
        }
    }
    void accept() override {
        if (m_sink != nullptr) {
            internal::HandlingScope scope;
            m_sink->OnWindowCommand(kIdOk);
        }
    }
    // The close box: the dialog decides, as a Cancel.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (m_sink != nullptr) {
            internal::HandlingScope scope;
            m_sink->OnWindowClose();
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (m_sink != nullptr) {
            internal::HandlingScope scope;
            m_sink->OnWindowContextMenu(event->globalPos());
        }
    }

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
inline int TabStop(const QFontMetricsF& metrics) {
    return static_cast<int>(std::ceil(8.0 * metrics.averageCharWidth()));
}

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
    void paintEvent(QPaintEvent* event) override {
        if (!pixmap().isNull()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        QPalette pal = palette();
        Color text = 0;
        Color back = 0;
        if (control != nullptr && control->hook != nullptr &&
            control->hook->CtlColor(&text, &back)) {
            painter.fillRect(rect(), ToQColor(back));
            pal.setColor(QPalette::WindowText, ToQColor(text));
        }
        QTextOption option(alignment());
        option.setWrapMode(wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
        option.setTabStopDistance(TabStop(QFontMetricsF(font())));
        painter.setPen(
            pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        painter.setFont(font());
        painter.drawText(QRectF(contentsRect()), this->text(), option);
    }
};

class QtMetrics final : public TextMetrics {
public:
    void SetFont(const QFont& font) { m_metrics = std::make_unique<QFontMetricsF>(font); }
    // Widths round up, so that a static as wide as its widest line never wraps that line.
    Size Extent(std::wstring_view text) const override {
        if (!m_metrics) {
            return {};
        }
        const QString s = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
        return {static_cast<int>(std::ceil(m_metrics->horizontalAdvance(s))),
                static_cast<int>(std::ceil(m_metrics->height()))};
    }
    int TabWidth() const override { return m_metrics ? TabStop(*m_metrics) : 0; }
    // Laid out as a static paints it (KrLabel), so that a text measured here is drawn in as
    // many lines.
    Size WrappedExtent(std::wstring_view text, int width) const override {
        if (!m_metrics) {
            return {};
        }
        const QString s = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
        const QRectF bounds = m_metrics->boundingRect(QRectF(0, 0, width, kUnbounded),
                                                      kStaticTextFlags, s, TabStop(*m_metrics));
        return {static_cast<int>(std::ceil(bounds.width())),
                static_cast<int>(std::ceil(bounds.height()))};
    }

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
    Impl(Dialog* owner, const DialogTemplate& t, Dialog* parentDialog)
        : self(owner),
          tpl(t),
          parent(parentDialog),
          caption(t.caption),
          token(std::make_shared<internal::Token>()) {
        token->impl = this;
    }
    ~Impl() override { token->impl = nullptr; }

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

    internal::Control* Find(int id) {
        auto it = controls.find(id);
        return it == controls.end() ? nullptr : &it->second;
    }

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

    void EnsureFont() {
        if (fontReady || !HasApplication()) {
            return;
        }
        font = internal::DialogFont(tpl.font);
        const QFontMetrics fm(font);
        units = BaseUnits::FromFont(
            fm.horizontalAdvance(QString::fromWCharArray(kBaseUnitAlphabet)), fm.height());
        metrics.SetFont(font);
        fontReady = true;
    }

    QWidget* ParentWindow() const {
        return parent != nullptr && parent->m_impl->window != nullptr ? parent->m_impl->window
                                                                      : nullptr;
    }

    bool Build();
    void BuildControl(const ControlTemplate& ct);
    // Gives the focus to the first control in the template's order that a person can act on
    // (a button, check box, drop-down list or writable edit that is enabled and shown): never
    // to a read-only field.
    void FocusFirstActable();
    void Teardown();

    void SyncProgress(internal::Control& c) {
        auto* bar = static_cast<QProgressBar*>(c.widget);
        if (c.progress.Low() < c.progress.High()) {
            bar->setRange(c.progress.Low(), c.progress.High());
            bar->setValue(c.progress.Pos());
        } else {
            // Equal ends draw an empty bar (Qt would animate a "busy" bar for them).
            bar->setRange(0, 1);
            bar->setValue(0);
        }
    }

    void SyncCombo(internal::Control& c) {
        auto* box = static_cast<QComboBox*>(c.widget);
        const QSignalBlocker block(box);
        box->clear();
        for (int i = 0; i < c.combo.GetCount(); ++i) {
            std::wstring text;
            (void)c.combo.GetText(i, &text);
            box->addItem(internal::ToQ(text));
        }
        box->setCurrentIndex(c.combo.GetCurSel());
    }

    void SetTimerFor(std::map<uintptr_t, std::unique_ptr<QTimer>>& map, uintptr_t id,
                     unsigned periodMs, std::function<void()> tick) {
        auto& timer = map[id];
        if (!timer) {
            timer = std::make_unique<QTimer>();
            QObject::connect(timer.get(), &QTimer::timeout, [tick = std::move(tick)] {
                internal::HandlingScope scope;
                tick();
            });
        }
        timer->start(static_cast<int>(periodMs));
    }

    void DispatchCommand(int id) {
        auto it = clickHandlers.find(id);
        if (it != clickHandlers.end()) {
            const std::function<void()> handler = it->second;
            handler();
        } else if (id == kIdOk) {
            self->OnOK();
        } else if (id == kIdCancel) {
            self->OnCancel();
        }
    }

    void DispatchSelChange(int id) {
        auto it = selHandlers.find(id);
        if (it != selHandlers.end()) {
            const std::function<void()> handler = it->second;
            handler();
        }
    }

    void ControlTick(int id, uintptr_t timerId) {
        internal::Control* c = Find(id);
        if (c != nullptr && c->hook != nullptr) {
            (void)c->hook->OnTimer(timerId);  // false: the default handling, which does nothing
        }
    }

    void OnWindowCommand(int id) override { DispatchCommand(id); }
    void OnWindowClose() override {
        if (tpl.systemMenu) {
            DispatchCommand(kIdCancel);
        }
    }
    void OnWindowContextMenu(const QPoint& globalPos) override {
        if (!tpl.systemMenu || sysMenu.empty() || window == nullptr) {
            return;
        }
        QMenu menu(window);
        for (const auto& [id, text] : sysMenu) {
            if (id == 0) {
                menu.addSeparator();
            } else {
                menu.addAction(internal::ToQ(text))->setData(id);
            }
        }
        QAction* chosen = menu.exec(globalPos);
        if (chosen != nullptr) {
            self->OnSysCommand(chosen->data().toUInt());
        }
    }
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
