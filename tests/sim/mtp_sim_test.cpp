// The MTP device against the simulated player in MTP mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/mtp_device.h"
#include "core/version_info.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "sim/msc_player.h"
#include "sim/mtp_device.h"
#include "sim/player_state.h"
#include "sim/sim_clock.h"
#include "sim/sim_world.h"

namespace {

// A player already in MTP mode, with 1 << 20 bytes for its first drive. The chip id matters to the
// reset tests: 0x3700 restarts into recovery, 0x7D00 and 0x7E00 into HID.
std::shared_ptr<sim::SimPlayer> MtpPlayer(uint16_t chipId = 0x3700) {
    sim::PlayerState s = sim::PlayerState::Factory(1 << 20);
    s.mode = sim::Mode::Mtp;
    s.identity.chipId = chipId;
    return std::make_shared<sim::SimPlayer>(s);
}

// The three values a device is searched by. They have to agree with the identity that the factory
// state gives the player, or no test here finds it.
constexpr uint16_t kVid = 0xE5A7;
constexpr uint16_t kPid = 0x8559;
constexpr const wchar_t* kMaker = L"Morvane";

// Time that moves only when the test says so.
class ManualClock final : public plat::Clock {
public:
    uint64_t NowMs() override { return now; }
    // Whole seconds, rounded down: 1000 and 1999 ms both give 1.
    int64_t NowSeconds() override { return static_cast<int64_t>(now / 1000); }
    // No real time stands behind this clock, and asking for a duration does not move it.
    std::chrono::nanoseconds RealDuration(uint64_t) override { return {}; }
    uint64_t now = 1000;
};

// Each test gets its own player, bus and clock. The members are built in the order they are
// declared, so the player exists when the bus takes it.
class MtpSimTest : public ::testing::Test {
protected:
    MtpSimTest() : player(MtpPlayer()), bus(player) {
        // Installing returns the services that were in force, which must be kept to be put back at
        // the end.
        previous = plat::InstallServices({.clock = &clock});
    }
    // The body runs before the members are destroyed, so the process has stopped using the clock
    // by the time it goes away.
    ~MtpSimTest() override { (void)plat::InstallServices(previous); }

    // A new device object for each call, so that its answer reflects the bus as it is now and not
    // a connection made earlier. The bus stays with the fixture and must outlive the result.
    std::unique_ptr<CKrMtpDevice> Find() {
        return std::make_unique<CKrMtpDevice>(&bus, kMaker, kVid, kPid);
    }
    bool PlayerOnMtpBus() { return Find()->HasDevice(); }

    ManualClock clock;
    plat::Services previous;
    // Shared with the bus: what a test changes through this pointer is what the next search on the
    // bus meets.
    std::shared_ptr<sim::SimPlayer> player;
    sim::SimMtpBus bus;
};

TEST_F(MtpSimTest, PlayerIsFoundAmongOtherDevices) {
    // Each decoy is wrong in one respect. This one has both ids right but another maker.
    bus.AddOtherDevice({{kVid, kPid, std::wstring(L"Another Maker"), std::wstring(L"X1"), 0}},
                       true);
    // Here the maker differs only in case and a trailing blank, and the product id is one too low:
    // 0x8558 against 0x8559.
    bus.AddOtherDevice({{kVid, 0x8558, std::wstring(L"MORVANE "), std::wstring(L"X2"), 0}}, true);
    // Both ids and the maker are right, so only the false flag sets this one apart from the
    // player.
    bus.AddOtherDevice({{kVid, kPid, std::wstring(L"Morvane"), std::wstring(L"X3"), 0}}, false);
    auto dev = Find();
    ASSERT_TRUE(dev->HasDevice());
    EXPECT_EQ(dev->m_status, kMtpStatusOk);
    // The operation reaches the player, not the other devices.
    ASSERT_EQ(dev->ResetToUpdater(), 0);
    const auto commands = bus.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].location, sim::kMtpPlayerLocation);
}

TEST_F(MtpSimTest, PlayerInAnotherModeIsNotOnTheMtpBus) {
    // These are all the modes but MTP. The change is made directly in the state, without a
    // restart, so the clock need not move.
    for (sim::Mode mode : {sim::Mode::None, sim::Mode::Recovery, sim::Mode::Hostlink,
                           sim::Mode::Limited, sim::Mode::Updater, sim::Mode::Hid}) {
        SCOPED_TRACE(sim::ModeName(mode));
        player->Update([mode](sim::PlayerState& s) { s.mode = mode; });
        auto dev = Find();
        EXPECT_FALSE(dev->HasDevice());
        // Finding no player is a normal outcome and not an error; compare the failed listing in
        // the next test.
        EXPECT_EQ(dev->m_status, kMtpStatusOk);
    }
}

TEST_F(MtpSimTest, IdentityProblemsOfThePlayer) {
    struct Case {
        const char* what;
        std::function<void(sim::SimMtpBus&)> set;
        int32_t status;
    };
    // An unreadable manufacturer gives the same result as an absent player, since the maker cannot
    // be matched. A matching device that cannot be used gives Unexpected, and only a failed
    // listing gives Fail.
    const std::vector<Case> cases = {
        {"serial number unreadable", [](sim::SimMtpBus& b) { b.SetSerialReadable(false); },
         kMtpStatusUnexpected},
        {"cannot be opened", [](sim::SimMtpBus& b) { b.SetPlayerOpens(false); },
         kMtpStatusUnexpected},
        {"manufacturer unreadable", [](sim::SimMtpBus& b) { b.SetManufacturerReadable(false); },
         kMtpStatusOk},
        {"bus cannot be listed", [](sim::SimMtpBus& b) { b.SetListFails(true); }, kMtpStatusFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bus for each case keeps one case's setting from reaching the next. The setting
        // must be made before the device is built, because the search depends on it.
        sim::SimMtpBus b(player);
        c.set(b);
        CKrMtpDevice dev(&b, kMaker, kVid, kPid);
        EXPECT_FALSE(dev.HasDevice());
        EXPECT_EQ(dev.m_status, c.status);
    }
}

// Each mode change: the player answers, leaves the bus at once, and comes back in its new
// mode once the restart delay has passed on the process clock.
TEST_F(MtpSimTest, ModeChangesMakeThePlayerRestartInTheirMode) {
    struct Case {
        const char* what;
        uint16_t chipId;
        std::function<int(CKrMtpDevice&)> call;
        // The plain resets return 0 on success, while the erase with chip reset returns 1.
        int result;
        // The operation codes in the order they must arrive.
        std::vector<uint16_t> sent;
        sim::Mode next;
    };
    // The last two calls send the erase, 0x97F2, before the chip reset, 0x97F1. The order counts:
    // a chip reset with the boot manager still in place comes back in MTP mode, as a later test
    // shows.
    const std::vector<Case> cases = {
        {"reset to updater",
         0x3700,
         [](CKrMtpDevice& d) { return d.ResetToUpdater(); },
         0,
         {0x97F4},
         sim::Mode::Updater},
        {"reset to recovery",
         0x3700,
         [](CKrMtpDevice& d) { return d.ResetToRecovery(); },
         0,
         {0x97F3},
         sim::Mode::Recovery},
        {"reset to recovery, HID chip family",
         0x7D00,
         [](CKrMtpDevice& d) { return d.ResetToRecovery(); },
         0,
         {0x97F3},
         sim::Mode::Hid},
        {"erase boot manager and chip reset",
         0x3700,
         [](CKrMtpDevice& d) { return d.EraseBootManagerAndChipReset(); },
         1,
         {0x97F2, 0x97F1},
         sim::Mode::Recovery},
        {"erase boot manager and chip reset, HID chip family",
         0x7E00,
         [](CKrMtpDevice& d) { return d.EraseBootManagerAndChipReset(); },
         1,
         {0x97F2, 0x97F1},
         sim::Mode::Hid},
    };
    // Set by the test itself, so the boundary checked below does not depend on the simulator's
    // usual delay.
    constexpr uint64_t kDelay = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The player of the case before has left MTP mode for good, so each case needs a new one.
        auto p = MtpPlayer(c.chipId);
        sim::SimMtpBus b(p);
        b.SetRestartDelayMs(kDelay);
        const uint32_t boots = p->State().bootCount;

        CKrMtpDevice dev(&b, kMaker, kVid, kPid);
        ASSERT_TRUE(dev.HasDevice());
        EXPECT_EQ(c.call(dev), c.result);
        std::vector<uint16_t> sent;
        for (const auto& cmd : b.Commands()) {
            sent.push_back(cmd.code);
        }
        EXPECT_EQ(sent, c.sent);

        // Gone at once: not found again, and the old connection reaches nobody.
        EXPECT_FALSE(p->IsAttached());
        EXPECT_FALSE(CKrMtpDevice(&b, kMaker, kVid, kPid).HasDevice());
        // -5 is the failure result. The late request must also not start a second restart, which
        // the boot count below would reveal.
        EXPECT_EQ(dev.ResetToRecovery(), -5);
        // Tests both sides of the boundary: 2999 ms after the request the player is still away, at
        // 3000 ms it is back.
        clock.now += kDelay - 1;
        EXPECT_FALSE(p->IsAttached());
        clock.now += 1;
        EXPECT_TRUE(p->IsAttached());
        EXPECT_EQ(p->State().mode, c.next);
        // Only the updater comes back as a disk (with a new letter on the mass-storage bus).
        EXPECT_EQ(p->IsMscAttached(), c.next == sim::Mode::Updater);
        EXPECT_EQ(p->State().bootCount, boots + 1);
        // Being attached again is not enough: none of the new modes is MTP, so the search must
        // still fail.
        EXPECT_FALSE(CKrMtpDevice(&b, kMaker, kVid, kPid).HasDevice());
    }
}

TEST_F(MtpSimTest, UpdaterVersionComesFromThePlayer) {
    // Three different numbers, so that swapped parts show. 0x15 is 21 and must come through
    // unchanged.
    player->Update([](sim::PlayerState& s) { s.identity.updaterVersion = {2, 0x15, 7}; });
    auto dev = Find();
    CKrVersionInfo v;
    ASSERT_EQ(dev->GetUpdaterNandVersion(&v), 0);
    EXPECT_EQ(v.GetMajor(), 2);
    EXPECT_EQ(v.GetMinor(), 0x15);
    EXPECT_EQ(v.GetRevision(), 7);
    const auto commands = bus.Commands();
    ASSERT_EQ(commands.size(), 1u);
    // The first parameter selects the drive: the player refuses the same request with 0x01 in its
    // place, as tested further down.
    EXPECT_EQ(commands[0].params, (std::vector<uint32_t>{0xFE, 7}));
    EXPECT_TRUE(PlayerOnMtpBus()) << "reading the version changes nothing";
}

// Injected failures: the result, and whether the player restarted all the same.
TEST_F(MtpSimTest, FailedOperations) {
    struct Case {
        const char* what;
        // In order: the operation code, which call of it fails, whether the answer is withheld,
        // the response code given instead, and whether the player carries the operation out all
        // the same.
        sim::MtpFault fault;
        std::function<int(CKrMtpDevice&)> call;
        int result;
        sim::Mode modeAfter;  // after the restart delay
        // The mode alone cannot tell: after a refused erase the player is in MTP mode again, yet
        // it has booted once more.
        bool restarted;
    };
    auto recovery = [](CKrMtpDevice& d) { return d.ResetToRecovery(); };
    auto updater = [](CKrMtpDevice& d) { return d.ResetToUpdater(); };
    auto force = [](CKrMtpDevice& d) { return d.EraseBootManagerAndChipReset(); };
    // The version read is dropped, as only the result counts here.
    auto version = [](CKrMtpDevice& d) {
        CKrVersionInfo v;
        return d.GetUpdaterNandVersion(&v);
    };
    // A refusal and a missing answer both give -5, even when the player did restart. The erase
    // with chip reset returns 1 whichever of its two steps is refused, so its result does not tell
    // the caller whether the player restarted.
    const std::vector<Case> cases = {
        {"recovery refused",
         {0x97F3, 1, false, 0x2002, false},
         recovery,
         -5,
         sim::Mode::Mtp,
         false},
        {"recovery not supported",
         {0x97F3, 1, false, 0x2005, false},
         recovery,
         -5,
         sim::Mode::Mtp,
         false},
        {"recovery unanswered", {0x97F3, 1, true, 0, false}, recovery, -5, sim::Mode::Mtp, false},
        {"recovery reset cuts the link before it answers",
         {0x97F3, 1, true, 0, true},
         recovery,
         -5,
         sim::Mode::Recovery,
         true},
        {"updater refused", {0x97F4, 1, false, 0x2002, false}, updater, -5, sim::Mode::Mtp, false},
        {"updater unanswered", {0x97F4, 0, true, 0, false}, updater, -5, sim::Mode::Mtp, false},
        {"version refused", {0x97F5, 1, false, 0x2005, false}, version, -5, sim::Mode::Mtp, false},
        {"erase refused: the chip reset starts the firmware again",
         {0x97F2, 1, false, 0x2002, false},
         force,
         1,
         sim::Mode::Mtp,
         true},
        {"chip reset refused", {0x97F1, 1, false, 0x2002, false}, force, 1, sim::Mode::Mtp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = MtpPlayer();
        sim::SimMtpBus b(p);
        b.InjectFault(c.fault);
        const uint32_t boots = p->State().bootCount;
        CKrMtpDevice dev(&b, kMaker, kVid, kPid);
        ASSERT_TRUE(dev.HasDevice());
        EXPECT_EQ(c.call(dev), c.result);
        // Moved on in every case. Without a restart the player was never away, so it must be
        // attached either way.
        clock.now += sim::kMtpRestartDelayMs;
        EXPECT_TRUE(p->IsAttached());
        EXPECT_EQ(p->State().mode, c.modeAfter);
        EXPECT_EQ(p->State().bootCount, boots + (c.restarted ? 1 : 0));
    }
}

TEST_F(MtpSimTest, FaultAtTheNthCallOnly) {
    // The 2 picks the second call. The calls before and after it succeed on the same device
    // object, so a refusal does not spoil the connection.
    bus.InjectFault({0x97F5, 2, false, 0x2002, false});
    auto dev = Find();
    CKrVersionInfo v;
    EXPECT_EQ(dev->GetUpdaterNandVersion(&v), 0);
    EXPECT_EQ(dev->GetUpdaterNandVersion(&v), -5);
    EXPECT_EQ(dev->GetUpdaterNandVersion(&v), 0);
}

// The player checks what it is sent, so that a wrong request cannot pass for a right one.
TEST_F(MtpSimTest, PlayerAnswersWrongRequestsWithTheirResponseCodes) {
    struct Case {
        const char* what;
        uint16_t code;
        std::vector<uint32_t> params;
        uint16_t response;
    };
    const std::vector<Case> cases = {
        {"updater reset with another parameter", 0x97F4, {1}, 0x201D},
        {"updater reset without its parameter", 0x97F4, {}, 0x201D},
        {"recovery reset with a parameter", 0x97F3, {0}, 0x201D},
        {"version of another drive", 0x97F5, {0x01, 7}, 0x201D},
        {"unknown operation", 0x97F9, {}, 0x2005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<plat::MtpDeviceInfo> devices;
        ASSERT_EQ(bus.ListDevices(&devices), plat::MtpStatus::Ok);
        ASSERT_EQ(devices.size(), 1u);
        auto conn = bus.Open(devices[0]);
        ASSERT_NE(conn, nullptr);
        plat::MtpResponse r;
        // There are two levels of result: the call itself succeeds because an answer came back,
        // and the refusal is in the response code.
        ASSERT_EQ(conn->VendorOperation(c.code, c.params, false, &r), plat::MtpStatus::Ok);
        EXPECT_EQ(r.code, c.response);
        // A refused request must leave the player as it was. The cases also rely on this, since
        // they share one player.
        EXPECT_EQ(player->State().mode, sim::Mode::Mtp);
        EXPECT_TRUE(player->IsAttached());
    }
}

// The counterpart to the erase cases: without the erase first, the same 0x97F1 brings the player
// back in MTP mode.
TEST_F(MtpSimTest, ChipResetAloneRestartsInMtpMode) {
    std::vector<plat::MtpDeviceInfo> devices;
    ASSERT_EQ(bus.ListDevices(&devices), plat::MtpStatus::Ok);
    // at() throws on an empty list, so a missing player ends the test here instead of reading past
    // the end.
    auto conn = bus.Open(devices.at(0));
    plat::MtpResponse r;
    ASSERT_EQ(conn->VendorOperation(0x97F1, {}, false, &r), plat::MtpStatus::Ok);
    EXPECT_EQ(r.code, 0x2001);
    EXPECT_FALSE(PlayerOnMtpBus());
    clock.now += sim::kMtpRestartDelayMs;
    EXPECT_TRUE(PlayerOnMtpBus());
}

TEST_F(MtpSimTest, EngineConstructorFindsTheInstalledSimulatedBus) {
    {
        // This constructor is given no bus and must find it through the installed services. The
        // device is declared after them, so it is destroyed before they are withdrawn.
        plat::ScopedServices installed({.mtp = &bus});
        CKrMtpDevice dev(kMaker, kVid, kPid);
        EXPECT_TRUE(dev.HasDevice());
        EXPECT_EQ(dev.ResetToUpdater(), 0);
    }
    // The device object is gone by now, so the player's return does not depend on it.
    clock.now += sim::kMtpRestartDelayMs;
    EXPECT_TRUE(player->IsMscAttached());
    EXPECT_EQ(player->State().mode, sim::Mode::Updater);
}

// On the scaled clock the player's restart takes its delay in player time, a few real
// milliseconds.
TEST(MtpSimScaledClockTest, PlayerComesBackAfterItsDelayOnTheScaledClock) {
    // Declared first so that it outlasts the player, bus and device that are timed by it.
    sim::ScopedWorldClock scaled;
    auto p = MtpPlayer();
    sim::SimMtpBus b(p);
    CKrMtpDevice dev(&b, kMaker, kVid, kPid);
    {
        // Time stands still until the player's absence is checked: the restart's few real
        // milliseconds cannot run out first on a busy machine.
        sim::ScopedTimeHold hold(scaled.Clock());
        ASSERT_EQ(dev.ResetToUpdater(), 0);
        EXPECT_FALSE(p->IsAttached());
    }
    // The hold must have ended before this sleep, which needs time to run. The length is in player
    // time, the same measure as the restart delay.
    plat::SleepMs(sim::kMtpRestartDelayMs);
    EXPECT_TRUE(p->IsMscAttached());
    EXPECT_EQ(p->State().mode, sim::Mode::Updater);
}

}  // namespace
