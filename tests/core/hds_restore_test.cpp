// The HDS restore, the second data volume's copy and the host-side operations against in-memory
// folders, each failure made to happen where it hurts most.
#include "core/hds_transfer.h"

#include <gtest/gtest.h>

#include "tests/core/hds_transfer_fakes.h"

namespace {

using namespace hdsfake;

// --- restore ---

class HdsRestoreTest : public HdsTransferTest {
protected:
    // One file lies in a subfolder, so the restore has to recreate x.hds on the player as well as
    // copy files at the root. The owner file names the same player that the fake device reports.
    HdsRestoreTest() {
        // The volume was formatted: empty and locked.
        OwnHds();
        Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
        Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
        Put(files.host, "HDS/b.hds", "licence b", kFileAttrHidden);
    }
};

TEST_F(HdsRestoreTest, PutsTheFilesBackHiddenThenRemovesTheHostCopies) {
    ASSERT_EQ(Restore(), 0);

    EXPECT_EQ(Files(player), (std::set<std::string>{"a.hds=licence a", "b.hds=licence b",
                                                    "x.hds/y.hds=licence y"}));
    // The host copy was hidden without the archive bit, so an exact match shows that the
    // attributes were carried over and not replaced by a default.
    EXPECT_EQ(At(player, "x.hds/y.hds")->attributes, kFileAttrHidden);
    // Looks for the folder itself, because Files() would give the same empty set for an HDS folder
    // that still held its owner file.
    EXPECT_EQ(Hds(), nullptr);
    // The first part frees the volume for file access. After the copy, the second Lock and Unlock
    // prove that nothing still holds the volume, and then it is dismounted and closed.
    EXPECT_EQ(volume.ops, Concat(kFreeVolume0, {"Open", "Lock", "Unlock", "Close", "Select 0",
                                                "Dismount", "Close"}));
    // The three steps at the end stand for the three restored files; the owner file adds none.
    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 3, 2},
                                                      {"SetStage", 76, 6},
                                                      {"StepStage", 1},
                                                      {"StepStage", 1},
                                                      {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

// A file the volume already holds is not replaced and counts as restored; its host copy goes
// only when the two hold the same bytes.
TEST_F(HdsRestoreTest, AFileAlreadyOnThePlayerIsNotReplacedAndItsCopyStaysUnlessTheSame) {
    struct Case {
        const char* onPlayer;
        bool copyKept;
    };
    for (const Case& c : {Case{"the player's own", true}, Case{"licence a", false}}) {
        SCOPED_TRACE(c.onPlayer);
        // Both rounds run on one fixture object, so the trees and the log are emptied by hand. A
        // line left in the log from the first round would break the second, which expects it to be
        // absent.
        player->children.clear();
        files.host->children.clear();
        logger.Clear();
        OwnHds();
        Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
        // This file is not on the player, so it is copied in both rounds and its host copy goes,
        // which shows that the decision is made file by file.
        Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
        Put(player, "a.hds", c.onPlayer, kFileAttrHidden);

        ASSERT_EQ(Restore(), 0);
        EXPECT_EQ(At(player, "a.hds")->data, c.onPlayer) << "not replaced";
        EXPECT_EQ(At(player, "x.hds/y.hds")->data, "licence y");
        if (c.copyKept) {
            EXPECT_EQ(Files(Hds()), (std::set<std::string>{"a.hds=licence a"}));
            EXPECT_TRUE(Logged(L"    The HDS files are kept in /work/HDS."));
        } else {
            EXPECT_EQ(Hds(), nullptr);
            EXPECT_FALSE(Logged(L"    The HDS files are kept in /work/HDS."));
        }
    }
}

TEST_F(HdsRestoreTest, WithoutAnHdsFolderNothingIsRestoredAndNothingElseIsWalked) {
    // Clearing the host removes the owner file along with the copies. The folder planted next
    // matches the pattern and holds a hidden file, so a walk that fell back to the host base would
    // pick it up.
    files.host->children.clear();
    Put(files.host, "other.hds/f.hds", "not licence data of this run", kFileAttrHidden);
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(player->children.empty());
}

TEST_F(HdsRestoreTest, LeavesNonHiddenFilesItDidNotTakeInTheHostFolder) {
    // The name matches the pattern but the hidden bit is missing, so the restore passes over it.
    // Its presence also keeps the HDS folder from being removed.
    Put(files.host, "HDS/visible.hds", "not restored", kFileAttrArchive);
    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(Hds()), (std::set<std::string>{"visible.hds=not restored"}));
    EXPECT_EQ(At(player, "visible.hds"), nullptr);
}

// One way for a restore to go wrong: arrange runs on the fixture after its files are planted, and
// expected is the code Restore() must then return.
struct RestoreFault {
    const char* name;
    std::function<void(HdsTransferTest&)> arrange;
    int expected;
};

class HdsRestoreFaultTest : public HdsRestoreTest,
                            public ::testing::WithParamInterface<RestoreFault> {};

TEST_P(HdsRestoreFaultTest, KeepsEveryHostCopyAndSaysWhere) {
    GetParam().arrange(*this);
    // Taken after the fault is arranged, so it holds what the restore really starts from. Files()
    // reads the nodes directly, so even a subfolder that refuses to open is compared.
    const auto saved = Files(Hds());

    EXPECT_EQ(Restore(), GetParam().expected);

    // Copies stay even for files that did arrive: with room for a single write, one file reaches
    // the player and yet the three host copies are still there.
    EXPECT_EQ(Files(Hds()), saved);
    EXPECT_TRUE(Logged(L"    The HDS files are kept in /work/HDS."));
    // The volume is still left dismounted and closed.
    EXPECT_EQ(Ops(volume.ops.end() - 3, volume.ops.end()), (Ops{"Select 0", "Dismount", "Close"}));
}

// The faults hit different stages. Erasing the volume makes opening it fail after the unlock,
// writesLeft = 1 lets the first file in and refuses the second, failWrite refuses one file by
// name, and openFails stops the walk on the host side.
INSTANTIATE_TEST_SUITE_P(
    Faults, HdsRestoreFaultTest,
    ::testing::Values(
        RestoreFault{"VolumeNotMountableAfterFormat",
                     [](HdsTransferTest& fx) { fx.files.volumes.erase(L'D'); },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"VolumeRunsFull",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].writesLeft = 1; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"OneCopyFails",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].failWrite = {"b.hds"}; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"FlushFails",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].flushFails = true; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"HostSubfolderCannotBeOpened",
                     [](HdsTransferTest& fx) { At(fx.files.host, "HDS/x.hds")->openFails = true; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"LockAfterTheCopyFails",
                     [](HdsTransferTest& fx) {
                         // Lock results are used in order: the 0 lets the volume be freed at the
                         // start, and the error meets the second lock, after the files are copied.
                         // That failure has a code of its own.
                         fx.volume.lockResults = {0, kErrCannotLock};
                     },
                     kErrCannotLock}),
    [](const auto& param) { return std::string(param.param.name); });

struct HostPathCase {
    const wchar_t* base;
    const wchar_t* logged;
};

class HdsFolderPathTest : public HdsRestoreTest,
                          public ::testing::WithParamInterface<HostPathCase> {};

TEST_P(HdsFolderPathTest, HdsFolderIsUnderTheBaseWithOneSeparator) {
    // Changes just the path text that the fake reports; the host tree behind it stays the same.
    files.hostPath = GetParam().base;
    // The path is seen through the log line of a failed restore, so the volume is taken away to
    // force one.
    files.volumes.erase(L'D');
    EXPECT_EQ(Restore(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(Logged(GetParam().logged));
}

// "/" and "/tools/" already end in a separator and get no second one, while "/tools" needs one
// added before HDS.
INSTANTIATE_TEST_SUITE_P(
    Paths, HdsFolderPathTest,
    ::testing::Values(HostPathCase{L"/", L"    The HDS files are kept in /HDS."},
                      HostPathCase{L"/tools", L"    The HDS files are kept in /tools/HDS."},
                      HostPathCase{L"/tools/", L"    The HDS files are kept in /tools/HDS."}));

// --- the round trip on the fake: what the save took comes back ---

TEST_F(HdsTransferTest, SaveEraseRestoreGivesThePlayerItsLicenceFilesBack) {
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    // Everything goes, including the visible file, the one in data and the text file, which the
    // save passes over; the comparison below therefore shows that those do not come back.
    player->children.clear();  // the erase and the format
    ASSERT_EQ(Restore(), 0);
    std::set<std::string> expected = kSavedFiles;
    EXPECT_EQ(Files(player), expected);
    // This file lies two folders deep and is read-only, so both its path and the extra attribute
    // had to survive the copy to the host and the copy back.
    EXPECT_EQ(At(player, "x.hds/deep.hds/z.hds")->attributes, kFileAttrHidden | kFileAttrReadOnly);
    EXPECT_EQ(Hds(), nullptr);
}

// --- second data volume ---

class SecondVolumeTest : public HdsTransferTest {
protected:
    // The second data volume has index 1, which the fake maps to drive letter E. Its files come
    // from the recover folder on the host, not from HDS.
    SecondVolumeTest() {
        volume.volumeCount = 2;
        files.volumeFaults[L'E'].unavailable = true;  // locked by the update
        Put(files.host, "recover/music.mp3", "song", kFileAttrArchive);
        Put(files.host, "recover/docs/readme.txt", "text", kFileAttrArchive);
        Put(files.host, "recover/noext", "plain", plat::kFileAttrNormal);
        auto link = Put(files.host, "recover/link", "-> /etc/shadow", kFileAttrArchive);
        // Put creates plain files, so the link is turned into another kind afterwards. The fake's
        // OpenFile answers kWrongType for it.
        link->kind = EntryKind::kOther;
    }
};

// The same steps as for the first volume, with volume 1 selected before the lock so that the
// letter asked for afterwards is E.
const Ops kFreeVolume1 = {"Unlock", "Close", "Select 1", "Lock", "Unlock", "Letter", "Close"};

TEST_F(SecondVolumeTest, OneDataVolumeTouchesNothing) {
    // Returning 0 with no recorded step means that a player without a second volume is left alone
    // and is not treated as an error.
    volume.volumeCount = 1;
    EXPECT_EQ(Transfer(), 0);
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_TRUE(second->children.empty());
}

TEST_F(SecondVolumeTest, VolumeThatCannotBeLockedGivesMinus31AndNothingIsCopied) {
    // The device's own error is replaced by kErrCannotLock in the result. The steps still run
    // through Unlock, Letter and Close, so a failed lock does not leave the device open.
    volume.lockResults = {kErrDeviceIoControlFailed};
    EXPECT_EQ(Transfer(), kErrCannotLock);
    EXPECT_TRUE(second->children.empty());
    EXPECT_EQ(volume.ops, kFreeVolume1);
}

TEST_F(SecondVolumeTest, RecoverFolderIsCopiedWithoutLinksAndTheVolumeProvedLockable) {
    ASSERT_EQ(Transfer(), 0);
    // The contents of recover land at the volume's root without the folder's own name. The file
    // without an extension is there to catch a pattern that would demand a dot.
    EXPECT_EQ(Files(second),
              (std::set<std::string>{"docs/readme.txt=text", "music.mp3=song", "noext=plain"}));
    // After the copy the volume is locked once more as a check, and then volume 0 is selected
    // again for the steps that follow. Unlike the restore, this ends without a dismount.
    EXPECT_EQ(volume.ops,
              Concat(kFreeVolume1, {"Open", "Lock", "Unlock", "Close", "Select 0", "Close"}));
    // Three files give three steps; the skipped link is not counted.
    const std::vector<krtest::ProgressCall> stages = {
        {"SetStage", 73, 3}, {"StepStage", 1}, {"StepStage", 1}, {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

TEST_F(SecondVolumeTest, RawImageGoesToTheFormatterAndItsErrorIsTheResult) {
    // With this setting the image is written instead of files. Its error comes back unchanged, the
    // later lock check is left out, and volume 0 is still selected before the close.
    config.SetUseRecoverImage(1);
    volume.imageResult = kErrCannotOpenFirmwareFile;
    EXPECT_EQ(Transfer(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(volume.ops, Concat(kFreeVolume1, {"WriteImage", "Select 0", "Close"}));
    EXPECT_TRUE(second->children.empty());
}

TEST_F(SecondVolumeTest, MissingRecoverFolderIsAnErrorNotAWalkOfTheBase) {
    // The folder planted next would be copied if a missing recover folder made the walk start at
    // the host base.
    files.host->Remove("recover");
    Put(files.host, "elsewhere/private.txt", "not for the player", kFileAttrArchive);
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(second->children.empty());
    EXPECT_TRUE(Logged(L"    Cannot open folder /work/recover."));
}

TEST_F(SecondVolumeTest, ACopyThatFailsIsNotCounted) {
    // The other files can still be copied, but one missing copy is enough to make the whole
    // transfer an error. The return to volume 0 must happen all the same.
    files.volumeFaults[L'E'].failWrite = {"music.mp3"};
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Close"}));
}

TEST_F(SecondVolumeTest, VolumeThatCannotBeOpenedForFilesIsAnError) {
    // Without a node for E the open fails even though locking and unlocking went well, so this
    // error comes later than the lock error above.
    files.volumes.erase(L'E');
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
}

// --- the two host-side operations on their own ---

TEST_F(HdsTransferTest, CopyFolderCountsCandidatesThenOnlyTheCopiesThatArrived) {
    PlantPlayer(player);
    auto target = NewFolder();
    Faults targetFaults;
    targetFaults.failWrite = {"b.hds"};
    // Uses E's faults because the fixture marks D as unavailable, and a directory over those would
    // refuse to list. The target has faults of its own, so the refused write does not affect
    // reading.
    MemDirectory source(player, &files.volumeFaults[L'E']);
    MemDirectory destination(target, &targetFaults);
    CKrHdsTransfer transfer(&engine, &volume, &files);

    // Without a destination nothing is written and the candidates are counted: a, y, z and b make
    // 4. The visible file, the one in data and the text file do not qualify.
    EXPECT_EQ(transfer.CopyFolder(source, nullptr, 1, 1, "*.hds", kFileAttrHidden), 4);
    EXPECT_TRUE(target->children.empty());
    // One less than the count before, because b.hds is refused. A caller can compare the two
    // numbers to see whether a copy is complete.
    EXPECT_EQ(transfer.CopyFolder(source, &destination, 0, 1, "*.hds", kFileAttrHidden), 3);
    EXPECT_EQ(transfer.CopyFolder(source, nullptr, 1, 0, "*.hds", kFileAttrHidden), 2)
        << "without recursion only the root's files";
}

TEST_F(HdsTransferTest, DeleteFilesDeletesMatchingFilesButNoFolders) {
    auto folder = NewFolder();
    // The names and attributes vary on purpose: the match ignores case, and the hidden and
    // read-only bits do not matter. The folder sub.hds matches by name but stays, and its contents
    // are not visited, so the count is 2.
    Put(folder, "a.hds", "", kFileAttrHidden);
    Put(folder, "B.HDS", "", kFileAttrReadOnly);
    Put(folder, "keep.txt", "", kFileAttrArchive);
    Put(folder, "sub.hds/inner.hds", "", kFileAttrHidden);
    Faults faults;
    MemDirectory dir(folder, &faults);

    EXPECT_EQ(CKrHdsTransfer(&engine, &volume, &files).DeleteFiles(dir, "*.hds"), 2);
    EXPECT_EQ(Files(folder), (std::set<std::string>{"keep.txt=", "sub.hds/inner.hds="}));
}

}  // namespace
