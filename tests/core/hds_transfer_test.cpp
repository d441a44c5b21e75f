// The HDS save and restore and the second-volume copy against in-memory folders, so that every
// failure of a folder, a file or the volume can be made to happen where it hurts most.
#include "core/hds_transfer.h"

#include <gtest/gtest.h>

#include "plat/text.h"
#include "tests/core/hds_transfer_fakes.h"

namespace {

using namespace hdsfake;

// --- protocol guard ---

TEST_F(HdsTransferTest, BelowProtocolFourNothingIsTouched) {
    PlantPlayer(player);
    volume.protocol = 3;
    for (int restore : {0, 1}) {
        EXPECT_EQ(CKrHdsTransfer(&engine, &volume, &files).SaveRestoreHds(restore), 0);
    }
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_TRUE(progress.Calls().empty());
    EXPECT_EQ(Hds(), nullptr);
}

// --- save ---

TEST_F(HdsTransferTest, SaveCopiesHiddenHdsFilesWithAttributesAndLocksVolumeZeroAgain) {
    PlantPlayer(player);
    const auto before = Files(player);

    ASSERT_EQ(Save(), 0);

    EXPECT_EQ(Files(Hds()), kSavedFiles);
    EXPECT_EQ(At(Hds(), "a.hds")->attributes, kFileAttrHidden | kFileAttrArchive);
    EXPECT_EQ(At(Hds(), "x.hds/deep.hds/z.hds")->attributes, kFileAttrHidden | kFileAttrReadOnly);
    EXPECT_EQ(Files(player), before) << "a save takes nothing from the player";
    EXPECT_EQ(volume.ops, Concat(kProbeVolume0, {"Select 0", "Lock"}));
    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 3, 2}, {"SetStage", 75, 6},
                                                      {"StepStage", 1},   {"StepStage", 1},
                                                      {"StepStage", 1},   {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

TEST_F(HdsTransferTest, SaveThatCannotLockVolumeZeroReturnsTheLockErrorAndTouchesNothing) {
    PlantPlayer(player);
    volume.lockResults = {kErrCannotLock};
    EXPECT_EQ(Save(), kErrCannotLock);
    EXPECT_EQ(Hds(), nullptr);
    EXPECT_EQ(volume.ops, (Ops{"Unlock", "Close", "Select 0", "Lock"}));
}

// The player's files replace their earlier copies (under any case of their names); the copies
// of files the player does not hold stay, so that the next restore puts those back too.
TEST_F(HdsTransferTest, SaveReplacesTheEarlierCopiesOfThePlayersFilesAndKeepsTheOthers) {
    PlantPlayer(player);
    OwnHds();
    Put(files.host, "HDS/a.hds", "stale a", kFileAttrHidden | kFileAttrReadOnly);
    Put(files.host, "HDS/B.HDS", "stale b", kFileAttrHidden);
    Put(files.host, "HDS/x.hds/y.hds", "stale y", kFileAttrHidden);
    Put(files.host, "HDS/other.hds", "only here", kFileAttrHidden);
    Put(files.host, "HDS/x.hds/w.hds", "only here too", kFileAttrHidden);
    Put(files.host, "HDS/old/readme", "anything", kFileAttrArchive);

    ASSERT_EQ(Save(), 0);
    std::set<std::string> expected = kSavedFiles;
    expected.insert({"other.hds=only here", "x.hds/w.hds=only here too", "old/readme=anything"});
    EXPECT_EQ(Files(Hds()), expected);
    EXPECT_EQ(At(files.host, "HDS.saving"), nullptr) << "no staging folder left behind";
    EXPECT_TRUE(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."));
}

// Until the new save is complete, the copies of an earlier one are left exactly as they were.
TEST_F(HdsTransferTest, AFailedSaveLeavesAnEarlierSaveAsItWas) {
    struct Fault {
        const char* what;
        std::function<void()> arrange;
        int error;
    };
    const std::vector<Fault> faults = {
        {"one copy fails", [&] { files.hostFaults.failWrite = {"y.hds"}; },
         kErrCannotWriteFirmwareData},
        {"the host runs full", [&] { files.hostFaults.writesLeft = 2; },
         kErrCannotWriteFirmwareData},
        {"the host cannot flush", [&] { files.hostFaults.flushFails = true; },
         kErrCannotWriteFirmwareData},
        {"a player folder cannot be listed",
         [&] { At(player, "x.hds/deep.hds")->listFails = true; }, kErrCannotReadSector},
    };
    for (const auto& [what, arrange, error] : faults) {
        SCOPED_TRACE(what);
        player->children.clear();
        files.host->children.clear();
        files.hostFaults = Faults{};
        PlantPlayer(player);
        OwnHds();
        Put(files.host, "HDS/a.hds", "earlier a", kFileAttrHidden);
        Put(files.host, "HDS/x.hds/y.hds", "earlier y", kFileAttrHidden);
        Put(files.host, "HDS/lost.hds", "only here", kFileAttrHidden);
        arrange();
        const auto before = Files(Hds());

        EXPECT_EQ(Save(), error);
        files.hostFaults = Faults{};
        EXPECT_EQ(Files(Hds()), before);
    }
}

// An update saved, erased and then stopped: the host copies are the only ones left. The next
// update finds a player without HDS files and must not replace those copies by nothing.
TEST_F(HdsTransferTest, SaveOfAPlayerWithoutHdsFilesKeepsAnEarlierSave) {
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    player->children.clear();  // the erase of the update that then stopped

    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Files(Hds()), kSavedFiles);
    EXPECT_TRUE(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."));

    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(player), kSavedFiles);
}

struct SaveFault {
    const char* name;
    std::function<void(HdsTransferTest&)> arrange;
    int error = kErrCannotWriteFirmwareData;  // -36 where the player's volume failed it
};

class HdsSaveFaultTest : public HdsTransferTest, public ::testing::WithParamInterface<SaveFault> {};

// Whatever goes wrong, the save fails before the caller erases, with a code that says which
// side failed it, the player keeps every file, and volume 0 is locked again as the update
// expects it.
TEST_P(HdsSaveFaultTest, FailsWithItsCodeAndThePlayerKeepsItsFiles) {
    PlantPlayer(player);
    GetParam().arrange(*this);
    const auto before = Files(player);

    EXPECT_EQ(Save(), GetParam().error);

    EXPECT_EQ(Files(player), before);
    ASSERT_GE(volume.ops.size(), 2u);
    EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Lock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HdsSaveFaultTest,
    ::testing::Values(
        SaveFault{"VolumeCannotBeOpenedForFiles",
                  [](HdsTransferTest& fx) { fx.files.volumes.erase(L'D'); }, kErrCannotReadSector},
        SaveFault{"HostBaseCannotBeOpened",
                  [](HdsTransferTest& fx) { fx.files.hostBaseFails = true; }},
        SaveFault{"HdsFolderCannotBeCreated",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.createFolderFails = true; }},
        SaveFault{"OneCopyFails",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.failWrite = {"y.hds"}; }},
        SaveFault{"HostRunsFull", [](HdsTransferTest& fx) { fx.files.hostFaults.writesLeft = 2; }},
        SaveFault{"HostCannotFlush",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.flushFails = true; }},
        SaveFault{"PlayerFolderCannotBeOpened",
                  [](HdsTransferTest& fx) { At(fx.player, "x.hds")->openFails = true; },
                  kErrCannotReadSector},
        SaveFault{"PlayerFolderCannotBeListed",
                  [](HdsTransferTest& fx) { At(fx.player, "x.hds/deep.hds")->listFails = true; },
                  kErrCannotReadSector},
        SaveFault{"PlayerRootCannotBeListed",
                  [](HdsTransferTest& fx) { fx.player->listFails = true; }, kErrCannotReadSector},
        SaveFault{"VolumeSectorsCannotBeRead",
                  [](HdsTransferTest& fx) { fx.volume.sectorReadResult = kErrScsiCommandFailed; },
                  kErrScsiCommandFailed},
        SaveFault{"HiddenFileNameIsNotOneComponent",
                  [](HdsTransferTest& fx) {
                      Put(fx.player, "e.hds", "", 0);
                      fx.player->children.back().first = "../../etc/e.hds";
                      fx.player->children.back().second->attributes = kFileAttrHidden;
                  }},
        SaveFault{"FolderNestedWithoutEnd",
                  [](HdsTransferTest& fx) {
                      std::string path;
                      for (int i = 0; i <= CKrHdsTransfer::kMaxFolderDepth; ++i) {
                          path += "n.hds/";
                      }
                      Put(fx.player, path + "f.hds", "deep", kFileAttrHidden);
                  }},
        SaveFault{"HdsIsNotAFolder",
                  [](HdsTransferTest& fx) {
                      auto link = Put(fx.files.host, "HDS", "-> /etc", 0);
                      link->kind = EntryKind::kOther;
                  }},
        SaveFault{"EarlierSaveCannotBeEmptied",
                  [](HdsTransferTest& fx) {
                      Put(fx.files.host, "HDS/x.hds/y.hds", "stale", kFileAttrHidden);
                      At(fx.files.host, "HDS/x.hds")->listFails = true;
                  }}),
    [](const auto& param) { return std::string(param.param.name); });

// A volume whose sectors hold no FAT file system (a factory-new data area, a format that stopped
// before its first FAT) holds no licence files, whatever its file view says: the save finds
// none, succeeds, and keeps an earlier save, which the restore after the format puts back.
TEST_F(HdsTransferTest, AVolumeWithoutAFatHoldsNoHdsFilesAndAnEarlierSaveComesBack) {
    struct Case {
        const char* what;
        std::function<void(std::map<uint32_t, std::vector<uint8_t>>&)> sectors;
    };
    const std::vector<Case> cases = {
        {"never formatted", [](auto& s) { s.clear(); }},
        {"erased to ones",
         [](auto& s) {
             s.clear();
             s[0] = s[FakeVolume::kReservedSectors] =
                 std::vector<uint8_t>(FakeVolume::kSectorBytes, 0xFF);
         }},
        {"stopped after its boot sector", [](auto& s) { s.erase(FakeVolume::kReservedSectors); }},
        {"a first FAT of another media byte",
         [](auto& s) { s[FakeVolume::kReservedSectors][0] = 0xF0; }},
    };
    for (const Case& c : cases) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (earlier ? ", an earlier save" : ", no save"));
            files.host->children.clear();
            player->children.clear();
            logger.Clear();
            volume.sectors = FakeVolume::FormattedSectors();
            if (earlier) {
                OwnHds();
                Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden);
                Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
            }
            // What the file view shows of it counts for nothing.
            Put(player, "stale.hds", "not a file of this volume", kFileAttrHidden);
            c.sectors(volume.sectors);

            ASSERT_EQ(Save(), 0);
            EXPECT_TRUE(Logged(L"    Volume D: holds no FAT file system: no HDS files to save."));
            EXPECT_EQ(At(files.host, "HDS/stale.hds"), nullptr);
            EXPECT_EQ(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."),
                      earlier);
            ASSERT_GE(volume.ops.size(), 2u);
            EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Lock"}));

            player->children.clear();  // the format
            ASSERT_EQ(Restore(), 0);
            const std::set<std::string> restored =
                earlier ? std::set<std::string>{"a.hds=licence a", "x.hds/y.hds=licence y"}
                        : std::set<std::string>{};
            EXPECT_EQ(Files(player), restored);
            EXPECT_EQ(Hds(), nullptr);
        }
    }
}

// A transport of the legacy systems reads the whole disk: its first sector is the partition
// table, and the volume whose FAT is looked at starts where the table's first entry says.
TEST_F(HdsTransferTest, AVolumeBehindThePartitionTableOfItsDiskIsFoundAndSaved) {
    constexpr uint32_t kStart = 63;
    std::vector<uint8_t> mbr(FakeVolume::kSectorBytes, 0);
    mbr[0x1BE + 4] = 0x06;  // FAT16
    mbr[0x1BE + 8] = kStart;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const auto formatted = FakeVolume::FormattedSectors();
    volume.sectors = {
        {0, mbr},
        {kStart, formatted.at(0)},
        {kStart + FakeVolume::kReservedSectors, formatted.at(FakeVolume::kReservedSectors)}};
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Files(Hds()), kSavedFiles);

    volume.sectors.erase(kStart + FakeVolume::kReservedSectors);  // a format stopped there
    files.host->children.clear();
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Hds(), nullptr) << "nothing to save";
}

TEST_F(HdsTransferTest, AFolderLinkOnTheHostIsNeverWrittenThrough) {
    PlantPlayer(player);
    auto link = Put(files.host, "HDS", "", 0);
    link->kind = EntryKind::kOther;
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(At(files.host, "HDS"), link) << "left as it was, neither removed nor followed";
    EXPECT_TRUE(Logged(L"    Cannot open folder /work/HDS."));
}

}  // namespace

namespace {

using namespace hdsfake;

std::wstring PlayerName(const std::string& ownerFile) {
    return plat::FromUtf8(ownerFile.substr(0, ownerFile.size() - 1));  // without its line end
}

// Player A's update saved, erased and stopped; player B is then updated from the same folder,
// with a licence file of the same name as one of A's. B's save does not join A's files, B's
// restore takes none of them, and A's next update gets every one back.
TEST_F(HdsTransferTest, AKeptSaveIsRestoredOntoThePlayerItCameFromOnly) {
    struct Case {
        const char* what;
        std::vector<uint8_t> serialA;
        std::vector<uint8_t> serialB;
        std::string ownerA;  // as the folder names A
    };
    const std::vector<Case> cases = {
        {"both with a serial number", {'A'}, {'B', 'C'}, kPlayerA},
        {"B without one", {'A'}, {}, kPlayerA},
        {"A without one", {}, {'B', 'C'}, kUsbPlayer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files.host->children.clear();
        player->children.clear();
        logger.Clear();
        volume.serial = c.serialA;
        PlantPlayer(player);
        ASSERT_EQ(Save(), 0);
        EXPECT_EQ(OwnerOf(Hds()), c.ownerA);
        player->children.clear();  // A's erase; its update then stops

        volume.serial = c.serialB;
        Put(player, "a.hds", "licence of B", kFileAttrHidden);
        EXPECT_EQ(Save(), kErrCannotWriteFirmwareData) << "B is not erased";
        EXPECT_EQ(Files(Hds()), kSavedFiles) << "A's copies as they were";
        EXPECT_EQ(OwnerOf(Hds()), c.ownerA);
        EXPECT_TRUE(Logged(L"    The HDS files in /work/HDS belong to player " +
                           PlayerName(c.ownerA) + L"."));
        // A run of B that saved nothing still restores: it takes nothing of A's.
        player->children.clear();
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(player->children.empty());
        EXPECT_EQ(Files(Hds()), kSavedFiles);

        volume.serial = c.serialA;
        ASSERT_EQ(Restore(), 0);
        EXPECT_EQ(Files(player), kSavedFiles);
        EXPECT_EQ(Hds(), nullptr) << "nothing left of A's save";
    }
}

// Copies nobody names the owner of (left by an earlier version of the program, or put there by
// hand) may be any player's: they are never restored, never joined, never removed.
TEST_F(HdsTransferTest, HdsFilesOfAPlayerNoOneNamesStayAsTheyAre) {
    Put(files.host, "HDS/a.hds", "licence of someone", kFileAttrHidden);
    const auto kept = Files(Hds());
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(player->children.empty());
    EXPECT_EQ(Files(Hds()), kept);
    EXPECT_TRUE(
        Logged(L"    The HDS files in /work/HDS belong to a player that no player.txt "
               L"names."));

    PlantPlayer(player);
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(Files(Hds()), kept);
}

// The program runs as root: a folder another user could fill is never read onto a player, and
// never given the player's licence files.
TEST_F(HdsTransferTest, AFolderAnotherUserCanChangeIsNeitherRestoredFromNorSavedInto) {
    struct Case {
        const char* what;
        plat::FolderAccess access;
        bool unknown;
        std::wstring why;
    };
    const std::vector<Case> cases = {
        {"owned by another user",
         {1000, false, false, false},
         false,
         L"    Folder /work/HDS belongs to user 1000, not to this program's user: it is not "
         L"used."},
        {"writable by its group",
         {0, true, true, false},
         false,
         L"    Other users may write to folder /work/HDS: it is not used."},
        {"writable by everyone",
         {0, true, false, true},
         false,
         L"    Other users may write to folder /work/HDS: it is not used."},
        {"its owner unknown",
         {},
         true,
         L"    Cannot tell who owns folder /work/HDS: it is not used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files.host->children.clear();
        player->children.clear();
        logger.Clear();
        OwnHds();  // even naming this player
        Put(files.host, "HDS/a.hds", "planted", kFileAttrHidden);
        Hds()->access = c.access;
        Hds()->accessUnknown = c.unknown;
        const auto planted = Files(Hds());

        EXPECT_EQ(Restore(), kErrCannotWriteFirmwareData);
        EXPECT_TRUE(player->children.empty());
        EXPECT_EQ(Files(Hds()), planted);
        EXPECT_TRUE(Logged(c.why));

        PlantPlayer(player);
        EXPECT_EQ(Save(), kErrCannotWriteFirmwareData) << "fails before anything is erased";
        EXPECT_EQ(Files(Hds()), planted);
    }
}

TEST_F(HdsTransferTest, ASerialNumberThatCannotBeReadFailsBeforeAnythingIsTouched) {
    PlantPlayer(player);
    OwnHds(kPlayerA);
    Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden);
    const auto kept = Files(Hds());
    volume.serialResult = kErrScsiCommandFailed;
    EXPECT_EQ(Save(), kErrScsiCommandFailed);
    EXPECT_EQ(Restore(), kErrScsiCommandFailed);
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_EQ(Files(Hds()), kept);
    EXPECT_TRUE(Logged(L"    Cannot read the player's serial number."));
}

// A volume without a FAT has nothing to save, and the save still announces its stage.
TEST_F(HdsTransferTest, AVolumeWithoutAFatStillAnnouncesTheSaveOfLicenseData) {
    volume.sectors.clear();
    ASSERT_EQ(Save(), 0);
    EXPECT_TRUE(Logged(L"    Volume D: holds no FAT file system: no HDS files to save."));
    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 3, 2}, {"SetStage", 75, 6}};
    EXPECT_EQ(progress.Calls(), stages);
}

}  // namespace
