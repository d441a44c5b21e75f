// The mass-storage device against the simulated player: the drives built from the drive
// table, the open in every mode, the allocation table as read, logged, matched and re-written,
// the versions, every query with its protocol guard, and the progress budget of an update.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/fw_component.h"
#include "plat/linux/file_access_posix.h"
#include "plat/os.h"
#include "plat/services.h"
#include "tests/sim/usb_msc_rig.h"

namespace {

using krtest::MscRig;
namespace fs = std::filesystem;

// ElementAt gives access to a slot that itself holds a pointer, so one dereference yields the
// drive or version object. The index is not checked here: callers must stay below the array's
// count.
template <typename Array>
auto* At(Array* array, uint32_t i) {
    return *array->ElementAt(i);
}

// The number of the player's drive of this type and tag.
uint8_t NumberOf(const sim::PlayerState& state, uint8_t type, uint8_t tag) {
    for (const sim::Drive& d : state.drives) {
        if (d.type == type && d.tag == tag) {
            return d.number;
        }
    }
    ADD_FAILURE() << "no drive tagged " << int{tag};
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(UsbMscDevConstruction, DrivesTakeTheRowsOfTheBuildsTable) {
    // Nothing is opened in this test: the drives, their rows and their tags come from the table
    // alone. The ids are still at their starting values, 0x00FF for the ROM and 0 for the chip,
    // which a limited player's open also leaves in place.
    MscRig rig;
    CKrUsbMscDev device(&rig.updater);
    EXPECT_EQ(device.GetLastError(), 0);
    ASSERT_NE(device.GetTransport(), nullptr);
    EXPECT_EQ(device.GetTransport()->GetName(), "CKrScsi_Nt");
    EXPECT_EQ(device.GetRomId(), 0x00FF);
    EXPECT_EQ(device.GetChipId(), 0);

    ASSERT_EQ(device.GetDataDriveCount(), 1);
    EXPECT_EQ(At(device.GetDataDrives(), 0)->GetDriveTableRow(), 0);
    EXPECT_EQ(At(device.GetDataDrives(), 0)->GetTag(), 0x0A);
    ASSERT_EQ(device.GetHiddenDriveCount(), 1);
    EXPECT_EQ(At(device.GetHiddenDrives(), 0)->GetDriveTableRow(), 1);
    EXPECT_EQ(At(device.GetHiddenDrives(), 0)->GetTag(), 0x0B);
    // Rows 2-10 in order; the updater row 11 gets no drive.
    const std::vector<uint8_t> tags = {0x50, 0x01, 0x06, 0x00, 0x02, 0x12, 0x22, 0x16, 0x26};
    ASSERT_EQ(device.GetSystemDriveCount(), tags.size());
    for (uint32_t i = 0; i < tags.size(); ++i) {
        // System drives start at row 2, after the data row 0 and the hidden row 1. Index 0 is thus
        // row 2 with tag 0x50, and index 8 is row 10 with tag 0x26.
        EXPECT_EQ(At(device.GetSystemDrives(), i)->GetDriveTableRow(), i + 2);
        EXPECT_EQ(At(device.GetSystemDrives(), i)->GetTag(), tags[i]);
    }
}

TEST(UsbMscDevConstruction, TheBuildsTableHasTheShapeTheRowBindingNeeds) {
    // System drive i takes row B + i and hidden drive i row i + 1: a table of another shape
    // would bind the wrong rows silently.
    const auto& table = KrBuiltinDriveTable();
    CKrConfigInfo config;
    uint8_t boot = 0;
    uint8_t systems = 0;
    uint8_t hidden = 0;
    ASSERT_EQ(config.FindBootManagerDrive(&boot), 0);
    ASSERT_EQ(config.GetSystemDriveCount(&systems), 0);
    ASSERT_EQ(config.GetHiddenDataDriveCount(&hidden), 0);
    // at() throws on an index past the table, so a count that is too large fails the test too. The
    // tag check makes sure the run of system rows stops before the updater row, which gets no
    // drive.
    for (uint8_t i = 0; i < systems; ++i) {
        EXPECT_EQ(table.at(boot + i).type, kDriveTypeSystem);
        EXPECT_NE(table.at(boot + i).tag, kTagUpdater);
    }
    for (uint8_t i = 0; i < hidden; ++i) {
        EXPECT_EQ(table.at(i + 1).type, kDriveTypeHiddenData);
    }
}

TEST(UsbMscDevConstruction, AnUnsupportedSystemHasNoTransport) {
    MscRig rig;
    // The override is global to the process, so it must be in place before the constructor runs
    // and be taken back with nullopt further down; otherwise later tests would also see an
    // unsupported system.
    plat::SetOsVersionForTests(plat::OsVersion{6, 1, false});
    CKrUsbMscDev device(&rig.updater);
    EXPECT_EQ(device.GetLastError(), kErrOsNotSupported);
    EXPECT_EQ(device.GetTransport(), nullptr);
    // The constructor could not create a transport, and the open gives the same error in both
    // updater modes instead of working without one.
    EXPECT_EQ(device.Open(0), kErrOsNotSupported);
    EXPECT_EQ(device.Open(1), kErrOsNotSupported);
    plat::SetOsVersionForTests(std::nullopt);
    // Back on a supported system the next open creates it.
    EXPECT_EQ(device.Open(0), 0);
    EXPECT_NE(device.GetTransport(), nullptr);
}

TEST(UsbMscDevConstruction, AnObjectBuiltWithoutMemoryRefusesToOpen) {
    MscRig rig;
    kr_testing::FailNextArrayAllocations(1);  // the data-drive array
    CKrUsbMscDev device(&rig.updater);
    // Setting the count back to 0 ends the injected failures, so that nothing allocated later in
    // the test is hit by a failure the constructor did not use up.
    kr_testing::FailNextArrayAllocations(0);
    EXPECT_EQ(device.GetLastError(), kErrNoMemory);
    // The failure of the first array ends the construction, so the system drives are never
    // created. Open must report the stored error before it sends anything, which the empty command
    // log proves.
    EXPECT_EQ(device.GetSystemDrives(), nullptr);
    EXPECT_EQ(device.Open(0), kErrNoMemory);
    EXPECT_TRUE(rig.player->CommandLog().empty());
}

// ---------------------------------------------------------------------------------------------
// Open

TEST(UsbMscDevOpen, HostlinkPlayerIsOpenedAndItsDrivesBound) {
    MscRig rig;
    // Every drive gets a component version that ends in its own tag, so a version read from the
    // wrong drive shows: tag 0x26 is 38 and must give 002.000.038. The product version is set on
    // the player drive alone.
    rig.player->Update([](sim::PlayerState& s) {
        s.identity.chipId = 0x3780;
        s.identity.romRevision = 0x0004;
        for (sim::Drive& d : s.drives) {
            if (d.tag == kTagPlayer) {
                d.productVersion = {3, 1, 7};
            }
            d.componentVersion = {2, 0, d.tag};
        }
    });
    ASSERT_EQ(rig.OpenDevice(), 0);
    CKrUsbMscDev& device = *rig.device;
    EXPECT_EQ(device.GetLastError(), 0);
    EXPECT_EQ(device.IsLimited(), 0);
    EXPECT_EQ(device.IsMediaUninitialized(), 0);
    EXPECT_EQ(device.GetChipId(), 0x3780);
    EXPECT_EQ(device.GetRomId(), 0x0004);
    EXPECT_EQ(device.GetDriveLetter(), rig.Letter());
    EXPECT_EQ(device.GetDataVolumeCount(), 1);
    EXPECT_EQ(device.GetProtocolVersion(), 4);

    // The numbers are compared with a copy of the player's state, looked up by type and tag. A
    // drive bound by its position in the table instead of its tag would pass only where the two
    // orders agree.
    const sim::PlayerState state = rig.player->State();
    for (uint32_t i = 0; i < device.GetSystemDriveCount(); ++i) {
        CKrSystemDrive* d = At(device.GetSystemDrives(), i);
        EXPECT_EQ(d->GetDriveNumber(), NumberOf(state, kDriveTypeSystem, d->GetTag()));
        EXPECT_EQ(d->GetTransport(), device.GetTransport());
    }
    EXPECT_EQ(At(device.GetHiddenDrives(), 0)->GetDriveNumber(),
              NumberOf(state, kDriveTypeHiddenData, kTagJanus));

    // The versions on the player and those of the images.
    CKrVersionInfoPtrArray* current = nullptr;
    // The getters hand out arrays that the caller owns, so they are put in unique_ptrs as soon as
    // both calls have succeeded.
    CKrVersionInfoPtrArray* upgrade = nullptr;
    ASSERT_EQ(device.GetCurrentComponentVersions(&current), 0);
    ASSERT_EQ(device.GetUpgradeComponentVersions(&upgrade), 0);
    std::unique_ptr<CKrVersionInfoPtrArray> own1(current), own2(upgrade);
    ASSERT_EQ(current->GetCount(), 9u);
    EXPECT_EQ(At(current, 3)->ToString(), L"002.000.000");  // the player drive, tag 0x00
    EXPECT_EQ(At(current, 8)->ToString(), L"002.000.038");  // tag 0x26
    EXPECT_EQ(At(upgrade, 0)->GetMajor(), 4);
    CKrVersionInfo product;
    ASSERT_EQ(device.GetCurrentProductVersion(&product), 0);
    EXPECT_EQ(product.ToString(), L"003.001.007");
    ASSERT_EQ(device.GetUpgradeProductVersion(&product), 0);
    EXPECT_EQ(product.ToString(), L"001.002.003");
}

TEST(UsbMscDevOpen, LimitedPlayerIsOpenedWithoutChipIdOrVersions) {
    MscRig rig;
    rig.player->Update([](sim::PlayerState& s) { s.mode = sim::Mode::Limited; });
    auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
    // Cleared after the construction, so that the counts below hold only the commands of the open
    // itself.
    rig.Clear();
    EXPECT_EQ(device->Open(0), 0);
    EXPECT_EQ(device->IsLimited(), 1);
    // A limited player is no failure of the open, which returns 0; the limitation is told by
    // IsLimited and GetLastError. Code that takes a nonzero last error for a failed open would
    // turn such a player away.
    EXPECT_EQ(device->GetLastError(), kErrLimitedProtocol);
    EXPECT_EQ(device->GetChipId(), 0);
    EXPECT_EQ(device->GetRomId(), 0x00FF);
    EXPECT_EQ(rig.Commands(0xC0, 0x30).size(), 0u);
    EXPECT_EQ(rig.Commands(0xC0, 0x12).size(), 0u) << "no version is read";
    EXPECT_EQ(rig.Commands(0xC0, 0x05).size(), 1u) << "the table is read";
    CKrVersionInfoPtrArray* current = nullptr;
    ASSERT_EQ(device->GetCurrentComponentVersions(&current), 0);
    std::unique_ptr<CKrVersionInfoPtrArray> own(current);
    // The version array is handed out even though no version was read, and its entries are zeros.
    EXPECT_EQ(At(current, 0)->ToString(), L"000.000.000");
}

struct OpenCase {
    const char* name;
    std::function<void(MscRig&)> arrange;
    int updaterMode;
    int result;
    int mediaUninitialized;
    // Tells a device that is there with unusable media from one that could not be opened.
    // Uninitialised media still binds the drives to the transport, while a failed command or an
    // absent player leaves them without one.
    bool drivesHaveTransport;
};

class UsbMscDevOpenResults : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UsbMscDevOpenResults, OpenGivesItsResult) {
    const OpenCase& c = GetParam();
    MscRig rig;
    c.arrange(rig);
    auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
    EXPECT_EQ(device->Open(c.updaterMode), c.result);
    EXPECT_EQ(device->IsMediaUninitialized(), c.mediaUninitialized);
    // Index 3 among the system drives is row 5, the player drive with tag 0x00; it stands for the
    // others here.
    CKrSystemDrive* player = At(device->GetSystemDrives(), 3);
    EXPECT_EQ(player->GetTransport() != nullptr, c.drivesHaveTransport);
    if (c.mediaUninitialized) {
        EXPECT_EQ(device->GetAllocationTableCopy().count, 0) << "the unusable table is emptied";
        // With the table emptied there is no entry to bind to, so the drive has a transport but no
        // number, and a number from an earlier table cannot be used by mistake.
        EXPECT_EQ(player->GetDriveNumber(), kNoDriveNumber);
    }
    // Whatever became of the player, the images' versions are known.
    CKrVersionInfo upgrade;
    if (c.result != kErrScsiCommandFailed) {
        ASSERT_EQ(device->GetUpgradeProductVersion(&upgrade), 0);
        EXPECT_EQ(upgrade.ToString(), L"001.002.003");
    }
}

void KeepDrives(MscRig& rig, size_t count) {
    // Keeps the first entries in the player's order. Five leave the data drive, the hidden drive,
    // the boot manager and the drives tagged 0x01 and 0x06. Four fall below the smallest count
    // that the open takes as a table.
    rig.player->Update([count](sim::PlayerState& s) { s.drives.resize(count); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbMscDevOpenResults,
    ::testing::Values(
        OpenCase{"Hostlink", [](MscRig&) {}, 0, 0, 0, true},
        OpenCase{"FourEntriesAreNoTable", [](MscRig& r) { KeepDrives(r, 4); }, 0,
                 kErrMediaNotInitialized, 1, true},
        OpenCase{"FiveEntriesAreATable", [](MscRig& r) { KeepDrives(r, 5); }, 0, 0, 0, true},
        OpenCase{"UnreadableTable",
                 [](MscRig& r) {
                     // A fault left at its defaults fails one matching command with a device
                     // error. One failed table read is enough for the open to treat the media as
                     // uninitialised, although the player itself answers.
                     sim::ScsiFault f;
                     f.opcode = 0xC0;
                     f.code = 0x05;
                     r.player->AddFault(f);
                 },
                 0, kErrMediaNotInitialized, 1, true},
        OpenCase{"NoPlayerInUpdaterMode", [](MscRig&) {}, 1, kErrDeviceNotConnected, 0, false},
        OpenCase{"ChipIdFails",
                 [](MscRig& r) {
                     // Unlike a failed table read, a failed chip id read becomes the open's own
                     // error: the media flag stays 0 and the drives are left without a transport.
                     sim::ScsiFault f;
                     f.opcode = 0xC0;
                     f.code = 0x30;
                     r.player->AddFault(f);
                 },
                 0, kErrScsiCommandFailed, 0, false},
        OpenCase{"ProtocolVersionFails",
                 [](MscRig& r) { r.player->AddFault({.opcode = 0xC0, .code = 0x00, .times = 0}); },
                 0, kErrScsiCommandFailed, 0, false}),
    [](const auto& param) { return std::string(param.param.name); });

class UsbMscDevVolumeLookUp : public ::testing::TestWithParam<krtest::LookUpFault> {};

// The first look-up of the open counts the player's volumes; a failure there must not leave a
// device that has one volume fewer than the player, which a full erase would leave without a
// file system.
TEST_P(UsbMscDevVolumeLookUp, AFailedLookUpOfAVolumeIsTheOpensErrorAndNoFormatSucceedsWithout) {
    MscRig rig;
    rig.player->AddFault(GetParam().fault);  // the first matching command only
    auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
    const int opened = device->Open(0);
    // The error itself depends on the injected fault, so the test rules out two results: success,
    // and uninitialised media, which would point to a re-allocation although the look-up merely
    // got no answer.
    EXPECT_NE(opened, 0);
    EXPECT_NE(opened, kErrMediaNotInitialized);
    EXPECT_EQ(At(device->GetSystemDrives(), 3)->GetTransport(), nullptr)
        << "bound as for a player that is not there";
    EXPECT_NE(device->FormatDataDrives(), 0) << "a format without the volume is no success";

    // Asked again, the player answers: the open finds every volume.
    EXPECT_EQ(device->Open(0), 0);
    EXPECT_EQ(device->GetDataVolumeCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, UsbMscDevVolumeLookUp,
                         ::testing::ValuesIn(krtest::LookUpFaults()),
                         [](const auto& param) { return param.param.name; });

// A drive table of two data volumes against players that show fewer. A player whose own table
// has one data drive shows one volume: the open counts it and goes on, so that the
// re-allocation that adds the second can run. A volume the player's table has must be there,
// and a look-up that got no answer fails the open.
TEST(UsbMscDevOpen, AVolumeIsMissedOnlyWhenThePlayerHasItOrDidNotAnswer) {
    struct Case {
        const char* what;
        std::vector<uint64_t> dataDrives;
        std::optional<sim::ScsiFault> fault;  // every time
        int opened;
        int volumes;
    };
    // The fault is tied to LUN 1, so the first volume still answers and is counted. That is why
    // the failing cases expect one volume and not none.
    const auto onSecondVolume = [](int opcode, int code, sim::ScsiFault::Kind kind) {
        sim::ScsiFault f = krtest::LookUpCommand(opcode, code, kind);
        f.lun = 1;
        f.times = 0;
        return f;
    };
    using Kind = sim::ScsiFault::Kind;
    const Case cases[] = {
        {"one data drive, one volume", {16ull << 20}, std::nullopt, 0, 1},
        {"both shown", {16ull << 20, 8ull << 20}, std::nullopt, 0, 2},
        {"the second in the player's table, not shown",
         {16ull << 20, 8ull << 20},
         onSecondVolume(0x12, -1, Kind::CheckCondition),
         kErrDeviceNotConnected,
         1},
        {"the second's protocol version a device error",
         {16ull << 20, 8ull << 20},
         onSecondVolume(0xC0, 0x00, Kind::CheckCondition),
         kErrScsiCommandFailed,
         1},
        {"the second's protocol version a control failure",
         {16ull << 20, 8ull << 20},
         onSecondVolume(0xC0, 0x00, Kind::ControlFailure),
         kErrDeviceIoControlFailed,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The drive table asks for two data volumes in every case; only the player changes. One
        // volume is thus a good open when the player has one data drive, and an error when its own
        // table lists two.
        MscRig rig(krtest::TwoDataVolumeTable(), krtest::PlayerWithDataVolumes(c.dataDrives));
        if (c.fault) {
            rig.player->AddFault(*c.fault);
        }
        auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
        EXPECT_EQ(device->Open(0), c.opened);
        EXPECT_EQ(device->GetDataVolumeCount(), c.volumes);
        if (c.opened != 0) {
            EXPECT_EQ(At(device->GetSystemDrives(), 3)->GetTransport(), nullptr)
                << "bound as for a player that is not there";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The image files

// The image files of the system drives, each once (three rows take player.rsc, three
// hostlink.rsc).
std::set<std::string> SystemImageFiles(const CKrConfigInfo& config) {
    std::set<std::string> files;
    for (const CKrDriveTableRow& row : config.GetDriveTable()) {
        // The set drops repeated names: nine system rows, with three sharing player.rsc and three
        // sharing hostlink.rsc, come to five files. The updater row and rows without a file name
        // are left out.
        if (row.type == kDriveTypeSystem && row.tag != kTagUpdater && !row.fileName.empty()) {
            files.insert(row.fileName);
        }
    }
    return files;
}

// Every row of a file takes the bytes read for the first of them: a load reads each file
// once, never once per row.
TEST(UsbMscDevImages, EachImageFileIsReadOncePerLoad) {
    MscRig rig;
    plat::lnx::PosixFileAccess host(rig.folder.Path(), nullptr);
    krtest::CountingHostFiles files(&host);
    // Only the file service is replaced, and only while this object lives. It is declared after
    // the counter and the host it relies on, so it is destroyed before them.
    plat::ScopedServices counted(plat::Services{.files = &files});
    const std::set<std::string> names = SystemImageFiles(rig.config);
    ASSERT_EQ(names.size(), 5u);
    // Compares bytes and not calls, so reading in several pieces is fine. For a 6144-byte image
    // used by three rows, one load must read 6144 bytes; reading it once per row would give 18432.
    auto expectReads = [&](uint64_t times) {
        for (const std::string& name : names) {
            EXPECT_EQ(files.BytesRead(name), times * fs::file_size(rig.folder.Path() / name))
                << name;
        }
    };

    ASSERT_EQ(rig.OpenDevice(), 0);
    expectReads(1);
    // The images for the update are those of the open: nothing is read again.
    ASSERT_EQ(rig.device->LoadFirmwareImages(), 0);
    expectReads(1);
    // A new open is a new load: each file once more.
    ASSERT_EQ(rig.device->Open(0), 0);
    expectReads(2);
}

// No allocation can hold an image larger than the whole media: it is refused before anything
// of it is read, whatever its size, and the failure names its file.
TEST(UsbMscDevImages, AnImageLargerThanTheMediaIsRefusedBeforeItIsRead) {
    MscRig rig;
    plat::lnx::PosixFileAccess host(rig.folder.Path(), nullptr);
    krtest::CountingHostFiles files(&host);
    plat::ScopedServices counted(plat::Services{.files = &files});
    const uint64_t media = rig.player->State().mediaSizeBytes;
    // One byte over the media size is the smallest file that must be refused. The size has to be
    // compared before the read, as the byte count of 0 below shows.
    fs::resize_file(rig.folder.Path() / "player.qfw", media + 1);  // sparse: no disk space

    auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
    EXPECT_EQ(device->Open(0), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(files.BytesRead("player.qfw"), 0u);
    EXPECT_EQ(KrEngineErrors(&rig.updater)->GetDriveTableRow(), 5) << "the row of player.qfw";
    EXPECT_TRUE(rig.log.Contains(L"  Firmware file player.qfw is larger than the player's media (" +
                                 std::to_wstring(media) + L" bytes): not used."));

    // A file of the media's size may still be an image the player holds.
    fs::resize_file(rig.folder.Path() / "player.qfw", media);
    EXPECT_EQ(device->Open(0), 0);
    EXPECT_EQ(files.BytesRead("player.qfw"), media);
}

// ---------------------------------------------------------------------------------------------
// The allocation table

TEST(UsbMscDevTable, TheTableIsLoggedAsItWasRead) {
    MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20));
    // Five entries are the fewest that count as a table. The changed size of the last one proves
    // that the log shows what the player reported: 4096 appears as 0x1000, not the drive's usual
    // size.
    rig.player->Update([](sim::PlayerState& s) {
        s.drives.resize(5);
        s.drives[4].sizeBytes = 4096;
    });
    auto device = std::make_unique<CKrUsbMscDev>(&rig.updater);
    rig.Clear();
    ASSERT_EQ(device->Open(0), 0);
    // The whole table is one log message with line breaks inside, so it is compared as one string
    // and not line by line.
    const std::wstring expected =
        L"    Number of drives: 5"
        L"\n    entry[0] drvNo: 0, tag: 0x0a, type: 0, size: 0x1000000(16777216)"
        L"\n    entry[1] drvNo: 1, tag: 0x0b, type: 2, size: 0x100000(1048576)"
        L"\n    entry[2] drvNo: 2, tag: 0x50, type: 1, size: 0x200000(2097152)"
        L"\n    entry[3] drvNo: 3, tag: 0x01, type: 1, size: 0x200000(2097152)"
        L"\n    entry[4] drvNo: 4, tag: 0x06, type: 1, size: 0x1000(4096)";
    const auto lines = rig.log.Lines();
    // The search for the table starts at the announcing line, so a table logged before that line
    // would not satisfy the test.
    const auto at = std::find(lines.begin(), lines.end(), L"   Getting the Allocation Table.");
    ASSERT_NE(at, lines.end());
    // The transport logs the command between the two lines.
    const auto table = std::find(at, lines.end(), expected);
    EXPECT_NE(table, lines.end());

    rig.log.Clear();
    sim::ScsiFault f;
    f.opcode = 0xC0;
    f.code = 0x05;
    rig.player->AddFault(f);
    EXPECT_EQ(device->ReadAllocationTable(), kErrScsiCommandFailed);
    // The log prints the code both as 32-bit hex and as a signed number: 0x100000000 - 23 is
    // 0xffffffe9.
    EXPECT_TRUE(rig.log.Contains(L"    FAILED 0xffffffe9(-23)"));
    // A read on its own leaves the last good copy in place. The open differs: when it finds the
    // table unusable, it empties the copy.
    EXPECT_EQ(device->GetAllocationTableCopy().count, 5) << "a failed read keeps the copy";
}

struct MatchCase {
    const char* name;
    std::function<void(sim::PlayerState&)> change;
    int needed;
};

class UsbMscDevMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UsbMscDevMatch, ReallocationIsNeededWhenTheTableDoesNotFit) {
    // The drives are bound to the player's entries at the open.
    MscRig rig;
    // The change must come before the open, as that is when the drives are bound to the player's
    // entries.
    rig.player->Update(GetParam().change);
    (void)rig.OpenDevice();  // four entries give -43: the media needs re-allocation anyway
    // Starts at -1, which is neither answer, so the query has to write 0 or 1 for the test to
    // pass.
    int needed = -1;
    EXPECT_EQ(rig.device->IsReallocationNeeded(&needed), 0);
    EXPECT_EQ(needed, GetParam().needed);
    EXPECT_TRUE(rig.log.Contains(L"   Getting the Allocation Table."));
}

// The pointer leads into the state's own vector, so it is valid only until entries are added or
// removed. It is null when no drive has the tag, and the cases below use it unchecked, so they
// must name a tag the factory player has.
sim::Drive* Tagged(sim::PlayerState& s, uint8_t tag) {
    for (sim::Drive& d : s.drives) {
        if (d.tag == tag) {
            return &d;
        }
    }
    return nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbMscDevMatch,
    ::testing::Values(MatchCase{"Fits", [](sim::PlayerState&) {}, 0},
                      MatchCase{"PlayerDriveAsLargeAsItsImage",
                                [](sim::PlayerState& s) {
                                    // The comparison allows equality: a drive of exactly the
                                    // image's size fits, and the next case, one byte smaller,
                                    // needs the re-allocation.
                                    Tagged(s, kTagPlayer)->sizeBytes = krtest::kRigImageBytes;
                                },
                                0},
                      MatchCase{"PlayerDriveTooSmall",
                                [](sim::PlayerState& s) {
                                    Tagged(s, kTagPlayer)->sizeBytes = krtest::kRigImageBytes - 1;
                                },
                                1},
                      MatchCase{"BootManagerMissing",
                                [](sim::PlayerState& s) {
                                    s.drives.erase(s.drives.begin() + 2);  // the 0x50 entry
                                },
                                1},
                      MatchCase{"BootManagerRetagged",
                                [](sim::PlayerState& s) { Tagged(s, kTagBootManager)->tag = 0x51; },
                                1},
                      MatchCase{"FourEntries", [](sim::PlayerState& s) { s.drives.resize(4); }, 1},
                      MatchCase{"TwelveUsableEntries",
                                [](sim::PlayerState& s) {
                                    // The copy keeps the system type, so the player now has twelve
                                    // usable entries for the table's eleven drives. A surplus
                                    // drive asks for re-allocation just as an absent one does.
                                    sim::Drive extra = s.drives.back();
                                    extra.number = 11;
                                    extra.tag = 0x36;
                                    s.drives.push_back(extra);
                                },
                                1},
                      MatchCase{"AnEntryOfAnotherTypeDoesNotCount",
                                [](sim::PlayerState& s) {
                                    // The same extra entry, but with type 3, is left out of the
                                    // count. Eleven usable entries remain, and the table still
                                    // fits.
                                    sim::Drive extra = s.drives.back();
                                    extra.number = 11;
                                    extra.type = 3;
                                    s.drives.push_back(extra);
                                },
                                0}),
    [](const auto& param) { return std::string(param.param.name); });

// A table read that fails (the device's error, the control call, the time-out), at the open or
// at the query itself, tells nothing about the media: the query gives that read's error and
// never asks for the re-allocation that would erase everything.
TEST(UsbMscDevTable, AFailedTableReadIsTheQuerysErrorAndNeverAReallocation) {
    struct Kind {
        const char* name;
        sim::ScsiFault fault;
        int error;
    };
    sim::ScsiFault deviceError;
    deviceError.sense = sim::DeviceErrorSense(sim::kDevErrInvalidRequest);
    sim::ScsiFault controlFailure;
    controlFailure.kind = sim::ScsiFault::Kind::ControlFailure;
    sim::ScsiFault timeOut;
    timeOut.kind = sim::ScsiFault::Kind::Delay;
    // One hour in milliseconds. The time-out reaches the caller as a failed control call, so it
    // expects the same error as the case before it.
    timeOut.delayMs = 3600 * 1000;  // far beyond the command's time-out
    const Kind kinds[] = {{"device error", deviceError, kErrScsiCommandFailed},
                          {"failed control call", controlFailure, kErrDeviceIoControlFailed},
                          {"time-out", timeOut, kErrDeviceIoControlFailed}};
    for (const Kind& k : kinds) {
        for (const bool atOpen : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (atOpen ? " at the open" : " at the query"));
            MscRig rig;
            sim::ScsiFault f = k.fault;
            f.opcode = 0xC0;
            f.code = 0x05;
            if (atOpen) {
                // The fault fires once and is spent by the open's read. The query that follows
                // must still give that read's error, so the device has to remember it beyond the
                // open.
                rig.player->AddFault(f);
                EXPECT_EQ(rig.OpenDevice(), kErrMediaNotInitialized);
            } else {
                // Here the open has a good table, so the failure belongs to the query's own read.
                // A good copy from earlier must not hide it.
                ASSERT_EQ(rig.OpenDevice(), 0);
                rig.player->AddFault(f);
            }
            int needed = -1;
            EXPECT_EQ(rig.device->IsReallocationNeeded(&needed), k.error);
            // The query writes 0 even when it fails, so a caller that overlooks the error still
            // does not start a re-allocation.
            EXPECT_EQ(needed, 0);
        }
    }
}

// A table the player does answer, with too few entries for its drives, is what re-allocation
// is for.
TEST(UsbMscDevTable, ATableThePlayerAnswersTooShortNeedsReallocation) {
    MscRig rig;
    rig.player->Update([](sim::PlayerState& s) { s.drives.resize(2); });
    EXPECT_EQ(rig.OpenDevice(), kErrMediaNotInitialized);
    // Starts at 0, the opposite of the expected answer, so the query has to set it. The open gives
    // the same error as for a failed read; only the query tells the two apart.
    int needed = 0;
    EXPECT_EQ(rig.device->IsReallocationNeeded(&needed), 0);
    EXPECT_EQ(needed, 1);
}

std::vector<uint8_t> RequestTags(const KrAllocationTable& t) {
    std::vector<uint8_t> tags;
    // Reads the first count entries only, since the rest of the fixed array is not part of the
    // request.
    for (uint16_t i = 0; i < t.count; ++i) {
        tags.push_back(t.entries[i].tag);
    }
    return tags;
}

TEST(UsbMscDevTable, TheRequestPutsTheBootManagerFirstAndASecondDataVolumeLast) {
    {
        MscRig rig;
        ASSERT_EQ(rig.OpenDevice(), 0);
        KrAllocationTable request{};
        rig.device->BuildAllocationTable(&request);
        // The order matters because the player numbers its drives as the request lists them. The
        // boot manager moves ahead of the data and hidden drives; the other system drives keep the
        // order of their rows.
        EXPECT_EQ(RequestTags(request), (std::vector<uint8_t>{0x50, 0x0A, 0x0B, 0x01, 0x06, 0x00,
                                                              0x02, 0x12, 0x22, 0x16, 0x26}));
    }
    MscRig rig(krtest::TwoDataVolumeTable(),
               krtest::PlayerWithDataVolumes({16ull << 20, 8ull << 20}));
    ASSERT_EQ(rig.OpenDevice(), 0);
    EXPECT_EQ(rig.device->GetDataVolumeCount(), 2);
    KrAllocationTable request{};
    rig.device->BuildAllocationTable(&request);
    EXPECT_EQ(RequestTags(request), (std::vector<uint8_t>{0x50, 0x0A, 0x0B, 0x01, 0x06, 0x00, 0x02,
                                                          0x12, 0x22, 0x16, 0x26, 0x1A}));
}

// The media-size queries (C0 02, type 1) the player received.
size_t MediaSizeQueries(const MscRig& rig) {
    size_t n = 0;
    for (const sim::CommandRecord& c : rig.Commands(0xC0, 0x02)) {
        // The media type, the capacity and the NAND details all go out as C0 02, and the third
        // byte of the command block selects among them. Counting the command alone would mix them
        // up.
        n += c.cdb[2] == 1 ? 1 : 0;
    }
    return n;
}

// The player's media size is asked only for a layout that could outgrow it, and once: the
// update's check takes what the open learned.
TEST(UsbMscDevFit, TheMediaSizeIsAskedOnlyForALayoutThatCouldOutgrowIt) {
    struct Case {
        const char* what;
        size_t playerResourceBytes;  // the three rows of player.rsc
        size_t queries;
    };
    const Case cases[] = {
        {"every image within its drive", krtest::kRigImageBytes, 0},
        {"player.rsc larger than its drives", 3u << 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MscRig rig;
        // Written before the device is opened, because the open loads the images and later checks
        // work from those.
        krtest::WriteFile(
            rig.folder.Path() / "player.rsc",
            krtest::TaggedImageOfSize(c.playerResourceBytes, {1, 2, 3}, {4, 5, 6}, 6));
        rig.device = std::make_unique<CKrUsbMscDev>(&rig.updater);
        ASSERT_EQ(rig.device->Open(0), 0);
        EXPECT_EQ(rig.device->CheckAllocationFits(), 0);
        // The check runs twice on purpose. The single query expected for the large image covers
        // the open and both checks, so the size must be kept once it is learned.
        EXPECT_EQ(rig.device->CheckAllocationFits(), 0);
        EXPECT_EQ(MediaSizeQueries(rig), c.queries);
    }
}

// The player.rsc drives shrank below their image: the layout is checked against the media as
// the player allocates it, every drive rounded up to a whole sector of the largest size a
// player gives a drive, and must leave the data drive room for a file system. A refusal sends
// nothing beyond the size query. A player that does not tell its size is left to decide itself.
TEST(UsbMscDevFit, ALayoutIsCheckedAsThePlayerAllocatesIt) {
    constexpr uint64_t kJanus = 1ull << 20;
    constexpr uint64_t kSystemRows = 9;
    // A 6144-byte image takes a whole 0x20000 (131072) bytes. Nine system rows and the 1 MiB
    // hidden drive thus need 9 * 131072 + 1048576 = 2228224 bytes, against 1103872 when the plain
    // sizes are added up.
    constexpr uint64_t kImagesAsAllocated = kSystemRows * 0x20000 + kJanus;
    struct Case {
        const char* what;
        std::optional<uint64_t> media;  // nullopt: the factory player's
        std::optional<sim::ScsiFault::Kind> queryFails;
        int result;
    };
    using Kind = sim::ScsiFault::Kind;
    const Case cases[] = {
        {"room to spare", std::nullopt, std::nullopt, 0},
        {"the sum of the sizes fits, as the player allocates them not",
         kSystemRows * krtest::kRigImageBytes + kJanus, std::nullopt, kErrScsiCommandFailed},
        {"a data drive of a few hundred KB", kImagesAsAllocated + (300u << 10), std::nullopt,
         kErrScsiCommandFailed},
        {"a data drive of 16 MiB", kImagesAsAllocated + (16u << 20), std::nullopt, 0},
        {"the size a device error", kImagesAsAllocated, Kind::CheckCondition, 0},
        {"the size a control failure", kImagesAsAllocated, Kind::ControlFailure, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MscRig rig;
        ASSERT_EQ(rig.OpenDevice(), 0);
        // The three player.rsc drives shrink to 4096 bytes, below their 6144-byte image. Without
        // that every image would fit its drive, and the check would not ask for the media size at
        // all.
        rig.player->Update([&c](sim::PlayerState& s) {
            for (sim::Drive& d : s.drives) {
                if (d.tag == 0x02 || d.tag == 0x12 || d.tag == 0x22) {
                    d.sizeBytes = 4096;
                }
            }
            if (c.media) {
                s.mediaSizeBytes = *c.media;
            }
        });
        // The device works from its copy of the table, so the copy must be read again before the
        // check can see the smaller drives.
        ASSERT_EQ(rig.device->ReadAllocationTable(), 0);
        if (c.queryFails) {
            sim::ScsiFault f = krtest::LookUpCommand(0xC0, 0x02, *c.queryFails);
            rig.player->AddFault(f);
        }
        rig.Clear();
        // When the size query fails the result is 0, even though the media in those cases leaves
        // no room for data: an unknown size is no reason to refuse, and the player has the last
        // word.
        EXPECT_EQ(rig.device->CheckAllocationFits(), c.result);
        EXPECT_EQ(rig.VendorTrace(), std::vector<std::string>{"C0 02"});
        EXPECT_EQ(MediaSizeQueries(rig), 1u);
    }
}

TEST(UsbMscDevTable, SetAllocationTableSendsTheRequestAndLogsIt) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->SetAllocationTable(), 0);

    const auto sent = rig.Commands(0xC1, 0x06);
    ASSERT_EQ(sent.size(), 1u);
    // The third byte of the command block carries the number of entries, and the data is 11 bytes
    // for each of them: 11 * 11 = 121.
    EXPECT_EQ(sent[0].cdb[2], 11);
    EXPECT_EQ(sent[0].timeoutSeconds, 600u);
    EXPECT_EQ(sent[0].dataLength, 11u * 11u);
    // The player numbers its drives in request order.
    const sim::PlayerState state = rig.player->State();
    // The player's drives now follow the request and not the table's rows, so the boot manager is
    // drive 0 and the hidden drive is number 2.
    ASSERT_EQ(state.drives.size(), 11u);
    EXPECT_EQ(state.drives[0].tag, 0x50);
    EXPECT_EQ(state.drives[2].tag, 0x0B);

    // System drives ask for the size of their image, here 6144 bytes, while the data and hidden
    // drives go out with size 0. The entries have no drive number, since the player assigns it.
    EXPECT_TRUE(
        rig.log.Contains(L"  Number of drives: 11"
                         L"\n  entry[0] tag: 0x50, type: 1, size: 0x1800(6144)"
                         L"\n  entry[1] tag: 0x0a, type: 0, size: 0x0(0)"
                         L"\n  entry[2] tag: 0x0b, type: 2, size: 0x0(0)"
                         L"\n  entry[3] tag: 0x01, type: 1, size: 0x1800(6144)"
                         L"\n  entry[4] tag: 0x06, type: 1, size: 0x1800(6144)"
                         L"\n  entry[5] tag: 0x00, type: 1, size: 0x1800(6144)"
                         L"\n  entry[6] tag: 0x02, type: 1, size: 0x1800(6144)"
                         L"\n  entry[7] tag: 0x12, type: 1, size: 0x1800(6144)"
                         L"\n  entry[8] tag: 0x22, type: 1, size: 0x1800(6144)"
                         L"\n  entry[9] tag: 0x16, type: 1, size: 0x1800(6144)"
                         L"\n  entry[10] tag: 0x26, type: 1, size: 0x1800(6144)"));
    using krtest::ProgressCall;
    EXPECT_EQ(rig.Progress(),
              (std::vector<ProgressCall>{{"SetStage", 5, 4}, {"StepStage", 1}, {"StepStage", 1}}));
}

// ---------------------------------------------------------------------------------------------
// Queries

enum class Guard { None, NandDetails, Resets, Janus };

// Ties a query to the command it must send and to the rule for the protocols that know it. The
// test counts that command to tell an answer from the player from one given without asking.
struct Query {
    const char* name;
    Guard guard;
    uint8_t opcode;
    uint8_t code;
    std::function<int(CKrUsbMscDev&)> call;
};

std::vector<Query> Queries() {
    return {
        {"MediaType", Guard::None, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint32_t v = 0;
             return d.GetMediaType(&v);
         }},
        {"MediaCapacity", Guard::None, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint64_t v = 0;
             return d.GetMediaCapacity(&v);
         }},
        {"NandPageSize", Guard::NandDetails, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint32_t v = 0;
             return d.GetNandPageSize(&v);
         }},
        {"NandManufacturerId", Guard::NandDetails, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint32_t v = 0;
             return d.GetNandManufacturerId(&v);
         }},
        {"NandId", Guard::NandDetails, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint32_t v[2] = {0, 0};
             return d.GetNandId(v);
         }},
        {"ChipSelectCount", Guard::NandDetails, 0xC0, 0x02,
         [](CKrUsbMscDev& d) {
             uint32_t v = 0;
             return d.GetChipSelectCount(&v);
         }},
        {"SerialLength", Guard::NandDetails, 0xC0, 0x32,
         [](CKrUsbMscDev& d) {
             uint16_t v = 0;
             return d.GetChipSerialNumberLength(&v);
         }},
        {"Serial", Guard::NandDetails, 0xC0, 0x32,
         [](CKrUsbMscDev& d) {
             CKrByteArray v(16);
             // The array's length is what the query asks the player for, so it is sized for a
             // 16-byte serial number.
             return d.GetChipSerialNumber(&v);
         }},
        {"ExternalRam", Guard::NandDetails, 0xC0, 0x45,
         [](CKrUsbMscDev& d) {
             int v = 0;
             return d.GetExternalRamSize(&v);
         }},
        {"VirtualRam", Guard::NandDetails, 0xC0, 0x45,
         [](CKrUsbMscDev& d) {
             int v = 0;
             return d.GetVirtualRamSize(&v);
         }},
        {"JanusStatus", Guard::Janus, 0xC0, 0x40,
         [](CKrUsbMscDev& d) {
             // 7 is not a valid status, so a call that returns 0 without writing it ends as -1000
             // and fails the test. This also covers players too old for the command, where the
             // call succeeds without sending anything and must still write 0 or 1.
             uint8_t v = 7;
             const int r = d.GetJanusStatus(&v);
             return r == 0 && v > 1 ? -1000 : r;  // the status is 0 or 1
         }},
        {"ResetToUpdater", Guard::Resets, 0xC1, 0x44,
         [](CKrUsbMscDev& d) { return d.ResetToUpdater(); }},
        {"ResetToRecovery", Guard::Resets, 0xC1, 0x42,
         [](CKrUsbMscDev& d) { return d.ResetToRecovery(); }},
    };
}

// States the expected rule on its own, apart from the device's code. The NAND details have a gap:
// protocol 3 passes, 4 does not, 5 and later do. Protocol 4 still knows the resets and the Janus
// status.
bool Passes(Guard guard, uint8_t protocol) {
    switch (guard) {
        case Guard::None:
            return true;
        case Guard::NandDetails:
            return protocol == 3 || protocol >= 5;
        case Guard::Resets:
            return protocol >= 3;
        case Guard::Janus:
            return protocol >= 4;
    }
    return false;
}

class UsbMscDevGuards : public ::testing::TestWithParam<uint8_t> {};

TEST_P(UsbMscDevGuards, EveryQueryIsSentOnlyToPlayersThatKnowIt) {
    const uint8_t protocol = GetParam();
    for (const Query& q : Queries()) {
        SCOPED_TRACE(q.name);
        // Each query gets its own rig, because a reset makes the player leave the bus and would
        // spoil the queries after it.
        MscRig rig;
        rig.player->Update([protocol](sim::PlayerState& s) {
            s.identity.protocolVersion = protocol;
            // Protocol 2 goes together with the limited mode. The open still returns 0 for such a
            // player, so the guards can be tried on it.
            if (protocol == 2) {
                s.mode = sim::Mode::Limited;
            }
        });
        ASSERT_EQ(rig.OpenDevice(), 0);
        ASSERT_EQ(rig.device->GetProtocolVersion(), protocol);
        const int r = q.call(*rig.device);
        const size_t sent = rig.Commands(q.opcode, q.code).size();
        if (Passes(q.guard, protocol)) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(sent, 1u);
        } else {
            // A query the player does not know gives kErrNotSupported. The Janus status is the
            // exception: it reports success, so callers cannot tell from the result alone that no
            // command was sent.
            EXPECT_EQ(r, q.guard == Guard::Janus ? 0 : kErrNotSupported);
            EXPECT_EQ(sent, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, UsbMscDevGuards, ::testing::Values(2, 3, 4, 5, 6),
                         [](const auto& param) { return "P" + std::to_string(param.param); });

TEST(UsbMscDevQueries, RepliesReachTheCallerAndFailuresLeaveItAlone) {
    MscRig rig;
    rig.player->Update([](sim::PlayerState& s) {
        // Protocol 5 passes every guard used here; with the factory player's protocol 4 the NAND
        // queries would be refused before they are sent.
        s.identity.protocolVersion = 5;
        s.identity.externalRamSize = 16;
        s.identity.mediaType = 2;
        s.janusStatus = true;
    });
    ASSERT_EQ(rig.OpenDevice(), 0);
    CKrUsbMscDev& d = *rig.device;

    uint32_t type = 0;
    uint64_t capacity = 0;
    uint32_t page = 0;
    uint32_t nand[2] = {0, 0};
    int ram = 0;
    uint8_t janus = 0;
    uint16_t length = 0;
    ASSERT_EQ(d.GetMediaType(&type), 0);
    ASSERT_EQ(d.GetMediaCapacity(&capacity), 0);
    ASSERT_EQ(d.GetNandPageSize(&page), 0);
    ASSERT_EQ(d.GetNandId(nand), 0);
    ASSERT_EQ(d.GetExternalRamSize(&ram), 0);
    ASSERT_EQ(d.GetJanusStatus(&janus), 0);
    ASSERT_EQ(d.GetChipSerialNumberLength(&length), 0);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(capacity, rig.player->State().mediaSizeBytes);
    EXPECT_EQ(page, 2048u);
    // The id is compared byte by byte as it lies in memory, so the check does not depend on how
    // the two 32-bit values would read as numbers.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(nand);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 8),
              (std::vector<uint8_t>{0xEC, 0xDC, 0x10, 0x95, 0x54, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ram, 16) << "read little-endian";
    EXPECT_EQ(janus, 1);
    // The first byte of the reply ends up in the high half: a count of 16 is returned as 16 << 8 =
    // 4096. Callers must shift it down by 8 before they size a buffer, as the next step does.
    ASSERT_EQ(length, 16 << 8) << "the byte count is the reply's first byte";

    CKrByteArray serial(length >> 8);
    rig.Clear();
    ASSERT_EQ(d.GetChipSerialNumber(&serial), 0);
    EXPECT_EQ(rig.Commands(0xC0, 0x32).at(0).dataLength, 16u);
    EXPECT_EQ(std::string(serial.Data(), serial.Data() + 16), "0123456789ABCDEF");

    // A refused command leaves every variable as it was.
    sim::ScsiFault f;
    // No opcode or code is set, so with times at 0 the fault hits every command from here on,
    // whichever query sends it.
    f.times = 0;
    rig.player->AddFault(f);
    uint32_t sentinel = 0xDEAD;
    uint8_t janusSentinel = 0x55;
    CKrVersionInfo version;
    EXPECT_EQ(d.GetMediaType(&sentinel), kErrScsiCommandFailed);
    EXPECT_EQ(d.GetNandPageSize(&sentinel), kErrScsiCommandFailed);
    EXPECT_EQ(d.GetJanusStatus(&janusSentinel), kErrScsiCommandFailed);
    EXPECT_EQ(sentinel, 0xDEADu);
    EXPECT_EQ(janusSentinel, 0x55);
}

TEST(UsbMscDevQueries, MediaEraseMarksTheMediaUninitialisedOnlyWhenItWorked) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x07;
    rig.player->AddFault(f);
    // The fault is spent by this first erase. The media was not erased, so the flag must stay 0;
    // the same call then succeeds and sets it.
    EXPECT_EQ(rig.device->EraseLogicalMedia(1), kErrScsiCommandFailed);
    EXPECT_EQ(rig.device->IsMediaUninitialized(), 0);
    EXPECT_EQ(rig.device->EraseLogicalMedia(1), 0);
    EXPECT_EQ(rig.device->IsMediaUninitialized(), 1);
    EXPECT_EQ(rig.device->EraseLogicalMedia(0), 0);
    const auto erases = rig.Commands(0xC1, 0x07);
    // The log also holds the refused erase, so the two that worked are at 1 and 2. The argument of
    // the call arrives as the third byte of the command block.
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[1].cdb[2], 1);
    EXPECT_EQ(erases[2].cdb[2], 0);
    EXPECT_EQ(erases[1].timeoutSeconds, 600u);
}

TEST(UsbMscDevQueries, AResetMarksTheHandleClosedOnlyWhenItWorked) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    CKrScsi* transport = rig.device->GetTransport();
    // The reset needs an open handle to act on. It is kept aside so that the failed reset can be
    // shown to leave that very handle in use.
    ASSERT_EQ(transport->Open(), 0);
    const plat::DevHandle open = transport->GetHandle();
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x44;
    rig.player->AddFault(f);
    EXPECT_EQ(rig.device->ResetToUpdater(), kErrScsiCommandFailed);
    EXPECT_EQ(transport->GetHandle(), open);
    // Time stands still until the player's absence is checked, however busy the machine.
    sim::ScopedTimeHold hold(rig.clock.Clock());
    EXPECT_EQ(rig.device->ResetToUpdater(), 0);
    // Two different things are checked: the transport no longer refers to the handle, and the bus
    // counts none open, so the handle was really closed and not just forgotten.
    EXPECT_EQ(transport->GetHandle(), plat::kInvalidHandle);
    EXPECT_EQ(rig.bus.OpenHandleCount(), 0) << "the vanished disk's handle is let go";
    EXPECT_FALSE(rig.player->IsMscAttached());
}

TEST(UsbMscDevQueries, UpdaterVersionComesFromTheEntryTagged0xFE) {
    struct Case {
        const char* name;
        uint8_t tag;
        uint8_t number;
        int result;
        size_t commands;
    };
    // The table read is always sent, and the version read follows only when there is a usable
    // entry, hence 2 commands or 1. A matching tag without a drive number does not count, and
    // neither does the tag 0xFF.
    for (const Case& c :
         {Case{"Valid", kTagUpdaterAlt, 11, 0, 2},
          Case{"NoDriveNumber", kTagUpdaterAlt, kNoDriveNumber, kErrSetupDiClassDevs, 1},
          Case{"Only0xFF", kTagUpdater, 11, kErrSetupDiClassDevs, 1}}) {
        SCOPED_TRACE(c.name);
        MscRig rig;
        ASSERT_EQ(rig.OpenDevice(), 0);
        // The entry is added after the open, so the query finds it only by reading the table again
        // and not from the device's copy.
        rig.player->Update([&](sim::PlayerState& s) {
            sim::Drive updater = s.drives.back();
            updater.number = c.number;
            updater.tag = c.tag;
            updater.componentVersion = {1, 2, 3};
            s.drives.push_back(updater);
        });
        CKrVersionInfo version;
        EXPECT_EQ(rig.device->GetUpdaterNandVersion(&version), c.result);
        EXPECT_EQ(rig.Commands(0xC0, 0x05).size() + rig.Commands(0xC0, 0x12).size(), c.commands);
        if (c.result == 0) {
            EXPECT_EQ(version.ToString(), L"001.002.003") << "plain numbers, not BCD";
        }
    }
}

TEST(UsbMscDevQueries, DataDriveCapacityOfAVolume) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    int sectors = 0;
    uint16_t size = 0;
    ASSERT_EQ(rig.device->GetDataDriveCapacity(0, &sectors, &size), 0);
    // 16 MiB in sectors of 512 bytes is 16777216 / 512 = 32768 sectors.
    EXPECT_EQ(sectors, (16 << 20) / 512);
    EXPECT_EQ(size, 512);
    // The player has one volume, so 1 is the first index past the end. -1 must be refused as well,
    // because the index is signed.
    EXPECT_EQ(rig.device->GetDataDriveCapacity(1, &sectors, &size), kErrDeviceNotConnected);
    EXPECT_EQ(rig.device->GetDataDriveCapacity(-1, &sectors, &size), kErrDeviceNotConnected);
}

TEST(UsbMscDevQueries, ADataDriveWithTheWrongTagIsNoVolume) {
    std::vector<CKrDriveTableRow> table = krtest::TwoDataVolumeTable();
    // The table and the player get the same tag 0x1B, so they agree with each other. The volume is
    // refused for the tag itself: a second data volume has 0x1A, as the request test shows. The
    // open is not affected.
    table[table.size() - 2].tag = 0x1B;
    sim::PlayerState state = krtest::PlayerWithDataVolumes({16ull << 20, 8ull << 20});
    state.drives.back().tag = 0x1B;
    MscRig rig(table, state);
    ASSERT_EQ(rig.OpenDevice(), 0);
    int sectors = 0;
    uint16_t size = 0;
    EXPECT_EQ(rig.device->GetDataDriveCapacity(1, &sectors, &size), kErrDeviceNotConnected);
}

// ---------------------------------------------------------------------------------------------
// The progress budget

TEST(UsbMscDevSteps, StepCountOfAnUpdate) {
    struct Case {
        int flags;
        uint8_t protocol;
        uint8_t fileSystem;
        int steps;
    };
    // The flags do not simply add up. 0x10 brings one more step to 0x03 (45 to 46) but none to
    // 0x01 (26 both times), and 0x04 takes two away from 0x03 (45 to 43). For 0x03, protocol 3
    // saves four steps (41) and file system 1 saves seven (38).
    const Case cases[] = {
        {0x01, 4, 2, 26}, {0x03, 4, 2, 45},  {0x0F, 4, 2, 47}, {0x13, 4, 2, 46},
        {0x03, 3, 2, 41}, {0x03, 4, 1, 38},  {0x11, 4, 2, 26}, {0x21, 4, 2, 27},
        {0x23, 4, 2, 46}, {0x109, 4, 2, 30}, {0x07, 4, 2, 43},
    };
    for (const Case& c : cases) {
        // The protocol is widened to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(::testing::Message()
                     << "flags 0x" << std::hex << c.flags << " protocol " << int{c.protocol});
        MscRig rig;
        // The file system and the protocol are both set before the open, so the device counts its
        // steps with the values of the case.
        rig.config.SetFileSystem(c.fileSystem);
        rig.player->Update([&](sim::PlayerState& s) { s.identity.protocolVersion = c.protocol; });
        ASSERT_EQ(rig.OpenDevice(), 0);
        EXPECT_EQ(rig.device->GetProgressStepCount(c.flags), c.steps);
    }
}

}  // namespace
