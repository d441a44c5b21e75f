// The libmtp bus against a scripted library.
//
// What needs a real player: RealPlayerIsListed at the end talks to libmtp and the USB bus. It
// runs only with KRVX_MTP_HARDWARE=1 and a player attached in MTP mode (no desktop MTP daemon
// holding it); it was written and reviewed, not run here. Everything else runs without a
// device.
#include "plat/linux/mtp_libmtp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "plat/services.h"
#include "tests/support/trace_recorder.h"

namespace {

using plat::lnx::LastPtpErrorCode;
using plat::lnx::LibmtpBus;
using plat::lnx::RawDeviceLocation;

// An error stack whose nodes this object owns.
class ErrorStack {
public:
    // Appends at the tail, so Head() walks from the oldest failure to the newest. The text is
    // stored before the node, because the node keeps a pointer into the stored copy and not into
    // the argument.
    void Push(LIBMTP_error_number_t number, const std::string& text) {
        m_texts.push_back(text);
        m_nodes.push_back({number, m_texts.back().data(), nullptr});
        // The new node ends the chain with a null next; the node before it, if there is one, is
        // linked to it here.
        if (m_nodes.size() > 1) {
            std::prev(m_nodes.end(), 2)->next = &m_nodes.back();
        }
    }
    // An empty stack is a null pointer, the form in which code walking the chain expects to find
    // its end.
    LIBMTP_error_t* Head() { return m_nodes.empty() ? nullptr : &m_nodes.front(); }
    // Pointers taken earlier from Head() dangle after this. Nodes go first, since they point into
    // the texts.
    void Clear() {
        m_nodes.clear();
        m_texts.clear();
    }

private:
    // Lists, not vectors: their elements stay put as more are added. A vector that grew would move
    // its strings and nodes, leaving error_text and next pointing at freed memory.
    std::list<std::string> m_texts;
    std::list<LIBMTP_error_t> m_nodes;
};

// Tests fill this by position, so the order of the fields matters. Bus and devnum together
// identify a device; vendor and product may repeat, as for two players of one model.
struct FakeDevice {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t bus = 1;
    uint8_t devnum = 1;
    // False makes OpenRawDeviceUncached return null while detection still reports the device, as
    // when another program holds it.
    bool opens = true;
    const char* manufacturer = nullptr;  // null: the device gives none
    const char* serial = nullptr;
};

// One call of CustomOperation as the library saw it, with the parameters copied out of the
// caller's span.
struct Sent {
    uint16_t code;
    std::vector<uint32_t> params;
};

// The library's behaviour, scripted, with every allocation it hands out counted back in.
class FakeLibmtp final : public plat::lnx::LibmtpApi {
public:
    void Init() override { ++inits; }
    // A scripted detectResult wins over the device list. With none scripted, an empty list is
    // reported by its own error code rather than as success with a count of zero, so the bus has
    // to tell that code from a real failure.
    LIBMTP_error_number_t DetectRawDevices(LIBMTP_raw_device_t** out, int* count) override {
        *out = nullptr;
        *count = 0;
        if (detectResult != LIBMTP_ERROR_NONE) {
            return detectResult;
        }
        if (devices.empty()) {
            return LIBMTP_ERROR_NO_DEVICE_ATTACHED;
        }
        // The trailing parentheses zero the array, so the fields not filled in below have a
        // defined value.
        auto* raw = new LIBMTP_raw_device_t[devices.size()]();
        for (size_t i = 0; i < devices.size(); ++i) {
            raw[i].device_entry.vendor_id = devices[i].vid;
            raw[i].device_entry.product_id = devices[i].pid;
            raw[i].bus_location = devices[i].bus;
            raw[i].devnum = devices[i].devnum;
        }
        // Counted only when an array is really handed over; the error returns above leave nothing
        // to free.
        ++rawArraysOut;
        *out = raw;
        *count = static_cast<int>(devices.size());
        return LIBMTP_ERROR_NONE;
    }
    void FreeRawDevices(LIBMTP_raw_device_t* raw) override {
        --rawArraysOut;
        delete[] raw;
    }
    // Looks the device up by location, not by vendor and product, so two identical players give
    // different handles. A null return opens nothing and needs no release.
    LIBMTP_mtpdevice_t* OpenRawDeviceUncached(LIBMTP_raw_device_t* raw) override {
        ++openCalls;
        const FakeDevice* d = Find(RawDeviceLocation(*raw));
        if (d == nullptr || !d->opens) {
            return nullptr;
        }
        // The handle is an empty library structure. Its address serves as the key into m_open, and
        // the fake reads nothing from it.
        auto handle = std::make_unique<LIBMTP_mtpdevice_t>();
        // The address is taken before the move on the next line, which leaves handle null.
        LIBMTP_mtpdevice_t* p = handle.get();
        m_open[p] = {std::move(handle), d};
        return p;
    }
    // Releasing a handle twice, or one that was never opened, fails the test and returns before
    // the erase. Erasing the entry also frees the structure, since the map owns it.
    void ReleaseDevice(LIBMTP_mtpdevice_t* device) override {
        ASSERT_EQ(m_open.count(device), 1u) << "released a device that is not open";
        m_open.erase(device);
    }
    // at() throws for a handle that is not open, so reading a text after the release cannot pass
    // unnoticed.
    char* GetManufacturerName(LIBMTP_mtpdevice_t* device) override {
        return Dup(m_open.at(device).device->manufacturer);
    }
    char* GetSerialNumber(LIBMTP_mtpdevice_t* device) override {
        return Dup(m_open.at(device).device->serial);
    }
    // Counts down even for null, while Dup counts nothing when it returns null. A bus that passed
    // a missing text here would leave textsOut at -1 and fail in TearDown. The free matches the
    // strdup in Dup.
    void FreeText(char* text) override {
        --textsOut;
        std::free(text);
    }
    // Records the request, then adds the scripted failures on top of whatever the stack already
    // holds. Nothing is cleared here, so leftovers from an earlier call stay visible unless the
    // bus clears them itself.
    int CustomOperation(LIBMTP_mtpdevice_t* device, uint16_t code,
                        std::span<const uint32_t> params) override {
        EXPECT_EQ(m_open.count(device), 1u);
        sent.push_back({code, {params.begin(), params.end()}});
        for (const auto& [number, text] : failureStack) {
            stack.Push(number, text);
        }
        return customResult;
    }
    LIBMTP_error_t* GetErrorStack(LIBMTP_mtpdevice_t*) override { return stack.Head(); }
    // Works on the one stack shared by all handles; the device argument plays no part.
    void ClearErrorStack(LIBMTP_mtpdevice_t*) override {
        ++clears;
        stack.Clear();
    }

    size_t OpenDevices() const { return m_open.size(); }

    // Open handles keep pointers to elements of this vector. Tests may change a field while a
    // connection is open, but adding or removing devices then would leave those pointers dangling.
    std::vector<FakeDevice> devices;
    LIBMTP_error_number_t detectResult = LIBMTP_ERROR_NONE;
    int customResult = 0;
    // The entries the next CustomOperation will push, as opposed to stack, which holds what is
    // there now. It is not consumed: it applies to later calls until a test replaces it.
    std::vector<std::pair<LIBMTP_error_number_t, std::string>> failureStack;
    ErrorStack stack;
    std::vector<Sent> sent;
    int inits = 0;
    int openCalls = 0;
    int rawArraysOut = 0;
    int textsOut = 0;
    int clears = 0;

private:
    // Owns the handle but only borrows the device, which lives in the devices vector.
    struct Open {
        std::unique_ptr<LIBMTP_mtpdevice_t> handle;
        const FakeDevice* device;
    };
    // Packs bus and address the way RawDeviceLocation must: bus 1, device 5 gives 0x105. If the
    // two packings differed, nothing would open.
    const FakeDevice* Find(uint64_t location) const {
        for (const FakeDevice& d : devices) {
            if ((static_cast<uint64_t>(d.bus) << 8 | d.devnum) == location) {
                return &d;
            }
        }
        return nullptr;
    }
    // Hands out a fresh copy that the caller must give back through FreeText. A device without the
    // text gives null, which is not counted as outstanding.
    char* Dup(const char* text) {
        if (text == nullptr) {
            return nullptr;
        }
        ++textsOut;
        return strdup(text);
    }
    std::map<LIBMTP_mtpdevice_t*, Open> m_open;
};

TEST(LibmtpErrorStackTest, LastPtpErrorCodeTable) {
    using Entries = std::vector<std::pair<LIBMTP_error_number_t, std::string>>;
    struct Case {
        const char* what;
        Entries entries;
        std::optional<uint16_t> code;
    };
    // Tail of a typical library message. The code must be found by the prefix and digits ahead of
    // it, whatever text follows.
    const std::string op = "LIBMTP_Custom_Operation(): failed to execute operation.";
    // The code is read as hexadecimal: "2005" is 0x2005, not decimal 2005. It counts only in a
    // PTP-layer entry with exactly this prefix and four digits. A later entry without the prefix
    // does not hide it, and of two that match, the later one wins.
    const std::vector<Case> cases = {
        {"empty stack", {}, std::nullopt},
        {"device response", {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2005: " + op}}, 0x2005},
        {"followed by the library's hint",
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2002: " + op},
          {LIBMTP_ERROR_PTP_LAYER, "Error 2002: General Error"}},
         0x2002},
        {"the last failure counts",
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2005: earlier"},
          {LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 02ff: " + op}},
         0x02FF},
        {"upper-case digits", {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error A00C: x"}}, 0xA00C},
        {"not a PTP-layer entry",
         {{LIBMTP_ERROR_GENERAL, "PTP Layer error 2005: x"}},
         std::nullopt},
        {"not four hexadecimal digits",
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 20g5: x"}},
         std::nullopt},
        {"too few digits", {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 205: x"}}, std::nullopt},
        {"cut short", {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 20"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stack for each row, so entries of one case cannot supply the code of the next.
        ErrorStack stack;
        for (const auto& [number, text] : c.entries) {
            stack.Push(number, text);
        }
        EXPECT_EQ(LastPtpErrorCode(stack.Head()), c.code);
    }
}

TEST(LibmtpErrorStackTest, DeviceResponsesAreToldFromTransportFailures) {
    struct Case {
        uint16_t code;
        bool response;
    };
    // Codes beginning with 2 or A are answers from the player. 0x02FF and 0x02FA come from the
    // library itself, for an I/O error and a time-out, and must not pass for an answer.
    for (const Case& c : std::vector<Case>{{0x2001, true},
                                           {0x2005, true},
                                           {0x201D, true},
                                           {0xA001, true},
                                           {0x02FF, false},
                                           {0x02FA, false},
                                           {0x0000, false},
                                           {0x9001, false}}) {
        EXPECT_EQ(plat::lnx::IsDeviceResponseCode(c.code), c.response) << std::hex << c.code;
    }
}

// Gives each test its own scripted library and checks afterwards that the bus returned everything
// it took, so the tests below also cover ownership without saying so.
class LibmtpBusTest : public ::testing::Test {
protected:
    // Runs after the test body has returned. The bus and its connections are locals of the body
    // and are gone by then, so a handle still open here was leaked rather than still in use.
    void TearDown() override {
        // Whatever the library handed out went back to it.
        EXPECT_EQ(api.rawArraysOut, 0);
        EXPECT_EQ(api.textsOut, 0);
        EXPECT_EQ(api.OpenDevices(), 0u);
    }
    FakeLibmtp api;
};

TEST_F(LibmtpBusTest, NoDeviceAttachedIsAnEmptyListing) {
    LibmtpBus bus(api);
    // Starts with one element, so an empty result proves the listing cleared the caller's vector.
    std::vector<plat::MtpDeviceInfo> devices(1);
    EXPECT_EQ(bus.ListDevices(&devices), plat::MtpStatus::Ok);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(api.inits, 1);
}

TEST_F(LibmtpBusTest, DetectionFailureIsATransportError) {
    api.detectResult = LIBMTP_ERROR_CONNECTING;
    LibmtpBus bus(api);
    // Must exist before the listing, or the trace line would be missed.
    krtest::TraceRecorder trace;
    std::vector<plat::MtpDeviceInfo> devices;
    EXPECT_EQ(bus.ListDevices(&devices), plat::MtpStatus::TransportError);
    EXPECT_TRUE(devices.empty());
    // The line gives the name and the number of the library's error, and it is the only line
    // written.
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"libmtp: LIBMTP_Detect_Raw_Devices failed: "
                                                      "LIBMTP_ERROR_CONNECTING (7)"});
}

TEST_F(LibmtpBusTest, ListingReadsIdsFromDetectionAndTextsFromTheDevice) {
    // The first name carries two UTF-8 bytes for one accented letter and two trailing spaces: it
    // is decoded to one wide character and not trimmed. The null serial number must come out as no
    // value, not as empty text.
    api.devices = {
        {0xE5A7, 0x8559, 1, 5, true, "Morvan\xC3\xA9  ", "0123ABC"},
        {0xE5A7, 0x8559, 1, 6, false, "Morvane", "HIDDEN"},  // held by another program
        {0x1234, 0x0001, 2, 5, true, "Other", nullptr},
    };
    LibmtpBus bus(api);
    krtest::TraceRecorder trace;
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    // One device failing to open does not fail the listing. It leaves this line in the trace and
    // stays listed, with its ids from detection and no texts.
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{
                                 "libmtp: LIBMTP_Open_Raw_Device_Uncached bus 1 device 6 failed: "
                                 "no device (vendor E5A7, product 8559)"});
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].vendorId, 0xE5A7);
    EXPECT_EQ(d[0].productId, 0x8559);
    EXPECT_EQ(d[0].manufacturer, std::optional<std::wstring>(L"Morvan\u00E9  "));
    EXPECT_EQ(d[0].serialNumber, std::optional<std::wstring>(L"0123ABC"));
    EXPECT_FALSE(d[1].manufacturer.has_value());
    EXPECT_FALSE(d[1].serialNumber.has_value());
    EXPECT_EQ(d[2].manufacturer, std::optional<std::wstring>(L"Other"));
    EXPECT_FALSE(d[2].serialNumber.has_value());
    // Devices on different buses with the same address stay apart.
    EXPECT_NE(d[0].location, d[1].location);
    // Both have address 5, but on buses 1 and 2: 0x105 against 0x205.
    EXPECT_NE(d[0].location, d[2].location);
}

TEST_F(LibmtpBusTest, OpenFindsTheListedDeviceAgainAndClosingReleasesIt) {
    // Different product ids and serial numbers, but what selects the device is its location. The
    // second entry is opened below, so simply taking the first would not be noticed by the ids
    // alone.
    api.devices = {{0xE5A7, 0x8558, 1, 4, true, "Morvane", "A"},
                   {0xE5A7, 0x8559, 1, 5, true, "Morvane", "B"}};
    LibmtpBus bus(api);
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    auto conn = bus.Open(d[1]);
    ASSERT_NE(conn, nullptr);
    // Exactly one: the handles opened during the listing to read the texts were already released,
    // and only the connection's own remains.
    EXPECT_EQ(api.OpenDevices(), 1u);
    plat::MtpResponse r;
    ASSERT_EQ(conn->VendorOperation(0x97F3, {}, false, &r), plat::MtpStatus::Ok);
    // Destroying the connection is what releases the device; there is no separate close.
    conn.reset();
    EXPECT_EQ(api.OpenDevices(), 0u);

    plat::MtpDeviceInfo unknown = d[0];
    // Bus 255, address 255 in the packed form, which matches nothing listed. The other fields are
    // still those of a real device, so they must not be enough to open it.
    unknown.location = 0xFFFF;
    EXPECT_EQ(bus.Open(unknown), nullptr);
}

TEST_F(LibmtpBusTest, DeviceThatNoLongerOpensGivesNoConnection) {
    api.devices = {{0xE5A7, 0x8559, 1, 5, true, "Morvane", "B"}};
    LibmtpBus bus(api);
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    // Changed after the listing succeeded. Open has to ask the library again and report its null
    // as no connection, rather than rely on what was listed.
    api.devices[0].opens = false;
    EXPECT_EQ(bus.Open(d[0]), nullptr);
}

TEST_F(LibmtpBusTest, VendorOperationOutcomes) {
    using Entries = std::vector<std::pair<LIBMTP_error_number_t, std::string>>;
    // rc and stack are what the library gives; status, code and trace are what the bus must make
    // of them. The code is compared only in rows whose status is Ok.
    struct Case {
        const char* what;
        int rc;
        Entries stack;
        plat::MtpStatus status;
        uint16_t code;
        const char* trace;  // after "libmtp: LIBMTP_Custom_Operation 0x97F4 on bus 1 device 5
                            // failed: "; null: none (the device's own answer)
    };
    // A return of -1 does not by itself mean failure. With 0x2005 on the stack the player did
    // answer, so the status is Ok, the code is passed on and nothing is traced. With 0x02FF, or no
    // PTP code at all, the transport failed and a line is traced.
    const std::vector<Case> cases = {
        {"OK", 0, {}, plat::MtpStatus::Ok, 0x2001, nullptr},
        {"device refuses",
         -1,
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2005: failed"},
          {LIBMTP_ERROR_PTP_LAYER, "(Look this up in ptp.h for an explanation.)"}},
         plat::MtpStatus::Ok,
         0x2005,
         nullptr},
        {"vendor response code",
         -1,
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error a001: x"}},
         plat::MtpStatus::Ok,
         0xA001,
         nullptr},
        {"I/O error below",
         -1,
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 02ff: failed"}},
         plat::MtpStatus::TransportError,
         0,
         "LIBMTP_ERROR_PTP_LAYER (2) PTP Layer error 02ff: failed"},
        {"time-out below",
         -1,
         {{LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 02fa: failed"}},
         plat::MtpStatus::TransportError,
         0,
         "LIBMTP_ERROR_PTP_LAYER (2) PTP Layer error 02fa: failed"},
        {"failure without a PTP code",
         -1,
         {{LIBMTP_ERROR_USB_LAYER, "USB error"}},
         plat::MtpStatus::TransportError,
         0,
         "LIBMTP_ERROR_USB_LAYER (3) USB error"},
    };
    api.devices = {{0xE5A7, 0x8559, 1, 5, true, "Morvane", "B"}};
    LibmtpBus bus(api);
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    // One connection serves all the rows, so an operation must still work after a transport error
    // in the row before.
    auto conn = bus.Open(d[0]);
    ASSERT_NE(conn, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure left on the stack by an earlier call never reads as this call's answer.
        api.stack.Push(LIBMTP_ERROR_PTP_LAYER, "PTP Layer error 2019: stale");
        api.customResult = c.rc;
        api.failureStack = c.stack;
        api.sent.clear();
        // Filled with a wrong code and a parameter, so the checks below prove that both were
        // overwritten.
        plat::MtpResponse r{0x1234, {7}};
        // Made anew for each row, so it holds the lines of this operation alone.
        krtest::TraceRecorder trace;
        EXPECT_EQ(conn->VendorOperation(0x97F4, {0}, false, &r), c.status);
        EXPECT_EQ(trace.Lines(),
                  c.trace ? std::vector<std::string>{std::string("libmtp: LIBMTP_Custom_Operation "
                                                                 "0x97F4 on bus 1 device 5 "
                                                                 "failed: ") +
                                                     c.trace}
                          : std::vector<std::string>{});
        if (c.status == plat::MtpStatus::Ok) {
            EXPECT_EQ(r.code, c.code);
            EXPECT_TRUE(r.params.empty());
        }
        // One request even when it fails: the bus does not retry by itself.
        ASSERT_EQ(api.sent.size(), 1u);
        EXPECT_EQ(api.sent[0].code, 0x97F4);
        EXPECT_EQ(api.sent[0].params, std::vector<uint32_t>{0});
        EXPECT_EQ(api.stack.Head(), nullptr) << "the stack is left clean";
    }
}

TEST_F(LibmtpBusTest, ParametersReachTheLibraryAsGiven) {
    api.devices = {{0xE5A7, 0x8559, 1, 5, true, "Morvane", "B"}};
    LibmtpBus bus(api);
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    auto conn = bus.Open(d[0]);
    ASSERT_NE(conn, nullptr);
    // No parameters, two, and five, which is the most a PTP request holds.
    for (const std::vector<uint32_t>& p :
         std::vector<std::vector<uint32_t>>{{}, {0xFE, 7}, {1, 2, 3, 4, 5}}) {
        api.sent.clear();
        plat::MtpResponse r;
        ASSERT_EQ(conn->VendorOperation(0x97F1, p, false, &r), plat::MtpStatus::Ok);
        ASSERT_EQ(api.sent.size(), 1u);
        EXPECT_EQ(api.sent[0].params, p);
    }
}

// libmtp drops the response parameters: a request that reads them, or one with more
// parameters than PTP carries, is refused before anything is sent.
TEST_F(LibmtpBusTest, RequestsTheLibraryCannotCarryAreRefusedUnsent) {
    api.devices = {{0xE5A7, 0x8559, 1, 5, true, "Morvane", "B"}};
    LibmtpBus bus(api);
    std::vector<plat::MtpDeviceInfo> d;
    ASSERT_EQ(bus.ListDevices(&d), plat::MtpStatus::Ok);
    auto conn = bus.Open(d[0]);
    ASSERT_NE(conn, nullptr);
    plat::MtpResponse r;
    // Only two parameters, so the true flag, which asks for the response parameters, is the sole
    // reason for refusal.
    EXPECT_EQ(conn->VendorOperation(0x97F5, {0xFE, 7}, true, &r), plat::MtpStatus::Unsupported);
    // The opposite case: no response parameters wanted, but six to send, one above the limit.
    EXPECT_EQ(conn->VendorOperation(0x97F1, {1, 2, 3, 4, 5, 6}, false, &r),
              plat::MtpStatus::Unsupported);
    EXPECT_TRUE(api.sent.empty());
}

TEST(MtpBusProviderTest, NoBusInstalledMeansNoDevicesAndTheLinuxBusIsLibmtp) {
    // Compared by address: with nothing installed, the current bus is the very object among the
    // default services.
    ASSERT_EQ(&plat::CurrentMtpBus(), plat::StandInServices().mtp);
    std::vector<plat::MtpDeviceInfo> devices(1);
    EXPECT_EQ(plat::CurrentMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
    EXPECT_TRUE(devices.empty());
    // Only the type is checked. No listing is asked of the real bus, so this runs without a
    // player.
    EXPECT_NE(dynamic_cast<LibmtpBus*>(&plat::lnx::LinuxMtpBus()), nullptr);
}

// Needs a player attached in MTP mode; see the top of this file.
TEST(LibmtpHardwareTest, RealPlayerIsListed) {
    const char* enabled = std::getenv("KRVX_MTP_HARDWARE");
    // Any value other than exactly "1" counts as off. The skip returns from the test, so no libmtp
    // call below is reached.
    if (enabled == nullptr || std::string(enabled) != "1") {
        GTEST_SKIP() << "set KRVX_MTP_HARDWARE=1 with a player attached in MTP mode";
    }
    std::vector<plat::MtpDeviceInfo> devices;
    ASSERT_EQ(plat::lnx::LinuxMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
    bool found = false;
    for (const plat::MtpDeviceInfo& d : devices) {
        // Other MTP devices on the bus are ignored; a phone attached beside the player does no
        // harm.
        if (d.vendorId == 0xE5A7 && d.productId == 0x8559) {
            found = true;
            EXPECT_TRUE(d.manufacturer.has_value()) << "the player could not be opened";
            EXPECT_TRUE(d.serialNumber.has_value());
            // The connection is a temporary and ends with this statement, so the player is not
            // held open for the rest of the loop.
            EXPECT_NE(plat::lnx::LinuxMtpBus().Open(d), nullptr);
        }
    }
    EXPECT_TRUE(found) << "no player in MTP mode on the bus";
}

}  // namespace
