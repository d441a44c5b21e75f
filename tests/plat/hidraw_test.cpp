// The hidraw backend on a fixture tree (a fake sysfs with real report descriptors, and /dev
// nodes that are plain files or FIFOs), the report-descriptor parser, and the timed writer.
//
// Needs a real device, written and reviewed but not run here: the kernel's hidraw write to a
// player in HID recovery mode (interrupt OUT or SET_REPORT), and the node's permissions set by
// the udev rule. Everything the backend decides itself runs below.
#include <fcntl.h>
#include <linux/hid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "plat/hid.h"
#include "plat/linux/hidraw.h"
#include "sim/sim_clock.h"
#include "tests/support/image_builder.h"

namespace {

using krtest::Bytes;
namespace fs = std::filesystem;
using plat::lnx::HidrawBus;

// A vendor-defined device with numbered reports: output reports 1 and 2 of 64 bytes, an input
// report 3 of 13 bytes.
const Bytes kVendorDescriptor = {
    0x06, 0x00, 0xFF,                                // Usage Page (vendor 0xFF00)
    0x09, 0x01,                                      // Usage 1
    0xA1, 0x01,                                      // Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,        // 0..255, 8 bits
    0x85, 0x01, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02,  // Report 1: 64 x Output
    0x85, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02,  // Report 2: 64 x Output
    0x85, 0x03, 0x95, 0x0D, 0x09, 0x01, 0x81, 0x02,  // Report 3: 13 x Input
    0xC0,
};

// The boot keyboard of the USB HID class definition (no report ids): 8-byte input, 1-byte LED
// output.
const Bytes kKeyboardDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// A three-button mouse: input only.
const Bytes kMouseDescriptor = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
    0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0,
};

TEST(ReportDescriptor, Lengths) {
    // Push/Pop: 32 x 8 bits pushed, 4 x 8 bits used, popped back to 32 x 8 for a second field.
    const Bytes pushPop = {0x75, 0x08, 0x95, 0x20, 0xA4, 0x95, 0x04, 0x91, 0x02, 0xB4, 0x91, 0x02};
    // A long item (0xFE, size, tag, data) in the middle is skipped whole.
    const Bytes longItem = {0x75, 0x08, 0x95, 0x1F, 0xFE, 0x03, 0x10, 0x91, 0x91, 0x91, 0x91, 0x02};
    // Cut inside the second output item: only the first counts.
    const Bytes truncated = {0x75, 0x08, 0x95, 0x40, 0x85, 0x01, 0x91, 0x02, 0x85, 0x02, 0x96};
    struct Case {
        const char* name;
        Bytes descriptor;
        uint16_t input, output, feature;
    };
    const Case cases[] = {
        {"vendor, numbered reports", kVendorDescriptor, 14, 65, 0},
        {"boot keyboard", kKeyboardDescriptor, 9, 2, 0},
        {"mouse", kMouseDescriptor, 4, 0, 0},
        {"push and pop", pushPop, 0, 37, 0},
        {"long item", longItem, 0, 32, 0},
        {"truncated", truncated, 0, 65, 0},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const plat::HidCaps caps = plat::ParseReportDescriptor(c.descriptor);
        EXPECT_EQ(caps.inputReportByteLength, c.input);
        EXPECT_EQ(caps.outputReportByteLength, c.output);
        EXPECT_EQ(caps.featureReportByteLength, c.feature);
    }
    EXPECT_EQ(plat::ParseReportDescriptor(kVendorDescriptor).usagePage, 0xFF00);
    EXPECT_EQ(plat::ParseReportDescriptor(kKeyboardDescriptor).usage, 6);
}

TEST(ReportDescriptor, LargestDescriptorTheKernelHands) {
    // HID_MAX_DESCRIPTOR_SIZE bytes of Report Count items around one output field.
    Bytes d = {0x75, 0x08, 0x95, 0x40, 0x91, 0x02};
    while (d.size() + 2 <= HID_MAX_DESCRIPTOR_SIZE) {
        d.insert(d.end(), {0x95, 0x01});
    }
    EXPECT_EQ(plat::ParseReportDescriptor(d).outputReportByteLength, 65);
}

TEST(HidUevent, IdLine) {
    using plat::lnx::ParseHidUevent;
    auto id = ParseHidUevent("DRIVER=hid-generic\nHID_ID=0003:0000E5A7:00007D00\nHID_NAME=x\n");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->bus, 3);
    EXPECT_EQ(id->vendor, 0xE5A7);
    EXPECT_EQ(id->product, 0x7D00);
    EXPECT_FALSE(ParseHidUevent("HID_NAME=x\n"));
    EXPECT_FALSE(ParseHidUevent("HID_ID=0003:0000E5A7\n"));
    EXPECT_FALSE(ParseHidUevent("HID_ID=0003:0001E5A7:00007D00\n"));  // not a 16-bit id
}

class HidrawFixture : public ::testing::Test {
protected:
    HidrawFixture()
        : m_sys(m_root.Path() / "sys"), m_dev(m_root.Path() / "dev"), m_bus(m_sys, m_dev) {
        fs::create_directories(m_dev);
        fs::create_directories(m_sys / "class" / "hidraw");
    }

    // A hidraw node: sysfs entry with its uevent and descriptor, and a /dev node.
    void AddNode(const std::string& name, const std::string& hidId, const Bytes& descriptor,
                 bool fifo = false) {
        const fs::path device = m_sys / "class" / "hidraw" / name / "device";
        fs::create_directories(device);
        if (!hidId.empty()) {
            std::ofstream(device / "uevent")
                << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Test\n";
        }
        krtest::WriteFile(device / "report_descriptor", descriptor);
        if (fifo) {
            ASSERT_EQ(::mkfifo((m_dev / name).c_str(), 0600), 0);
        } else {
            krtest::WriteFile(m_dev / name, {});
        }
    }

    krtest::ScratchFolder m_root;
    fs::path m_sys;
    fs::path m_dev;
    HidrawBus m_bus;
};

TEST_F(HidrawFixture, InterfacesInWindowsFormAndNodeOrder) {
    AddNode("hidraw10", "0003:0000E5A7:00007E00", kVendorDescriptor);
    AddNode("hidraw0", "0003:0000046D:0000C31C", kKeyboardDescriptor);
    AddNode("hidraw2", "", kMouseDescriptor);  // no uevent: its detail cannot be read
    AddNode("hidraw1", "0003:0000E5A7:00007D00", kVendorDescriptor);
    std::vector<plat::InterfaceEntry> entries;
    ASSERT_TRUE(m_bus.EnumerateInterfaces(&entries));
    ASSERT_EQ(entries.size(), 4u);
    using S = plat::InterfaceEntry::Status;
    EXPECT_EQ(entries[0].path,
              L"\\\\?\\hid#vid_046d&pid_c31c#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(entries[1].path,
              L"\\\\?\\hid#vid_e5a7&pid_7d00#hidraw1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(entries[2].status, S::DetailFailed);
    EXPECT_EQ(entries[3].path,
              L"\\\\?\\hid#vid_e5a7&pid_7e00#hidraw10#{4d1e55b2-f16f-11cf-88cb-001111000030}");

    // No hidraw class at all: an empty set, not a failure.
    HidrawBus none(m_root.Path() / "nowhere", m_dev);
    ASSERT_TRUE(none.EnumerateInterfaces(&entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(HidrawFixture, OpenCapsAndWrite) {
    AddNode("hidraw1", "0003:0000E5A7:00007D00", kVendorDescriptor);
    const std::wstring path = plat::HidInterfacePath(0xE5A7, 0x7D00, "hidraw1");
    int32_t error = 0;
    EXPECT_EQ(m_bus.Open(plat::HidInterfacePath(0xE5A7, 0x7D00, "hidraw9"), {}, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    auto file = m_bus.Open(path, {true, true}, &error);
    ASSERT_NE(file, nullptr);
    plat::HidCaps caps;
    ASSERT_EQ(file->GetCaps(&caps, &error), plat::HidCapsStatus::Ok);
    EXPECT_EQ(caps.outputReportByteLength, 65);
    const Bytes report = krtest::PatternBytes(65, 3);
    const plat::WriteOutcome out = file->Write(report.data(), 65, 1000);
    EXPECT_EQ(out.status, plat::WriteOutcome::Status::Completed);
    EXPECT_EQ(out.transferred, 65u);
    EXPECT_EQ(out.systemError, 0);
    file.reset();
    EXPECT_EQ(krtest::ReadFile(m_dev / "hidraw1"), report);

    // The descriptor gone: the capabilities cannot be had.
    auto again = m_bus.Open(path, {}, &error);
    ASSERT_NE(again, nullptr);
    fs::remove(m_sys / "class" / "hidraw" / "hidraw1" / "device" / "report_descriptor");
    EXPECT_EQ(again->GetCaps(&caps, &error), plat::HidCapsStatus::Unavailable);
    // The node gone: the open fails with the system's reason.
    fs::remove(m_dev / "hidraw1");
    EXPECT_EQ(m_bus.Open(path, {}, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(HidrawFixture, StuckWriteTimesOutOnTheProcessClockAndFinishesLater) {
    sim::ScopedScaledClock clock(1000);  // 1000 ms of limit: one real millisecond
    AddNode("hidraw4", "0003:0000E5A7:00007D00", kVendorDescriptor, true);
    const int reader = ::open((m_dev / "hidraw4").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int filler = ::open((m_dev / "hidraw4").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    size_t filled = 0;
    for (uint8_t junk[512] = {}; ::write(filler, junk, sizeof(junk)) > 0;) {
        filled += sizeof(junk);  // until the pipe is full: the next blocking write stalls
    }
    int32_t error = 0;
    auto file = m_bus.Open(plat::HidInterfacePath(0xE5A7, 0x7D00, "hidraw4"), {}, &error);
    ASSERT_NE(file, nullptr);
    Bytes report = krtest::PatternBytes(65, 9);
    const Bytes sent = report;
    EXPECT_EQ(file->Write(report.data(), 65, 1000).status, plat::WriteOutcome::Status::TimedOut);
    report.assign(report.size(), 0);  // the caller's buffer is its own again
    report.clear();
    report.shrink_to_fit();
    // Drain the pipe: the stuck write goes in from the helper's own copy.
    std::vector<uint8_t> drained;
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 20000) << "the stuck write never went in";
        uint8_t buf[4096];
        const ssize_t n = ::read(reader, buf, sizeof(buf));
        if (n > 0) {
            drained.insert(drained.end(), buf, buf + n);
        }
        if (drained.size() >= filled + 65) {
            break;
        }
        if (n <= 0) {
            plat::SleepMs(100);  // the helper is on its way; 100 ms of the scaled clock
        }
    }
    EXPECT_EQ(Bytes(drained.end() - 65, drained.end()), sent);
    // A new write waits for the old one first and then goes through. Its limit is an hour of
    // the scaled clock (3.6 real seconds, taken only if it never went through), so that the
    // helper thread is not held to a real millisecond on a busy machine.
    constexpr uint64_t kNoHurryMs = 60 * 60 * 1000;
    const Bytes next = krtest::PatternBytes(65, 10);
    EXPECT_EQ(file->Write(next.data(), 65, kNoHurryMs).status,
              plat::WriteOutcome::Status::Completed);
    file.reset();
    ::close(filler);
    ::close(reader);
}

// --- the timed writer on its own ---

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(TimedWriter, OutcomesOfTheWriteFunction) {
    struct Case {
        long result;
        int error;
        uint32_t transferred;
        int32_t systemError;
    };
    for (const Case& c : {Case{10, 0, 10, 0}, Case{9, 0, 9, 0}, Case{-1, EPIPE, 0, EPIPE}}) {
        plat::TimedWriter writer([&](const uint8_t*, size_t, int* error) {
            *error = c.error;
            return c.result;
        });
        const Bytes data(10, 1);
        const plat::WriteOutcome out = writer.Write(data.data(), 10, 1000);
        EXPECT_EQ(out.status, plat::WriteOutcome::Status::Completed);
        EXPECT_EQ(out.transferred, c.transferred);
        EXPECT_EQ(out.systemError, c.systemError);
    }
}

TEST(TimedWriter, TimedOutWriteKeepsItsOwnCopyAndIsJoined) {
    sim::ScopedScaledClock clock(1000);
    Gate gate;
    Bytes seen;
    std::atomic<int> calls{0};
    {
        plat::TimedWriter writer([&](const uint8_t* d, size_t n, int*) {
            if (calls++ == 0) {
                gate.Wait();  // stuck, as a report to a device that does not take it
            }
            seen.assign(d, d + n);
            return static_cast<long>(n);
        });
        auto data = std::make_unique<Bytes>(krtest::PatternBytes(33, 4));
        EXPECT_EQ(writer.Write(data->data(), 33, 1000).status,
                  plat::WriteOutcome::Status::TimedOut);
        data.reset();  // freed while the write is still stuck: the helper has its own copy
        EXPECT_TRUE(writer.IsBusy());
        // Still stuck: the next write cannot start.
        const Bytes other(33, 7);
        const plat::WriteOutcome busy = writer.Write(other.data(), 33, 1000);
        EXPECT_EQ(busy.status, plat::WriteOutcome::Status::SubmitFailed);
        EXPECT_EQ(busy.systemError, EBUSY);
        gate.Open();
        // The destructor joins the helper, which finishes the stuck write first.
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, krtest::PatternBytes(33, 4));
}

}  // namespace
