// One simulated player on every bus, seen as the core sees it: through the installed providers
// only (CurrentVolumes, CurrentBlockDevices, CurrentMtpBus, CurrentRecoveryBus, CurrentHidBus,
// CurrentFileAccess). Each mode change takes the player off every bus and brings it back on
// the one its new mode belongs to.
#include "sim/sim_world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/byte_array.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/formatter.h"
#include "core/hid_device.h"
#include "core/mtp_device.h"
#include "core/recovery_dev.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/linux/file_access_posix.h"
#include "plat/mtp.h"
#include "plat/os.h"
#include "plat/services.h"
#include "plat/usb_bulk.h"
#include "sim/fault_file.h"
#include "tests/support/fat_check.h"
#include "tests/support/image_builder.h"
#include "tests/support/player_folder.h"
#include "tests/support/test_access.h"

namespace {

using krtest::Bytes;

// Drives a simulated player through its resets, downloads, faults and formats, and checks on which
// bus the core's own device classes find it afterwards. A test starts a world, which installs
// itself as the current platform services, sends commands through the core, lets simulated time
// pass and asks every bus again. World, configuration and updater belong to the fixture and are
// replaced together or one by one between cases. Later tests open worlds from player folders and
// compare the file view of the data drive with what SCSI reads. Checks of the moment after a reset
// hold the world's clock.
constexpr const wchar_t* kMaker = L"Morvane";
constexpr uint16_t kVendorId = 0xE5A7;
constexpr uint16_t kMtpProductId = 0x8559;
constexpr uint8_t kBootManagerDrive = 2;  // the factory table's drive tagged 0x50
// Longer than any restart of the simulated player (SCSI, MTP and ROM delays).
constexpr uint64_t kPastRestartMs = sim::SimPlayer::kReenumerationDelayMs + 1000;
// 64 MiB, small enough that the default format makes a FAT16 volume;
// FileSystemNameFromTheBootSector uses larger drives for FAT32.
constexpr uint64_t kDataBytes = 64ull * 1024 * 1024;

// Where the core finds the player now.
enum class Bus { None, MscPlayer, MscUpdater, Mtp, RecoveryClass, Hid };

// The switch has no default, so a compiler can warn when a new Bus value is left out; the return
// after it serves values outside the enumeration.
const char* BusName(Bus bus) {
    switch (bus) {
        case Bus::None:
            return "none";
        case Bus::MscPlayer:
            return "mass storage, player";
        case Bus::MscUpdater:
            return "mass storage, updater";
        case Bus::Mtp:
            return "MTP";
        case Bus::RecoveryClass:
            return "recovery class";
        case Bus::Hid:
            return "HID";
    }
    return "?";
}

// The two boot images are written to the host folder, where the core finds them for a download,
// and are also given to the world's ROM, which recognises them. Both sides use the same bytes, so
// a download is accepted unless a test changes one of them.
class SimWorldTest : public ::testing::Test {
protected:
    SimWorldTest() : m_hostFolder(m_folder.Path()) {
        krtest::WriteFile(m_folder.Path() / "updater.qfw", m_updaterImage);
        krtest::WriteFile(m_folder.Path() / "hostlink.qfw", m_hostlinkImage);
        // The version is fixed so that the tests do not depend on the machine they run on. The
        // override is not tied to this object, which is why the destructor takes it back.
        plat::SetOsVersionForTests(plat::OsVersion{5, 2, false});
    }
    ~SimWorldTest() override { plat::SetOsVersionForTests(std::nullopt); }

    // A world around a factory player in `mode`, installed.
    void Start(sim::Mode mode, uint16_t chipId = 0x3700,
               sim::SimWorld::DataFiles dataFiles = sim::SimWorld::DataFiles::kFromStart) {
        sim::PlayerState state = sim::PlayerState::Factory(kDataBytes);
        state.mode = mode;
        state.identity.chipId = chipId;
        // A chip of the 0x3700 family gets 0x7D00 as its HID product id, and any other chip its
        // own id: 0x7E00 stays 0x7E00.
        state.identity.hidProductId = chipId == 0x3700 ? 0x7D00 : chipId;
        std::string error;
        // The new world is built before the assignment destroys the one held until now, and it is
        // installed only after that. A test may therefore call Start again while a world is still
        // running.
        m_world = sim::SimWorld::Make(
            state, {{m_updaterImage, sim::Mode::Updater}, {m_hostlinkImage, sim::Mode::Hostlink}},
            &error, dataFiles);
        ASSERT_NE(m_world, nullptr) << error;
        m_world->SetHostFiles(
            std::make_unique<plat::lnx::PosixFileAccess>(m_folder.Path(), nullptr));
        m_world->Install();
    }

    // --- the core's view ---
    bool OnMtp() {
        // A new device object is made for each question, so the answer comes from the bus as it is
        // now and not from a search made before a mode change.
        CKrMtpDevice dev(kMaker, kVendorId, kMtpProductId);
        return dev.HasDevice();
    }
    bool OnRecoveryClass() {
        std::vector<plat::InterfaceEntry> entries;
        // Any entry counts as the player here, whereas OnHid has to pick it out by its vendor id.
        return plat::CurrentRecoveryBus().EnumerateInterfaces(&entries) && !entries.empty();
    }
    bool OnHid() {
        std::vector<plat::InterfaceEntry> entries;
        if (!plat::CurrentHidBus().EnumerateInterfaces(&entries)) {
            return false;
        }
        for (const auto& e : entries) {
            // The text is kVendorId in lower-case hex, as it appears in the device path; the two
            // have to be changed together.
            if (e.path.find(L"vid_e5a7") != std::wstring::npos) {
                return true;
            }
        }
        return false;
    }
    // The letter of the player's first volume in this INQUIRY mode, 0 when it is not there.
    wchar_t MscLetter(int updaterMode) {
        CKrScsi_Nt t(&Updater());
        // Letters are never 0, so WhereIsIt can use the result as a truth value.
        return t.FindVolume(0, updaterMode) == kOk ? t.GetDriveLetter() : 0;
    }
    // Exactly one bus shows the player.
    Bus WhereIsIt() {
        // Every bus is asked even after a hit, so a player that shows up twice is noticed. The
        // check does not end the function: the first bus found is still returned.
        std::vector<Bus> seen;
        if (MscLetter(0)) {
            seen.push_back(Bus::MscPlayer);
        }
        if (MscLetter(1)) {
            seen.push_back(Bus::MscUpdater);
        }
        if (OnMtp()) {
            seen.push_back(Bus::Mtp);
        }
        if (OnRecoveryClass()) {
            seen.push_back(Bus::RecoveryClass);
        }
        if (OnHid()) {
            seen.push_back(Bus::Hid);
        }
        EXPECT_LE(seen.size(), 1u) << "the player is on more than one bus";
        if (seen.empty()) {
            // A player on none of the buses must not leave a drive letter behind either, even one
            // that answers INQUIRY as neither player nor updater.
            EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u) << "a disk without the player";
        }
        return seen.empty() ? Bus::None : seen.front();
    }

    // Sends vendor commands to the player's volume in this INQUIRY mode.
    void SendToVolume(int updaterMode, const std::vector<std::function<CKrDdiApi*()>>& commands) {
        // The commands come as factories because each object is used for one send and then
        // deleted; a case table can hold them and make new ones on demand. All of them go through
        // one open handle, in order, and the first that fails ends the function.
        CKrScsi_Nt t(&Updater());
        ASSERT_EQ(t.FindVolume(0, updaterMode), kOk);
        ASSERT_EQ(t.Open(), kOk);
        for (const auto& make : commands) {
            std::unique_ptr<CKrDdiApi> command(make());
            ASSERT_EQ(t.SendDdiApiCommand(command.get()), kOk);
        }
        t.AbandonHandle();  // the player left with its handle
    }
    int RecoveryDownload() {
        CKrRecoveryDev dev(&Updater(), "CKrRecoveryDev");
        const int r = dev.Open();
        // A failed Open is returned as it is, so the caller can tell a missing device from a
        // failed download. HidFamilyTakesItsImageOverHid relies on this.
        return r != kOk ? r : dev.Download();
    }
    int HidDownload() {
        CKrHidDevice dev(&Updater(), "CKrHidDevice");
        const int r = dev.Open();
        return r != kOk ? r : dev.Download();
    }
    void UseTableWithoutUpdater() {
        std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
        table.pop_back();  // the updater row: the hostlink image is downloaded instead
        m_config = std::make_unique<CKrConfigInfo>(std::move(table));
        // The updater is given a pointer to the configuration, so it has to be built anew whenever
        // m_config is replaced.
        m_updaterObject = std::make_unique<CKrUpdater>(m_config.get());
    }

    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    // Sizes off the block and report boundaries.
    const Bytes m_updaterImage = krtest::TaggedImageOfSize(3 * 4096 + 17, {1, 0, 0}, {1, 0, 0}, 1);
    // 8197 bytes, against 12305 for the updater image. The two differ in version and seed as well,
    // because the ROM tells by the bytes which mode an image starts.
    const Bytes m_hostlinkImage = krtest::TaggedImageOfSize(2 * 4096 + 5, {2, 0, 0}, {2, 0, 0}, 2);
    // Declared before the updater that points to it, so it is destroyed after it.
    std::unique_ptr<CKrConfigInfo> m_config = std::make_unique<CKrConfigInfo>();
    std::unique_ptr<CKrUpdater> m_updaterObject = std::make_unique<CKrUpdater>(m_config.get());
    CKrUpdater& Updater() { return *m_updaterObject; }
    // The last member of the fixture and so the first to be destroyed: its services are
    // uninstalled while the updater, the images and the host folder still exist.
    std::unique_ptr<sim::SimWorld> m_world;
};

TEST_F(SimWorldTest, HostlinkThroughRecoveryToUpdaterWithANewLetter) {
    Start(sim::Mode::Hostlink);
    ASSERT_EQ(WhereIsIt(), Bus::MscPlayer);
    const wchar_t before = MscLetter(0);

    {
        // With the clock held, the restart delay cannot run out however slowly the test runs, so
        // the gap between leaving one bus and arriving on the next can be observed for certain.
        sim::ScopedTimeHold hold(m_world->Clock());
        SendToVolume(0, {[] { return new CKrResetToRecovery("CKrResetToRecovery"); }});
        EXPECT_EQ(WhereIsIt(), Bus::None) << "gone at once";
    }
    // The hold has ended with its block. The sleep is in simulated time and one second longer than
    // the restart delay, so the player must be back.
    plat::SleepMs(kPastRestartMs);
    ASSERT_EQ(WhereIsIt(), Bus::RecoveryClass);

    {
        sim::ScopedTimeHold hold(m_world->Clock());
        ASSERT_EQ(RecoveryDownload(), kOk);
        // An empty reason means the ROM recognised the image. Download's own result cannot show
        // it, since the recovery class reports success for a wrong image too.
        EXPECT_EQ(m_world->Rom().RejectReason(), "");
        EXPECT_EQ(WhereIsIt(), Bus::None);
    }
    plat::SleepMs(kPastRestartMs);
    ASSERT_EQ(WhereIsIt(), Bus::MscUpdater);
    const wchar_t after = MscLetter(1);
    EXPECT_NE(after, before);
    // The mask equals one single bit, so the old letter is free again and no second volume
    // appeared.
    EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), plat::LetterBit(after));
    EXPECT_EQ(m_world->LetterOf(0), after);
    // The player's own log saw the reset.
    EXPECT_EQ(m_world->Player().CountCommands(0xC1, 0x42), 1);
}

TEST_F(SimWorldTest, ScsiResetsLandOnTheBusOfTheirMode) {
    struct Case {
        const char* what;
        sim::Mode from;
        uint16_t chipId;
        std::vector<std::function<CKrDdiApi*()>> commands;
        Bus lands;
    };
    auto recovery = [] { return new CKrResetToRecovery("CKrResetToRecovery"); };
    auto updater = [] { return new CKrResetToUpdater(0, "CKrResetToUpdater"); };
    auto chipReset = [] { return new CKrChipReset("CKrChipReset"); };
    // Erasing the boot manager leaves the chip nothing to start from, so the chip reset that
    // follows ends in recovery or, for the HID family, on the HID bus. The reset alone returns an
    // updater to player mode, as the case before shows.
    auto eraseBootManager = [] {
        return new CKrEraseLogicalDrive(kBootManagerDrive, "CKrEraseLogicalDrive");
    };
    const std::vector<Case> cases = {
        {"reset to recovery", sim::Mode::Hostlink, 0x3700, {recovery}, Bus::RecoveryClass},
        {"reset to recovery, HID family 7D00", sim::Mode::Hostlink, 0x7D00, {recovery}, Bus::Hid},
        {"reset to recovery, HID family 7E00", sim::Mode::Hostlink, 0x7E00, {recovery}, Bus::Hid},
        {"reset to updater", sim::Mode::Hostlink, 0x3700, {updater}, Bus::MscUpdater},
        {"chip reset from the updater", sim::Mode::Updater, 0x3700, {chipReset}, Bus::MscPlayer},
        {"boot manager erased, then chip reset",
         sim::Mode::Updater,
         0x3700,
         {eraseBootManager, chipReset},
         Bus::RecoveryClass},
        {"boot manager erased, then chip reset, HID family",
         sim::Mode::Hostlink,
         0x7D00,
         {eraseBootManager, chipReset},
         Bus::Hid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.from, c.chipId);
        // FindVolume must look for the INQUIRY answer of the starting mode, or it would not find
        // the volume: 1 for the updater, 0 for hostlink.
        const int mode = c.from == sim::Mode::Updater ? 1 : 0;
        {
            sim::ScopedTimeHold hold(m_world->Clock());
            SendToVolume(mode, c.commands);
            EXPECT_EQ(WhereIsIt(), Bus::None);
        }
        plat::SleepMs(kPastRestartMs);
        EXPECT_EQ(WhereIsIt(), c.lands) << BusName(WhereIsIt());
        // The world goes before the next case, so its player cannot be found on a bus while the
        // next one is being set up.
        m_world.reset();
    }
}

TEST_F(SimWorldTest, MtpOperationsGoThroughTheSameReenumeration) {
    struct Case {
        const char* what;
        uint16_t chipId;
        std::function<int(CKrMtpDevice&)> call;
        Bus lands;
    };
    const std::vector<Case> cases = {
        {"reset to updater", 0x3700, [](CKrMtpDevice& d) { return d.ResetToUpdater(); },
         Bus::MscUpdater},
        {"reset to recovery", 0x3700, [](CKrMtpDevice& d) { return d.ResetToRecovery(); },
         Bus::RecoveryClass},
        {"reset to recovery, HID family", 0x7D00,
         [](CKrMtpDevice& d) { return d.ResetToRecovery(); }, Bus::Hid},
        {"erase boot manager and chip reset", 0x3700,
         [](CKrMtpDevice& d) { return d.EraseBootManagerAndChipReset(); }, Bus::RecoveryClass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(sim::Mode::Mtp, c.chipId);
        ASSERT_EQ(WhereIsIt(), Bus::Mtp);
        {
            sim::ScopedTimeHold hold(m_world->Clock());
            {
                // The inner block destroys this device object before WhereIsIt opens another one
                // on the same bus, while the clock is still held.
                CKrMtpDevice dev(kMaker, kVendorId, kMtpProductId);
                ASSERT_TRUE(dev.HasDevice());
                (void)c.call(dev);  // the erase-and-reset pair answers 1 by design
            }
            EXPECT_EQ(WhereIsIt(), Bus::None);
        }
        plat::SleepMs(kPastRestartMs);
        EXPECT_EQ(WhereIsIt(), c.lands) << BusName(WhereIsIt());
        m_world.reset();
    }
}

TEST_F(SimWorldTest, MtpEraseOfTheBootManagerErasesItsDrive) {
    Start(sim::Mode::Mtp);
    // The drive gets bytes other than the erased value first, so that reading 0xFF from offset 0
    // below proves an erase and not just an untouched drive.
    const uint8_t written[4] = {1, 2, 3, 4};
    ASSERT_TRUE(m_world->Player().Store(kBootManagerDrive)->Write(0, written, 4));
    {
        CKrMtpDevice dev(kMaker, kVendorId, kMtpProductId);
        ASSERT_TRUE(dev.HasDevice());
        EXPECT_EQ(dev.EraseBootManagerAndChipReset(), 1);
    }
    uint8_t first = 0;
    ASSERT_TRUE(m_world->Player().Store(kBootManagerDrive)->Read(0, &first, 1));
    // The store is read directly and not through the bus, because the player is restarting at this
    // point and may be on none.
    EXPECT_EQ(first, 0xFF);
    // In recovery the image starts the updater; its chip reset without a written boot manager
    // lands in recovery again.
    plat::SleepMs(kPastRestartMs);
    ASSERT_EQ(RecoveryDownload(), kOk);
    plat::SleepMs(kPastRestartMs);
    ASSERT_EQ(WhereIsIt(), Bus::MscUpdater);
    // The player is in updater mode now, so its volume is looked for with INQUIRY mode 1.
    SendToVolume(1, {[] { return new CKrChipReset("CKrChipReset"); }});
    plat::SleepMs(kPastRestartMs);
    EXPECT_EQ(WhereIsIt(), Bus::RecoveryClass);
}

TEST_F(SimWorldTest, HidFamilyTakesItsImageOverHid) {
    Start(sim::Mode::Hid, 0x7E00);
    ASSERT_EQ(WhereIsIt(), Bus::Hid);
    // On this family the recovery bus stays empty, so the class device fails at Open. Nothing was
    // sent, and the HID download that follows starts from an undisturbed player.
    EXPECT_EQ(RecoveryDownload(), kErrNoRecoveryDevice);
    ASSERT_EQ(HidDownload(), kOk);
    plat::SleepMs(kPastRestartMs);
    EXPECT_EQ(WhereIsIt(), Bus::MscUpdater);
}

TEST_F(SimWorldTest, TheImageDecidesTheModeAndAWrongImageStays) {
    struct Case {
        const char* what;
        bool hostlinkTable;  // a drive table without the updater: the hostlink image goes
        bool romKnowsIt;
        Bus lands;
    };
    for (const Case& c : {Case{"updater image", false, true, Bus::MscUpdater},
                          Case{"hostlink image", true, true, Bus::MscPlayer},
                          Case{"image the ROM does not know", false, false, Bus::RecoveryClass}}) {
        SCOPED_TRACE(c.what);
        if (c.hostlinkTable) {
            // Only the core's table changes. The ROM still knows both images and starts the mode
            // that belongs to the one it receives.
            UseTableWithoutUpdater();
        }
        Start(sim::Mode::Recovery);
        if (!c.romKnowsIt) {
            // This replaces the two known images with one of the same size but with other versions
            // and contents. The updater image the core sends then matches nothing, so the size
            // alone cannot decide.
            m_world->Rom().SetBootImages(
                {{krtest::TaggedImageOfSize(3 * 4096 + 17, {9, 9, 9}, {9, 9, 9}, 7),
                  sim::Mode::Updater}});
        }
        EXPECT_EQ(RecoveryDownload(), kOk);  // the class carries no answer
        // The reject reason is the only sign of a wrong image at this point; the bus tells the
        // rest after the sleep, when the player is still in the recovery class.
        EXPECT_EQ(m_world->Rom().RejectReason().empty(), c.romKnowsIt);
        plat::SleepMs(kPastRestartMs);
        EXPECT_EQ(WhereIsIt(), c.lands) << BusName(WhereIsIt());
        m_world.reset();
        // The table without its updater row must not reach the next case, so configuration and
        // updater are both made new.
        m_config = std::make_unique<CKrConfigInfo>();
        m_updaterObject = std::make_unique<CKrUpdater>(m_config.get());
    }
}

TEST_F(SimWorldTest, InstallAndUninstallPutBackWhatWasThere) {
    Start(sim::Mode::Mtp);
    // The address is compared, not the behaviour: the installed service must be the world's own
    // object.
    plat::MtpBus* mtp = &plat::CurrentMtpBus();
    ASSERT_EQ(mtp, &m_world->Mtp());
    m_world->Uninstall();
    EXPECT_EQ(&plat::CurrentMtpBus(), plat::StandInServices().mtp);
    EXPECT_FALSE(OnMtp());
    EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u);
    // The player was not changed by the uninstall, so it is found over MTP again without a new
    // start.
    m_world->Install();
    EXPECT_TRUE(OnMtp());
    // Destroying an installed world must put the earlier services back without an explicit
    // Uninstall.
    m_world.reset();
    EXPECT_EQ(&plat::CurrentMtpBus(), plat::StandInServices().mtp);
}

TEST(WorldClockTest, HeldTimeStandsAndRunsOnFromWhereItStood) {
    // The clock runs 1000 times as fast as real time, so 50000 simulated ms pass in 50 real ms.
    sim::WorldClock clock(1000.0);
    constexpr uint64_t kHeldMs = 50000;  // 50 ms of real time
    clock.Hold();
    const uint64_t held = clock.NowMs();
    std::this_thread::sleep_for(clock.RealDuration(kHeldMs));
    EXPECT_EQ(clock.NowMs(), held);
    clock.Release();
    const uint64_t after = clock.NowMs();
    EXPECT_GE(after, held);
    // If Release added the time spent on hold, the clock would have jumped by at least 50000 ms.
    // The bound leaves 50 ms of real time for the lines between Release and the reading.
    EXPECT_LT(after, held + kHeldMs) << "the held time was not skipped";
    std::this_thread::sleep_for(clock.RealDuration(kHeldMs));
    EXPECT_GE(clock.NowMs(), after + kHeldMs) << "time runs again";
}

// --- player folders and the start-up choice ---

class WorldFolderTest : public krtest::PlayerFolderTest {};

TEST_F(WorldFolderTest, FolderNamesTheBootImagesItsRomTakes) {
    MakePlayer(WithImages(sim::Mode::Recovery));
    std::string error;
    auto world = sim::SimWorld::Open(m_folder.Path(), &error);
    ASSERT_NE(world, nullptr) << error;
    EXPECT_EQ(world->Rom().ImagesLocked().size(), 2u);
    // The images keep the order in which the folder names them, updater first, so index 1 is the
    // hostlink image.
    EXPECT_EQ(world->Rom().ImagesLocked()[1].payload, m_hostlinkImage);
    EXPECT_EQ(world->Rom().ImagesLocked()[1].startsAs, sim::Mode::Hostlink);
    // The description keeps them when the player saves itself.
    sim::PlayerState saved;
    // The folder is read while the world is still open, so the list must already be in the saved
    // description.
    ASSERT_TRUE(sim::LoadPlayer(m_folder.Path(), &saved, &error)) << error;
    EXPECT_EQ(saved.bootImages.size(), 2u);
}

TEST_F(WorldFolderTest, FoldersThatAreNoUsablePlayer) {
    for (const krtest::UnusableFolder& c : krtest::UnusablePlayerFolders()) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, and leftovers of one could make the next refuse for the
        // wrong reason.
        krtest::EmptyFolder(m_folder.Path());
        c.make(*this);
        std::string error;
        EXPECT_EQ(sim::SimWorld::Open(m_folder.Path(), &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

// How long a test waits for a folder to open before it takes the open to hang. Never waited
// out unless the open hangs.
constexpr auto kOpenBound = std::chrono::seconds(30);

// The player's own files are read as regular files only: a FIFO in the place of player.json or
// faults.json (which would hang the reader), a folder or a link there refuses the folder, saying
// which file is what, and a folder refused for its faults.json is not opened as a player at all.
TEST_F(WorldFolderTest, APlayersOwnFilesAreReadAsRegularFilesOnly) {
    namespace fs = std::filesystem;
    // Lies outside the player folder, so the folder itself holds nothing but the link.
    const krtest::TempDir copies;  // where a link leads
    const fs::path elsewhere = copies.Path();
    struct Kind {
        const char* what;
        std::function<void(const fs::path& at)> plant;
        const char* said;
    };
    const Kind kinds[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "it is no regular file"},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "it is a folder"},
        {"a link to a good copy",
         [&](const fs::path& at) {
             // The good file is copied before it is removed. The link then leads to contents that
             // would be accepted, and only its being a link can refuse the folder.
             fs::copy_file(at, elsewhere / at.filename(), fs::copy_options::overwrite_existing);
             fs::remove(at);
             fs::create_symlink(elsewhere / at.filename(), at);
         },
         "it is a link"},
    };
    for (const char* file : {sim::kStateFileName, sim::kFaultFileName}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + " as " + file);
            krtest::EmptyFolder(m_folder.Path());
            MakePlayer(WithImages(sim::Mode::Hostlink));
            std::string error;
            // A default fault is enough: it makes a valid faults.json exist, which the second file
            // of the loop needs as its starting point.
            ASSERT_TRUE(sim::SaveFaults(m_folder.Path(), {sim::ScsiFault{}}, &error)) << error;
            const fs::path at = m_folder.Path() / file;
            // The FIFO and the folder need a free name, while the link case still has to copy the
            // file and removes it itself.
            if (std::string(kind.what) != "a link to a good copy") {
                fs::remove(at);
            }
            kind.plant(at);
            const fs::path description = m_folder.Path() / sim::kStateFileName;
            // symlink_status does not follow a link, so the time is taken only when player.json is
            // still the file MakePlayer wrote, that is, when faults.json is the one replaced.
            const auto written = fs::is_regular_file(fs::symlink_status(description))
                                     ? std::optional(fs::last_write_time(description))
                                     : std::nullopt;

            // The open runs on a thread of its own, because a read of a FIFO without a writer
            // would block it and the test with it.
            auto opening = std::async(std::launch::async, [&] {
                std::string why;
                auto world = sim::SimWorld::Open(m_folder.Path(), &why);
                return std::make_pair(world != nullptr, why);
            });
            if (opening.wait_for(kOpenBound) != std::future_status::ready) {
                ADD_FAILURE() << "the open hangs";
                // A writer that comes and goes lets the reader of the FIFO on.
                const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    (void)::close(fd);
                }
            }
            const auto [opened, why] = opening.get();
            EXPECT_FALSE(opened);
            EXPECT_NE(why.find(at.string() + ": " + kind.said), std::string::npos) << why;
            if (written) {
                // An unchanged time shows that the folder was refused before the player in it was
                // opened and saved.
                EXPECT_EQ(fs::last_write_time(description), *written)
                    << "player.json was written again";
            }
        }
    }
}

// A folder made before (its data drive coded against the erased fill) keeps every byte when
// the world turns its data drive into a plain file.
TEST_F(WorldFolderTest, DataDriveOfAnEarlierFolderKeepsItsBytes) {
    MakePlayer(WithImages(sim::Mode::Hostlink));
    std::string oldFile;
    {
        // The block ends the player's life before the world opens the same folder, so the two
        // never hold its files at once.
        std::string error;
        auto player = sim::SimPlayer::Load(m_folder.Path(), &error);
        ASSERT_NE(player, nullptr) << error;
        const Bytes pattern = krtest::PatternBytes(700, 3);
        ASSERT_TRUE(player->Store(0)->Write(4096, pattern.data(), pattern.size()));
        // The name is kept because the conversion gives the drive another file, and the old one is
        // expected to be gone afterwards.
        oldFile = player->State().drives[0].file;
        ASSERT_EQ(player->State().drives[0].fill, 0xFF);
    }
    std::string error;
    auto world = sim::SimWorld::Open(m_folder.Path(), &error);
    ASSERT_NE(world, nullptr) << error;
    const Bytes bytes = krtest::ReadFile(world->DataDriveFile(0));
    // The plain file has the full size of the 1 MiB drive, and a byte's offset in it is its offset
    // on the drive.
    ASSERT_EQ(bytes.size(), 1u << 20);
    const Bytes pattern = krtest::PatternBytes(700, 3);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bytes.begin() + 4096));
    EXPECT_EQ(bytes[0], 0xFF) << "unwritten bytes read as they did";
    // The pattern covers 4096 to 4795, so 4796 is the first byte after it and must still read as
    // erased.
    EXPECT_EQ(bytes[4096 + 700], 0xFF);
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / oldFile));
    uint8_t b = 0;
    ASSERT_TRUE(world->Player().Store(0)->Read(4096 + 5, &b, 1));
    EXPECT_EQ(b, pattern[5]);
    world.reset();
    sim::PlayerState saved;
    ASSERT_TRUE(sim::LoadPlayer(m_folder.Path(), &saved, &error)) << error;
    // The description now has fill 0 although unwritten bytes still read 0xFF: those bytes are
    // stored in the file itself and no longer come from the fill.
    EXPECT_EQ(saved.drives[0].fill, 0);
}

// --- the file view of a data volume ---

class DataVolumeTest : public SimWorldTest {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test here meets a null
        // world when the tools are missing.
        if (!krtest::FatToolsAvailable()) {
            GTEST_SKIP() << "fsck.fat and mtools are not installed";
        }
        Start(sim::Mode::Hostlink);
        // These tests run no device search that would find out the mode, so the updater is given
        // it directly.
        krtest::TestAccess::SetMode(Updater(), kModeHostlinkMsc);
    }

    // Partitions and formats data volume 0 through SCSI, as the update does.
    void FormatThroughScsi() {
        CKrScsi_Nt t(&Updater());
        ASSERT_EQ(t.FindVolume(0, 0), kOk);
        ASSERT_EQ(t.Open(), kOk);
        // The lock is taken before the format and given back before the close. While it is held,
        // the file view must refuse the volume, which the next step checks.
        ASSERT_EQ(t.Lock(0), kOk);
        EXPECT_EQ(plat::CurrentFileAccess().OpenVolume(t.GetDriveLetter(), &m_volume),
                  plat::FsResult::kUnavailable)
            << "a locked volume cannot be reached for files";
        CKrFormatter formatter(&Updater(), nullptr, &t);
        ASSERT_EQ(formatter.Format(1, "MORVANE", 7, 0), kOk);
        ASSERT_EQ(t.Unlock(0), kOk);
        ASSERT_EQ(t.Close(), kOk);
    }
    void CopyOn(const std::string& name, const std::string& text) {
        ASSERT_EQ(plat::CurrentFileAccess().OpenVolume(m_world->LetterOf(0), &m_volume),
                  plat::FsResult::kOk);
        std::unique_ptr<plat::FileWriter> writer;
        ASSERT_EQ(m_volume->Root().CreateFile(name, &writer), plat::FsResult::kOk);
        ASSERT_EQ(writer->Write(text.data(), text.size()), plat::FsResult::kOk);
        ASSERT_EQ(writer->Commit(plat::kFileAttrArchive), plat::FsResult::kOk);
        // Commit finishes the file and Flush the volume; only after that may mtools or SCSI be
        // expected to see the file on the drive.
        ASSERT_EQ(m_volume->Flush(), plat::FsResult::kOk);
        // The view is dropped after each use. The next format can then lock the volume, and no
        // view remembers a file system that has since been replaced.
        m_volume.reset();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        // Names returns a value, so it can only record a failure with EXPECT and go on.
        EXPECT_EQ(plat::CurrentFileAccess().OpenVolume(m_world->LetterOf(0), &m_volume),
                  plat::FsResult::kOk);
        std::vector<plat::DirEntry> entries;
        EXPECT_EQ(m_volume->Root().List(&entries), plat::FsResult::kOk);
        for (const auto& e : entries) {
            names.push_back(e.name);
        }
        m_volume.reset();
        return names;
    }
    // One sector of data volume 0, read with READ(10) as the core reads it.
    std::vector<uint8_t> ScsiSector(uint32_t lba) {
        CKrScsi_Nt t(&Updater());
        EXPECT_EQ(t.FindVolume(0, 0), kOk);
        EXPECT_EQ(t.Open(), kOk);
        CKrByteArray data(512);
        // One sector of 512 bytes at this address; the buffer was sized for exactly that.
        EXPECT_EQ(t.ReadSectors(&data, 1, lba, 512), kOk);
        EXPECT_EQ(t.Close(), kOk);
        return std::vector<uint8_t>(data.ElementAt(0), data.ElementAt(0) + 512);
    }

    // Formats the data volume over SCSI, copies a file on through the file view, and reads
    // it back with mtools and over SCSI.
    void FileViewAndScsiSeeOneVolume();

    std::unique_ptr<plat::VolumeFiles> m_volume;
    krtest::TempDir m_scratch;
};

// Whether the data drive is a file from the start or stays in memory until the file view
// needs it, the file view, mtools and the core over SCSI see the same volume.
TEST_F(DataVolumeTest, FileCopiedThroughTheFileViewIsInTheLunsFatVolume) {
    for (const auto dataFiles :
         {sim::SimWorld::DataFiles::kFromStart, sim::SimWorld::DataFiles::kOnDemand}) {
        SCOPED_TRACE(dataFiles == sim::SimWorld::DataFiles::kOnDemand ? "on demand" : "from start");
        // Replaces the world that SetUp started, because the way the data drive is stored is
        // chosen when the world is made.
        Start(sim::Mode::Hostlink, 0x3700, dataFiles);
        FileViewAndScsiSeeOneVolume();
    }
}

void DataVolumeTest::FileViewAndScsiSeeOneVolume() {
    // Read from the player and not passed in, so one body serves both variants: the value after
    // the format is compared with the value before it.
    const bool onDemand = m_world->Player().DataDrivesInMemory();
    EXPECT_EQ(plat::CurrentFileAccess().OpenVolume(m_world->LetterOf(0), &m_volume),
              plat::FsResult::kUnavailable)
        << "no file system before the format";
    FormatThroughScsi();
    EXPECT_EQ(m_world->Player().DataDrivesInMemory(), onDemand)
        << "the format over SCSI needs no file";
    EXPECT_EQ(plat::CurrentVolumes().FileSystemName(m_world->LetterOf(0)), L"FAT");
    CopyOn("HELLO.TXT", "hello from the host\n");

    // mtools and fsck.fat read the LUN's own bytes.
    const auto disk = m_world->DataDriveFile(0);
    // Opening the volume for files has put the drive into a file by now, also in the variant that
    // began in memory.
    ASSERT_FALSE(disk.empty());
    const krtest::ToolResult dir = krtest::MtoolsDir(disk, 512);
    ASSERT_EQ(dir.exitCode, 0) << dir.output;
    EXPECT_NE(dir.output.find("HELLO"), std::string::npos) << dir.output;
    const auto out = m_scratch.Path() / "hello.txt";
    ASSERT_EQ(krtest::MtoolsCopyOut(disk, 512, "HELLO.TXT", out).exitCode, 0);
    EXPECT_EQ(krtest::ReadHostFile(out), "hello from the host\n");
    const krtest::ToolResult fsck = krtest::FsckPartition(disk, 512, m_scratch.Path() / "p.img");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

    // The core reads the same directory entry over SCSI.
    const auto mbr = ScsiSector(0);
    // The first partition entry begins at byte 446 and its start sector 8 bytes further on, at
    // 454, low byte first: 3F 00 00 00 gives 63. The top byte is widened to unsigned before the
    // shift, so that it cannot move into the sign bit of an int.
    const uint32_t start = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | uint32_t{mbr[457]} << 24;
    const auto boot = ScsiSector(start);
    const uint32_t reserved = boot[14] | boot[15] << 8;
    const uint32_t fatSectors = boot[22] | boot[23] << 8;
    // The FAT16 root directory follows the reserved sectors and all copies of the FAT. With a
    // start of 63, 1 reserved sector and 2 FATs of 100 sectors it lies at 63 + 1 + 2 * 100 = 264.
    // FAT32 keeps 0 in the 16-bit FAT size at offset 22, so this holds for the 64 MiB volume only.
    const auto root = ScsiSector(start + reserved + boot[16] * fatSectors);
    const std::string entries(root.begin(), root.end());
    // A directory entry stores the name in 11 bytes, padded with spaces and without the dot, so
    // HELLO.TXT is searched for in that form.
    EXPECT_NE(entries.find("HELLO   TXT"), std::string::npos);

    // A later format over SCSI leaves an empty volume that the file view sees as such.
    FormatThroughScsi();
    EXPECT_EQ(Names(), std::vector<std::string>{});
    CopyOn("AGAIN.TXT", "x");
    EXPECT_EQ(Names(), std::vector<std::string>{"AGAIN.TXT"});
    // Once the file view has needed a file, the drive stays in it, also after another format over
    // SCSI.
    EXPECT_FALSE(m_world->Player().DataDrivesInMemory());
}

// A new allocation gives the data drive a new file; the file of the drive it replaced goes
// with it, so that a world that allocates again and again keeps one file per data drive.
TEST_F(SimWorldTest, ReallocatedDataDriveLeavesNoFileBehind) {
    Start(sim::Mode::Updater);
    const std::filesystem::path before = m_world->DataDriveFile(0);
    ASSERT_TRUE(std::filesystem::exists(before));
    // Two rounds with different sizes: the second one replaces a drive that was itself made by an
    // allocation, not by the factory.
    for (const uint64_t dataBytes : {2ull << 20, 3ull << 20}) {
        SCOPED_TRACE(dataBytes);
        const std::filesystem::path old = m_world->DataDriveFile(0);
        KrAllocationTable request{};
        request.count = 2;
        request.entries[0] = {0, 1, 0x00, 1u << 20};
        // This entry gives the data drive its size, which the file must match exactly: 2 MiB in
        // the first round, 3 MiB in the second.
        request.entries[1] = {0, 0, 0x0A, dataBytes};
        // The request is captured by reference, which holds because SendToVolume makes and sends
        // the command before it returns.
        SendToVolume(1, {[&request] {
                         return new CKrAllocateLogicalMedia(&request, "CKrAllocateLogicalMedia");
                     }});
        const std::filesystem::path now = m_world->DataDriveFile(0);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(std::filesystem::file_size(now), dataBytes);
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(before.parent_path())) {
            files.push_back(entry.path());
        }
        // The whole directory is compared, so neither the replaced file nor a temporary one may
        // remain in it.
        EXPECT_EQ(files, std::vector<std::filesystem::path>{now}) << "replaced: " << old;
    }
}

TEST_F(DataVolumeTest, FileViewFollowsThePlayerToItsNewLetter) {
    FormatThroughScsi();
    CopyOn("KEEP.TXT", "kept");
    const wchar_t before = m_world->LetterOf(0);
    std::unique_ptr<plat::VolumeFiles> volume;
    {
        sim::ScopedTimeHold hold(m_world->Clock());
        SendToVolume(0, {[] { return new CKrResetToUpdater(0, "CKrResetToUpdater"); }});
        // The clock is held, so the player is certainly still away; the old letter must not open
        // although the drive's file is still there.
        EXPECT_NE(plat::CurrentFileAccess().OpenVolume(before, &volume), plat::FsResult::kOk);
    }
    plat::SleepMs(kPastRestartMs);
    const wchar_t after = m_world->LetterOf(0);
    ASSERT_NE(after, 0);
    EXPECT_NE(after, before);
    // The old letter stays dead after the restart as well. The volume is reached only through the
    // new one, which Names asks the world for.
    EXPECT_NE(plat::CurrentFileAccess().OpenVolume(before, &volume), plat::FsResult::kOk);
    EXPECT_EQ(Names(), std::vector<std::string>{"KEEP.TXT"});
}

// The sector commands of the host's own block I/O and of the file view reach the player as
// its disk driver sends them: READ(10) and WRITE(10) for the bytes moved, TEST UNIT READY for an
// open. A fault set on one fires there, in each of its kinds, and the call it belongs to fails.
TEST_F(DataVolumeTest, SectorFaultsFireInTheBlockIoAndInTheFileView) {
    struct Road {
        const char* what;
        uint8_t opcode;
        int nth;                      // the command of the call (the open reads the boot sector)
        bool formatFirst;             // the volume holds a FAT volume with a file
        std::function<bool()> fails;  // true when the call failed as it should
    };
    const auto format = [this] {
        CKrScsi_Nt t(&Updater());
        // These steps use no ASSERT, because a failure inside the format is what the road expects.
        // The -1 marks a failure before the format began.
        if (t.FindVolume(0, 0) != kOk || t.Open() != kOk || t.Lock(0) != kOk) {
            return -1;
        }
        CKrFormatter formatter(&Updater(), nullptr, &t);
        const int r = formatter.Format(1, "MORVANE", 7, 0);
        (void)t.Unlock(0);  // a test's volume: nothing else uses it
        (void)t.Close();
        return r;
    };
    const auto open = [this] {
        return plat::CurrentFileAccess().OpenVolume(m_world->LetterOf(0), &m_volume);
    };
    // nth counts commands of that opcode within the call. Opening the volume reads the boot sector
    // with the first READ(10), so the listing fails on the second and the file on the third, after
    // its folder has been read.
    const std::vector<Road> roads = {
        {"the format's sector writes", 0x2A, 1, false,
         [&] { return format() == kErrCannotWriteSector; }},
        {"the format's read-back", 0x28, 1, false,
         [&] { return format() == kErrCannotReadSector; }},
        {"opening the disk", 0x00, 1, false,
         [&] {
             plat::DevHandle h = plat::kInvalidHandle;
             const bool opened =
                 plat::CurrentBlockDevices().OpenVolume(m_world->LetterOf(0), &h).ok;
             plat::CurrentBlockDevices().Close(h);
             return !opened;
         }},
        {"opening the volume for files", 0x00, 1, true,
         [&] { return open() == plat::FsResult::kUnavailable; }},
        {"listing a folder", 0x28, 2, true,
         [&] {
             std::vector<plat::DirEntry> entries;
             return open() == plat::FsResult::kOk &&
                    m_volume->Root().List(&entries) == plat::FsResult::kFailed;
         }},
        {"reading a file", 0x28, 3, true,
         [&] {
             std::unique_ptr<plat::FileReader> reader;
             return open() == plat::FsResult::kOk &&
                    m_volume->Root().OpenFile("KEEP.TXT", &reader) == plat::FsResult::kFailed;
         }},
        {"writing a file", 0x2A, 1, true,
         [&] {
             std::unique_ptr<plat::FileWriter> writer;
             // The chain is true only if everything up to the commit works and the commit alone
             // fails; a failure at an earlier step counts as a failed test.
             const bool failed =
                 open() == plat::FsResult::kOk &&
                 m_volume->Root().CreateFile("NEW.TXT", &writer) == plat::FsResult::kOk &&
                 writer->Write("new", 3) == plat::FsResult::kOk &&
                 writer->Commit(plat::kFileAttrArchive) == plat::FsResult::kFailed;
             // The writer and the view are given up before Names opens the volume afresh, so the
             // listing comes from the drive and must not show the file whose commit failed.
             writer.reset();
             m_volume.reset();
             return failed && Names() == std::vector<std::string>{"KEEP.TXT"};
         }},
    };
    sim::ScsiFault deviceError;
    deviceError.sense = sim::DeviceErrorSense(sim::kDevErrSectorOutOfBounds);
    sim::ScsiFault controlFailure;
    controlFailure.kind = sim::ScsiFault::Kind::ControlFailure;
    sim::ScsiFault timeOut;
    timeOut.kind = sim::ScsiFault::Kind::Delay;
    timeOut.delayMs = 3600 * 1000;  // beyond the disk driver's time-out
    const std::pair<const char*, sim::ScsiFault> kinds[] = {{"device error", deviceError},
                                                            {"failed control call", controlFailure},
                                                            {"time-out", timeOut}};
    // Each of the 7 roads runs with each of the 3 kinds, 21 runs in all, every one in a new world,
    // so no fault or half-written volume carries over.
    for (const Road& road : roads) {
        for (const auto& [kind, fault] : kinds) {
            SCOPED_TRACE(std::string(road.what) + ", " + kind);
            Start(sim::Mode::Hostlink);
            krtest::TestAccess::SetMode(Updater(), kModeHostlinkMsc);
            if (road.formatFirst) {
                FormatThroughScsi();
                CopyOn("KEEP.TXT", "kept");
            }
            // The preparation sent the same opcodes, and the search through the log below must see
            // only the commands of the road.
            m_world->Player().ClearCommandLog();
            sim::ScsiFault f = fault;
            f.opcode = road.opcode;
            f.nthCall = road.nth;
            // The fault is armed only after the format and the copy, which would otherwise use it
            // up or fail themselves.
            m_world->Player().AddFault(f);
            EXPECT_TRUE(road.fails());
            m_volume.reset();
            const std::vector<sim::CommandRecord> log = m_world->Player().CommandLog(true);
            // A fault shows either as a failed control call or as a status other than 0, depending
            // on its kind. byDiskDriver excludes the commands the core sent itself, such as those
            // of FindVolume.
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const sim::CommandRecord& r) {
                return r.byDiskDriver && r.opcode() == road.opcode &&
                       (r.controlFailed || r.status != 0);
            })) << "the fault fired on a command of the disk driver";
            m_world.reset();
        }
    }
}

TEST_F(DataVolumeTest, FileSystemNameFromTheBootSector) {
    struct Case {
        const char* what;
        uint64_t bytes;
        std::optional<int> fileSystem;  // the configuration's choice; nullopt: its default
        const wchar_t* name;
    };
    for (const Case& c : {Case{"FAT16", kDataBytes, std::nullopt, L"FAT"},
                          Case{"FAT32 from 256 MiB", 300ull << 20, std::nullopt, L"FAT32"},
                          Case{"FAT16 asked for", 300ull << 20, kFileSystemAuto, L"FAT"}}) {
        SCOPED_TRACE(c.what);
        sim::PlayerState state = sim::PlayerState::Factory(c.bytes);
        std::string error;
        // No boot images are given, since no case here restarts the player into another mode.
        m_world = sim::SimWorld::Make(state, {}, &error);
        ASSERT_NE(m_world, nullptr) << error;
        m_world->Install();
        m_config = std::make_unique<CKrConfigInfo>();
        if (c.fileSystem) {
            // Set before the updater is built on this configuration. Without a choice the default
            // decides by size: 64 MiB gives FAT16, 300 MiB is above the 256 MiB limit and gives
            // FAT32.
            m_config->SetFileSystem(*c.fileSystem);
        }
        m_updaterObject = std::make_unique<CKrUpdater>(m_config.get());
        krtest::TestAccess::SetMode(*m_updaterObject, kModeHostlinkMsc);
        CKrUpdater& updater = Updater();
        const wchar_t letter = m_world->LetterOf(0);
        EXPECT_EQ(plat::CurrentVolumes().FileSystemName(letter), L"") << "blank";
        CKrScsi_Nt t(&updater);
        ASSERT_EQ(t.FindVolume(0, 0), kOk);
        ASSERT_EQ(t.Open(), kOk);
        ASSERT_EQ(t.Lock(0), kOk);
        CKrFormatter formatter(&updater, nullptr, &t);
        ASSERT_EQ(formatter.Format(1, "MORVANE", 7, 0), kOk);
        ASSERT_EQ(t.Close(), kOk);
        // The name comes from the volume just formatted: the same letter had an empty name before,
        // and no mount step lies in between. FAT16 is reported as plain "FAT".
        EXPECT_EQ(plat::CurrentVolumes().FileSystemName(letter), c.name);
        EXPECT_EQ(plat::CurrentVolumes().FileSystemName(L'Q'), L"") << "a free letter";
    }
}

}  // namespace
