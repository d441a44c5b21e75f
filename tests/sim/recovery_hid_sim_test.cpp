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
#include "plat/services.h"
#include "sim/hid_device.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "sim/recovery_device.h"
#include "sim/sim_clock.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

using krtest::Bytes;

class RecoverySimTest : public ::testing::Test {
protected:
    RecoverySimTest()
        : m_hostFolder(m_folder.Path()),
          m_config(std::make_unique<CKrConfigInfo>()),
          m_updater(std::make_unique<CKrUpdater>(m_config.get())) {
        krtest::WriteFile(m_folder.Path() / "updater.qfw", m_updaterImage);
        krtest::WriteFile(m_folder.Path() / "hostlink.qfw", m_hostlinkImage);
        m_rom.SetBootImages(
            {{m_updaterImage, sim::Mode::Updater}, {m_hostlinkImage, sim::Mode::Hostlink}});
        m_previous = plat::InstallServices({.recovery = &m_recoveryBus, .hid = &m_hidBus});
        plat::SetOsVersionForTests(plat::OsVersion{5, 2, false});
    }
    ~RecoverySimTest() override {
        (void)plat::InstallServices(m_previous);  // returns ours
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

    sim::ScopedWorldClock m_clock{1000};  // held where a check must fall inside a restart
    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    // Sizes off the block and report boundaries.
    const Bytes m_updaterImage = krtest::TaggedImageOfSize(3 * 4096 + 17, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes m_hostlinkImage = krtest::TaggedImageOfSize(2 * 4096 + 5, {2, 0, 0}, {2, 0, 0}, 2);
    std::unique_ptr<CKrConfigInfo> m_config;
    std::unique_ptr<CKrUpdater> m_updater;
    static sim::PlayerState InRecovery() {
        sim::PlayerState s;
        s.mode = sim::Mode::Recovery;
        return s;
    }
    void Set(const std::function<void(sim::PlayerState&)>& change) { m_player->Update(change); }
    sim::PlayerState State() { return m_player->State(); }
    // Lets a restart run out and puts the player back into recovery.
    void BackToRecovery() {
        plat::SleepMs(sim::RecoveryRom::kDefaultRestartMs);
        ASSERT_TRUE(m_player->IsMscAttached());  // back (the player notices when looked at)
        Set([](sim::PlayerState& s) { s.mode = sim::Mode::Recovery; });
        ASSERT_TRUE(m_player->IsAttached());
    }

    std::shared_ptr<sim::SimPlayer> m_player = std::make_shared<sim::SimPlayer>(InRecovery());
    sim::RecoveryRom m_rom{m_player};
    sim::SimRecoveryBus m_recoveryBus{&m_rom};
    sim::SimHidBus m_hidBus{&m_rom};
    plat::Services m_previous;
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
        Set([&](sim::PlayerState& s) {
            s.identity.chipId = c.chipId;
            s.identity.hidProductId = c.chipId;
        });
        if (c.hostlinkOnly) {
            UseTableWithoutUpdater();
        }
        // Long enough that the check halfway normally falls well inside the restart (100 ms
        // of real time either side of it on the test clock).
        constexpr uint64_t kRestartMs = 200000;
        m_rom.SetRestartDelayMs(kRestartMs);
        const bool hid = c.chipId != 0x3700;
        EXPECT_EQ(RecoveryEntries(), hid ? 0u : 1u);
        EXPECT_EQ(HidListed(), hid);
        const int letter = State().driveLetterIndex;
        uint64_t restartedAt = 0;
        {
            // Time stands still from the download until the player's absence is checked: the
            // restart starts at this very moment of the clock.
            sim::ScopedTimeHold hold(m_clock.Clock());
            restartedAt = plat::CurrentClock().NowMs();
            if (hid) {
                EXPECT_EQ(RecoveryRun(), kErrNoRecoveryDevice);  // the engine then tries HID
                ASSERT_EQ(HidRun(), 0);
            } else {
                ASSERT_EQ(RecoveryRun(), 0);
            }
            EXPECT_EQ(m_rom.RejectReason(), "");
            // Off every bus while it restarts...
            EXPECT_FALSE(m_player->IsAttached());
            EXPECT_EQ(RecoveryEntries(), 0u);
            EXPECT_FALSE(HidListed());
        }
        plat::SleepMs(kRestartMs / 2);
        {
            // Still away halfway, unless a busy machine overslept the whole restart: with the
            // time held the player's presence follows from the clock alone.
            sim::ScopedTimeHold hold(m_clock.Clock());
            const bool over = plat::CurrentClock().NowMs() >= restartedAt + kRestartMs;
            EXPECT_EQ(m_player->IsAttached(), over);
        }
        // ...then back as a mass-storage device in the image's mode, under a new letter.
        plat::SleepMs(kRestartMs);
        EXPECT_TRUE(m_player->IsMscAttached());
        EXPECT_EQ(State().mode, c.comesBackAs);
        EXPECT_EQ(State().driveLetterIndex, letter + 1);
        EXPECT_EQ(RecoveryEntries(), 0u);
        UseTable(KrBuiltinDriveTable());
        BackToRecovery();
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
    EXPECT_TRUE(m_player->IsAttached());
    EXPECT_EQ(State().mode, sim::Mode::Recovery);
    EXPECT_NE(m_rom.RejectReason(), "");
    EXPECT_EQ(RecoveryEntries(), 1u);
    EXPECT_EQ(State().driveLetterIndex, 0);

    Set([](sim::PlayerState& s) { s.identity.chipId = 0x7D00; });
    EXPECT_EQ(HidRun(), 0);
    EXPECT_TRUE(m_player->IsAttached());
    EXPECT_EQ(State().mode, sim::Mode::Recovery);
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
        auto player = std::make_shared<sim::SimPlayer>(InRecovery());
        sim::RecoveryRom rom(player);
        rom.SetBootImages({{m_updaterImage, sim::Mode::Updater}});
        sim::SimRecoveryBus bus(&rom);
        (void)plat::InstallServices({.recovery = &bus});  // the fixture puts back its own
        rom.FailWrite(1, c.fault);
        const uint64_t before = plat::CurrentClock().NowMs();
        EXPECT_EQ(RecoveryRun(), c.result);
        if (c.fault == sim::WriteFault::Stall) {
            EXPECT_GE(plat::CurrentClock().NowMs() - before, CKrRecoveryDev::kWriteTimeoutMs);
            EXPECT_EQ(rom.Cancels(), 1u);
        }
        EXPECT_TRUE(player->IsAttached());
        EXPECT_EQ(rom.WriteLengths().size(), 1u);
        {
            sim::ScopedTimeHold hold(m_clock.Clock());  // gone at once, however busy the machine
            ASSERT_EQ(RecoveryRun(), 0);
            EXPECT_FALSE(player->IsAttached());
        }
        plat::SleepMs(sim::RecoveryRom::kDefaultRestartMs);
        EXPECT_TRUE(player->IsMscAttached());
        EXPECT_EQ(player->State().mode, sim::Mode::Updater);
        (void)plat::InstallServices({.recovery = &m_recoveryBus});  // the fixture puts back its own
    }
}

TEST_F(RecoverySimTest, HidRoadDetails) {
    Set([](sim::PlayerState& s) {
        s.identity.chipId = 0x7E00;
        s.identity.hidProductId = 0x7E00;
    });
    // Upper case is taken; the ROM takes 32-byte reports too.
    m_hidBus.SetPathSpelling(
        L"\\\\?\\HID#VID_E5A7&PID_7E00#7&2B3C4D5E&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}");
    m_hidBus.SetOutputReportLength(32);
    {
        sim::ScopedTimeHold hold(m_clock.Clock());  // gone at once, however busy the machine
        ASSERT_EQ(HidRun(), 0);
        EXPECT_FALSE(m_player->IsAttached());
    }
    const size_t reports = (m_updaterImage.size() + 30) / 31;
    EXPECT_EQ(m_rom.WriteLengths(), std::vector<uint32_t>(1 + reports, 32));

    // Mixed case is not taken; a stalled command report times out on the process clock.
    BackToRecovery();
    m_hidBus.SetPathSpelling(L"\\\\?\\Hid#Vid_E5a7&Pid_7e00#x");
    EXPECT_EQ(HidRun(), kErrNoHidDevice);
    m_hidBus.SetPathSpelling(L"");
    m_hidBus.SetOutputReportLength(65);
    m_rom.FailWrite(m_rom.WriteLengths().size(), sim::WriteFault::Stall);
    EXPECT_EQ(HidRun(), kErrDeviceWriteTimeout);
    EXPECT_TRUE(m_player->IsAttached());
    EXPECT_EQ(m_rom.Cancels(), 1u);
    m_hidBus.SetOutputReportLength(31);
    EXPECT_EQ(HidRun(), kErrNoRecoveryDevice);
}

TEST_F(RecoverySimTest, BothRoadsFindTheSimulatedDevice) {
    for (plat::OsVersion os : {plat::OsVersion{5, 2, false}, plat::OsVersion{5, 1, false}}) {
        plat::SetOsVersionForTests(os);
        CKrRecoveryDev dev(m_updater.get(), "CKrRecoveryDev");
        ASSERT_EQ(dev.Open(), 0);
        EXPECT_EQ(dev.GetDevicePath(),
                  os.minor == 2 ? m_recoveryBus.DevicePath() : plat::RecoveryDeviceName(0));
        {
            sim::ScopedTimeHold hold(m_clock.Clock());  // gone at once, however busy the machine
            ASSERT_EQ(dev.Download(), 0);
            EXPECT_FALSE(m_player->IsAttached());
        }
        BackToRecovery();
    }
}

TEST_F(RecoverySimTest, ComesBackOnTheMassStorageBusUnderANewLetter) {
    sim::PlayerState factory = sim::PlayerState::Factory(4ull * 1024 * 1024);
    factory.mode = sim::Mode::Hostlink;
    auto player = std::make_shared<sim::SimPlayer>(factory);
    sim::MscBus msc;
    msc.Plug(player);
    const wchar_t before = msc.LetterOf(player);
    ASSERT_NE(before, 0);
    // Forced into recovery: off the mass-storage bus, on the recovery bus.
    player->Reenumerate(sim::Mode::Recovery, 0);
    sim::RecoveryRom rom(player);
    rom.SetBootImages({{m_updaterImage, sim::Mode::Updater}});
    sim::SimRecoveryBus bus(&rom);
    (void)plat::InstallServices({.recovery = &bus});  // the fixture puts back its own
    ASSERT_TRUE(rom.IsWaitingForImage());
    EXPECT_EQ(msc.LetterOf(player), 0);
    {
        sim::ScopedTimeHold hold(m_clock.Clock());  // gone at once, however busy the machine
        ASSERT_EQ(RecoveryRun(), 0);
        EXPECT_EQ(msc.LetterOf(player), 0);
    }
    plat::SleepMs(sim::RecoveryRom::kDefaultRestartMs);
    const wchar_t after = msc.LetterOf(player);
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(player->State().mode, sim::Mode::Updater);
    (void)plat::InstallServices({.recovery = &m_recoveryBus});  // the fixture puts back its own
}

}  // namespace
