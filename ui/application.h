#pragma once
// The windowing system of the program: choosing the display platform, the one application
// object, and the UI thread it lives on.
#include <cstdint>
#include <memory>

namespace ui {

// Chooses Qt's offscreen platform when there is no display (neither DISPLAY nor WAYLAND_DISPLAY
// set) and QT_QPA_PLATFORM does not already name a platform. Call it before Application exists.
// Returns true when it chose the offscreen platform.
bool SelectPlatform();

// The program's single application object. The thread that constructs it becomes the UI
// thread: every window lives there and every call from another thread is carried there.
// Construct it once, on the main thread, before any dialog; destroy it after every dialog and
// after every thread that calls into the layer has ended.
class Application {
public:
    // argc and argv must outlive the object (Qt keeps references to them).
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // True when windows are drawn into memory only (the offscreen platform): nobody can answer
    // a box there, so boxes are answered at once on stderr (see message_box.h).
    bool IsOffscreen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// True when an Application exists.
bool HasApplication();
// True on the UI thread. Any thread.
bool IsUiThread();

// The language the windows show their texts in (a LANGID). It picks the font families: Japanese,
// Korean and both Chinese languages draw with a font of their script. The default is the user's
// language; set it before dialogs are created. UI thread.
void SetUiLanguage(uint16_t langId);
uint16_t UiLanguage();

}  // namespace ui
