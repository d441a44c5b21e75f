#include "ui/dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextOption>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <map>
#include <vector>

#include "ui/application.h"
#include "ui/internal.h"
#include "ui/threads.h"

namespace ui {
namespace {

using internal::FromQ;
using internal::ToQ;

// The size the system's icons are drawn at, and that an icon static takes.
constexpr int kIconSize = 32;

QColor ToQColor(Color c) {
    return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}

QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}

Rect FromQRect(const QRect& r) {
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

}  // namespace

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

namespace {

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
        option.setTabStopDistance(8.0 * QFontMetricsF(font()).averageCharWidth());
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
    int TabWidth() const override {
        return m_metrics ? static_cast<int>(std::ceil(8.0 * m_metrics->averageCharWidth())) : 0;
    }

private:
    std::unique_ptr<QFontMetricsF> m_metrics;
};

struct Token {
    struct Dialog::Impl* impl = nullptr;
};

int g_handlingDepth = 0;
std::vector<QWidget*> g_pendingDeletes;

QStyle::StandardPixmap ToStandardPixmap(StockIcon icon) {
    switch (icon) {
        case StockIcon::Hand:
            return QStyle::SP_MessageBoxCritical;
        case StockIcon::Asterisk:
            return QStyle::SP_MessageBoxInformation;
        case StockIcon::Exclamation:
            return QStyle::SP_MessageBoxWarning;
        case StockIcon::Question:
            return QStyle::SP_MessageBoxQuestion;
    }
    return QStyle::SP_MessageBoxCritical;
}

}  // namespace

namespace internal {

HandlingScope::HandlingScope() {
    ++g_handlingDepth;
}
HandlingScope::~HandlingScope() {
    --g_handlingDepth;
}

void DeleteWindowLater(QWidget* window) {
    g_pendingDeletes.push_back(window);
    // The deletion runs from the event loop, after the handler that asked for it.
    Post([] {});
}

void FlushDeletes(bool force) {
    if (g_handlingDepth > 0 && !force) {
        return;
    }
    std::vector<QWidget*> windows;
    windows.swap(g_pendingDeletes);
    for (QWidget* w : windows) {
        delete w;
    }
}

}  // namespace internal

struct Dialog::Impl final : public WindowSink {
    Impl(Dialog* owner, const DialogTemplate& t, Dialog* parentDialog)
        : self(owner),
          tpl(t),
          parent(parentDialog),
          caption(t.caption),
          token(std::make_shared<Token>()) {
        token->impl = this;
    }
    ~Impl() override { token->impl = nullptr; }

    Dialog* self;
    DialogTemplate tpl;
    Dialog* parent;
    std::wstring caption;
    std::shared_ptr<Token> token;
    std::atomic<bool> refused{false};
    std::atomic<bool> closing{false};
    KrWindow* window = nullptr;
    std::map<int, Control> controls;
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
    QtMetrics metrics;

    bool WorkerCallsBlocked() const { return refused.load() || closing.load(); }

    Control* Find(int id) {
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
        std::shared_ptr<Token> t = token;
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
        std::shared_ptr<Token> t = token;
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
            if (Control* c = Find(id)) {
                f(*c);
            }
        });
    }

    template <typename R, typename F>
    R ReadItem(int id, R fallback, F f) {
        return Read<R>(fallback, [&]() -> R {
            Control* c = Find(id);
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
    void Teardown();

    void SyncProgress(Control& c) {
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

    void SyncCombo(Control& c) {
        auto* box = static_cast<QComboBox*>(c.widget);
        const QSignalBlocker block(box);
        box->clear();
        for (int i = 0; i < c.combo.GetCount(); ++i) {
            std::wstring text;
            (void)c.combo.GetText(i, &text);
            box->addItem(ToQ(text));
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
        Control* c = Find(id);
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
                menu.addAction(ToQ(text))->setData(id);
            }
        }
        QAction* chosen = menu.exec(globalPos);
        if (chosen != nullptr) {
            self->OnSysCommand(chosen->data().toUInt());
        }
    }
};

namespace {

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

}  // namespace

uintptr_t HookWindow::SetTimer(uintptr_t id, unsigned periodMs) {
    Control* c = m_dialog->Find(m_id);
    if (c == nullptr || id == 0) {
        return 0;
    }
    Dialog::Impl* dialog = m_dialog;
    const int control = m_id;
    m_dialog->SetTimerFor(c->timers, id, periodMs,
                          [dialog, control, id] { dialog->ControlTick(control, id); });
    return id;
}

bool HookWindow::KillTimer(uintptr_t id) {
    Control* c = m_dialog->Find(m_id);
    return c != nullptr && c->timers.erase(id) > 0;
}

void HookWindow::Invalidate() {
    if (Control* c = m_dialog->Find(m_id)) {
        c->widget->update();
    }
}

bool Dialog::Impl::Build() {
    if (!HasApplication() || window != nullptr) {
        return false;
    }
    fontReady = false;  // the language may have changed since the last window
    EnsureFont();
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tpl.systemMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    window = new KrWindow(this, ParentWindow(), flags);
    window->setFont(font);
    window->setFixedSize(units.ToPixelsX(tpl.cx), units.ToPixelsY(tpl.cy));
    window->setWindowTitle(ToQ(caption));
    if (!icon.isNull()) {
        window->setWindowIcon(QIcon(icon));
    }
    ended = false;
    result = 0;
    closing = false;
    for (const auto& ct : tpl.controls) {
        BuildControl(ct);
    }
    // Group boxes only frame the controls inside them.
    for (auto& [id, c] : controls) {
        if (c.kind == ControlKind::GroupBox) {
            c.widget->lower();
        }
    }
    return true;
}

void Dialog::Impl::BuildControl(const ControlTemplate& ct) {
    Control& c = controls[ct.id];
    c = Control{};
    c.id = ct.id;
    c.kind = ct.kind;
    c.style = ct.style;
    c.text = ct.text;
    c.enabled = (ct.style & kStyleDisabled) == 0;
    c.visible = (ct.style & kStyleHidden) == 0;
    const QString text = ToQ(ct.text);
    QRect geometry = ToQRect(units.Map(ct.rect));
    const int id = ct.id;
    Qt::Alignment horizontal = Qt::AlignLeft;
    if ((ct.style & kStyleCentre) != 0) {
        horizontal = Qt::AlignHCenter;
    } else if ((ct.style & kStyleRight) != 0) {
        horizontal = Qt::AlignRight;
    }
    switch (ct.kind) {
        case ControlKind::PushButton: {
            auto* b = new QPushButton(text, window);
            b->setDefault((ct.style & kStyleDefaultButton) != 0);
            QObject::connect(b, &QPushButton::clicked, [this, id] {
                internal::HandlingScope scope;
                DispatchCommand(id);
            });
            c.widget = b;
            break;
        }
        case ControlKind::CheckBox: {
            auto* b = new QCheckBox(text, window);
            QObject::connect(b, &QCheckBox::clicked, [this, id] {
                internal::HandlingScope scope;
                DispatchCommand(id);
            });
            c.widget = b;
            break;
        }
        case ControlKind::GroupBox:
            c.widget = new QGroupBox(text, window);
            break;
        case ControlKind::Static:
        case ControlKind::Icon: {
            auto* l = new KrLabel(window);
            l->control = &c;
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(true);
            l->setContentsMargins(0, 0, 0, 0);
            l->setMargin(0);
            l->setIndent(0);
            l->setAlignment(horizontal | Qt::AlignTop);
            if (ct.kind == ControlKind::Static) {
                l->setText(text);
            }
            c.widget = l;
            break;
        }
        case ControlKind::Frame: {
            auto* f = new QFrame(window);
            f->setFrameShape(geometry.height() <= 2 ? QFrame::HLine : QFrame::Box);
            f->setFrameShadow(QFrame::Sunken);
            c.widget = f;
            break;
        }
        case ControlKind::Edit: {
            auto* e = new QLineEdit(text, window);
            e->setReadOnly((ct.style & kStyleReadOnly) != 0);
            e->setAlignment(horizontal | Qt::AlignVCenter);
            if (e->isReadOnly()) {
                // A read-only edit shows the dialog's face colour behind its text.
                QPalette pal = e->palette();
                pal.setColor(QPalette::Base, pal.color(QPalette::Window));
                e->setPalette(pal);
            }
            e->setCursorPosition(0);
            c.widget = e;
            break;
        }
        case ControlKind::DropDownList: {
            auto* box = new QComboBox(window);
            box->setEditable(false);
            QObject::connect(box, &QComboBox::activated, [this, id](int index) {
                internal::HandlingScope scope;
                if (Control* cc = Find(id)) {
                    (void)cc->combo.SetCurSel(index);
                }
                DispatchSelChange(id);
            });
            // The template's height includes the dropped list; the closed box is one line.
            const int closed = QFontMetrics(font).height() + 10;
            geometry.setHeight(std::min(geometry.height(), closed));
            c.widget = box;
            SyncCombo(c);
            break;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(window);
            bar->setTextVisible(false);
            c.widget = bar;
            SyncProgress(c);
            break;
        }
    }
    c.widget->setGeometry(geometry);
    c.widget->setEnabled(c.enabled);
    c.widget->setVisible(c.visible);
}

void Dialog::Impl::Teardown() {
    if (window == nullptr) {
        return;
    }
    closing = true;
    if (modal) {
        window->done(result);  // a modal run destroyed from a handler ends with it
    }
    self->OnDestroy();
    for (auto& [id, c] : controls) {
        if (c.hook != nullptr) {
            c.hook->OnDestroy();
        }
        c.timers.clear();
        c.hookWindow.reset();
        c.hook = nullptr;
        if (auto* label = dynamic_cast<KrLabel*>(c.widget)) {
            label->control = nullptr;
        }
        QObject::disconnect(c.widget, nullptr, nullptr, nullptr);
    }
    timers.clear();
    controls.clear();
    window->Detach();
    window->hide();
    internal::DeleteWindowLater(window);
    window = nullptr;
    internal::FlushDeletes(false);
    if (mainWindow) {
        PostQuit();
    }
}

namespace internal {

struct DialogAccess {
    static Dialog::Impl* Of(Dialog* dialog) { return dialog->m_impl.get(); }
};

QWidget* WindowOf(Dialog* dialog) {
    return dialog != nullptr ? DialogAccess::Of(dialog)->window : nullptr;
}

bool RefusesWorkers(Dialog* dialog) {
    return dialog != nullptr && DialogAccess::Of(dialog)->WorkerCallsBlocked();
}

}  // namespace internal

// --- Item ---

bool Item::Exists() const {
    if (m_dialog == nullptr) {
        return false;
    }
    auto* d = m_dialog->m_impl.get();
    return d->Read<bool>(false, [d, id = m_id] { return d->Find(id) != nullptr; });
}

void Item::SetText(const std::wstring& text) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [text](Control& c) {
        c.text = text;
        const QString q = ToQ(text);
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::CheckBox:
                static_cast<QAbstractButton*>(c.widget)->setText(q);
                break;
            case ControlKind::GroupBox:
                static_cast<QGroupBox*>(c.widget)->setTitle(q);
                break;
            case ControlKind::Static:
                static_cast<QLabel*>(c.widget)->setText(q);
                break;
            case ControlKind::Edit: {
                auto* e = static_cast<QLineEdit*>(c.widget);
                e->setText(q);
                e->setCursorPosition(0);  // show the start of a text longer than the box
                break;
            }
            default:
                break;
        }
    });
}

std::wstring Item::GetText() const {
    if (m_dialog == nullptr) {
        return {};
    }
    return m_dialog->m_impl->ReadItem<std::wstring>(m_id, {}, [](Control& c) {
        if (c.kind == ControlKind::Edit) {
            return FromQ(static_cast<QLineEdit*>(c.widget)->text());
        }
        return c.text;
    });
}

void Item::Enable(bool enable) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [enable](Control& c) {
        c.enabled = enable;
        c.widget->setEnabled(enable);
    });
}

bool Item::IsEnabled() const {
    if (m_dialog == nullptr) {
        return false;
    }
    return m_dialog->m_impl->ReadItem<bool>(m_id, false, [](Control& c) { return c.enabled; });
}

void Item::Show(bool show) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [show](Control& c) {
        c.visible = show;
        c.widget->setVisible(show);
    });
}

bool Item::IsVisible() const {
    if (m_dialog == nullptr) {
        return false;
    }
    return m_dialog->m_impl->ReadItem<bool>(m_id, false, [](Control& c) { return c.visible; });
}

void Item::SetCheck(int state) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [state](Control& c) {
        if (c.kind == ControlKind::CheckBox) {
            static_cast<QCheckBox*>(c.widget)->setChecked(state == kChecked);
        }
    });
}

int Item::GetCheck() const {
    if (m_dialog == nullptr) {
        return kUnchecked;
    }
    return m_dialog->m_impl->ReadItem<int>(m_id, kUnchecked, [](Control& c) {
        return c.kind == ControlKind::CheckBox && static_cast<QCheckBox*>(c.widget)->isChecked()
                   ? kChecked
                   : kUnchecked;
    });
}

Rect Item::GetRect() const {
    if (m_dialog == nullptr) {
        return {};
    }
    return m_dialog->m_impl->ReadItem<Rect>(
        m_id, {}, [](Control& c) { return FromQRect(c.widget->geometry()); });
}

void Item::Move(const Rect& rect) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [rect](Control& c) { c.widget->setGeometry(ToQRect(rect)); });
}

void Item::SetFocus() {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [](Control& c) { c.widget->setFocus(Qt::OtherFocusReason); });
}

void Item::SetFont(int pixelHeight, int weight) {
    if (m_dialog == nullptr) {
        return;
    }
    auto* d = m_dialog->m_impl.get();
    d->WriteItem(m_id, [d, pixelHeight, weight](Control& c) {
        QFont f = d->font;
        f.setPixelSize(pixelHeight > 0 ? pixelHeight : -pixelHeight);
        f.setWeight(static_cast<QFont::Weight>(weight));
        c.widget->setFont(f);
    });
}

namespace {

void PutIcon(Control& c, const QPixmap& pixmap) {
    if (c.kind != ControlKind::Icon) {
        return;
    }
    static_cast<QLabel*>(c.widget)->setPixmap(pixmap);
    // An icon static takes the size of its icon.
    c.widget->resize(kIconSize, kIconSize);
}

}  // namespace

void Item::SetIcon(StockIcon icon) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [icon](Control& c) {
        const QIcon qicon = c.widget->style()->standardIcon(ToStandardPixmap(icon));
        PutIcon(c, qicon.pixmap(kIconSize, kIconSize));
    });
}

bool Item::SetIconImage(std::span<const uint8_t> image) {
    QPixmap pixmap;
    if (m_dialog == nullptr || !HasApplication() ||
        !pixmap.loadFromData(image.data(), static_cast<uint>(image.size()))) {
        return false;
    }
    pixmap = pixmap.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_dialog->m_impl->WriteItem(m_id, [pixmap](Control& c) { PutIcon(c, pixmap); });
    return true;
}

ControlWindow* Item::Subclass(ControlHook* hook) {
    if (m_dialog == nullptr) {
        return nullptr;
    }
    Dialog::Impl* d = m_dialog->m_impl.get();
    Control* c = d->Find(m_id);
    if (c == nullptr) {
        return nullptr;
    }
    c->hook = hook;
    if (hook == nullptr) {
        c->timers.clear();
        c->hookWindow.reset();
        c->widget->update();
        return nullptr;
    }
    if (!c->hookWindow) {
        c->hookWindow = std::make_unique<HookWindow>(d, m_id);
    }
    c->widget->update();
    return c->hookWindow.get();
}

void Item::Invalidate() {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [](Control& c) { c.widget->update(); });
}

// --- ProgressCtrl ---

void ProgressCtrl::SetRange(int low, int high) {
    if (m_dialog == nullptr) {
        return;
    }
    auto* d = m_dialog->m_impl.get();
    d->WriteItem(m_id, [d, low, high](Control& c) {
        if (c.kind == ControlKind::Progress) {
            (void)c.progress.SetRange(low, high);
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
    const auto range = m_dialog->m_impl->ReadItem<std::pair<int, int>>(
        m_id, {0, 0},
        [](Control& c) { return std::pair<int, int>(c.progress.Low(), c.progress.High()); });
    *low = range.first;
    *high = range.second;
}

namespace {

// Progress writes answer the previous position, which a worker can only have by waiting; they
// are blocking calls then.
template <typename F>
int ProgressChange(Dialog::Impl* d, int id, F change) {
    return d->ReadItem<int>(id, 0, [d, change](Control& c) {
        if (c.kind != ControlKind::Progress) {
            return 0;
        }
        const int previous = change(c.progress);
        d->SyncProgress(c);
        return previous;
    });
}

}  // namespace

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

int ProgressCtrl::StepIt() {
    if (m_dialog == nullptr) {
        return 0;
    }
    return ProgressChange(m_dialog->m_impl.get(), m_id,
                          [](ProgressModel& m) { return m.StepIt(); });
}

// --- ComboBox ---

namespace {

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

void ComboBox::ResetContent() {
    if (m_dialog == nullptr) {
        return;
    }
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
    return m_dialog->m_impl->ReadItem<int>(m_id, kCbErr, [index, data](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.SetItemData(index, data) : kCbErr;
    });
}

intptr_t ComboBox::GetItemData(int index) const {
    if (m_dialog == nullptr) {
        return kCbErr;
    }
    return m_dialog->m_impl->ReadItem<intptr_t>(m_id, kCbErr, [index](Control& c) {
        return c.kind == ControlKind::DropDownList ? c.combo.GetItemData(index)
                                                   : static_cast<intptr_t>(kCbErr);
    });
}

std::wstring ComboBox::GetLBText(int index) const {
    if (m_dialog == nullptr) {
        return {};
    }
    return m_dialog->m_impl->ReadItem<std::wstring>(m_id, {}, [index](Control& c) {
        std::wstring text;
        (void)c.combo.GetText(index, &text);
        return text;
    });
}

// --- Dialog ---

Dialog::Dialog(const DialogTemplate& dialogTemplate, Dialog* parent)
    : m_impl(std::make_unique<Impl>(this, dialogTemplate, parent)) {}

Dialog::~Dialog() {
    // The window goes with the object; the derived part is gone already, so only the layer's
    // own teardown runs.
    if (m_impl->window != nullptr) {
        Invoke([this] { m_impl->Teardown(); });
    }
}

const DialogTemplate& Dialog::Template() const {
    return m_impl->tpl;
}

int Dialog::DoModal() {
    if (!HasApplication()) {
        return -1;
    }
    if (!IsUiThread()) {
        Dialog* parent = m_impl->parent;
        if (parent != nullptr && parent->RefusesWorkerCalls()) {
            return -1;
        }
        int answer = -1;
        Invoke([&] {
            if (parent == nullptr || !parent->RefusesWorkerCalls()) {
                answer = DoModal();
            }
        });
        return answer;
    }
    Impl* d = m_impl.get();
    if (!d->Build()) {
        return -1;
    }
    d->modal = true;
    (void)OnInitDialog();
    if (!d->ended && d->window != nullptr) {
        d->window->setWindowModality(d->ParentWindow() != nullptr ? Qt::WindowModal
                                                                  : Qt::ApplicationModal);
        d->window->exec();
    }
    const int answer = d->result;
    d->Teardown();
    return answer;
}

bool Dialog::Create(bool show) {
    if (!HasApplication()) {
        return false;
    }
    if (!IsUiThread()) {
        bool answer = false;
        Invoke([&] { answer = Create(show); });
        return answer;
    }
    Impl* d = m_impl.get();
    if (!d->Build()) {
        return false;
    }
    d->modal = false;
    (void)OnInitDialog();
    if (show && d->window != nullptr) {
        d->window->show();
    }
    return d->window != nullptr;
}

void Dialog::EndDialog(int result) {
    Impl* d = m_impl.get();
    d->Write([d, result] {
        d->result = result;
        d->ended = true;
        if (d->window == nullptr) {
            return;
        }
        if (d->modal) {
            d->window->done(result);
        } else {
            d->window->hide();
        }
    });
}

void Dialog::DestroyWindow() {
    Impl* d = m_impl.get();
    d->Write([d] { d->Teardown(); });
}

bool Dialog::HasWindow() const {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d] { return d->window != nullptr; });
}

void Dialog::ShowWindow(bool show) {
    Impl* d = m_impl.get();
    d->Write([d, show] {
        if (d->window != nullptr) {
            d->window->setVisible(show);
        }
    });
}

bool Dialog::IsWindowVisible() const {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d] { return d->window != nullptr && d->window->isVisible(); });
}

void Dialog::SetMainWindow() {
    Impl* d = m_impl.get();
    d->Write([d] { d->mainWindow = true; });
}

void Dialog::RefuseWorkerCalls() {
    m_impl->refused = true;
}

bool Dialog::RefusesWorkerCalls() const {
    return m_impl->WorkerCallsBlocked();
}

void Dialog::SetWindowText(const std::wstring& text) {
    Impl* d = m_impl.get();
    d->Write([d, text] {
        d->caption = text;
        if (d->window != nullptr) {
            d->window->setWindowTitle(ToQ(text));
        }
    });
}

std::wstring Dialog::GetWindowText() const {
    Impl* d = m_impl.get();
    return d->Read<std::wstring>({}, [d] { return d->caption; });
}

Rect Dialog::GetClientRect() const {
    Impl* d = m_impl.get();
    return d->Read<Rect>({}, [d] {
        return d->window != nullptr ? Rect{0, 0, d->window->width(), d->window->height()} : Rect{};
    });
}

void Dialog::SetClientSize(Size size) {
    Impl* d = m_impl.get();
    d->Write([d, size] {
        if (d->window != nullptr) {
            d->window->setFixedSize(size.cx, size.cy);
        }
    });
}

Rect Dialog::GetWindowRect() const {
    Impl* d = m_impl.get();
    return d->Read<Rect>({}, [d] {
        if (d->window == nullptr) {
            return Rect{};
        }
        const QPoint origin = d->window->mapToGlobal(QPoint(0, 0));
        return Rect::FromSize(origin.x(), origin.y(), d->window->width(), d->window->height());
    });
}

void Dialog::SetFocus() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            d->window->activateWindow();
            d->window->setFocus(Qt::OtherFocusReason);
        }
    });
}

bool Dialog::SetWindowIcon(std::span<const uint8_t> image) {
    QPixmap pixmap;
    if (!HasApplication() || !pixmap.loadFromData(image.data(), static_cast<uint>(image.size()))) {
        return false;
    }
    Impl* d = m_impl.get();
    d->Write([d, pixmap] {
        d->icon = pixmap;
        if (d->window != nullptr) {
            d->window->setWindowIcon(QIcon(pixmap));
        }
    });
    return true;
}

uintptr_t Dialog::SetTimer(uintptr_t id, unsigned periodMs) {
    Impl* d = m_impl.get();
    return d->Read<uintptr_t>(0, [this, d, id, periodMs]() -> uintptr_t {
        if (d->window == nullptr || id == 0) {
            return 0;
        }
        d->SetTimerFor(d->timers, id, periodMs, [this, id] { OnTimer(id); });
        return id;
    });
}

bool Dialog::KillTimer(uintptr_t id) {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d, id] { return d->timers.erase(id) > 0; });
}

bool Dialog::HasSystemMenu() const {
    return m_impl->tpl.systemMenu;
}

void Dialog::AppendSystemMenuSeparator() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->tpl.systemMenu) {
            d->sysMenu.emplace_back(0u, std::wstring());
        }
    });
}

void Dialog::AppendSystemMenuItem(unsigned id, const std::wstring& text) {
    Impl* d = m_impl.get();
    d->Write([d, id, text] {
        if (d->tpl.systemMenu && id != 0) {
            d->sysMenu.emplace_back(id, text);
        }
    });
}

BaseUnits Dialog::GetBaseUnits() {
    m_impl->EnsureFont();
    return m_impl->units;
}

const TextMetrics& Dialog::Metrics() {
    m_impl->EnsureFont();
    return m_impl->metrics;
}

void Dialog::Click(int id) {
    Impl* d = m_impl.get();
    d->Write([d, id] {
        Control* c = d->Find(id);
        if (c == nullptr || !c->enabled || !c->visible) {
            return;  // nobody can click what is disabled or hidden
        }
        if (c->kind == ControlKind::CheckBox) {
            auto* box = static_cast<QCheckBox*>(c->widget);
            box->setChecked(!box->isChecked());
        }
        if (c->kind == ControlKind::PushButton || c->kind == ControlKind::CheckBox) {
            d->DispatchCommand(id);
        }
    });
}

void Dialog::ChooseEntry(int comboId, int index) {
    Impl* d = m_impl.get();
    d->Write([d, comboId, index] {
        Control* c = d->Find(comboId);
        if (c == nullptr || c->kind != ControlKind::DropDownList || !c->enabled || !c->visible ||
            index < 0 || index >= c->combo.GetCount()) {
            return;
        }
        (void)c->combo.SetCurSel(index);
        d->SyncCombo(*c);
        d->DispatchSelChange(comboId);
    });
}

void Dialog::PressEscape() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            d->DispatchCommand(kIdCancel);
        }
    });
}

void Dialog::PressCloseBox() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            d->OnWindowClose();
        }
    });
}

void Dialog::ChooseSystemMenuItem(unsigned id) {
    Impl* d = m_impl.get();
    d->Write([this, d, id] {
        if (d->window != nullptr && d->tpl.systemMenu) {
            OnSysCommand(id);
        }
    });
}

bool Dialog::RenderToPng(const std::string& path) {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d, &path] {
        if (d->window == nullptr) {
            return false;
        }
        const QPixmap body = d->window->grab();
        // Offscreen windows have no frame: draw a plain caption bar so that the caption's text
        // is seen as well.
        QFont captionFont = d->font;
        captionFont.setWeight(QFont::Bold);
        const QFontMetrics fm(captionFont);
        const int bar = fm.height() + 10;
        QImage image(body.width() + 2, body.height() + bar + 1, QImage::Format_RGB32);
        image.fill(QColor(0x40, 0x40, 0x40));
        QPainter p(&image);
        p.fillRect(QRect(1, 1, body.width(), bar - 1), QColor(0x2B, 0x57, 0x9A));
        p.setFont(captionFont);
        p.setPen(Qt::white);
        const QRect textRect(8, 1, body.width() - 12, bar - 1);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   fm.elidedText(ToQ(d->caption), Qt::ElideRight, textRect.width()));
        p.drawPixmap(1, bar, body);
        p.end();
        return image.save(QString::fromStdString(path), "PNG");
    });
}

void Dialog::OnClicked(int id, std::function<void()> handler) {
    m_impl->clickHandlers[id] = std::move(handler);
}

void Dialog::OnSelChange(int id, std::function<void()> handler) {
    m_impl->selHandlers[id] = std::move(handler);
}

}  // namespace ui
