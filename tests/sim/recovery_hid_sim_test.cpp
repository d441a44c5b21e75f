// The recovery-class and HID devices against the simulated boot ROM: a matching boot image
// starts the player, which comes back after its restart as a mass-storage device with a new
// drive letter; anything else leaves it waiting in recovery.
#include <gtest/gtest.h>

#include <memory>

#include "core/config_info.h"
#include "core/fw_component.h"
#include "core/hid_device.h"
#include "core/recovery_dev.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/os.h"
#include "sim/hid_device.h"
#include "sim/recovery_device.h"
#include "sim/sim_clock.h"
#include "tests/support/image_builder.h"

namespace {

using krtest::Bytes;

class RecoverySimTest : public ::testing::Test {
protected:
    RecoverySimTest()
        : m_cwd(m_folder.Path()),
          m_config(std::make_unique<CKrConfigInfo>()),
          m_updater(std::make_unique<CKrUpdater>(m_config.get())) {
        m_state.mode = sim::Mode::Recovery;
        krtest::WriteFile(m_folder.Path() / "updater.qfw", m_updaterImage);
        krtest::WriteFile(m_folder.Path() / "hostlink.qfw", m_hostlinkImage);
        m_rom.SetBootImages(
            {{m_updaterImage, sim::Mode::Updater}, {m_hostlinkImage, sim::Mode::Hostlink}});
        m_prevRecovery = plat::SetRecoveryBus(&m_recoveryBus);
        m_prevHid = plat::SetHidBus(&m_hidBus);
        plat::SetOsVersionForTests(plat::OsVersion{5, 2, false});
    }
    ~RecoverySimTest() override {
        plat::SetRecoveryBus(m_prevRecovery);
        plat::SetHidBus(m_prevHid);
        plat::SetOsVersionForTests(std::nullopt);
    }

    void UseTable(std::vector<CKrDriveTableRow> table) {
        m_updater.reset();
        m_config = std::make_unique<CKrConfigInfo>(std::move(table));
        m_updater = std::make_unique<CKrUpdater>(m_config.get());
    }
    void UseTableWithoutUpdater() {
        std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
        table.pop_back();
        UseTable(std::move(table));
    }
    int RecoveryRun() {
        CKrRecoveryDev dev(m_updater.get(), "CKrRecoveryDev");
        const int r = dev.Open();
        return r != 0 ? r : dev.Download();
    }
    int HidRun() {
        CKrHidDevice dev(m_updater.get(), "CKrHidDevice");
        const int r = dev.Open();
        return r != 0 ? r : dev.Download();
    }
    size_t RecoveryEntries() {
        std::vector<plat::InterfaceEntry> e;
        EXPECT_TRUE(m_recoveryBus.EnumerateInterfaces(&e));
        return e.size();
    }
    bool HidListed() {
        std::vector<plat::InterfaceEntry> e;
        EXPECT_TRUE(m_hidBus.EnumerateInterfaces(&e));
        return e.size() == 2;  // the keyboard and the player
    }

    sim::ScopedScaledClock m_clock{1000};
    krtest::ScratchFolder m_folder;
    krtest::ScopedCurrentDirectory m_cwd;
    // Sizes off the block and report boundaries.
    const Bytes m_updaterImage = krtest::TaggedImageOfSize(3 * 4096 + 17, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes m_hostlinkImage = krtest::TaggedImageOfSize(2 * 4096 + 5, {2, 0, 0}, {2, 0, 0}, 2);
    std::unique_ptr<CKrConfigInfo> m_config;
    std::unique_ptr<CKrUpdater> m_updater;
    sim::PlayerState m_state;
    sim::RecoveryRom m_rom{&m_state};
    sim::SimRecoveryBus m_recoveryBus{&m_rom};
    sim::SimHidBus m_hidBus{&m_rom};
    plat::RecoveryBus* m_prevRecovery = nullptr;
    plat::HidBus* m_prevHid = nullptr;
};

TEST_F(RecoverySimTest, MatchingImageStartsThePlayerAfterItsRestart) {
    struct Case {
        const char* name;
        uint16_t chipId;
        bool hostlinkOnly;
        sim::Mode comesBackAs;
    };
    for (const Case& c : {Case{"recovery class, updater", 0x3700, false, sim::Mode::Updater},
                          Case{"recovery class, hostlink", 0x3700, true, sim::Mode::Hostlink},
                          Case{"HID 7D00, updater", 0x7D00, false, sim::Mode::Updater},
                          Case{"HID 7E00, hostlink", 0x7E00, true, sim::Mode::Hostlink}}) {
        SCOPED_TRACE(c.name);
        m_state.mode = sim::Mode::Recovery;
        m_state.identity.chipId = c.chipId;
        m_state.identity.hidProductId = c.chipId;
        m_state.absentUntilMs = 0;
        if (c.hostlinkOnly) {
            UseTableWithoutUpdater();
        }
        const bool hid = c.chipId != 0x3700;
        EXPECT_EQ(RecoveryEntries(), hid ? 0u : 1u);
        EXPECT_EQ(HidListed(), hid);
        const int letter = m_state.driveLetterIndex;
        const uint64_t started = plat::CurrentClock().NowMs();
        if (hid) {
            EXPECT_EQ(RecoveryRun(), kErrNoRecoveryDevice);  // the engine then tries HID
            ASSERT_EQ(HidRun(), 0);
        } else {
            ASSERT_EQ(RecoveryRun(), 0);
        }
        EXPECT_EQ(m_rom.RejectReason(), "");
        EXPECT_EQ(m_state.mode, c.comesBackAs);
        EXPECT_EQ(m_state.driveLetterIndex, letter + 1);
        EXPECT_GE(m_state.absentUntilMs, started + sim::RecoveryRom::kDefaultRestartMs);
        EXPECT_EQ(RecoveryEntries(), 0u);
        EXPECT_FALSE(HidListed());
        UseTable(KrBuiltinDriveTable());
    }
}

TEST_F(RecoverySimTest, BlocksAndReportsAsTheRomSawThem) {
    ASSERT_EQ(RecoveryRun(), 0);
    EXPECT_EQ(m_rom.WriteLengths(), (std::vector<uint32_t>{4096, 4096, 4096, 17}));
    EXPECT_EQ(m_rom.ReceivedBytes(), m_updaterImage);
}

TEST_F(RecoverySimTest, UnknownImageKeepsThePlayerInRecovery) {
    m_rom.SetBootImages(
        {{krtest::TaggedImageOfSize(3 * 4096 + 17, {9, 9, 9}, {9, 9, 9}, 7), sim::Mode::Updater}});
    EXPECT_EQ(RecoveryRun(), 0);  // the class has no answer: the download itself went fine
    EXPECT_EQ(m_state.mode, sim::Mode::Recovery);
    EXPECT_NE(m_rom.RejectReason(), "");
    EXPECT_EQ(RecoveryEntries(), 1u);
    EXPECT_EQ(m_state.driveLetterIndex, 0);

    m_state.identity.chipId = 0x7D00;
    EXPECT_EQ(HidRun(), 0);
    EXPECT_EQ(m_state.mode, sim::Mode::Recovery);
    EXPECT_TRUE(HidListed());
}

TEST_F(RecoverySimTest, FailedWritesLeaveItWaitingAndAFreshDownloadWorks) {
    struct Case {
        sim::WriteFault fault;
        int result;
    };
    for (const Case& c : {Case{sim::WriteFault::Stall, kErrDeviceWriteTimeout},
                          Case{sim::WriteFault::Short, kErrCannotWriteFirmwareData},
                          Case{sim::WriteFault::Error, kErrCannotWriteFirmwareData},
                          Case{sim::WriteFault::SubmitFailure, kErrCannotWriteFirmwareData}}) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        sim::PlayerState state;
        state.mode = sim::Mode::Recovery;
        sim::RecoveryRom rom(&state);
        rom.SetBootImages({{m_updaterImage, sim::Mode::Updater}});
        sim::SimRecoveryBus bus(&rom);
        plat::SetRecoveryBus(&bus);
        rom.FailWrite(1, c.fault);
        const uint64_t before = plat::CurrentClock().NowMs();
        EXPECT_EQ(RecoveryRun(), c.result);
        if (c.fault == sim::WriteFault::Stall) {
            EXPECT_GE(plat::CurrentClock().NowMs() - before, CKrRecoveryDev::kWriteTimeoutMs);
            EXPECT_EQ(rom.Cancels(), 1u);
        }
        EXPECT_EQ(state.mode, sim::Mode::Recovery);
        EXPECT_EQ(rom.WriteLengths().size(), 1u);
        ASSERT_EQ(RecoveryRun(), 0);
        EXPECT_EQ(state.mode, sim::Mode::Updater);
        plat::SetRecoveryBus(&m_recoveryBus);
    }
}

TEST_F(RecoverySimTest, HidRoadDetails) {
    m_state.identity.chipId = 0x7E00;
    m_state.identity.hidProductId = 0x7E00;
    // Upper case is taken; the ROM takes 32-byte reports too.
    m_hidBus.SetPathSpelling(
        L"\\\\?\\HID#VID_E5A7&PID_7E00#7&2B3C4D5E&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}");
    m_hidBus.SetOutputReportLength(32);
    ASSERT_EQ(HidRun(), 0);
    EXPECT_EQ(m_state.mode, sim::Mode::Updater);
    const size_t reports = (m_updaterImage.size() + 30) / 31;
    EXPECT_EQ(m_rom.WriteLengths(), std::vector<uint32_t>(1 + reports, 32));

    // Mixed case is not taken; a stalled command report times out on the process clock.
    m_state.mode = sim::Mode::Recovery;
    m_state.absentUntilMs = 0;
    m_hidBus.SetPathSpelling(L"\\\\?\\Hid#Vid_E5a7&Pid_7e00#x");
    EXPECT_EQ(HidRun(), kErrNoHidDevice);
    m_hidBus.SetPathSpelling(L"");
    m_hidBus.SetOutputReportLength(65);
    m_rom.FailWrite(m_rom.WriteLengths().size(), sim::WriteFault::Stall);
    EXPECT_EQ(HidRun(), kErrDeviceWriteTimeout);
    EXPECT_EQ(m_state.mode, sim::Mode::Recovery);
    EXPECT_EQ(m_rom.Cancels(), 1u);
    m_hidBus.SetOutputReportLength(31);
    EXPECT_EQ(HidRun(), kErrNoRecoveryDevice);
}

TEST_F(RecoverySimTest, BothRoadsFindTheSimulatedDevice) {
    for (plat::OsVersion os : {plat::OsVersion{5, 2, false}, plat::OsVersion{5, 1, false}}) {
        m_state.mode = sim::Mode::Recovery;
        m_state.absentUntilMs = 0;
        plat::SetOsVersionForTests(os);
        CKrRecoveryDev dev(m_updater.get(), "CKrRecoveryDev");
        ASSERT_EQ(dev.Open(), 0);
        EXPECT_EQ(dev.GetDevicePath(),
                  os.minor == 2 ? m_recoveryBus.DevicePath() : plat::RecoveryDeviceName(0));
        ASSERT_EQ(dev.Download(), 0);
        EXPECT_EQ(m_state.mode, sim::Mode::Updater);
    }
}

}  // namespace
