// The test program's Application, on the main thread, for every window test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/gui/gui_support.h"
#include "tests/support/fat_check.h"
#include "ui/application.h"
#include "ui/message_box.h"
#include "ui/threads.h"

namespace krtest {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        (void)ui::PumpMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

namespace {

void PollForModal(std::function<void(QWidget*)> act, std::chrono::steady_clock::time_point end) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
        act(modal);
        return;
    }
    if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no modal window opened";
        return;
    }
    QTimer::singleShot(1, [act = std::move(act), end] { PollForModal(act, end); });
}

}  // namespace

void WhenModalOpens(std::function<void(QWidget*)> act, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    ui::Post([act = std::move(act), end] { PollForModal(act, end); });
}

namespace {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt keeps its runtime files in a folder of the test program's own, made here and
        // removed at the end, never in a shared /tmp/runtime-<user> it would make otherwise.
        m_runtime = std::make_unique<TempDir>();
        // Qt takes a runtime folder only its user can enter.
        std::filesystem::permissions(m_runtime->Path(), std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", m_runtime->Path().c_str(), 1);
        (void)ui::SelectPlatform();
        m_app = std::make_unique<ui::Application>(m_argc, m_argv);
        // Tests choose per case whether boxes are shown or answered.
        (void)ui::SetBoxAnswerer(nullptr);
    }
    void TearDown() override {
        m_app.reset();
        m_runtime.reset();
    }

private:
    int m_argc = 1;
    char m_name[16] = "gui_tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<TempDir> m_runtime;
    std::unique_ptr<ui::Application> m_app;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
}  // namespace krtest
