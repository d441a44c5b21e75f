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

}  // namespace
