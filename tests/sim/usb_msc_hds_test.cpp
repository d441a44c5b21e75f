// The HDS (licence) files and the second data volume through the mass-storage device, against
// the simulated player: the player's data volumes are FAT file systems on its LUNs (reached
// through mtools, checked with fsck.fat), the host folders are real folders. The licence files
// must survive every failure either on the player or in the host folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error_codes.h"
#include "plat/file_access.h"
#include "plat/linux/file_access_posix.h"
#include "plat/services.h"
#include "plat/text.h"
#include "sim/fat_volume_files.h"
#include "sim/msc_volume_files.h"
#include "tests/sim/usb_msc_rig.h"
#include "tests/support/needs_root.h"

namespace fs = std::filesystem;

namespace {

using krtest::MscRig;

constexpr uint64_t kVolumeBytes = 16ull << 20;

std::string ReadHostFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteHostFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

int HostFatAttributes(const fs::path& p) {
    unsigned char stored = 0;
    return getxattr(p.c_str(), plat::lnx::kFatAttributesXattr, &stored, 1) == 1 ? stored : -1;
}

// The host's files, as a full disk or a refusing folder makes them: after `files` more files
// every new one fails.
class FailingDirectory final : public krtest::ForwardingDirectory {
public:
    FailingDirectory(std::unique_ptr<plat::Directory> inner, int* filesLeft)
        : ForwardingDirectory(std::move(inner)), m_filesLeft(filesLeft) {}
    plat::FsResult OpenFolder(std::string_view name,
                              std::unique_ptr<plat::Directory>* folder) override {
        std::unique_ptr<plat::Directory> sub;
        const plat::FsResult r = Inner().OpenFolder(name, &sub);
        if (r == plat::FsResult::kOk) {
            *folder = std::make_unique<FailingDirectory>(std::move(sub), m_filesLeft);
        }
        return r;
    }
    plat::FsResult CreateFile(std::string_view name,
                              std::unique_ptr<plat::FileWriter>* writer) override {
        if (*m_filesLeft == 0) {
            return plat::FsResult::kFailed;
        }
        if (*m_filesLeft > 0) {
            --*m_filesLeft;
        }
        return Inner().CreateFile(name, writer);
    }

private:
    int* m_filesLeft;
};

class FailingHost final : public krtest::WrappedHostFiles {
public:
    explicit FailingHost(plat::FileAccess* inner) : WrappedHostFiles(inner) {}
    int filesLeft = -1;

protected:
    std::unique_ptr<plat::Directory> Wrap(std::unique_ptr<plat::Directory> base) override {
        return std::make_unique<FailingDirectory>(std::move(base), &filesLeft);
    }
};

// The host's base folder lives in the build tree, whose file system keeps extended attributes.
fs::path MakeHostBase() {
    std::string pattern = (fs::path(KRVX_BINARY_DIR) / "msc-hds-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no host folder";
    }
    return pattern;
}

class UsbMscHdsTest : public ::testing::Test {
public:
    explicit UsbMscHdsTest(std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable(),
                           std::vector<uint64_t> volumes = {kVolumeBytes})
        : rig(std::move(table), krtest::PlayerWithDataVolumes(volumes)),
          base(MakeHostBase()),
          posix(base, nullptr),
          host(&posix),
          files(&rig.bus, &host, rig.folder.Path()),
          installed(plat::Services{.files = &files}) {
        rig.config.SetFileSystem(kFileSystemFat16);
        // The images are read from the host's base folder too.
        for (const CKrDriveTableRow& row : rig.config.GetDriveTable()) {
            if (!row.fileName.empty() && fs::exists(rig.folder.Path() / row.fileName)) {
                fs::copy_file(rig.folder.Path() / row.fileName, base / row.fileName,
                              fs::copy_options::overwrite_existing);
            }
        }
    }
    ~UsbMscHdsTest() override {
        rig.device.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(files.Format(rig.Letter(0), 16, &error)) << error;
    }

    void PlantLicences() {
        const wchar_t d = rig.Letter(0);
        ASSERT_TRUE(
            files.Plant(d, "a.hds", licenceA, plat::kFileAttrHidden | plat::kFileAttrArchive));
        ASSERT_TRUE(
            files.Plant(d, "b.hds", "licence b", plat::kFileAttrHidden | plat::kFileAttrReadOnly));
        ASSERT_TRUE(files.Plant(d, "c.hds", "visible, not licence data", plat::kFileAttrArchive));
        ASSERT_TRUE(files.Plant(d, "x.hds/y.hds", "licence y", plat::kFileAttrHidden));
        ASSERT_TRUE(files.Plant(d, "data/z.hds", "not entered", plat::kFileAttrHidden));
    }

    // Opened and locked, as the update has it before it saves.
    void OpenAndLock() {
        ASSERT_EQ(rig.OpenDevice(), 0);
        ASSERT_EQ(rig.device->LockDrives(), 0);
        rig.Clear();
    }

    std::vector<std::string> Locks() {
        std::vector<std::string> out;
        for (const std::string& call : rig.HostTrace()) {
            if (call.rfind("Lock", 0) == 0 || call.rfind("Unlock", 0) == 0 ||
                call.rfind("Dismount", 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }
    std::string On(const char* call) {
        return std::string(call) + " " + static_cast<char>(rig.Letter(0)) + ":";
    }

    void ExpectLicencesOnHost() {
        const fs::path hds = base / "HDS";
        EXPECT_EQ(ReadHostFile(hds / "a.hds"), licenceA);
        EXPECT_EQ(ReadHostFile(hds / "b.hds"), "licence b");
        EXPECT_EQ(ReadHostFile(hds / "x.hds" / "y.hds"), "licence y");
    }
    void ExpectLicencesOnPlayer() {
        const wchar_t d = rig.Letter(0);
        EXPECT_EQ(files.ReadFile(d, "a.hds"), licenceA);
        EXPECT_EQ(files.ReadFile(d, "b.hds"), "licence b");
        EXPECT_EQ(files.ReadFile(d, "x.hds/y.hds"), "licence y");
    }

    const std::string licenceA = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) {
            s += static_cast<char>(i % 253);  // more than one cluster, every byte value
        }
        return s;
    }();

    MscRig rig;
    fs::path base;
    plat::lnx::PosixFileAccess posix;
    FailingHost host;
    sim::MscVolumeFiles files;
    plat::ScopedServices installed;
};

// ---------------------------------------------------------------------------------------------
// The round trip of a data-area format

TEST_F(UsbMscHdsTest, LicenceFilesSurviveAReformatWithContentAndAttributes) {
    PlantLicences();
    OpenAndLock();
    const wchar_t d = rig.Letter(0);

    ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
    // Freed for the copy while proved lockable, then locked again for the rest of the update.
    EXPECT_EQ(Locks(),
              (std::vector<std::string>{On("Unlock"), On("Lock"), On("Unlock"), On("Lock")}));
    EXPECT_TRUE(rig.bus.IsLocked(d));
    const fs::path hds = base / "HDS";
    ExpectLicencesOnHost();
    EXPECT_FALSE(fs::exists(hds / "c.hds")) << "only hidden files are licence data";
    EXPECT_FALSE(fs::exists(hds / "data"));
    EXPECT_EQ(HostFatAttributes(hds / "b.hds"), plat::kFileAttrHidden | plat::kFileAttrReadOnly);
    EXPECT_EQ(fs::status(hds).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(hds / "a.hds").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(rig.Progress().front(), (krtest::ProgressCall{"SetStage", 3, 2}));

    // The update goes on: firmware, then the data area's new file system.
    ASSERT_EQ(rig.device->WriteSystemDrives(), 0);
    ASSERT_EQ(rig.device->FormatDataDrives(), 0);
    EXPECT_TRUE(files.ListAll(d).empty()) << "the format left an empty volume";
    rig.Clear();

    ASSERT_EQ(rig.device->SaveRestoreHds(1), 0);
    EXPECT_EQ(files.ListAll(d),
              (std::vector<std::string>{"a.hds", "b.hds", "x.hds/", "x.hds/y.hds"}));
    ExpectLicencesOnPlayer();
    EXPECT_EQ(files.Attributes(d, "a.hds"), plat::kFileAttrHidden | plat::kFileAttrArchive);
    EXPECT_EQ(files.Attributes(d, "b.hds"), plat::kFileAttrHidden | plat::kFileAttrReadOnly);
    EXPECT_FALSE(fs::exists(hds)) << "the host copies go once they are back";
    const auto locks = Locks();
    ASSERT_FALSE(locks.empty());
    EXPECT_EQ(locks.back(), On("Dismount")) << "the restored files are flushed to the player";
    EXPECT_FALSE(rig.device->GetTransport()->IsOpen());
    std::string report;
    EXPECT_TRUE(files.Check(d, &report)) << report;

    EXPECT_EQ(rig.device->InitializeDataStore(), 0);
}

TEST_F(UsbMscHdsTest, OlderPlayersKeepNoLicenceFiles) {
    PlantLicences();
    rig.player->Update([](sim::PlayerState& s) { s.identity.protocolVersion = 3; });
    OpenAndLock();
    EXPECT_EQ(rig.device->SaveRestoreHds(0), 0);
    EXPECT_EQ(rig.device->SaveRestoreHds(1), 0);
    EXPECT_FALSE(fs::exists(base / "HDS"));
    EXPECT_TRUE(rig.player->CommandLog().empty());
    EXPECT_TRUE(rig.HostTrace().empty());
    EXPECT_EQ(files.OpenCount(), 0);
}

TEST_F(UsbMscHdsTest, StaleCopiesOfAnEarlierSaveNeverWin) {
    PlantLicences();
    fs::create_directories(base / "HDS" / "x.hds");
    WriteHostFile(base / "HDS" / "a.hds", "stale licence of another player");
    WriteHostFile(base / "HDS" / "x.hds" / "y.hds", "stale y");
    WriteHostFile(base / "HDS" / "old.hds", "stale");
    OpenAndLock();
    ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
    ExpectLicencesOnHost();
    // A copy of a file the player does not hold is kept: it may be the only one left.
    EXPECT_EQ(ReadHostFile(base / "HDS" / "old.hds"), "stale");
    EXPECT_FALSE(fs::exists(base / "HDS.saving"));
}

TEST_F(UsbMscHdsTest, ARestoreKeepsAFileAlreadyOnThePlayer) {
    PlantLicences();
    OpenAndLock();
    ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
    ASSERT_EQ(rig.device->FormatDataDrives(), 0);
    ASSERT_TRUE(files.Plant(rig.Letter(0), "b.hds", "newer b", plat::kFileAttrHidden));
    ASSERT_EQ(rig.device->SaveRestoreHds(1), 0);
    EXPECT_EQ(files.ReadFile(rig.Letter(0), "b.hds"), "newer b") << "not replaced";
    EXPECT_EQ(files.ReadFile(rig.Letter(0), "a.hds"), licenceA);
    // The copy that differs from the player's file is all that stays on the host.
    EXPECT_EQ(ReadHostFile(base / "HDS" / "b.hds"), "licence b");
    EXPECT_FALSE(fs::exists(base / "HDS" / "a.hds"));
    EXPECT_FALSE(fs::exists(base / "HDS" / "x.hds"));
}

// ---------------------------------------------------------------------------------------------
// Failures: the licence files stay on the player or in the host folder

struct SaveFailure {
    const char* name;
    std::function<void(UsbMscHdsTest&)> arrange;
    int error = kErrCannotWriteFirmwareData;  // -36 where the player's volume failed it
};

class UsbMscHdsSaveFailure : public UsbMscHdsTest,
                             public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(UsbMscHdsSaveFailure, ASaveThatCannotCopyEveryFileFailsBeforeAnythingIsErased) {
    PlantLicences();
    OpenAndLock();
    GetParam().arrange(*this);
    EXPECT_EQ(rig.device->SaveRestoreHds(0), GetParam().error);
    // The player still has everything, and volume 0 is locked as the update left it; the
    // update run stops on the error before its erase.
    ExpectLicencesOnPlayer();
    EXPECT_TRUE(rig.bus.IsLocked(rig.Letter(0)));
    EXPECT_TRUE(rig.Commands(0xC1, 0x07).empty());
    EXPECT_TRUE(rig.Commands(0xC1, 0x2F).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbMscHdsSaveFailure,
    ::testing::Values(
        SaveFailure{"HostFullAfterOneFile", [](UsbMscHdsTest& f) { f.host.filesLeft = 1; }},
        SaveFailure{"HostRefusesEveryFile", [](UsbMscHdsTest& f) { f.host.filesLeft = 0; }},
        SaveFailure{"VolumeNotMountable",
                    [](UsbMscHdsTest& f) { f.files.SetOpenable(f.rig.Letter(0), false); },
                    kErrCannotReadSector},
        SaveFailure{"BootSectorCannotBeRead",
                    [](UsbMscHdsTest& f) {
                        sim::ScsiFault fault;
                        fault.opcode = 0x28;
                        f.rig.player->AddFault(fault);
                    },
                    kErrCannotReadSector},
        SaveFailure{"HdsIsAFile",
                    [](UsbMscHdsTest& f) { WriteHostFile(f.base / "HDS", "in the way"); }},
        SaveFailure{"HdsIsALink",
                    [](UsbMscHdsTest& f) {
                        fs::create_directory(f.base / "elsewhere");
                        fs::create_directory_symlink(f.base / "elsewhere", f.base / "HDS");
                    }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UsbMscHdsTest, ALinkInPlaceOfTheHostFolderIsNeverWrittenThrough) {
    PlantLicences();
    fs::create_directory(base / "elsewhere");
    WriteHostFile(base / "elsewhere" / "keep.hds", "someone else's");
    fs::create_directory_symlink(base / "elsewhere", base / "HDS");
    OpenAndLock();
    EXPECT_EQ(rig.device->SaveRestoreHds(0), kErrCannotWriteFirmwareData);
    EXPECT_EQ(ReadHostFile(base / "elsewhere" / "keep.hds"), "someone else's");
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "a.hds"));
}

// A data area whose sectors hold no FAT file system, because it was never formatted or because
// an update stopped in its format, holds no licence files: the save finds none and keeps what
// an earlier save left, the format then runs, and the restore puts the earlier copies back.
TEST_F(UsbMscHdsTest, AVolumeWithoutAFatIsSavedAsEmptyAndTheEarlierCopiesComeBack) {
    // The format's sector writes that go through before one fails: none, the partition
    // table, the first track, the boot sector; with the first FAT's first chunk it is an
    // empty FAT volume.
    constexpr int kWritesOfAnEmptyVolume = 4;
    for (const int written : {-1, 0, 1, 2, 3, kWritesOfAnEmptyVolume}) {
        SCOPED_TRACE(written < 0
                         ? std::string("never formatted")
                         : "a format stopped after " + std::to_string(written) + " sector writes");
        fs::remove_all(base / "HDS");
        ASSERT_TRUE(files.Format(rig.Letter(0), 16, nullptr));
        PlantLicences();
        OpenAndLock();
        ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
        ExpectLicencesOnHost();
        // The media erase of that update, then its format as far as it came.
        rig.bus.DiskStore(rig.Letter(0))->Erase(0);
        if (written >= 0) {
            sim::ScsiFault fault;
            fault.opcode = 0x2A;
            fault.nthCall = written + 1;
            rig.player->AddFault(fault);
            EXPECT_NE(rig.device->FormatDataDrives(), 0);
            rig.player->ClearFaults();
        }
        rig.device.reset();

        // The next update.
        OpenAndLock();
        rig.log.Clear();
        ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
        EXPECT_EQ(
            rig.log.Contains(plat::WFormat(
                L"    Volume %c: holds no FAT file system: no HDS files to save.", rig.Letter(0))),
            written < kWritesOfAnEmptyVolume);
        ExpectLicencesOnHost();
        ASSERT_EQ(rig.device->FormatDataDrives(), 0);
        ASSERT_EQ(rig.device->SaveRestoreHds(1), 0);
        ExpectLicencesOnPlayer();
        EXPECT_FALSE(fs::exists(base / "HDS"));
        rig.device.reset();
    }
}

struct RestoreFailure {
    const char* name;
    std::function<void(UsbMscHdsTest&)> arrange;
};

class UsbMscHdsRestoreFailure : public UsbMscHdsTest,
                                public ::testing::WithParamInterface<RestoreFailure> {};

TEST_P(UsbMscHdsRestoreFailure, ARestoreThatFailsKeepsTheHostCopies) {
    PlantLicences();
    OpenAndLock();
    ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
    ASSERT_EQ(rig.device->FormatDataDrives(), 0);
    GetParam().arrange(*this);
    rig.log.Clear();
    EXPECT_NE(rig.device->SaveRestoreHds(1), 0);
    ExpectLicencesOnHost();
    EXPECT_TRUE(rig.log.Contains(plat::WFormat(L"    The HDS files are kept in %s.",
                                               plat::JoinHostPath(posix.HostBasePath(), L"HDS"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbMscHdsRestoreFailure,
    ::testing::Values(
        RestoreFailure{"VolumeNotMountable",
                       [](UsbMscHdsTest& f) { f.files.SetOpenable(f.rig.Letter(0), false); }},
        RestoreFailure{"VolumeFullAfterOneFile",
                       [](UsbMscHdsTest& f) { f.files.FailFilesAfter(f.rig.Letter(0), 1); }},
        RestoreFailure{"FlushFails",
                       [](UsbMscHdsTest& f) { f.files.SetFlushFails(f.rig.Letter(0), true); }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UsbMscHdsTest, ARestoreWithoutAnyHostCopyTouchesNothingElse) {
    OpenAndLock();
    ASSERT_TRUE(files.Plant(rig.Letter(0), "mine.hds", "on the player", plat::kFileAttrHidden));
    // A folder of the working directory matching the pattern must not be walked instead.
    fs::create_directories(base / "decoy.hds");
    WriteHostFile(base / "decoy.hds" / "z.hds", "not a licence");
    EXPECT_EQ(rig.device->SaveRestoreHds(1), 0);
    EXPECT_EQ(files.ListAll(rig.Letter(0)), (std::vector<std::string>{"mine.hds"}));
    EXPECT_TRUE(fs::exists(base / "decoy.hds" / "z.hds"));
}

// ---------------------------------------------------------------------------------------------
// A kept save belongs to its player

struct PlayerIdentity {
    uint8_t protocol;
    // The chip's, which protocol 4 does not tell, and the one its USB device carries.
    std::string serial;
    std::string named;  // how the HDS folder names the player; empty: it tells neither
};

const PlayerIdentity kSerialA{5, "A1", "serial number 4131"};
const PlayerIdentity kSerialB{5, "B2", "serial number 4232"};
const PlayerIdentity kEmptySerial{5, "", ""};
const PlayerIdentity kNoSerial{4, "0123", "USB serial number 0123"};
const PlayerIdentity kOtherNoSerial{4, "4567", "USB serial number 4567"};

class UsbMscHdsOwnerTest : public UsbMscHdsTest {
protected:
    // The player on the bus becomes another one, opened and locked as an update has it.
    void Become(const PlayerIdentity& who) {
        rig.device.reset();
        rig.player->Update([&](sim::PlayerState& s) {
            s.identity.protocolVersion = who.protocol;
            s.identity.serialNumber = who.serial;
        });
        OpenAndLock();
    }
    void Reformat() {
        rig.device.reset();
        std::string error;
        ASSERT_TRUE(files.Format(rig.Letter(0), 16, &error)) << error;
    }
    std::string Owner() { return ReadHostFile(base / "HDS" / "player.txt"); }
    std::wstring HdsPath() { return plat::JoinHostPath(posix.HostBasePath(), L"HDS"); }
};

// Player A's update saved its licence files and stopped after its erase; player B, holding a
// licence file of the same name, is then updated from the same folder; then A again.
TEST_F(UsbMscHdsOwnerTest, AKeptSaveGoesBackOntoThePlayerItCameFromOnly) {
    struct Case {
        const char* what;
        PlayerIdentity a;
        PlayerIdentity b;
    };
    const Case cases[] = {
        {"two serial numbers", kSerialA, kSerialB},
        {"B with an empty serial number", kSerialA, kEmptySerial},
        {"A of a protocol without one", kNoSerial, kSerialB},
        {"both of a protocol without one", kNoSerial, kOtherNoSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base / "HDS");
        Reformat();
        PlantLicences();
        Become(c.a);
        ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
        EXPECT_EQ(Owner(), c.a.named + "\n");
        Reformat();  // A's erase and format; its update then stops

        ASSERT_TRUE(files.Plant(rig.Letter(0), "a.hds", "licence of B", plat::kFileAttrHidden));
        Become(c.b);
        rig.log.Clear();
        EXPECT_EQ(rig.device->SaveRestoreHds(0), kErrCannotWriteFirmwareData);
        EXPECT_TRUE(rig.Commands(0xC1, 0x07).empty()) << "B is not erased";
        EXPECT_TRUE(rig.log.Contains(plat::WFormat(L"    The HDS files in %s belong to player %s.",
                                                   HdsPath(), plat::FromUtf8(c.a.named))));
        // B's run that erases without a save takes nothing of A's; a B that tells no serial
        // number cannot know whose they are, and its run stops before its erase.
        if (c.b.named.empty()) {
            EXPECT_EQ(rig.device->CheckKeptHds(), kErrCannotWriteFirmwareData);
        } else {
            EXPECT_EQ(rig.device->CheckKeptHds(), 0);
            EXPECT_EQ(rig.device->SaveRestoreHds(1), 0);
        }
        EXPECT_EQ(files.ListAll(rig.Letter(0)), (std::vector<std::string>{"a.hds"}));
        EXPECT_EQ(files.ReadFile(rig.Letter(0), "a.hds"), "licence of B");
        ExpectLicencesOnHost();
        EXPECT_EQ(Owner(), c.a.named + "\n");

        Reformat();
        Become(c.a);
        ASSERT_EQ(rig.device->CheckKeptHds(), 0);
        ASSERT_EQ(rig.device->SaveRestoreHds(1), 0);
        ExpectLicencesOnPlayer();
        EXPECT_FALSE(fs::exists(base / "HDS"));
        rig.device.reset();
    }
}

// The program runs as root: a folder that another user owns or can write to may hold files
// planted for it, and is never restored from, whatever it names as its player.
TEST_F(UsbMscHdsOwnerTest, AFolderAnotherUserCanChangeIsNeverRestoredFrom) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& hds)> change;
        std::wstring why;  // after the folder's path
    };
    const Case cases[] = {
        {"owned by another user", true,
         [](const fs::path& hds) { ASSERT_EQ(chown(hds.c_str(), 65534, 65534), 0); },
         L" belongs to user 65534, not to this program's user: it is not used."},
        {"writable by its group", false,
         [](const fs::path& hds) {
             fs::permissions(hds, fs::perms::group_write, fs::perm_options::add);
         },
         L": it is not used."},
        {"writable by everyone", false,
         [](const fs::path& hds) {
             fs::permissions(hds, fs::perms::others_write, fs::perm_options::add);
         },
         L": it is not used."},
        {"a link to such a folder", false,
         [](const fs::path& hds) {
             fs::rename(hds, hds.parent_path() / "elsewhere");
             fs::create_directory_symlink(hds.parent_path() / "elsewhere", hds);
         },
         L"."},
    };
    krtest::RowsNeedingRoot rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!rows.Runs(c.needsRoot, c.what)) {
            continue;
        }
        fs::remove_all(base / "HDS");
        fs::remove_all(base / "elsewhere");
        Reformat();
        PlantLicences();
        Become(kNoSerial);
        ASSERT_EQ(rig.device->SaveRestoreHds(0), 0);
        c.change(base / "HDS");
        Reformat();
        Become(kNoSerial);
        rig.log.Clear();
        EXPECT_EQ(rig.device->SaveRestoreHds(1), kErrCannotWriteFirmwareData);
        EXPECT_TRUE(files.ListAll(rig.Letter(0)).empty()) << "nothing of it reaches the player";
        ExpectLicencesOnHost();
        bool said = false;
        for (const std::wstring& line : rig.log.Lines()) {
            said = said ||
                   (line.find(HdsPath()) != std::wstring::npos && line.size() >= c.why.size() &&
                    line.compare(line.size() - c.why.size(), c.why.size(), c.why) == 0);
        }
        EXPECT_TRUE(said) << "the log says why";
        rig.device.reset();
        fs::remove_all(base / "HDS");  // a link goes itself, not what it points to
    }
    KRTEST_SKIP_IF_ROWS_NEED_ROOT(rows);
}

// ---------------------------------------------------------------------------------------------
// The second data volume

class UsbMscSecondVolumeTest : public UsbMscHdsTest {
protected:
    UsbMscSecondVolumeTest()
        : UsbMscHdsTest(krtest::TwoDataVolumeTable(), {kVolumeBytes, kVolumeBytes}) {}

    void SetUp() override {
        UsbMscHdsTest::SetUp();
        std::string error;
        ASSERT_TRUE(files.Format(rig.Letter(1), 16, &error)) << error;
    }

    // The update has formatted the data area and restored nothing: volume 0 is locked.
    void OpenAndLock() {
        ASSERT_EQ(rig.OpenDevice(), 0);
        ASSERT_EQ(rig.device->GetDataVolumeCount(), 2);
        ASSERT_EQ(rig.device->LockDrives(), 0);
        rig.Clear();
    }

    void MakeRecoverFolder() {
        fs::create_directories(base / "recover" / "music");
        WriteHostFile(base / "recover" / "readme.txt", "hello");
        WriteHostFile(base / "recover" / "music" / "song.mp3", std::string(70000, 's'));
    }
};

TEST_F(UsbMscSecondVolumeTest, TheRecoverFolderIsCopiedOntoVolumeOne) {
    MakeRecoverFolder();
    OpenAndLock();
    ASSERT_EQ(rig.device->TransferSecondDataDriveContent(), 0);
    const wchar_t e = rig.Letter(1);
    EXPECT_EQ(files.ListAll(e),
              (std::vector<std::string>{"music/", "music/song.mp3", "readme.txt"}));
    EXPECT_EQ(files.ReadFile(e, "readme.txt"), "hello");
    EXPECT_EQ(files.ReadFile(e, "music/song.mp3"), std::string(70000, 's'));
    EXPECT_TRUE(files.ListAll(rig.Letter(0)).empty()) << "volume 0 is left alone";
    // Sized by the counting pass.
    const auto calls = rig.Progress();
    EXPECT_NE(std::find(calls.begin(), calls.end(), krtest::ProgressCall{"SetStage", 73, 2}),
              calls.end());
    // Volume 0 is selected again and closed for the steps after.
    EXPECT_EQ(rig.device->GetTransport()->GetDriveLetter(), rig.Letter(0));
    EXPECT_FALSE(rig.device->GetTransport()->IsOpen());
    std::string report;
    EXPECT_TRUE(files.Check(e, &report)) << report;
}

TEST_F(UsbMscSecondVolumeTest, ARawImageIsWrittenOntoVolumeOne) {
    const fs::path image = base / "second.img";
    std::string error;
    ASSERT_TRUE(sim::MakeFatImage(image, kVolumeBytes, 16, &error)) << error;
    {
        sim::FatVolume v(image);
        ASSERT_TRUE(v.Plant("inside.txt", "from the image", plat::kFileAttrArchive));
    }
    rig.config.SetUseRecoverImage(1);
    const std::wstring name = L"second.img";  // as named: a file of the host's base folder
    rig.config.SetRecoverImageFile(&name);
    OpenAndLock();
    ASSERT_EQ(rig.device->TransferSecondDataDriveContent(), 0);
    EXPECT_EQ(files.ReadFile(rig.Letter(1), "inside.txt"), "from the image");
    const krtest::Bytes bytes = krtest::ReadFile(image);
    krtest::Bytes disk(bytes.size());
    ASSERT_TRUE(rig.bus.DiskStore(rig.Letter(1))->Read(0, disk.data(), disk.size()));
    EXPECT_EQ(disk, bytes);

    const std::wstring missing = L"missing.img";
    rig.config.SetRecoverImageFile(&missing);
    EXPECT_EQ(rig.device->TransferSecondDataDriveContent(), kErrCannotOpenFirmwareFile);
}

TEST_F(UsbMscSecondVolumeTest, AVolumeThatCannotBeLockedGetsNothing) {
    MakeRecoverFolder();
    OpenAndLock();
    rig.bus.FailHostCall(sim::HostCall::Lock, rig.Letter(1), CKrScsi::kLockAttempts, EBUSY);
    EXPECT_EQ(rig.device->TransferSecondDataDriveContent(), kErrCannotLock);
    EXPECT_TRUE(files.ListAll(rig.Letter(1)).empty());
    EXPECT_EQ(files.OpenCount(), 0);
}

TEST_F(UsbMscSecondVolumeTest, ACopyThatTakesFewerFilesThanCountedFails) {
    MakeRecoverFolder();
    OpenAndLock();
    files.FailFilesAfter(rig.Letter(1), 1);
    EXPECT_EQ(rig.device->TransferSecondDataDriveContent(), kErrCannotWriteFirmwareData);
}

TEST_F(UsbMscSecondVolumeTest, AMissingRecoverFolderIsAnErrorNotAWalkElsewhere) {
    fs::create_directories(base / "other");
    WriteHostFile(base / "other" / "x.txt", "not for the player");
    OpenAndLock();
    EXPECT_EQ(rig.device->TransferSecondDataDriveContent(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(files.ListAll(rig.Letter(1)).empty());
}

TEST_F(UsbMscHdsTest, WithOneDataVolumeTheSecondVolumeStepDoesNothing) {
    OpenAndLock();
    EXPECT_EQ(rig.device->TransferSecondDataDriveContent(), 0);
    EXPECT_TRUE(rig.player->CommandLog().empty());
    EXPECT_TRUE(rig.HostTrace().empty());
}

}  // namespace
