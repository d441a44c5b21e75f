// The player in MTP mode through the real libmtp: the testbed shows it as a USB device with the
// descriptors libmtp's probe reads and answers PTP on its bulk endpoints, so the program's
// libmtp bus (plat/linux/mtp_libmtp) and the engine above it meet the player as they would meet
// a real one. What libmtp reports of the player, what its vendor operations answer, and the
// searches whose mode switch the player refuses, loses or never answers, each through libmtp
// and, for the same road, through the simulated MTP bus.
//
// One case waits for libmtp's own USB time-out, which runs on the wall clock (libusb's timer),
// not on the player's scaled clock: the unanswered switch costs 20 s of real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/mtp_device.h"
#include "plat/clock.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/text.h"
#include "sim/mtp_device.h"
#include "tests/linux/linux_engine_rig.h"
#include "tests/sim/search_roads.h"

namespace {

using krtest::EngineRig;
using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;
using krtest::UmockdevMtpInterface;
using namespace krtest::search;

constexpr uint16_t kVendorId = 0xE5A7;
constexpr uint16_t kMtpProductId = 0x8559;
constexpr uint16_t kOpenSession = 0x1002;
constexpr uint16_t kCloseSession = 0x1003;
constexpr uint16_t kGetDeviceInfo = 0x1001;
// How long the player takes to restart in the searches below (on the player's clock): well
// beyond the second a scan waits after its switch, so that a loaded machine, on which this
// label's clock runs on for every real millisecond the scan is held up, still ends the scan
// before the player is back.
constexpr uint64_t kRestartDelayMs = 6000;
// A player that restarted is back after its restart delay: waited for twice as long at most.
constexpr uint64_t kBackFromRestartMs = 2 * kRestartDelayMs;

EngineRigOptions MtpPlayer(uint16_t chipId = 0x3700) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Mtp, {8ull << 20}, chipId);
    return options;
}

int CountOf(const std::vector<uint16_t>& operations, uint16_t code) {
    return static_cast<int>(std::count(operations.begin(), operations.end(), code));
}

// The vendor operations among what the player was sent.
std::vector<uint16_t> VendorOperations(const std::vector<uint16_t>& operations) {
    std::vector<uint16_t> vendor;
    std::copy_if(operations.begin(), operations.end(), std::back_inserter(vendor),
                 [](uint16_t code) {
                     return (code & 0xF000) == 0x9000 && code != 0x9801 && code != 0x9802;
                 });
    return vendor;
}

std::string Hex(const std::vector<uint16_t>& codes) {
    std::string out;
    for (uint16_t c : codes) {
        char text[8];
        std::snprintf(text, sizeof text, " %04x", c);
        out += text;
    }
    return out;
}

// What libmtp reads of the player (its manufacturer and serial number from the device info, in
// UTF-16 on the wire) whichever way its interface says it is MTP; and whether the engine's
// search takes it for this product. Every session libmtp opened on the way was closed again.
TEST(LinuxMtp, ThePlayersIdentityAsLibmtpReportsIt) {
    struct Case {
        const char* what;
        UmockdevMtpInterface face;
        const char* manufacturer;  // UTF-8
        const char* serial;
        bool taken;
    };
    const Case cases[] = {
        {"a still-image interface named MTP", UmockdevMtpInterface::StillImage, "Morvane",
         "0123456789ABCDEF", true},
        {"a vendor-specific interface that its OS descriptors call MTP",
         UmockdevMtpInterface::VendorSpecific, "Morvane", "0123456789ABCDEF", true},
        {"the maker's name in capitals, with blanks after it", UmockdevMtpInterface::StillImage,
         "MORVANE   ", "A1B2", true},
        {"names beyond ASCII: another maker's", UmockdevMtpInterface::StillImage,
         "M\xC3\xB8rvane \xC3\x89lectronique \xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE",
         "N\xC2\xBA 42-\xCE\xA9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options = MtpPlayer();
        options.state.identity.mtpManufacturer = c.manufacturer;
        options.state.identity.serialNumber = c.serial;
        LinuxEngineRig rig(options, {c.face});
        ASSERT_TRUE(rig.Ok()) << rig.Error();

        std::vector<plat::MtpDeviceInfo> devices;
        ASSERT_EQ(plat::lnx::LinuxMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
        ASSERT_EQ(devices.size(), 1u) << "the player, found by libmtp's probe";
        EXPECT_EQ(devices[0].vendorId, kVendorId);
        EXPECT_EQ(devices[0].productId, kMtpProductId);
        EXPECT_EQ(devices[0].manufacturer, plat::FromUtf8(c.manufacturer));
        EXPECT_EQ(devices[0].serialNumber, plat::FromUtf8(c.serial));
        {
            CKrMtpDevice search(&plat::lnx::LinuxMtpBus(), L"Morvane", kVendorId, kMtpProductId);
            EXPECT_EQ(search.HasDevice(), c.taken);
        }
        const std::vector<uint16_t> sent = rig.Devices().PtpOperations();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], kOpenSession) << Hex(sent);
        EXPECT_EQ(sent[1], kGetDeviceInfo) << Hex(sent);
        EXPECT_EQ(sent.back(), kCloseSession) << Hex(sent);
        EXPECT_EQ(CountOf(sent, kOpenSession), CountOf(sent, kCloseSession)) << Hex(sent);
        EXPECT_TRUE(VendorOperations(sent).empty()) << "a search only asks" << Hex(sent);
    }
}

// A vendor operation through the program's libmtp bus: the player's response code comes back as
// the device gave it, and an operation the player does not know is "not supported".
TEST(LinuxMtp, AVendorOperationGetsThePlayersResponse) {
    struct Case {
        const char* what;
        uint16_t code;
        std::vector<uint32_t> params;
        std::optional<sim::MtpFault> fault;
        uint16_t response;
        bool restarts;
    };
    const Case cases[] = {
        {"the reset to updater mode", 0x97F4, {0}, std::nullopt, plat::kMtpResponseOk, true},
        {"an operation the player does not know",
         0x9123,
         {},
         std::nullopt,
         sim::kMtpResponseOperationNotSupported,
         false},
        {"a parameter the player does not take",
         0x97F4,
         {7},
         std::nullopt,
         sim::kMtpResponseInvalidParameter,
         false},
        {"an error response",
         0x97F4,
         {0},
         sim::MtpFault{0x97F4, 1, false, 0x2002, false},
         sim::kMtpResponseGeneralError,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinuxEngineRig rig(MtpPlayer());
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        if (c.fault) {
            rig.World().Mtp().InjectFault(*c.fault);
        }
        std::vector<plat::MtpDeviceInfo> devices;
        ASSERT_EQ(plat::lnx::LinuxMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
        ASSERT_EQ(devices.size(), 1u);
        {
            auto connection = plat::lnx::LinuxMtpBus().Open(devices[0]);
            ASSERT_NE(connection, nullptr);
            plat::MtpResponse response;
            EXPECT_EQ(connection->VendorOperation(c.code, c.params, false, &response),
                      plat::MtpStatus::Ok);
            EXPECT_EQ(response.code, c.response);
        }
        const std::vector<uint16_t> sent = VendorOperations(rig.Devices().PtpOperations());
        EXPECT_EQ(sent, std::vector<uint16_t>{c.code}) << Hex(sent);
        EXPECT_EQ(rig.Player().IsAttached(), !c.restarts) << "a player that restarts is away";
    }
}

// Searches whose switch out of MTP mode the player refuses, cuts short by restarting before it
// answers, or never answers: the engine takes the same road through libmtp as through the
// simulated MTP bus, and a player that restarted all the same is found by the next scan.
TEST(LinuxMtp, ASwitchThePlayerRefusesLosesOrNeverAnswers) {
    struct Case {
        Road road;
        sim::MtpFault fault;
        bool foundByTheNextScan;
    };
    const std::wstring toUpdater = L"Trying to ResetToUpdater mode on 7Cxx or 7Dxx.";
    const std::wstring updaterFailed = L"Sending ResetToUpdater(0x97F4) cmd to MTP device. (FAIL)";
    const std::wstring recoveryPassed =
        L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)";
    const std::wstring recoveryFailed =
        L"Sending ResetToRecovery(0x97F3) cmd to MTP device. (FAIL)";
    // Refused or unanswered, the reset to updater mode is followed by the reset to recovery
    // mode, which the player takes: it is still restarting when the scan ends.
    const Lines recoveryInstead = {kLooking,     kFoundMtp,      toUpdater,     updaterFailed,
                                   kTryRecovery, recoveryPassed, kWaitRecovery, kShouldBeReady};
    const std::vector<Case> cases = {
        {{"an error response to the reset to updater mode", sim::Mode::Mtp, 0x3700, kScan,
          kModeNone, recoveryInstead},
         {0x97F4, 1, false, sim::kMtpResponseGeneralError, false},
         true},
        {{"the reset to updater mode never answered (libmtp's time-out)", sim::Mode::Mtp, 0x3700,
          kScan, kModeNone, recoveryInstead},
         {0x97F4, 1, true, 0, false},
         true},
        // The player restarted with the command: the reset to recovery mode finds it gone, and
        // the scan leaves the device it had; the next scan finds the player in updater mode.
        {{"the reset to updater mode cut short by the restart",
          sim::Mode::Mtp,
          0x3700,
          kScan,
          kModeMtp,
          {kLooking, kFoundMtp, toUpdater, updaterFailed, kTryRecovery, recoveryFailed}},
         {0x97F4, 1, true, 0, true},
         true},
        // At START the failed reset to recovery mode is followed by the forced recovery, which
        // the player, already restarting, never gets; it comes back in recovery mode all the
        // same.
        {{"the reset to recovery mode cut short by the restart", sim::Mode::Mtp, 0x3700, kStart,
          kModeUpdaterMsc,
          Concat({kLooking, kFoundMtp, kFoundMtp, kTryRecovery, recoveryFailed,
                  L"Trying to Erase BootManager and Reset Chip to force Recovery mode on 7Bxx.",
                  L"Sending EraseBootManager(0x97F2) and ChipReset(0x97F1) cmds to MTP device.",
                  kWaitRecovery},
                 DownloadRoad(kFoundRecovery, kToRecoveryClass))},
         {0x97F3, 1, true, 0, true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road.what);
        for (bool linux : {false, true}) {
            SCOPED_TRACE(linux ? "through libmtp" : "through the simulated MTP bus");
            std::optional<EngineRig> simulated;
            std::optional<LinuxEngineRig> real;
            EngineRig* engine = nullptr;
            if (linux) {
                real.emplace(MtpPlayer(c.road.chipId));
                ASSERT_TRUE(real->Ok()) << real->Error();
                engine = &real->Engine();
            } else {
                simulated.emplace(MtpPlayer(c.road.chipId));
                ASSERT_TRUE(simulated->Ok());
                engine = &*simulated;
            }
            engine->World().Mtp().SetRestartDelayMs(kRestartDelayMs);
            engine->World().Mtp().InjectFault(c.fault);
            EXPECT_EQ(engine->Updater().PrepareDeviceForUpdate(c.road.updating), 0);
            EXPECT_EQ(engine->Updater().GetMode(), c.road.finalMode);
            EXPECT_EQ(EngineLines(*engine), c.road.lines) << Join(EngineLines(*engine));
            if (c.foundByTheNextScan) {
                // The player is back from its restart, and the testbed shows it as it is.
                for (uint64_t waited = 0;
                     !engine->Player().IsAttached() && waited < kBackFromRestartMs; waited += 100) {
                    plat::SleepMs(100);
                }
                if (real) {
                    real->Devices().Sync();
                }
                EXPECT_EQ(engine->Updater().PrepareDeviceForUpdate(kScan), 0);
                EXPECT_EQ(engine->Updater().GetMode(), kModeUpdaterMsc)
                    << Join(EngineLines(*engine));
            }
            if (real) {
                EXPECT_GT(real->Devices().GetCounts().ptpCommands, 0);
            }
        }
    }
}

}  // namespace
