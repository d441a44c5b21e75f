// Device changes from udev: which events count, and the monitor itself against umockdev's test
// bed, which stands in for the udev daemon's netlink messages. The test bed needs its preload
// library in the process, so the monitor's test runs itself again under umockdev-wrapper.
#include "plat/linux/udev_device_changes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/change_notices.h"
#include "tests/support/trace_recorder.h"

namespace {

constexpr const char* kChildVariable = "KRVX_UNDER_UMOCKDEV";

struct EventRow {
    const char* subsystem;
    const char* action;
    bool counts;
};

TEST(UdevDeviceChangeEvents, OnlyAddAndRemoveOfTheWatchedSubsystems) {
    const EventRow rows[] = {
        {"block", "add", true},     {"block", "remove", true}, {"usb", "add", true},
        {"usb", "remove", true},    {"hidraw", "add", true},   {"hidraw", "remove", true},
        {"block", "change", false}, {"usb", "bind", false},    {"usb", "unbind", false},
        {"block", "move", false},   {"input", "add", false},   {"scsi", "remove", false},
        {"", "add", false},         {"block", "", false},      {"Block", "add", false},
    };
    for (const EventRow& row : rows) {
        EXPECT_EQ(plat::lnx::IsDeviceChangeEvent(row.subsystem, row.action), row.counts)
            << row.subsystem << " " << row.action;
    }
}

// What runs inside umockdev-wrapper.
void MonitorUnderTestBed() {
    UMockdevTestbed* bed = umockdev_testbed_new();
    ASSERT_NE(bed, nullptr);
    // The test bed tells of each device it adds: they are added before anyone listens.
    gchar* disk = umockdev_testbed_add_device(bed, "block", "sdz", nullptr, "size", "2048", nullptr,
                                              "DEVTYPE", "disk", nullptr);
    gchar* usb = umockdev_testbed_add_device(bed, "usb", "1-9", nullptr, "idVendor", "e5a7",
                                             nullptr, "DEVTYPE", "usb_device", nullptr);
    gchar* hid = umockdev_testbed_add_device(bed, "hidraw", "hidraw9", nullptr, nullptr, nullptr);
    gchar* input = umockdev_testbed_add_device(bed, "input", "event99", nullptr, nullptr, nullptr);
    ASSERT_TRUE(disk && usb && hid && input);

    krtest::ChangeNotices notices;
    plat::lnx::UdevDeviceChanges source;
    auto subscription = source.Subscribe(notices.Listener());
    ASSERT_NE(subscription, nullptr);

    umockdev_testbed_uevent(bed, input, "add");
    umockdev_testbed_uevent(bed, disk, "change");
    umockdev_testbed_uevent(bed, disk, "add");
    umockdev_testbed_uevent(bed, usb, "remove");
    umockdev_testbed_uevent(bed, hid, "add");
    EXPECT_TRUE(notices.WaitFor(3));
    // The events come in order: once the last one below is told, the ignored ones above were
    // passed over rather than still on their way.
    umockdev_testbed_uevent(bed, input, "remove");
    umockdev_testbed_uevent(bed, hid, "remove");
    EXPECT_TRUE(notices.WaitFor(4));
    EXPECT_EQ(notices.Count(), 4);

    // Once the subscription is dropped nothing more is told.
    subscription.reset();
    umockdev_testbed_uevent(bed, disk, "remove");
    EXPECT_EQ(notices.Count(), 4);

    g_free(disk);
    g_free(usb);
    g_free(hid);
    g_free(input);
    g_object_unref(bed);
}

TEST(UdevDeviceChanges, TellsAddedAndRemovedDevicesUntilDropped) {
    if (std::getenv(kChildVariable) != nullptr) {
        MonitorUnderTestBed();
        return;
    }
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kChildVariable, "1", 1);
        // The sanitizers' runtime would refuse the preload library in front of it.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
        ::execl(KRVX_UMOCKDEV_WRAPPER, KRVX_UMOCKDEV_WRAPPER, self.c_str(),
                "--gtest_filter=UdevDeviceChanges.TellsAddedAndRemovedDevicesUntilDropped",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run under umockdev-wrapper failed";
}

// libudev made to fail at each of the calls that make a monitor: what was made is let go, and
// the trace says which call it was and its errno.
class FailingUdev final : public plat::lnx::UdevApi {
public:
    enum class Step { New, Monitor, Match, Enable, StopEvent, None };
    explicit FailingUdev(Step failing, int matchesBeforeFailure = 0)
        : m_failing(failing), m_matchesLeft(matchesBeforeFailure) {}

    udev* New() override {
        if (m_failing == Step::New) {
            errno = ENOMEM;
            return nullptr;
        }
        ++contexts;
        return reinterpret_cast<udev*>(&m_context);
    }
    udev_monitor* NewMonitor(udev*, const char*) override {
        if (m_failing == Step::Monitor) {
            errno = EPROTONOSUPPORT;  // no netlink in this container
            return nullptr;
        }
        ++monitors;
        return reinterpret_cast<udev_monitor*>(&m_monitor);
    }
    int AddSubsystemMatch(udev_monitor*, const char*) override {
        return m_failing == Step::Match && m_matchesLeft-- == 0 ? -ENOMEM : 0;
    }
    int EnableReceiving(udev_monitor*) override { return m_failing == Step::Enable ? -EACCES : 0; }
    int NewStopEvent() override {
        errno = EMFILE;
        return -1;  // the step that follows would make a real subscription
    }
    void UnrefMonitor(udev_monitor*) override { --monitors; }
    void Unref(udev*) override { --contexts; }

    int contexts = 0;  // made and not let go
    int monitors = 0;

private:
    Step m_failing;
    int m_matchesLeft;
    int m_context = 0;
    int m_monitor = 0;
};

TEST(UdevDeviceChanges, EachFailureToMakeTheMonitorSaysWhichCallItWas) {
    using Step = FailingUdev::Step;
    struct Row {
        Step step;
        int matchesBeforeFailure;
        const char* line;
    };
    const Row rows[] = {
        {Step::New, 0, "udev: udev_new failed: errno 12 ("},
        {Step::Monitor, 0, "udev: udev_monitor_new_from_netlink udev failed: errno 93 ("},
        {Step::Match, 0,
         "udev: udev_monitor_filter_add_match_subsystem_devtype block failed: "
         "errno 12 ("},
        {Step::Match, 2,
         "udev: udev_monitor_filter_add_match_subsystem_devtype hidraw failed: "
         "errno 12 ("},
        {Step::Enable, 0, "udev: udev_monitor_enable_receiving failed: errno 13 ("},
        {Step::StopEvent, 0, "udev: eventfd failed: errno 24 ("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FailingUdev api(row.step, row.matchesBeforeFailure);
        plat::lnx::UdevDeviceChanges source(api);
        krtest::TraceRecorder trace;
        EXPECT_EQ(source.Subscribe([] {}), nullptr);
        const std::vector<std::string> lines = trace.Lines();
        ASSERT_EQ(lines.size(), 1u) << trace.Joined();
        EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0];
        EXPECT_EQ(api.contexts, 0);
        EXPECT_EQ(api.monitors, 0);
    }
}

}  // namespace
