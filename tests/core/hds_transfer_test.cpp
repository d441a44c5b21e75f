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
    // Found before the volume is freed for the copy: it is never touched.
    bool beforeTheVolume = false;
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
    if (GetParam().beforeTheVolume) {
        EXPECT_TRUE(volume.ops.empty()) << "locked as the update left it";
        return;
    }
    ASSERT_GE(volume.ops.size(), 2u);
    EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Lock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HdsSaveFaultTest,
    ::testing::Values(
        SaveFault{"VolumeCannotBeOpenedForFiles",
                  [](HdsTransferTest& fx) { fx.files.volumes.erase(L'D'); }, kErrCannotReadSector},
        SaveFault{"HostBaseCannotBeOpened",
                  [](HdsTransferTest& fx) { fx.files.hostBaseFails = true; },
                  kErrCannotWriteFirmwareData, true},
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
                  },
                  kErrCannotWriteFirmwareData, true},
        SaveFault{"EarlierSaveCannotBeEmptied",
                  [](HdsTransferTest& fx) {
                      Put(fx.files.host, "HDS/x.hds/y.hds", "stale", kFileAttrHidden);
                      At(fx.files.host, "HDS/x.hds")->listFails = true;
                  },
                  kErrCannotWriteFirmwareData, true}),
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

// Whether the HDS folder holds a kept save, whose it is and whether it may be used is settled
// before anything is erased: by the save, and before an erase without a save by CheckKeptSave.
// A kept save that cannot go back onto this player stops the update there, whatever the
// player's volume holds, and nothing of it is joined, restored or removed.
TEST_F(HdsTransferTest, AKeptSaveThatCannotGoBackStopsTheUpdateBeforeItsErase) {
    struct Case {
        const char* what;
        std::function<void(HdsTransferTest&)> keep;
        std::wstring why;
    };
    const auto planted = [](HdsTransferTest& fx) {
        Put(fx.files.host, "HDS/a.hds", "licence of someone", kFileAttrHidden);
    };
    const std::vector<Case> cases = {
        {"no owner file, as earlier versions left it", planted,
         L"    The HDS files in /work/HDS belong to a player that no player.txt names."},
        {"a player that tells no serial number",
         [&](HdsTransferTest& fx) {
             fx.OwnHds(std::string(CKrHdsTransfer::kNoSerialOwner) + "\n");
             planted(fx);
         },
         L"    The HDS files in /work/HDS belong to a player that tells no serial number."},
        {"an owner file that names no player",
         [&](HdsTransferTest& fx) {
             fx.OwnHds("USB e5a7:8559\n");
             planted(fx);
         },
         L"    The HDS files in /work/HDS belong to a player that player.txt does not name: USB "
         L"e5a7:8559."},
        {"writable by its group",
         [&](HdsTransferTest& fx) {
             fx.OwnHds();
             planted(fx);
             fx.Hds()->access = {0, true, true, false};
         },
         L"    Other users may write to folder /work/HDS: it is not used."},
        {"owned by another user",
         [&](HdsTransferTest& fx) {
             fx.OwnHds();
             planted(fx);
             fx.Hds()->access = {1000, false, false, false};
         },
         L"    Folder /work/HDS belongs to user 1000, not to this program's user: it is not "
         L"used."},
        {"no folder", [](HdsTransferTest& fx) { Put(fx.files.host, "HDS", "a file", 0); },
         L"    Cannot open folder /work/HDS."},
        {"this player without a serial number",
         [&](HdsTransferTest& fx) {
             fx.OwnHds(kPlayerA);
             planted(fx);
             fx.volume.usbSerial.clear();
         },
         L"    Without the player's serial number the HDS files in /work/HDS cannot be told to "
         L"be its own."},
    };
    struct Road {
        const char* what;
        bool fat;   // what the player's volume holds
        bool save;  // the save, else the look before an erase without one
    };
    for (const Road road : {Road{"a save of a FAT volume", true, true},
                            Road{"a save of a volume without a FAT", false, true},
                            Road{"an erase without a save", false, false}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.what) + ", " + c.what);
            files.host->children.clear();
            player->children.clear();
            logger.Clear();
            volume.ops.clear();
            volume.usbSerial = "F00D";
            volume.sectors = road.fat ? FakeVolume::FormattedSectors()
                                      : std::map<uint32_t, std::vector<uint8_t>>{};
            PlantPlayer(player);
            const auto onPlayer = Files(player);
            c.keep(*this);
            const std::shared_ptr<Node> kept = At(files.host, "HDS");
            const auto keptFiles = Files(kept);

            EXPECT_EQ(road.save ? Save() : CheckKept(), kErrCannotWriteFirmwareData);
            EXPECT_TRUE(Logged(c.why));
            EXPECT_TRUE(
                Logged(L"    Nothing is erased: put the HDS files in /work/HDS back onto their "
                       L"player by hand, or move the folder away, then update again."));
            EXPECT_TRUE(volume.ops.empty()) << "the volume is left locked as it was";
            EXPECT_EQ(At(files.host, "HDS"), kept);
            EXPECT_EQ(Files(At(files.host, "HDS")), keptFiles);
            EXPECT_EQ(Files(player), onPlayer);
        }
    }
}

// A restore on its own settles first, as the update does before its erase.
TEST_F(HdsTransferTest, HdsFilesOfAPlayerNoOneNamesStayAsTheyAre) {
    Put(files.host, "HDS/a.hds", "licence of someone", kFileAttrHidden);
    const auto kept = Files(Hds());
    EXPECT_EQ(Restore(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(player->children.empty());
    EXPECT_EQ(Files(Hds()), kept);
    EXPECT_TRUE(
        Logged(L"    The HDS files in /work/HDS belong to a player that no player.txt "
               L"names."));

    PlantPlayer(player);
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(Files(Hds()), kept);
}

// Another player's kept save stays for that player: an erase without a save goes on, and its
// restore takes nothing of it.
TEST_F(HdsTransferTest, AnotherPlayersKeptSaveWaitsForItWhileThisPlayerIsUpdated) {
    OwnHds(kPlayerB);
    Put(files.host, "HDS/a.hds", "licence of B", kFileAttrHidden);
    const auto kept = Files(Hds());
    volume.serial = {'A'};
    ASSERT_EQ(CheckKept(), 0);
    EXPECT_TRUE(Logged(L"    The HDS files in /work/HDS belong to player serial number 4243."));
    ASSERT_EQ(Restore(), 0);
    EXPECT_TRUE(player->children.empty());
    EXPECT_EQ(Files(Hds()), kept);
    EXPECT_EQ(OwnerOf(Hds()), kPlayerB);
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

// The player's name is read once per update, before anything is erased, and only where a
// decision needs it: by the save, and before an erase without a save only when the HDS folder
// is there. The restore compares the name its run read.
TEST_F(HdsTransferTest, ThePlayersNameIsReadOnceARunAndOnlyWhereItDecidesSomething) {
    struct Case {
        const char* what;
        bool save;
        bool kept;  // an earlier save of this player waits in the HDS folder
        int reads;
    };
    const Case cases[] = {
        {"a save", true, false, 1},
        {"a save with a kept save", true, true, 1},
        {"an erase without a save and no HDS folder", false, false, 0},
        {"an erase without a save and a kept save", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files.host->children.clear();
        player->children.clear();
        volume.serial = {'A'};
        volume.serialReads = 0;
        PlantPlayer(player);
        if (c.kept) {
            OwnHds(kPlayerA);
            Put(files.host, "HDS/old.hds", "licence old", kFileAttrHidden);
        }
        ASSERT_EQ(c.save ? Save() : CheckKept(), 0);
        player->children.clear();  // the erase and the format
        volume.serial = {'B'};     // a read now would take the player for another one
        ASSERT_EQ(Restore(), 0);
        EXPECT_EQ(volume.serialReads, c.reads);
        std::set<std::string> restored = c.save ? kSavedFiles : std::set<std::string>{};
        if (c.kept) {
            restored.insert("old.hds=licence old");
        }
        EXPECT_EQ(Files(player), restored);
        EXPECT_EQ(Hds(), nullptr);
    }
}

// A serial number that cannot be read names no player: an update that finds no kept save goes
// on (its save and restore are its own), one that finds one stops before its erase.
TEST_F(HdsTransferTest, ASerialNumberThatCannotBeReadStopsOnlyARunThatFindsAKeptSave) {
    volume.serial = {'A'};
    volume.serialResult = kErrScsiCommandFailed;
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    EXPECT_TRUE(Logged(L"    Cannot read the player's serial number."));
    EXPECT_EQ(OwnerOf(Hds()), std::string(CKrHdsTransfer::kNoSerialOwner) + "\n");
    player->children.clear();
    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(player), kSavedFiles);
    EXPECT_EQ(Hds(), nullptr);

    OwnHds(kPlayerA);
    Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden);
    const auto kept = Files(Hds());
    volume.ops.clear();
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(CheckKept(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(Restore(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_EQ(Files(Hds()), kept);
    EXPECT_EQ(OwnerOf(Hds()), kPlayerA);
}

// Two players that tell no chip serial number are two players by their USB devices' serial
// numbers; the owner file keeps each as one line, whatever bytes the serial number holds.
TEST_F(HdsTransferTest, PlayersWithoutAChipSerialNumberAreToldApartByTheirUsbSerialNumbers) {
    volume.usbSerial = "AB 1\\\n\x7F";
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(OwnerOf(Hds()), "USB serial number AB 1\\x5C\\x0A\\x7F\n");
    player->children.clear();  // the erase; the update then stops

    volume.usbSerial = "AB 2";
    Put(player, "a.hds", "licence of the other", kFileAttrHidden);
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData) << "not joined";
    EXPECT_EQ(CheckKept(), 0);
    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(player), (std::set<std::string>{"a.hds=licence of the other"}));
    EXPECT_EQ(Files(Hds()), kSavedFiles);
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
