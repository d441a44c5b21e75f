/*
 * Owns the QApplication and the process-wide facts around it: whether it exists, which thread
 * built it, the UI language, the screen size and the palette colours. SelectPlatform has to run
 * first, because Qt reads QT_QPA_PLATFORM while a QApplication is being constructed. The
 * Application constructor then publishes the thread id, the flag and, offscreen, a box answerer
 * before it starts the bridge; the destructor undoes these steps in reverse. Thread, screen and
 * colour queries test the flag first and have a fallback answer without an application.
 */
#include "ui/application.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "plat/locale.h"
#include "ui/control_hook.h"
#include "ui/internal.h"
#include "ui/message_box.h"
#include "ui/text_metrics.h"

namespace ui {
namespace {

std::atomic<bool> g_hasApplication{false};
// Read by IsUiThread on every thread, also while the application is being torn down.
std::atomic<std::thread::id> g_uiThread{};
uint16_t g_uiLanguage = 0;  // 0: not chosen yet, the user's language

// An empty variable counts as unset: DISPLAY="" with the other two missing still selects the
// offscreen platform.
bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

class QtScreen final : public ScreenInfo {
public:
    Size ScreenSize() const override {
        if (!HasApplication()) {
            return {};
        }
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return {};
        }
        const QRect r = screen->geometry();
        return {r.width(), r.height()};
    }
};

}  // namespace

bool SelectPlatform() {
    if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) {
        return false;
    }
    // The last argument makes setenv overwrite, which is needed when the variable exists but is
    // empty.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

struct Application::Impl {
    std::unique_ptr<QApplication> app;
    bool offscreen = false;
    HeadlessBoxes headless;
    BoxAnswerer* previousAnswerer = nullptr;
    bool installedHeadless = false;
};

Application::Application(int& argc, char** argv) : m_impl(std::make_unique<Impl>()) {
    // Stored before the flag is raised: IsUiThread reads the flag first, so the id is in place
    // once it sees true.
    g_uiThread = std::this_thread::get_id();
    m_impl->app = std::make_unique<QApplication>(argc, argv);
    // Every window of the program is laid out in fixed dialog units; one style everywhere keeps
    // their controls looking as they were laid out, on any desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    m_impl->offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    g_hasApplication = true;
    if (m_impl->offscreen) {
        m_impl->previousAnswerer = SetBoxAnswerer(&m_impl->headless);
        m_impl->installedHeadless = true;
    }
    internal::StartBridge();
}

Application::~Application() {
    internal::StopBridge();
    // An answerer that someone else installed in the meantime is left alone; ours must go before
    // Impl, which holds it, is freed.
    if (m_impl->installedHeadless && CurrentBoxAnswerer() == &m_impl->headless) {
        SetBoxAnswerer(m_impl->previousAnswerer);
    }
    g_hasApplication = false;
    m_impl->app.reset();
    g_uiThread = std::thread::id{};
}

bool Application::IsOffscreen() const {
    return m_impl->offscreen;
}

bool HasApplication() {
    return g_hasApplication.load();
}

bool IsUiThread() {
    return HasApplication() && std::this_thread::get_id() == g_uiThread.load();
}

void SetUiLanguage(uint16_t langId) {
    g_uiLanguage = langId;
}

uint16_t UiLanguage() {
    // The looked-up language is kept for later calls; SetUiLanguage(0) makes the next call look it
    // up again.
    if (g_uiLanguage == 0) {
        g_uiLanguage = plat::UserDefaultLangId();
    }
    return g_uiLanguage;
}

Color GetSysColor(SysColor which) {
    if (!HasApplication()) {
        return which == SysColor::ButtonText ? Rgb(0, 0, 0) : Rgb(0xF0, 0xF0, 0xF0);
    }
    const QColor c = QApplication::palette().color(
        which == SysColor::ButtonText ? QPalette::ButtonText : QPalette::Button);
    return Rgb(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
               static_cast<uint8_t>(c.blue()));
}

const ScreenInfo& PrimaryScreen() {
    static const QtScreen screen;
    return screen;
}

}  // namespace ui
