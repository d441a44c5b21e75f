// The recovery-class backend over a scripted libusb seam: which devices it lists and how it
// names them, which device a path or a numbered name opens, and what one timed bulk write
// gives in each outcome, a time-out cancelled and reaped included.
//
// Needs a real device, written and reviewed but not run here: the libusb seam itself
// (LibusbSeam / LibusbDevice in plat/linux/usb_recovery_libusb.cpp: device list and
// descriptors, open, kernel-driver detach, claim of the bulk OUT interface, the asynchronous
// transfer, cancel and event handling) and the udev rule that grants access to the node.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "plat/linux/usb_recovery_libusb.h"
#include "plat/text.h"
#include "plat/usb_bulk.h"
#include "sim/sim_clock.h"
#include "tests/support/trace_recorder.h"

namespace {

using namespace plat::lnx;
using plat::WriteOutcome;

// A list is vendor:product pairs in hex of either case, parted by commas. RecoveryUsbIds follows
// each change of the environment variable made here, so its result may not be kept from an earlier
// call. The variable belongs to the whole process, which is why it is unset both before the first
// look and at the end.
TEST(RecoveryIds, ParseAndOverride) {
    auto ids = plat::ParseUsbIdList("e5a7:3700,E5A7:3800");
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[1].vendor, 0xE5A7);
    EXPECT_EQ((*ids)[1].product, 0x3800);
    // One bad entry refuses the whole list: no pair, no colon, no product, five digits, a digit
    // that is not hex, and a trailing comma that leaves an empty entry after a good one.
    for (const char* bad : {"", "e5a7", "e5a7:", "e5a7:37000", "g5a7:3700", "e5a7:3700,"}) {
        EXPECT_FALSE(plat::ParseUsbIdList(bad)) << bad;
    }
    ::unsetenv("KRVX_RECOVERY_USB_IDS");
    ASSERT_EQ(plat::RecoveryUsbIds().size(), 1u);
    EXPECT_EQ(plat::RecoveryUsbIds()[0].product, 0x3700);
    ::setenv("KRVX_RECOVERY_USB_IDS", "1234:abcd", 1);
    // The override takes the place of the built-in table instead of adding to it, so the size
    // stays 1.
    ASSERT_EQ(plat::RecoveryUsbIds().size(), 1u);
    EXPECT_EQ(plat::RecoveryUsbIds()[0].vendor, 0x1234);
    ::setenv("KRVX_RECOVERY_USB_IDS", "nonsense", 1);  // a bad override keeps our table
    EXPECT_EQ(plat::RecoveryUsbIds()[0].product, 0x3700);
    ::unsetenv("KRVX_RECOVERY_USB_IDS");
}

// The path carries the ids as four lower-case hex digits, followed by the instance, which is the
// bus number and the chain of ports. Reading a number back from a name is strict: at least one
// digit, nothing after the digits, and the prefix in its exact case.
TEST(RecoveryNames, PathsAndNumbers) {
    EXPECT_EQ(plat::RecoveryInterfacePath({0xE5A7, 0x37AB}, "1-4.2"),
              L"\\\\?\\usb#vid_e5a7&pid_37ab#1-4.2#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}");
    EXPECT_EQ(plat::RecoveryDeviceName(7), L"\\\\.\\KrMp3RecDevice7");
    EXPECT_EQ(plat::RecoveryDeviceNumber(L"\\\\.\\KrMp3RecDevice42"), 42);
    EXPECT_FALSE(plat::RecoveryDeviceNumber(L"\\\\.\\KrMp3RecDevice"));
    EXPECT_FALSE(plat::RecoveryDeviceNumber(L"\\\\.\\KrMp3RecDevice1x"));
    EXPECT_FALSE(plat::RecoveryDeviceNumber(L"\\\\.\\krmp3recdevice1"));
}

// One scripted transfer per Submit.
struct Script {
    // Any value but 0 is returned from Submit as it is, and the transfer never starts. The test
    // rows fill this struct by position, so the order of the fields matters.
    int submitResult = 0;
    // When false, the transfer stays pending however often events are handled, until Cancel is
    // called.
    bool completes = true;  // without a cancel
    UsbTransferStatus status = UsbTransferStatus::Completed;
    // Bytes taken off the submitted length: 96 off 4096 reports 4000. It must not exceed the
    // length, or the unsigned subtraction in Done wraps round.
    int32_t shortBy = 0;
    // With 3, the calls after the cancel count down to 2, 1 and 0, and the third one finishes the
    // transfer.
    int eventsAfterCancel = 3;  // HandleEvents calls before a cancelled one finishes
};

// What the fake devices did, kept in the seam so that it can still be read after a device is
// destroyed.
struct DeviceLog {
    std::vector<uint32_t> submitted;
    int cancels = 0;
    // Set when Done has reported a cancelled transfer as finished, which shows that the caller
    // waited for it after cancelling.
    bool doneSeenAfterCancel = false;
    // Devices alive now: the constructor of FakeDevice adds one and the destructor takes it away.
    int open = 0;
};

// Plays one transfer from its script. Submit decides whether it is finished at once, Done reports
// that, and after Cancel it takes further HandleEvents calls before Done says yes. The log is
// borrowed and must outlive the device.
class FakeDevice final : public UsbDeviceSeam {
public:
    FakeDevice(const Script& s, DeviceLog* log) : m_s(s), m_log(log) { ++m_log->open; }
    ~FakeDevice() override { --m_log->open; }
    int Submit(const uint8_t*, uint32_t length) override {
        if (m_s.submitResult != 0) {
            return m_s.submitResult;
        }
        m_log->submitted.push_back(length);
        m_length = length;
        m_done = m_s.completes;
        return 0;
    }
    // Returns at once whatever time it is given, so a caller's time limit has to come from its
    // clock. A transfer that was not cancelled makes no progress here.
    void HandleEvents(std::chrono::nanoseconds) override {
        if (m_cancelled && !m_done && --m_untilReaped <= 0) {
            m_done = true;
        }
    }
    // The outputs are left untouched while the transfer is pending. A cancel outranks the scripted
    // status and gives 0 bytes.
    bool Done(UsbTransferStatus* status, uint32_t* transferred) override {
        if (!m_done) {
            return false;
        }
        if (m_cancelled) {
            m_log->doneSeenAfterCancel = true;
            *status = UsbTransferStatus::Cancelled;
            *transferred = 0;
            return true;
        }
        *status = m_s.status;
        *transferred = m_length - static_cast<uint32_t>(m_s.shortBy);
        return true;
    }
    void Cancel() override {
        ++m_log->cancels;
        m_cancelled = true;
        m_untilReaped = m_s.eventsAfterCancel;
    }

private:
    Script m_s;
    DeviceLog* m_log;
    uint32_t m_length = 0;
    bool m_done = false;
    bool m_cancelled = false;
    int m_untilReaped = 0;
};

class FakeSeam final : public UsbSeam {
public:
    // The devices are handed over even when the result is an error, so a caller has to go by the
    // returned code and not by what is in the list.
    int List(std::vector<UsbDeviceInfo>* out) override {
        *out = devices;
        return listResult;
    }
    // The attempt is noted before the result is decided, so failed opens are in the list too. On
    // failure no FakeDevice is made and log.open does not change.
    int Open(const UsbDeviceInfo& d, std::unique_ptr<UsbDeviceSeam>* out) override {
        opened.push_back(UsbInstance(d));
        if (openResult != 0) {
            return openResult;
        }
        *out = std::make_unique<FakeDevice>(script, &log);
        return 0;
    }
    std::vector<UsbDeviceInfo> devices;
    int listResult = 0;
    int openResult = 0;
    std::vector<std::string> opened;
    // Copied into a device when it is opened, so a test must set it before the open.
    Script script;
    DeviceLog log;
};

class LibusbBusTest : public ::testing::Test {
protected:
    LibusbBusTest() {
        auto seam = std::make_unique<FakeSeam>();
        // The plain pointer is taken before the seam is moved into the bus. It lets the tests
        // change the script later, and is good for as long as m_bus lives.
        m_seam = seam.get();
        m_seam->devices = {
            {2, {1, 3}, 0xE5A7, 0x3700},  // second in the stable order
            {1, {2}, 0x046D, 0xC31C},     // not a recovery device
            {1, {4, 1}, 0xE5A7, 0x3700},  // first
            {3, {1}, 0xE5A7, 0x8559},     // the player in MTP mode: not recovery
        };
        // The id table holds a single pair, so sharing the vendor is not enough: E5A7:8559 must be
        // left out.
        m_bus = std::make_unique<LibusbRecoveryBus>(std::move(seam),
                                                    std::vector<plat::UsbId>{{0xE5A7, 0x3700}});
    }
    FakeSeam* m_seam;
    std::unique_ptr<LibusbRecoveryBus> m_bus;
};

// The seam gives 2-1.3 before 1-4.1, and the bus must turn them round. Numbered names count in
// this order, so it decides which device a number opens.
TEST_F(LibusbBusTest, ListsRecoveryDevicesInAStableOrder) {
    std::vector<plat::InterfaceEntry> entries;
    ASSERT_TRUE(m_bus->EnumerateInterfaces(&entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "1-4.1"));
    EXPECT_EQ(entries[1].path, plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "2-1.3"));
    // The fake still fills in its devices here, and the call must fail all the same.
    m_seam->listResult = -1;  // LIBUSB_ERROR_IO
    EXPECT_FALSE(m_bus->EnumerateInterfaces(&entries));
}

// A number is an index into the sorted recovery devices: 0 is 1-4.1, 1 is 2-1.3, and 2 is past the
// end and gives ENOENT. The other devices on the bus take up no number.
TEST_F(LibusbBusTest, PathsAndNumberedNamesOpenTheirDevice) {
    struct Case {
        std::wstring path;
        const char* instance;  // nullptr: nothing opens
        int32_t error;
    };
    const Case cases[] = {
        {plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "2-1.3"), "2-1.3", 0},
        {plat::RecoveryDeviceName(0), "1-4.1", 0},
        {plat::RecoveryDeviceName(1), "2-1.3", 0},
        {plat::RecoveryDeviceName(2), nullptr, ENOENT},
        {plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "9-9"), nullptr, ENOENT},
        {L"\\\\.\\PhysicalDrive0", nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.path));
        m_seam->opened.clear();
        int32_t error = 0;
        auto file = m_bus->Open(c.path, {false, true}, &error);
        EXPECT_EQ(file != nullptr, c.instance != nullptr);
        EXPECT_EQ(error, c.error);
        if (c.instance) {
            ASSERT_EQ(m_seam->opened.size(), 1u);
            EXPECT_EQ(m_seam->opened[0], c.instance);
        } else {
            // A name that matches nothing is turned down before the seam is asked to open
            // anything.
            EXPECT_TRUE(m_seam->opened.empty());
        }
    }
    // libusb's own codes stay out of the system error, which the program's texts explain as
    // an errno value.
    const std::pair<int, int32_t> opens[] = {
        {-3, EACCES},  // LIBUSB_ERROR_ACCESS: no udev rule
        {-4, ENODEV},  // LIBUSB_ERROR_NO_DEVICE
        {-6, EBUSY},   // LIBUSB_ERROR_BUSY: another driver holds the interface
        {-99, EIO},    // LIBUSB_ERROR_OTHER
    };
    for (const auto& [libusbCode, errnoValue] : opens) {
        SCOPED_TRACE(libusbCode);
        m_seam->openResult = libusbCode;
        int32_t error = 0;
        EXPECT_EQ(m_bus->Open(plat::RecoveryDeviceName(0), {}, &error), nullptr);
        EXPECT_EQ(error, errnoValue);
        // A failed open must leave no device behind.
        EXPECT_EQ(m_seam->log.open, 0);
    }
}

// An open has to list the devices first. When that fails the caller gets the listing's own error,
// EACCES here, and not the ENOENT of a device that is absent.
TEST_F(LibusbBusTest, AListingThatFailsGivesAnErrnoValue) {
    m_seam->listResult = -3;  // LIBUSB_ERROR_ACCESS
    int32_t error = 0;
    EXPECT_EQ(m_bus->Open(plat::RecoveryDeviceName(0), {}, &error), nullptr);
    EXPECT_EQ(error, EACCES);
}

// Status tells how far the write came, and systemError tells whether it worked. A stalled or
// broken transfer is still Completed, with the bytes that went over and an errno value; a refused
// submit is SubmitFailed with 0 bytes. A short transfer is no error: 96 off 4096 gives 4000,
// systemError 0 and no trace line.
TEST_F(LibusbBusTest, WriteOutcomes) {
    sim::ScopedScaledClock clock(1000);
    struct Case {
        const char* name;
        Script script;
        WriteOutcome::Status status;
        uint32_t transferred;
        int32_t systemError;
        int cancels;
        const char* trace;  // what the trace says; null: nothing (a device that left is no news)
    };
    const Case cases[] = {
        {"completed", {}, WriteOutcome::Status::Completed, 4096, 0, 0, nullptr},
        {"short",
         {0, true, UsbTransferStatus::Completed, 96},
         WriteOutcome::Status::Completed,
         4000,
         0,
         0,
         nullptr},
        {"stall",
         {0, true, UsbTransferStatus::Stall},
         WriteOutcome::Status::Completed,
         4096,
         EPIPE,
         0,
         "libusb: bulk OUT transfer 1-4.1 failed: LIBUSB_TRANSFER_STALL after 4096 of 4096 bytes"},
        {"transfer error",
         {0, true, UsbTransferStatus::Error, 4000},
         WriteOutcome::Status::Completed,
         96,
         EIO,
         0,
         "libusb: bulk OUT transfer 1-4.1 failed: LIBUSB_TRANSFER_ERROR after 96 of 4096 bytes"},
        {"device gone",
         {0, true, UsbTransferStatus::NoDevice},
         WriteOutcome::Status::Completed,
         4096,
         ENODEV,
         0,
         nullptr},
        {"submit failure",
         {-1},
         WriteOutcome::Status::SubmitFailed,
         0,
         EIO,
         0,
         "libusb: libusb_submit_transfer 1-4.1 failed: LIBUSB_ERROR_IO (-1)"},
        {"submit to a device that left",
         {-4},
         WriteOutcome::Status::SubmitFailed,
         0,
         ENODEV,
         0,
         nullptr},
        {"never completes", {0, false}, WriteOutcome::Status::TimedOut, 0, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_seam->script = c.script;
        // Reset before the open, because the device's constructor counts itself in this log. The
        // file of the previous round is already gone by then.
        m_seam->log = DeviceLog{};
        // A new recorder for each case, made before the open, so a line traced while opening would
        // fail the comparison as well.
        krtest::TraceRecorder trace;
        int32_t error = 0;
        auto file = m_bus->Open(plat::RecoveryDeviceName(0), {false, true}, &error);
        ASSERT_NE(file, nullptr);
        const std::vector<uint8_t> block(4096, 0x5A);
        // Taken after the open, so the time measured is that of the write alone.
        const uint64_t before = clock.Clock().NowMs();
        const WriteOutcome out = file->Write(block.data(), 4096, 1000);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.transferred, c.transferred);
        EXPECT_EQ(out.systemError, c.systemError);
        EXPECT_EQ(m_seam->log.cancels, c.cancels);
        EXPECT_EQ(trace.Lines(),
                  c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
        if (c.status == WriteOutcome::Status::TimedOut) {
            // Not before the limit, and not before the cancelled transfer has finished.
            EXPECT_GE(clock.Clock().NowMs() - before, 1000u);
            // libusb does not allow a transfer to be freed while it is still active, so Write must
            // not return on the time limit alone. It has to go on handling events until the
            // cancelled transfer is reported finished.
            EXPECT_TRUE(m_seam->log.doneSeenAfterCancel);
        }
    }
}

// A bus must accept a null seam. Listing then fails instead of giving an empty list, and an open
// sets some error, whose value is left free here.
TEST(LibusbSeam, WithoutLibusbThereIsNoDevice) {
    LibusbRecoveryBus bus(nullptr, plat::RecoveryUsbIds());
    std::vector<plat::InterfaceEntry> entries;
    EXPECT_FALSE(bus.EnumerateInterfaces(&entries));
    int32_t error = 0;
    EXPECT_EQ(bus.Open(plat::RecoveryDeviceName(0), {}, &error), nullptr);
    EXPECT_NE(error, 0);
}

}  // namespace
