// The simulated player's mass-storage side as the core sees it through the transport: the
// allocation table, erases, per-drive storage, drive information, resets and the slow
// initialisations, persistence in a folder, and the start-up choice of the backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/sim_clock.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

using sim::PlayerState;
using sim::SimPlayer;

// Plugs a factory-made player into a simulated bus and sends it real command objects through the
// core's transport. Each test gets its own bus, clock and player.
class PlayerTest : public ::testing::Test {
protected:
    PlayerTest() : backend(bus.AsServices()), updater(&config) {}

    void Attach(std::shared_ptr<SimPlayer> p) {
        player = std::move(p);
        bus.Plug(player);
        // The second argument tells the transport whether to look for a player in updater mode, so
        // it has to follow the state of the player just plugged in.
        ASSERT_EQ(t.FindVolume(0, player->State().mode == sim::Mode::Updater), 0);
    }
    void SetUp() override { Attach(std::make_shared<SimPlayer>(PlayerState::Factory(1 << 20))); }

    // The device error code of the last failed command (0 when none).
    uint16_t DeviceCode() {
        uint16_t code = 0;
        return t.GetSenseDeviceErrorCode(&code) ? code : 0;
    }
    // The checks are EXPECT because gtest's ASSERT macros cannot return from a function with a
    // result. If a command fails, the caller gets a table with a count of 0 unless GetTable filled
    // it.
    KrAllocationTable ReadTable() {
        CKrGetLogicalTable get(20, "CKrGetLogicalTable");
        EXPECT_EQ(t.SendDdiApiCommand(&get), 0);
        KrAllocationTable out{};
        EXPECT_EQ(get.GetTable(&out), 0);
        return out;
    }
    // Fills one whole sector with a single value, so a test can check the sector by looking at any
    // one of its bytes.
    void WriteDrive(uint8_t drive, uint32_t sectorSize, uint64_t sector, uint8_t value) {
        CKrWriteLogicalDriveSector w(drive, sectorSize, sector, 1, "CKrWriteLogicalDriveSector");
        CKrByteArray data(sectorSize);
        (void)data.Fill(value);
        ASSERT_EQ(w.SetData(&data), 0);
        ASSERT_EQ(t.SendDdiApiCommand(&w), 0);
    }
    uint8_t ReadDriveByte(uint8_t drive, uint32_t sectorSize, uint64_t sector) {
        CKrReadLogicalDriveSector r(drive, sectorSize, sector, 1, "CKrReadLogicalDriveSector");
        EXPECT_EQ(t.SendDdiApiCommand(&r), 0);
        CKrByteArray out(sectorSize);
        EXPECT_EQ(r.GetData(&out), 0);
        // The last byte of the sector, so a transfer that stops short is noticed too. The
        // corruption test depends on this choice.
        return out.Data()[sectorSize - 1];
    }

    sim::ScopedWorldClock clock{1000.0};  // held where a check must fall inside a restart
    // The order of declaration is the order of construction: the backend is made from the bus, the
    // updater takes the address of config, and the transport that of the updater. Destruction runs
    // the other way round.
    sim::MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    CKrScsi_Nt t{&updater};
    std::shared_ptr<SimPlayer> player;
};

TEST_F(PlayerTest, AllocationNumbersTheDrivesInOrder) {
    KrAllocationTable request{};
    request.count = 3;
    // All three requests carry drive number 0. The numbers 0, 1 and 2 expected below are given by
    // the device, by position in the table.
    request.entries[0] = {0, 1, 0x00, 4ull << 20};
    request.entries[1] = {0, 0, 0x0A, 8ull << 20};
    request.entries[2] = {0, 2, 0x0B, 1ull << 20};
    CKrAllocateLogicalMedia allocate(&request, "CKrAllocateLogicalMedia");
    ASSERT_EQ(t.SendDdiApiCommand(&allocate), 0);
    const KrAllocationTable table = ReadTable();
    ASSERT_EQ(table.count, 3);
    for (uint8_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.entries[i].driveNumber, i);
        EXPECT_EQ(table.entries[i].type, request.entries[i].type);
        EXPECT_EQ(table.entries[i].tag, request.entries[i].tag);
        EXPECT_EQ(static_cast<uint64_t>(table.entries[i].sizeBytes),
                  static_cast<uint64_t>(request.entries[i].sizeBytes));
    }
    // The data LUN follows the new data drive.
    CKrReadCapacity capacity("CKrReadCapacity");
    ASSERT_EQ(t.SendDdiApiCommand(&capacity), 0);
    uint32_t cap[2] = {};
    ASSERT_EQ(capacity.GetCapacity(cap), 0);
    // The command reports the address of the last block, not the number of blocks: 8 MiB is 16384
    // sectors, so the answer is 16383.
    EXPECT_EQ(cap[0], (8u << 20) / 512 - 1);
}

// The drive table asks for sizes of 0 (data and Janus drive) and for images' byte sizes: the
// device rounds to whole sectors, gives the Janus drive its own size and the data drive the rest.
TEST_F(PlayerTest, AllocationSizesAreWholeSectorsAndAnUnsizedDataDriveTakesTheRest) {
    // The player's own Janus size: as made, and one of a whole chunk and a sector.
    for (const uint64_t own : {player->State().hiddenDriveBytes, uint64_t{64 * 1024 + 512}}) {
        SCOPED_TRACE(own);
        player->Update([own](PlayerState& s) { s.hiddenDriveBytes = own; });
        KrAllocationTable request{};
        request.count = 3;
        request.entries[0] = {0, 1, 0x00, 5000};  // an image of 5000 bytes, 2048-byte sectors
        request.entries[1] = {0, 0, 0x0A, 0};
        request.entries[2] = {0, 2, 0x0B, 0};
        CKrAllocateLogicalMedia allocate(&request, "CKrAllocateLogicalMedia");
        ASSERT_EQ(t.SendDdiApiCommand(&allocate), 0);
        const KrAllocationTable table = ReadTable();
        ASSERT_EQ(table.count, 3);
        const uint64_t system = table.entries[0].sizeBytes;
        const uint64_t data = table.entries[1].sizeBytes;
        const uint64_t janus = table.entries[2].sizeBytes;
        // 5000 bytes need three sectors of 2048, as two hold only 4096. The drive is therefore
        // 6144 bytes long.
        EXPECT_EQ(system, 3u * 2048);
        EXPECT_EQ(janus, own);
        EXPECT_EQ(data % 512, 0u);
        // Together the two checks leave less than one 512-byte sector unused: the data drive must
        // take as many whole sectors as fit, and no more.
        EXPECT_LE(system + data + janus, player->State().mediaSizeBytes);
        EXPECT_GT(system + data + janus + 512, player->State().mediaSizeBytes);
    }
}

TEST_F(PlayerTest, AllocationBeyondTheMediaIsRefused) {
    KrAllocationTable request{};
    request.count = 1;
    // One byte more than the media holds, the smallest request that has to be refused.
    request.entries[0] = {0, 0, 0x0A, player->State().mediaSizeBytes + 1};
    CKrAllocateLogicalMedia allocate(&request, "CKrAllocateLogicalMedia");
    // The return value -23 says only that the device reported an error. The reason is in the
    // device error code, which DeviceCode fetches.
    EXPECT_EQ(t.SendDdiApiCommand(&allocate), -23);
    EXPECT_EQ(DeviceCode(), sim::kDevErrAllocationTooLarge);
    // A refused allocation must leave the old drives in place, so the count is still that of a
    // factory player.
    EXPECT_EQ(ReadTable().count, PlayerState::Factory(1 << 20).drives.size());
}

TEST_F(PlayerTest, MediaEraseKeepsTheJanusDriveOnlyWhenAsked) {
    // Factory layout: drive 0 data, drive 1 the Janus drive, drive 2 a system drive.
    struct Row {
        int preserve;
        uint8_t janusAfter;
        bool janusStatus;
    };
    // When asked to preserve it, the Janus drive keeps its 0x11 and its status. Otherwise it reads
    // 0xFF like the other erased drives, and the status says that it needs initialising.
    for (const Row& r : {Row{1, 0x11, false}, Row{0, 0xFF, true}}) {
        SCOPED_TRACE(r.preserve);
        // Set afresh in each pass, so that a true status afterwards can only come from the erase
        // in that pass.
        player->Update([](PlayerState& s) { s.janusStatus = false; });
        WriteDrive(0, 512, 3, 0x22);
        WriteDrive(1, 512, 0, 0x11);
        WriteDrive(2, 2048, 1, 0x33);
        CKrEraseLogicalMedia erase("CKrEraseLogicalMedia");
        erase.SetPreserveJanus(r.preserve);
        ASSERT_EQ(t.SendDdiApiCommand(&erase), 0);
        EXPECT_EQ(ReadDriveByte(0, 512, 3), 0xFF);
        EXPECT_EQ(ReadDriveByte(1, 512, 0), r.janusAfter);
        EXPECT_EQ(ReadDriveByte(2, 2048, 1), 0xFF);
        CKrGetJanusStatus status("CKrGetJanusStatus");
        ASSERT_EQ(t.SendDdiApiCommand(&status), 0);
        // Starts as the opposite of the expected answer, so a GetJanusStatus that returned 0
        // without filling in the value would be caught.
        bool needsInit = !r.janusStatus;
        EXPECT_EQ(status.GetJanusStatus(&needsInit), 0);
        EXPECT_EQ(needsInit, r.janusStatus);
    }
}

TEST_F(PlayerTest, DriveStorageCanBeReadBackAndCorrupted) {
    WriteDrive(2, 2048, 5, 0x44);
    sim::DriveStore* store = player->Store(2);
    ASSERT_NE(store, nullptr);
    uint8_t b = 0;
    // Byte 100 of sector 5, read from the store directly, which shows that the command's data
    // landed at sector number times sector size.
    ASSERT_TRUE(store->Read(5 * 2048 + 100, &b, 1));
    EXPECT_EQ(b, 0x44);
    // Offset 12287 is the last byte of sector 5, the one ReadDriveByte returns. Corrupt inverts
    // it, so 0x44 comes back as 0xBB. The cast is needed because ~ works on an int.
    ASSERT_TRUE(store->Corrupt(6 * 2048 - 1));
    EXPECT_EQ(ReadDriveByte(2, 2048, 5), static_cast<uint8_t>(~0x44));
}

TEST_F(PlayerTest, DriveInformationAndVersions) {
    // The second argument chooses the information: here 0 is the sector size, 4 the number of
    // sectors and 8 the product version.
    CKrGetLogicalDriveInfo size(2, 0, 0, "CKrGetLogicalDriveInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&size), 0);
    uint32_t sectorSize = 0;
    ASSERT_EQ(size.GetSectorSize(&sectorSize), 0);
    EXPECT_EQ(sectorSize, 2048u);
    CKrGetLogicalDriveInfo count(2, 4, 0, "CKrGetLogicalDriveInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&count), 0);
    uint64_t sectors = 0;
    ASSERT_EQ(count.GetSectorCount(&sectors), 0);
    EXPECT_EQ(sectors, player->State().drives[2].sizeBytes / 2048);

    CKrVersionInfo v;
    v.SetMajor(3, false);
    v.SetMinor(20, false);
    v.SetRevision(7, false);
    CKrSetLogicalDriveInfo set(2, 8, "CKrSetLogicalDriveInfo");
    ASSERT_EQ(set.SetVersion(v), 0);
    ASSERT_EQ(t.SendDdiApiCommand(&set), 0);
    CKrGetLogicalDriveInfo get(2, 8, 0, "CKrGetLogicalDriveInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&get), 0);
    CKrVersionInfo back;
    ASSERT_EQ(get.GetProductVersion(&back), 0);
    // Compared as text, which covers the major, minor and revision numbers in one check.
    EXPECT_EQ(back.ToString(), v.ToString());

    WriteDrive(2, 2048, 0, 0x12);
    CKrEraseLogicalDrive erase(2, "CKrEraseLogicalDrive");
    ASSERT_EQ(t.SendDdiApiCommand(&erase), 0);
    EXPECT_EQ(ReadDriveByte(2, 2048, 0), 0xFF);
    CKrGetLogicalDriveInfo after(2, 8, 0, "CKrGetLogicalDriveInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&after), 0);
    // back still holds major version 3 from the earlier read, so a 0 below means that the erase
    // cleared the version and that this call stored it.
    ASSERT_EQ(after.GetProductVersion(&back), 0);
    EXPECT_EQ(back.GetMajor(), 0);
}

TEST_F(PlayerTest, DeviceErrorsCarryTheirCodes) {
    struct Row {
        const char* name;
        // A factory rather than a finished command, as the rows use different command classes and
        // each command is built just before it is sent.
        std::function<std::unique_ptr<CKrDdiApi>()> make;
        uint16_t code;
    };
    // Sectors count from 0, so this number is itself the first address outside the drive.
    const uint64_t systemSectors = player->State().drives[2].sizeBytes / 2048;
    const Row rows[] = {
        {"unknown drive", [] { return std::make_unique<CKrGetLogicalDriveInfo>(99, 0, 0, "x"); },
         sim::kDevErrInvalidDriveNumber},
        {"drive information type 11 takes its length",
         [] { return std::make_unique<CKrGetLogicalDriveInfo>(2, 11, 4, "x"); }, 0},
        {"sector beyond the drive",
         [systemSectors] {
             // Starts exactly one sector past the last valid address.
             return std::make_unique<CKrReadLogicalDriveSector>(2, 2048, systemSectors, 1, "x");
         },
         sim::kDevErrSectorOutOfBounds},
        {"write beyond the drive",
         [systemSectors] {
             // The first sector is still inside the drive and the second is not, so a bounds check
             // on the start address alone would let this write through.
             return std::make_unique<CKrWriteLogicalDriveSector>(2, 2048, systemSectors - 1, 2,
                                                                 "x");
         },
         sim::kDevErrSectorOutOfBounds},
        {"erase of an unknown drive",
         [] { return std::make_unique<CKrEraseLogicalDrive>(77, "x"); },
         sim::kDevErrInvalidDriveNumber},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = r.make();
        const int rc = t.SendDdiApiCommand(c.get());
        // A code of 0 in the table marks a row that must succeed. For the others -23 is expected
        // first, then the particular device code.
        EXPECT_EQ(rc, r.code ? -23 : 0);
        if (r.code) {
            EXPECT_EQ(DeviceCode(), r.code);
        }
    }
}

TEST_F(PlayerTest, IdentityAnswers) {
    const sim::Identity id = player->State().identity;
    CKrGetROMRevId rom("CKrGetROMRevId");
    ASSERT_EQ(t.SendDdiApiCommand(&rom), 0);
    uint16_t v16 = 0;
    ASSERT_EQ(rom.GetROMRevId(&v16), 0);
    EXPECT_EQ(v16, id.romRevision);
    // The serial number takes two steps: this form asks for its length, and the command below then
    // requests that many bytes.
    CKrGetChipSerialNumber length(0, 0, "CKrGetChipSerialNumber");
    ASSERT_EQ(t.SendDdiApiCommand(&length), 0);
    ASSERT_EQ(length.GetSerialNumberLength(&v16), 0);
    // The two reply bytes are read as one big-endian number, so a length of 32 arrives as 0x2000
    // and the shift brings back 32.
    const uint16_t count = v16 >> 8;  // the byte count is the reply's first byte
    ASSERT_EQ(count, id.serialNumber.size());
    ASSERT_EQ(v16 & 0xFF, 0);
    CKrGetChipSerialNumber serial(1, count, "CKrGetChipSerialNumber");
    ASSERT_EQ(t.SendDdiApiCommand(&serial), 0);
    CKrByteArray bytes(count);
    ASSERT_EQ(serial.GetSerialNumber(&bytes), 0);
    EXPECT_EQ(std::string(bytes.Data(), bytes.Data() + count), id.serialNumber);
    // Property 0 is the size of the external RAM. In the media commands below, type 1 is the
    // capacity and type 11 the NAND page size.
    CKrGetDeviceProperties ram(0, "CKrGetDeviceInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&ram), 0);
    uint32_t v32 = 0;
    ASSERT_EQ(ram.GetProperty(&v32), 0);
    EXPECT_EQ(v32, id.externalRamSize);
    CKrGetLogicalMediaInfo capacity(1, 0, "CKrGetLogicalMediaInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&capacity), 0);
    uint64_t v64 = 0;
    ASSERT_EQ(capacity.GetMediaCapacity(&v64), 0);
    EXPECT_EQ(v64, player->State().mediaSizeBytes);
    CKrGetLogicalMediaInfo pages(11, 0, "CKrGetLogicalMediaInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&pages), 0);
    ASSERT_EQ(pages.GetNandPageSize(&v32), 0);
    EXPECT_EQ(v32, id.nandPageSize);
}

TEST_F(PlayerTest, SlowInitialisationsTakeTheirDeviceTime) {
    player->SetJanusInitDelay(4000);
    // A true status means that initialisation is due. Setting it first gives the command something
    // to clear, which the check after it looks for.
    player->Update([](PlayerState& s) { s.janusStatus = true; });
    const uint64_t start = plat::CurrentClock().NowMs();
    CKrInitializeJanus init("CKrInitializeJanus");
    ASSERT_EQ(t.SendDdiApiCommand(&init), 0);
    // Measured on the simulated clock, the same one the delay runs on. The check is a lower bound
    // because that clock keeps running while the command is handled.
    EXPECT_GE(plat::CurrentClock().NowMs() - start, 4000u);
    EXPECT_FALSE(player->State().janusStatus);
    CKrInitializeDataStore store(0, "CKrInitializeDataStore");
    EXPECT_EQ(t.SendDdiApiCommand(&store), 0);
}

TEST_F(PlayerTest, ResetsComeBackInTheirModes) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CKrDdiApi>()> make;
        sim::Mode mode;
        bool msc;
    };
    // Chip reset and reset to updater bring the player back as mass storage with a drive letter.
    // Recovery comes back attached to USB but without a letter.
    const Row rows[] = {
        {"chip reset", [] { return std::make_unique<CKrChipReset>("CKrChipReset"); },
         sim::Mode::Hostlink, true},
        {"reset to updater",
         [] { return std::make_unique<CKrResetToUpdater>(0, "CKrResetToUpdater"); },
         sim::Mode::Updater, true},
        {"reset to recovery",
         [] { return std::make_unique<CKrResetToRecovery>("CKrResetToRecovery"); },
         sim::Mode::Recovery, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The previous row left the player in another mode and the transport without its handle,
        // so both are set up again before each reset.
        player->Update([](PlayerState& s) { s.mode = sim::Mode::Hostlink; });
        ASSERT_EQ(t.FindVolume(0, 0), 0);
        auto c = r.make();
        {
            // Gone right after the reset: time stands still until that is checked, so that
            // the few milliseconds of a scaled restart cannot run out first on a busy machine.
            sim::ScopedTimeHold hold(clock.Clock());
            ASSERT_EQ(t.SendDdiApiCommand(c.get()), 0);
            // The handle belongs to a device that has just left the bus, so it is given up here
            // and not used for another command.
            t.AbandonHandle();
            EXPECT_FALSE(player->IsAttached());
            EXPECT_EQ(bus.LetterOf(player), 0);
        }
        // Must come after the hold has ended: while time stands still, the player cannot finish
        // its restart.
        plat::SleepMs(SimPlayer::kReenumerationDelayMs);
        EXPECT_TRUE(player->IsAttached());
        EXPECT_EQ(player->State().mode, r.mode);
        EXPECT_EQ(bus.LetterOf(player) != 0, r.msc);
    }
}

TEST(PlayerFolderTest, StateAndMediaSurviveAReload) {
    sim::ScopedScaledClock clock{1000.0};
    // A folder of this process alone: the normal and the sanitizer build may run at once.
    const krtest::ScratchFolder scratch;
    const auto folder = scratch.Path() / "krvx-player-reload";
    std::filesystem::remove_all(folder);
    std::string error;
    {
        auto p = SimPlayer::Create(folder, PlayerState::Factory(2 << 20), &error);
        ASSERT_NE(p, nullptr) << error;
        sim::MscBus bus;
        plat::ScopedServices use(bus.AsServices());
        bus.Plug(p);
        CKrConfigInfo config;
        CKrUpdater updater(&config);
        CKrScsi_Nt t(&updater);
        ASSERT_EQ(t.FindVolume(0, 0), 0);
        CKrWriteLogicalDriveSector w(2, 2048, 7, 1, "CKrWriteLogicalDriveSector");
        CKrByteArray data(2048);
        (void)data.Fill(0x6B);
        ASSERT_EQ(w.SetData(&data), 0);
        ASSERT_EQ(t.SendDdiApiCommand(&w), 0);
        // Information type 7 is the component version, the field checked on the reloaded state.
        // The product version of the test above is type 8.
        CKrSetLogicalDriveInfo set(2, 7, "CKrSetLogicalDriveInfo");
        CKrVersionInfo v;
        v.SetMajor(5, false);
        ASSERT_EQ(set.SetVersion(v), 0);
        ASSERT_EQ(t.SendDdiApiCommand(&set), 0);
        // Erasing another drive checks that erased areas are kept as well, not just written
        // sectors.
        CKrEraseLogicalDrive erase(3, "CKrEraseLogicalDrive");
        ASSERT_EQ(t.SendDdiApiCommand(&erase), 0);
    }
    auto again = SimPlayer::Load(folder, &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(again->State().drives[2].componentVersion.major, 5);
    uint8_t b = 0;
    // Byte 9 of sector 7, at offset 14345. The whole sector was filled with 0x6B, so any offset
    // inside it would serve.
    ASSERT_TRUE(again->Store(2)->Read(7 * 2048 + 9, &b, 1));
    EXPECT_EQ(b, 0x6B);
    ASSERT_TRUE(again->Store(3)->Read(0, &b, 1));
    EXPECT_EQ(b, 0xFF);
    EXPECT_TRUE(again->Store(2)->IsFileBacked());
    std::filesystem::remove_all(folder);
}

// A player's folder may be where root runs the program: a link planted where a drive's file
// would be made (one that leads nowhere included) is passed over for a name of its own, and
// nothing is made where the link leads.
TEST(PlayerFolderTest, ALinkAtADriveFilesNameIsPassedOver) {
    namespace fs = std::filesystem;
    const krtest::ScratchFolder scratch;
    std::string error;
    std::vector<std::string> names;
    {
        // This player is made only to learn which file names a fresh folder gets. The links are
        // then planted under exactly those names.
        auto first =
            SimPlayer::Create(scratch.Path() / "first", PlayerState::Factory(2 << 20), &error);
        ASSERT_NE(first, nullptr) << error;
        for (const auto& drive : first->State().drives) {
            if (!drive.file.empty()) {
                names.push_back(drive.file);
            }
        }
    }
    // Without a name no link would be planted, and the checks below would pass without testing
    // anything.
    ASSERT_FALSE(names.empty());
    const fs::path folder = scratch.Path() / "planted";
    fs::create_directory(folder);
    for (const std::string& name : names) {
        // The targets do not exist. Opening such a link to create a file would make the target,
        // which is what the test looks for at the end.
        fs::create_symlink(scratch.Path() / ("victim-" + name), folder / name);
    }
    auto player = SimPlayer::Create(folder, PlayerState::Factory(2 << 20), &error);
    ASSERT_NE(player, nullptr) << error;
    for (const auto& drive : player->State().drives) {
        if (drive.file.empty()) {
            continue;
        }
        EXPECT_EQ(std::count(names.begin(), names.end(), drive.file), 0) << drive.file;
        // symlink_status does not follow links, so a link that leads to a regular file would not
        // pass as one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / drive.file))) << drive.file;
    }
    for (const std::string& name : names) {
        // exists does follow links, but this path is the target itself: it must still be absent,
        // while the planted link stays where it was.
        EXPECT_FALSE(fs::exists(scratch.Path() / ("victim-" + name))) << name;
        EXPECT_TRUE(fs::is_symlink(folder / name)) << name;
    }
}

}  // namespace

namespace {

TEST(PlayerLunTest, EachDataVolumeIsALunWithItsOwnLetter) {
    sim::ScopedScaledClock clock{1000.0};
    PlayerState s = PlayerState::Factory(2 << 20);
    sim::Drive second = s.drives[0];
    // Drives are numbered from 0 without gaps, so the current count is the next free number.
    second.number = static_cast<uint8_t>(s.drives.size());
    second.tag = 0x1A;  // data volume 1
    // The size is set explicitly so that the capacity read at the end can be tied to this volume.
    second.sizeBytes = 4 << 20;
    s.drives.push_back(second);
    auto p = std::make_shared<SimPlayer>(s);
    sim::MscBus bus;
    plat::ScopedServices use(bus.AsServices());
    bus.Plug(p);
    EXPECT_EQ(p->LunCount(), 2);
    EXPECT_EQ(bus.LetterOf(p, 0), L'D');
    EXPECT_EQ(bus.LetterOf(p, 1), L'E');
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    CKrScsi_Nt t(&updater);
    // The first argument is the index of the data volume, so 1 must open the second LUN, the one
    // with the letter E.
    ASSERT_EQ(t.FindVolume(1, 0), 0);
    EXPECT_EQ(t.GetDriveLetter(), L'E');
    CKrReadCapacity capacity("CKrReadCapacity");
    ASSERT_EQ(t.SendDdiApiCommand(&capacity), 0);
    uint32_t cap[2] = {};
    ASSERT_EQ(capacity.GetCapacity(cap), 0);
    // The last block address again: 4 MiB is 8192 sectors, so 8191.
    EXPECT_EQ(cap[0], (4u << 20) / 512 - 1);
}

}  // namespace
