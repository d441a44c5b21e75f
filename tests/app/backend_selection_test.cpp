// The start-up choice of providers: the simulated player of the folder KRVX_SIMULATED_PLAYER
// names, on every bus; no devices at all when that folder is no player; else the Linux
// providers. What was in force before comes back when the selection goes.
#include "app/backend_selection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/mtp_device.h"
#include "plat/clock.h"
#include "plat/environment.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/mtp.h"
#include "plat/services.h"
#include "plat/usb_bulk.h"
#include "plat/volumes.h"
#include "sim/msc_player.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"
#include "tests/support/player_folder.h"
#include "tests/support/services_check.h"

namespace {

constexpr const wchar_t* kMaker = L"Morvane";
constexpr uint16_t kVendorId = 0xE5A7;
constexpr uint16_t kMtpProductId = 0x8559;
// Longer than any restart of the simulated player (SCSI, MTP and ROM delays).
constexpr uint64_t kPastRestartMs = sim::SimPlayer::kReenumerationDelayMs + 1000;

bool StandInMtp() {
    return &plat::CurrentMtpBus() == plat::StandInServices().mtp;
}

class BackendSelectionTest : public krtest::PlayerFolderTest {
public:
    ~BackendSelectionTest() override { ::unsetenv(plat::kSimulatedPlayerVariable); }
    void Name(const std::filesystem::path& folder) {
        ::setenv(plat::kSimulatedPlayerVariable, folder.c_str(), 1);
    }
};

TEST_F(BackendSelectionTest, AFolderThatIsNoPlayerInstallsNoDevicesAtAll) {
    for (const krtest::UnusableFolder& c : krtest::UnusablePlayerFolders()) {
        SCOPED_TRACE(c.what);
        krtest::EmptyFolder(m_folder.Path());
        c.make(*this);
        Name(m_folder.Path());
        app::BackendSelection selection;
        EXPECT_FALSE(selection.IsSimulated());
        EXPECT_FALSE(selection.IsLinux()) << "never the machine's own devices";
        EXPECT_NE(selection.Error().find(m_folder.Path().string()), std::string::npos);
        EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u);
        EXPECT_TRUE(StandInMtp());
        std::vector<plat::InterfaceEntry> entries;
        (void)plat::CurrentRecoveryBus().EnumerateInterfaces(&entries);  // empty either way
        EXPECT_TRUE(entries.empty());
        (void)plat::CurrentHidBus().EnumerateInterfaces(&entries);  // empty either way
        EXPECT_TRUE(entries.empty());
        std::unique_ptr<plat::VolumeFiles> volume;
        EXPECT_NE(plat::CurrentFileAccess().OpenVolume(L'D', &volume), plat::FsResult::kOk);
    }
}

TEST_F(BackendSelectionTest, SelectionInstallsTheFolderPlayerOnEveryBus) {
    MakePlayer(WithImages(sim::Mode::Mtp));
    Name(m_folder.Path());
    {
        app::BackendSelection selection;
        ASSERT_TRUE(selection.IsSimulated()) << selection.Error();
        EXPECT_EQ(&plat::CurrentMtpBus(), &selection.World()->Mtp());
        EXPECT_EQ(&plat::CurrentClock(), &selection.World()->Clock());
        CKrMtpDevice dev(kMaker, kVendorId, kMtpProductId);
        ASSERT_TRUE(dev.HasDevice());
        ASSERT_EQ(dev.ResetToUpdater(), 0);
        plat::SleepMs(kPastRestartMs);
        EXPECT_NE(plat::CurrentVolumes().LogicalDriveMask(), 0u);
    }
    EXPECT_TRUE(StandInMtp());
    EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u);
    // The folder remembers the mode for the next run.
    sim::PlayerState saved;
    std::string error;
    ASSERT_TRUE(sim::LoadPlayer(m_folder.Path(), &saved, &error)) << error;
    EXPECT_EQ(saved.mode, sim::Mode::Updater);
}

// The file copies of the simulated player start from the current directory, as they do on the
// machine's own disks.
TEST_F(BackendSelectionTest, TheSimulatedPlayersHostFoldersStartAtTheCurrentDirectory) {
    MakePlayer(WithImages(sim::Mode::Hostlink));
    Name(m_folder.Path());
    app::BackendSelection selection;
    ASSERT_TRUE(selection.IsSimulated()) << selection.Error();
    EXPECT_EQ(plat::CurrentFileAccess().HostBasePath(), std::filesystem::current_path().wstring());
    std::unique_ptr<plat::Directory> base;
    EXPECT_EQ(plat::CurrentFileAccess().OpenHostBase(&base), plat::FsResult::kOk);
}

TEST_F(BackendSelectionTest, WithoutTheVariableTheLinuxProvidersAreInstalled) {
    ::unsetenv(plat::kSimulatedPlayerVariable);
    const plat::Services before = plat::InstalledServices();
    {
        app::BackendSelection selection;
        EXPECT_TRUE(selection.IsLinux());
        EXPECT_FALSE(selection.IsSimulated());
        EXPECT_EQ(selection.Error(), "");
        EXPECT_TRUE(krtest::LinuxServicesInForce());
        EXPECT_EQ(&plat::CurrentClock(), before.clock) << "the clock stays the system's";
    }
    krtest::ExpectSameServices(plat::InstalledServices(), before);
}

TEST(BackendSelectionFolderTest, SimulatedPlayerFolderOrNothing) {
    const krtest::ScratchFolder scratch;  // this process's own
    const auto folder = scratch.Path() / "krvx-player-select";
    std::filesystem::remove_all(folder);
    std::string error;
    ASSERT_NE(sim::SimPlayer::Create(folder, sim::PlayerState::Factory(1 << 20), &error), nullptr);
    ::setenv(plat::kSimulatedPlayerVariable, folder.c_str(), 1);
    {
        app::BackendSelection selection;
        EXPECT_TRUE(selection.IsSimulated());
        EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), plat::LetterBit(L'D'));
    }
    const auto notAPlayer = folder / "missing";
    ::setenv(plat::kSimulatedPlayerVariable, notAPlayer.c_str(), 1);
    {
        // Asked for a simulated player that is not there: no devices at all, never the
        // machine's own disks.
        app::BackendSelection selection;
        EXPECT_FALSE(selection.IsSimulated());
        EXPECT_FALSE(selection.Error().empty());
        EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u);
    }
    ::unsetenv(plat::kSimulatedPlayerVariable);
    std::filesystem::remove_all(folder);
}

}  // namespace
