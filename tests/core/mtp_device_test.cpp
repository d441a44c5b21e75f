/*
 * Runs CKrMtpDevice against a scripted in-memory bus. The device search happens inside the
 * constructor, so a test fills the FakeBus with devices and answers first and builds the device
 * object afterwards. Results are read from two sides: the object's status and return values, and
 * what the bus recorded about listings, opens and sent operations. The bus must outlive the device
 * object, because an open connection counts itself down in the bus when it is destroyed.
 */
#include "core/mtp_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/version_info.h"
#include "plat/services.h"

namespace {

constexpr uint16_t kVid = 0xE5A7;
constexpr uint16_t kPid = 0x8559;
constexpr const wchar_t* kMaker = L"Morvane";

struct SentOp {
    uint16_t code;
    std::vector<uint32_t> params;
    bool needParams;
};

// A scripted bus: a fixed device list, devices that refuse to open, and the answer of each
// operation.
class FakeBus final : public plat::MtpBus {
public:
    // Transport status and response code are separate, so a case can fail one layer while the
    // other still looks good.
    struct Answer {
        plat::MtpStatus status = plat::MtpStatus::Ok;
        plat::MtpResponse response{plat::kMtpResponseOk, {}};
    };

    // Fills the list even when listStatus is a failure, so a caller that ignored the status would
    // find usable devices and be noticed.
    plat::MtpStatus ListDevices(std::vector<plat::MtpDeviceInfo>* out) override {
        ++listings;
        *out = devices;
        return listStatus;
    }
    // Records the attempt before deciding its outcome, so a refused open shows up in opened too.
    // Only the presence of the location in unopenable counts, not the stored bool.
    std::unique_ptr<plat::MtpConnection> Open(const plat::MtpDeviceInfo& device) override {
        opened.push_back(device.location);
        if (unopenable.count(device.location) != 0) {
            return nullptr;
        }
        return std::make_unique<Connection>(this);
    }

    // The location is the list size before the insertion plus one, so the first device gets 1 and
    // the second 2. The search table names devices by these numbers.
    void Add(std::optional<std::wstring> maker, uint16_t vid, uint16_t pid,
             std::optional<std::wstring> serial) {
        devices.push_back({vid, pid, std::move(maker), std::move(serial), devices.size() + 1});
    }

    std::vector<plat::MtpDeviceInfo> devices;
    plat::MtpStatus listStatus = plat::MtpStatus::Ok;
    std::map<uint64_t, bool> unopenable;  // by location
    std::map<uint16_t, Answer> answers;   // default: "OK" with no parameters
    std::vector<uint64_t> opened;
    std::vector<SentOp> sent;
    int listings = 0;
    int liveConnections = 0;

private:
    class Connection final : public plat::MtpConnection {
    public:
        explicit Connection(FakeBus* bus) : m_bus(bus) { ++m_bus->liveConnections; }
        ~Connection() override { --m_bus->liveConnections; }
        // Hands out the response even when the status is a failure. That allows TransportError
        // together with 0x2001, which shows that a good response code does not rescue a failed
        // transfer.
        plat::MtpStatus VendorOperation(uint16_t code, const std::vector<uint32_t>& params,
                                        bool needParams, plat::MtpResponse* response) override {
            m_bus->sent.push_back({code, params, needParams});
            const Answer a = m_bus->answers.count(code) ? m_bus->answers[code] : Answer{};
            *response = a.response;
            return a.status;
        }

    private:
        FakeBus* m_bus;
    };
};

// Runs the same inputs through both overloads, one on a terminated buffer and one on a
// std::wstring, so the two must agree. Only the space character is a blank: in "x\t " the space
// goes and the tab stays.
TEST(CKrMtpDeviceTest, TrimTrailingBlanksRemovesOnlyTrailingSpaces) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    for (const Case& c : std::vector<Case>{
             {L"", L""},
             {L"   ", L""},
             {L"a b  ", L"a b"},
             {L"x\t ", L"x\t"},
             {L"  lead", L"  lead"},
             {L"none", L"none"},
         }) {
        std::vector<wchar_t> buf(c.in.begin(), c.in.end());
        buf.push_back(L'\0');
        CKrMtpDevice::TrimTrailingBlanks(buf.data());
        EXPECT_EQ(std::wstring(buf.data()), c.out)
            << "in '" << std::string(c.in.begin(), c.in.end()) << "'";
        std::wstring s = c.in;
        CKrMtpDevice::TrimTrailingBlanks(&s);
        EXPECT_EQ(s, c.out);
    }
}

// The manufacturer a device reports against the configured one, on a device that otherwise
// is this product.
TEST(CKrMtpDeviceTest, ManufacturerMatchingTable) {
    struct Case {
        const char* what;
        std::optional<std::wstring> reported;
        const wchar_t* configured;
        bool matched;
    };
    // The lengths sit on either side of a 127-character limit: 7 letters and 120 blanks make
    // exactly 127, 7 and 123 make 130. An X appended to the latter is character 131, past the cut,
    // so it cannot spoil the match.
    const std::wstring blanks120(120, L' ');
    const std::wstring blanks123(123, L' ');
    // The reported text is cut to 127 characters, stripped of trailing spaces and compared without
    // regard to ASCII case. A trailing blank in the configured text therefore cannot match, since
    // the reported side has lost its own.
    const std::vector<Case> cases = {
        {"exact", L"Morvane", kMaker, true},
        {"upper case and trailing blanks", L"MORVANE  ", kMaker, true},
        {"lower case", L"morvane", kMaker, true},
        {"trailing tab is no blank", L"Morvane\t", kMaker, false},
        {"leading blank", L" Morvane", kMaker, false},
        {"unreadable counts as empty", std::nullopt, kMaker, false},
        {"empty", L"", kMaker, false},
        {"127 characters, blank-padded", L"Morvane" + blanks120, kMaker, true},
        {"130 characters: cut to 127, then trimmed", L"Morvane" + blanks123, kMaker, true},
        {"text past the buffer is cut off", L"Morvane" + blanks123 + L"X", kMaker, true},
        {"longer name", L"MorvaneX", kMaker, false},
        {"shorter name", L"Morvan", kMaker, false},
        {"only ASCII letters fold", L"MORVAN\u00C9", L"Morvan\u00E9", false},
        {"non-ASCII equal", L"Morvan\u00E9", L"Morvan\u00E9", true},
        {"configured text is not trimmed", L"Morvane", L"Morvane ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBus bus;
        bus.Add(c.reported, kVid, kPid, L"SERIAL1");
        CKrMtpDevice dev(&bus, c.configured, kVid, kPid);
        EXPECT_EQ(dev.HasDevice(), c.matched);
        // A maker that does not match is an ordinary search without a result, so the status stays
        // OK, and the rejected device must not have been opened.
        EXPECT_EQ(dev.m_status, kMtpStatusOk);
        EXPECT_EQ(bus.opened.size(), c.matched ? 1u : 0u);
    }
}

// Which device of the bus is taken, by ids and serial number, and the outcome of the search.
TEST(CKrMtpDeviceTest, DeviceSearchTable) {
    using Maker = std::optional<std::wstring>;
    struct Dev {
        Maker maker;
        uint16_t vid;
        uint16_t pid;
        std::optional<std::wstring> serial;
    };
    struct Case {
        const char* what;
        std::vector<Dev> devices;
        std::vector<uint64_t> unopenable;
        int32_t status;
        std::optional<uint64_t> taken;  // location (1-based position) of the matched device
    };
    const Maker m = kMaker;
    // The rows fix the order of the checks: manufacturer, then serial number, then ids. That is
    // why an unreadable serial is harmless on another maker's device but ends the search on one of
    // this maker, even where the product id 0x8558 would have ruled it out anyway.
    const std::vector<Case> cases = {
        {"no device", {}, {}, kMtpStatusOk, std::nullopt},
        {"the player", {{m, kVid, kPid, L"S1"}}, {}, kMtpStatusOk, 1},
        {"same maker, another product, then the player",
         {{m, kVid, 0x8558, L"S0"}, {m, kVid, kPid, L"S1"}},
         {},
         kMtpStatusOk,
         2},
        {"same maker, another vendor id",
         {{m, 0x1234, kPid, L"S0"}},
         {},
         kMtpStatusOk,
         std::nullopt},
        {"two players: the first is taken",
         {{m, kVid, kPid, L"S1"}, {m, kVid, kPid, L"S2"}},
         {},
         kMtpStatusOk,
         1},
        {"another maker with our ids is not this product",
         {{L"Other", kVid, kPid, L"S0"}},
         {},
         kMtpStatusOk,
         std::nullopt},
        {"another maker's unreadable serial does not matter",
         {{L"Other", kVid, kPid, std::nullopt}, {m, kVid, kPid, L"S1"}},
         {},
         kMtpStatusOk,
         2},
        {"our maker's unreadable serial ends the search",
         {{m, kVid, kPid, std::nullopt}, {m, kVid, kPid, L"S1"}},
         {},
         kMtpStatusUnexpected,
         std::nullopt},
        {"the serial is read before the ids are checked",
         {{m, kVid, 0x8558, std::nullopt}, {m, kVid, kPid, L"S1"}},
         {},
         kMtpStatusUnexpected,
         std::nullopt},
        {"the player cannot be opened",
         {{m, kVid, kPid, L"S1"}},
         {1},
         kMtpStatusUnexpected,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBus bus;
        for (const Dev& d : c.devices) {
            bus.Add(d.maker, d.vid, d.pid, d.serial);
        }
        for (uint64_t loc : c.unopenable) {
            bus.unopenable[loc] = true;
        }
        CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
        EXPECT_EQ(dev.m_status, c.status);
        EXPECT_EQ(dev.HasDevice(), c.taken.has_value() && c.status == kMtpStatusOk);
        // The row with the refused open has no taken device but does record an attempt, so neither
        // branch looks at opened for it.
        if (c.taken) {
            ASSERT_EQ(bus.opened.size(), 1u);
            EXPECT_EQ(bus.opened[0], *c.taken);
        } else if (c.unopenable.empty()) {
            EXPECT_TRUE(bus.opened.empty());
        }
        EXPECT_EQ(bus.listings, 1);
    }
}

// The listing delivers a matching device together with TransportError, so the test passes only if
// the status decides before the list is used.
TEST(CKrMtpDeviceTest, BusThatCannotBeListedGivesAFailureAndNoDevice) {
    FakeBus bus;
    bus.Add(kMaker, kVid, kPid, L"S1");
    bus.listStatus = plat::MtpStatus::TransportError;
    CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
    EXPECT_EQ(dev.m_status, kMtpStatusFail);
    EXPECT_FALSE(dev.HasDevice());
    EXPECT_TRUE(bus.opened.empty());
}

TEST(CKrMtpDeviceTest, DestructorClosesTheMatchedDevice) {
    FakeBus bus;
    bus.Add(kMaker, kVid, kPid, L"S1");
    {
        // The block ends the object's life while the bus can still be inspected; the live count
        // falling from 1 to 0 shows that the connection was released.
        CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
        ASSERT_TRUE(dev.HasDevice());
        EXPECT_EQ(bus.liveConnections, 1);
    }
    EXPECT_EQ(bus.liveConnections, 0);
}

// One vendor operation: what it sends and what it makes of each answer.
struct OpCase {
    const char* name;
    std::function<int(CKrMtpDevice&)> call;
    uint16_t code;
    std::vector<uint32_t> params;
    bool needParams;
};

// The operations that answer 0 or -5, shared by two tests. EraseBootManagerAndChipReset does not
// fit in: it sends two operations and returns 1 whatever the answers are.
std::vector<OpCase> ResultOps() {
    return {
        {"ResetToRecovery", [](CKrMtpDevice& d) { return d.ResetToRecovery(); }, 0x97F3, {}, false},
        {"ResetToUpdater", [](CKrMtpDevice& d) { return d.ResetToUpdater(); }, 0x97F4, {0}, false},
        {"GetUpdaterNandVersion",
         [](CKrMtpDevice& d) {
             CKrVersionInfo v;
             return d.GetUpdaterNandVersion(&v);
         },
         0x97F5,
         {0xFE, 7},
         true},
    };
}

TEST(CKrMtpDeviceTest, EachOperationPassesOnlyOnResponseOk) {
    struct Outcome {
        const char* what;
        plat::MtpStatus status;
        uint16_t response;
        int result;
    };
    // Success needs both layers, a transfer status of Ok and the response code 0x2001. The last
    // two rows keep 0x2001 and fail only the transfer, so a check of the code alone would let them
    // through.
    const std::vector<Outcome> outcomes = {
        {"PASS: response OK", plat::MtpStatus::Ok, 0x2001, 0},
        {"FAIL: general error", plat::MtpStatus::Ok, 0x2002, -5},
        {"FAIL: operation not supported", plat::MtpStatus::Ok, 0x2005, -5},
        {"FAIL: no answer", plat::MtpStatus::TransportError, 0x2001, -5},
        {"FAIL: bus cannot carry it", plat::MtpStatus::Unsupported, 0x2001, -5},
    };
    for (const OpCase& op : ResultOps()) {
        for (const Outcome& o : outcomes) {
            SCOPED_TRACE(std::string(op.name) + ": " + o.what);
            FakeBus bus;
            bus.Add(kMaker, kVid, kPid, L"S1");
            bus.answers[op.code] = {o.status, {o.response, {}}};
            CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
            ASSERT_TRUE(dev.HasDevice());
            EXPECT_EQ(op.call(dev), o.result);
            ASSERT_EQ(bus.sent.size(), 1u);
            EXPECT_EQ(bus.sent[0].code, op.code);
            EXPECT_EQ(bus.sent[0].params, op.params);
            EXPECT_EQ(bus.sent[0].needParams, op.needParams);
        }
    }
}

// In the second round 0x97F2 is answered with code 0x2002 and 0x97F1 with a transport error. The
// second operation still goes out and the result is still 1, so the return value says nothing
// about success.
TEST(CKrMtpDeviceTest, EraseBootManagerAndChipResetSendsBothInOrderAndReturnsOne) {
    for (uint16_t response : {uint16_t{0x2001}, uint16_t{0x2002}}) {
        SCOPED_TRACE(response);
        FakeBus bus;
        bus.Add(kMaker, kVid, kPid, L"S1");
        bus.answers[0x97F2] = {plat::MtpStatus::Ok, {response, {}}};
        bus.answers[0x97F1] = {
            response == 0x2001 ? plat::MtpStatus::Ok : plat::MtpStatus::TransportError,
            {response, {}}};
        CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
        ASSERT_TRUE(dev.HasDevice());
        EXPECT_EQ(dev.EraseBootManagerAndChipReset(), 1);
        ASSERT_EQ(bus.sent.size(), 2u);
        EXPECT_EQ(bus.sent[0].code, 0x97F2);
        EXPECT_TRUE(bus.sent[0].params.empty());
        EXPECT_EQ(bus.sent[1].code, 0x97F1);
        EXPECT_TRUE(bus.sent[1].params.empty());
    }
}

// The minor number 0x20 must come back as 32; read as BCD it would be 20.
TEST(CKrMtpDeviceTest, UpdaterVersionIsThreePlainNumbers) {
    struct Case {
        const char* what;
        std::vector<uint32_t> params;
        uint16_t major, minor, revision;
    };
    for (const Case& c : std::vector<Case>{
             {"plain, not BCD", {4, 0x20, 1}, 4, 0x20, 1},
             {"missing parameters read as 0", {7}, 7, 0, 0},
             {"extra parameters are ignored", {1, 2, 3, 4, 5}, 1, 2, 3},
         }) {
        SCOPED_TRACE(c.what);
        FakeBus bus;
        bus.Add(kMaker, kVid, kPid, L"S1");
        bus.answers[0x97F5] = {plat::MtpStatus::Ok, {0x2001, c.params}};
        CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
        CKrVersionInfo v;
        ASSERT_EQ(dev.GetUpdaterNandVersion(&v), 0);
        EXPECT_EQ(v.GetMajor(), c.major);
        EXPECT_EQ(v.GetMinor(), c.minor);
        EXPECT_EQ(v.GetRevision(), c.revision);
    }
}

// The answer carries 9, 9, 9 with a failing code, while the version is preset to 1, 2, 3. Finding
// the preset afterwards shows that the parameters are not stored before the response code is
// accepted.
TEST(CKrMtpDeviceTest, FailedUpdaterVersionLeavesTheVersionAlone) {
    FakeBus bus;
    bus.Add(kMaker, kVid, kPid, L"S1");
    bus.answers[0x97F5] = {plat::MtpStatus::Ok, {0x2005, {9, 9, 9}}};
    CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
    CKrVersionInfo v;
    v.SetMajor(1, false);
    v.SetMinor(2, false);
    v.SetRevision(3, false);
    EXPECT_EQ(dev.GetUpdaterNandVersion(&v), -5);
    EXPECT_EQ(v.GetMajor(), 1);
    EXPECT_EQ(v.GetMinor(), 2);
    EXPECT_EQ(v.GetRevision(), 3);
}

// Without a matched player nothing is sent: the operations are refused instead of reaching
// for a device that is not there.
TEST(CKrMtpDeviceTest, WithoutADeviceEveryOperationIsRefusedAndNothingSent) {
    // The bus does list a device, with the right ids but another maker, so the refusal follows
    // from the failed match and not from an empty list.
    FakeBus bus;
    bus.Add(L"Other", kVid, kPid, L"S1");
    CKrMtpDevice dev(&bus, kMaker, kVid, kPid);
    ASSERT_FALSE(dev.HasDevice());
    for (const OpCase& op : ResultOps()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(dev), -5);
    }
    EXPECT_EQ(dev.EraseBootManagerAndChipReset(), 1);
    EXPECT_TRUE(bus.sent.empty());
}

TEST(CKrMtpDeviceTest, PlainConstructorUsesTheInstalledBus) {
    FakeBus bus;
    bus.Add(kMaker, kVid, kPid, L"S1");
    // InstallServices returns the set it replaces. It is kept to be put back at the end, as the
    // fake bus is a local and must not stay installed after the test.
    const plat::Services previous = plat::InstallServices({.mtp = &bus});
    {
        CKrMtpDevice dev(kMaker, kVid, kPid);
        EXPECT_TRUE(dev.HasDevice());
        EXPECT_EQ(dev.m_deviceManager, &bus);
    }
    EXPECT_EQ(bus.listings, 1);
    EXPECT_EQ(plat::InstallServices(previous).mtp, &bus);
    EXPECT_EQ(&plat::CurrentMtpBus(), previous.mtp);
}

// A null bus ends with the same status as one that cannot be listed, and later operations are
// refused with -5 instead of using the pointer.
TEST(CKrMtpDeviceTest, NullBusIsAFailedConnection) {
    CKrMtpDevice dev(nullptr, kMaker, kVid, kPid);
    EXPECT_EQ(dev.m_status, kMtpStatusFail);
    EXPECT_FALSE(dev.HasDevice());
    EXPECT_EQ(dev.ResetToRecovery(), -5);
}

}  // namespace
