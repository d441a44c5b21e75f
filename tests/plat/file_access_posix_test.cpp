// Directory handles on the host's own file system. The player side of this backend (the vfat
// attribute ioctls and the private mount of an unmounted volume) needs a real FAT block device
// and root: it is written and reviewed, and not run here; the mountinfo lookup it relies on is.
#include "plat/linux/file_access_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/needs_root.h"

namespace fs = std::filesystem;
using plat::EntryKind;
using plat::FsResult;

namespace {

// --- names and patterns ---

TEST(FileAccessNamesTest, OnlySingleComponentsPass) {
    // The length is given because a constructor from the bare literal would stop at the NUL and
    // test plain "a".
    const std::string withNul("a\0b", 3);
    // A name passes when it can only mean an entry directly inside the folder: 1 to 255 bytes, no
    // slash of either kind, no NUL, and neither "." nor "..". A trailing dot or a leading space is
    // odd but harmless to that rule, so both pass.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a.hds", true},
        {"x.hds.", true},
        {" lead", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../x.hds", false},
        {"a\\b", false},
        {withNul, false},
        {"/", false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::IsSingleComponent(c.name), c.ok) << "\"" << c.name << "\"";
    }
}

TEST(FileAccessNamesTest, PatternsMatchLikeTheirWindowsForm) {
    // Letter case is ignored, "*" may match nothing (".hds" fits "*.hds"), "?" takes exactly one
    // character, and the pattern must cover the name to its end, so "a.hds.bak" fails "*.hds". As
    // on Windows, "*.*" also takes a name that has no dot.
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"a.hds", "*.hds", true},     {"A.HDS", "*.hds", true},      {"x.hds", "*.hds", true},
        {".hds", "*.hds", true},      {"a.hds.bak", "*.hds", false}, {"ahds", "*.hds", false},
        {"data", "*.hds", false},     {"noext", "*.*", true},        {"a.b.c", "*.*", true},
        {"ab.hds", "a?.hds", true},   {"abc.hds", "a?.hds", false},  {"a.hds", "a*b*c*d", false},
        {"aXbXcXd", "a*b*c*d", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::MatchesPattern(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
}

TEST(FileAccessNamesTest, HostPathsJoinWithOneSeparator) {
    // A base that already ends in a slash, the root included, gets no second one.
    EXPECT_EQ(plat::JoinHostPath(L"/", L"HDS"), L"/HDS");
    EXPECT_EQ(plat::JoinHostPath(L"/tools", L"HDS"), L"/tools/HDS");
    EXPECT_EQ(plat::JoinHostPath(L"/tools/", L"HDS"), L"/tools/HDS");
}

TEST(FileAccessNamesTest, WithoutABackendEverythingIsRefused) {
    // Holds only while no provider is installed, so a test that installs one has to put the old
    // one back.
    std::unique_ptr<plat::Directory> base;
    EXPECT_EQ(plat::CurrentFileAccess().OpenHostBase(&base), FsResult::kUnavailable);
    std::unique_ptr<plat::VolumeFiles> volume;
    EXPECT_EQ(plat::CurrentFileAccess().OpenVolume(L'D', &volume), FsResult::kUnavailable);
}

// --- the mount lookup ---

TEST(FindMountPointTest, FindsTheWholeVolumeMountOfTheDevice) {
    // The third field of a line is the device as major:minor, the fourth the folder of that file
    // system which is mounted, the fifth the mount point. For 8:17 the line with /music comes
    // first and must be passed over for the one with "/". The kernel writes a space in a path as
    // \040, which the lookup has to turn back into a space.
    const std::string mountinfo =
        "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 22 8:17 /music /srv/bind rw - vfat /dev/sdb1 rw\n"
        "41 22 8:17 / /media/user/ORVIX\\040PLAYER rw,nosuid - vfat /dev/sdb1 rw\n"
        "42 22 8:33 / /media/other rw - vfat /dev/sdc1 rw\n";
    EXPECT_EQ(plat::lnx::FindMountPoint(mountinfo, 8, 17), "/media/user/ORVIX PLAYER");
    EXPECT_EQ(plat::lnx::FindMountPoint(mountinfo, 8, 33), "/media/other");
    EXPECT_EQ(plat::lnx::FindMountPoint(mountinfo, 8, 1), std::nullopt) << "8:1 is not 8:17";
    EXPECT_EQ(
        plat::lnx::FindMountPoint("40 22 8:17 /music /srv/bind rw - vfat /dev/sdb1 rw\n", 8, 17),
        std::nullopt)
        << "a bind mount of a subfolder is not the volume";
}

TEST(PosixFileAccessTest, ALetterWithoutABlockDeviceIsUnavailable) {
    // D leads to a node that exists but is a character device, E to no node at all; both must end
    // in the same refusal, with no volume handed out.
    plat::lnx::PosixFileAccess access(fs::current_path(), [](wchar_t letter) -> std::string {
        return letter == L'D' ? "/dev/null" : "";
    });
    std::unique_ptr<plat::VolumeFiles> volume;
    EXPECT_EQ(access.OpenVolume(L'D', &volume), FsResult::kUnavailable);
    EXPECT_EQ(access.OpenVolume(L'E', &volume), FsResult::kUnavailable);
    EXPECT_EQ(volume, nullptr);
}

// --- host folders ---

class PosixFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so afterwards pattern holds the real name of a new
        // folder that no other test shares.
        std::string pattern = (fs::path(KRVX_BINARY_DIR) / "fa-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ASSERT_EQ(plat::lnx::OpenPosixFolder(m_root, &m_dir), FsResult::kOk);
    }
    void TearDown() override {
        // The handle is closed before its folder is deleted. The error_code form of remove_all
        // keeps a failed clean-up from throwing out of TearDown.
        m_dir.reset();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Creates, fills and commits a new file, so the name must still be free. A failed ASSERT in
    // here returns from this helper only: the failure is recorded, but the calling test goes on.
    static void WriteFile(plat::Directory& dir, const std::string& name, const std::string& data,
                          uint32_t attributes) {
        std::unique_ptr<plat::FileWriter> w;
        ASSERT_EQ(dir.CreateFile(name, &w), FsResult::kOk);
        ASSERT_EQ(w->Write(data.data(), data.size()), FsResult::kOk);
        ASSERT_EQ(w->Commit(attributes), FsResult::kOk);
    }
    // Goes by path and past the Directory, so it shows what is really on the disk. A file that is
    // missing or cannot be opened reads as an empty string.
    std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Makes a new folder and returns a handle on it. ASSERT cannot be used here, as it needs a
    // function that returns void.
    std::unique_ptr<plat::Directory> Sub(const std::string& name) {
        std::unique_ptr<plat::Directory> d;
        EXPECT_EQ(m_dir->CreateFolder(name), FsResult::kOk);
        EXPECT_EQ(m_dir->OpenFolder(name, &d), FsResult::kOk);
        return d;
    }

    // Path and handle of the same folder: tests act through m_dir, and use m_root to plant entries
    // without its help or to check the result independently.
    fs::path m_root;
    std::unique_ptr<plat::Directory> m_dir;
};

TEST_F(PosixFolderTest, NewFoldersAndFilesAreTheOwnersOnly) {
    // The umask can only take permission bits away, so with 0 the modes seen below are exactly
    // those the code asked for. It belongs to the whole process and is put back before the first
    // ASSERT, which could leave the test early.
    const mode_t old = umask(0);  // even a permissive umask gives nothing to others
    auto hds = Sub("HDS");
    WriteFile(*hds, "a.hds", "licence", plat::kFileAttrHidden);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((m_root / "HDS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_root / "HDS" / "a.hds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PosixFolderTest, CopyKeepsDataAndFatAttributesInTheExtendedAttribute) {
    auto from = Sub("from");
    auto to = Sub("to");
    std::string data;
    for (int i = 0; i < 200000; ++i) {
        // The i * 7 part alone repeats every 256 bytes, so a chunk written at the wrong place
        // could go unnoticed. The second part shifts the pattern: byte 0 is 0, while byte 256 is
        // 1792 + 1 = 1793, which is 1 in the low eight bits.
        data += static_cast<char>(i * 7 + i / 251);  // more than one copy chunk, every byte
    }
    const uint32_t attrs = plat::kFileAttrHidden | plat::kFileAttrReadOnly | plat::kFileAttrArchive;
    WriteFile(*from, "a.hds", data, attrs);

    // The target folder does the copying: it reads the name from the folder passed in and creates
    // a file of the same name in itself.
    ASSERT_EQ(to->CopyFileIn(*from, "a.hds"), FsResult::kOk);

    EXPECT_EQ(Read(m_root / "to" / "a.hds"), data);
    uint32_t got = 0;
    ASSERT_EQ(to->GetAttributes("a.hds", &got), FsResult::kOk);
    EXPECT_EQ(got, attrs);
    // Reads the stored value without the Directory. getxattr returns the length of the value and
    // fails when the buffer is too small, so a result of 1 proves that exactly one byte is stored.
    unsigned char stored = 0;
    ASSERT_EQ(
        getxattr((m_root / "to" / "a.hds").c_str(), plat::lnx::kFatAttributesXattr, &stored, 1), 1);
    EXPECT_EQ(stored, attrs);
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(to->List(&entries), FsResult::kOk);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.hds");
    EXPECT_EQ(entries[0].kind, EntryKind::kFile);
    EXPECT_EQ(entries[0].attributes, attrs);
}

TEST_F(PosixFolderTest, FilesWithoutStoredAttributesAreArchiveAndFoldersAreFolders) {
    // Both entries are made by path, not through the Directory, so no attributes are stored with
    // them and List has to supply the defaults.
    std::ofstream(m_root / "song.mp3") << "x";
    fs::create_directory(m_root / "docs");
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(m_dir->List(&entries), FsResult::kOk);
    ASSERT_EQ(entries.size(), 2u);
    // The order of a directory listing is not fixed, so entries are told apart by name and not by
    // position.
    for (const auto& e : entries) {
        if (e.name == "docs") {
            EXPECT_EQ(e.kind, EntryKind::kFolder);
            EXPECT_EQ(e.attributes, plat::kFileAttrDirectory);
        } else {
            EXPECT_EQ(e.kind, EntryKind::kFile);
            EXPECT_EQ(e.attributes, plat::kFileAttrArchive);
        }
    }
    // A second listing of the same handle sees the same entries.
    ASSERT_EQ(m_dir->List(&entries), FsResult::kOk);
    // The vector still held the first listing when it was passed in: 4 would mean that List
    // appends, 0 that the handle stayed at the end of the folder.
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(PosixFolderTest, AnExistingFileIsNeverReplaced) {
    auto from = Sub("from");
    auto to = Sub("to");
    WriteFile(*from, "a.hds", "new", plat::kFileAttrHidden);
    WriteFile(*to, "a.hds", "old", plat::kFileAttrArchive);
    EXPECT_EQ(to->CopyFileIn(*from, "a.hds"), FsResult::kExists);
    // The result code alone would not reveal a target that was truncated before the refusal, so
    // the contents are compared as well.
    EXPECT_EQ(Read(m_root / "to" / "a.hds"), "old");
    EXPECT_EQ(m_dir->CreateFolder("to"), FsResult::kExists);
}

TEST_F(PosixFolderTest, AWriterDroppedBeforeItsCommitLeavesNoFile) {
    std::unique_ptr<plat::FileWriter> w;
    ASSERT_EQ(m_dir->CreateFile("part.hds", &w), FsResult::kOk);
    ASSERT_EQ(w->Write("half", 4), FsResult::kOk);
    // Commit is what makes a file last; a writer destroyed without it has to remove the file it
    // created, including the bytes already written.
    w.reset();
    EXPECT_FALSE(fs::exists(m_root / "part.hds"));
}

TEST_F(PosixFolderTest, LinksAreNeverFollowed) {
    fs::create_directory(m_root / "elsewhere");
    std::ofstream(m_root / "elsewhere" / "secret") << "not to be touched";
    fs::create_directory_symlink(m_root / "elsewhere", m_root / "HDS");
    fs::create_symlink(m_root / "elsewhere" / "secret", m_root / "f.hds");
    // This link's target does not exist. A create that followed the link would make the file
    // "planted" in the other folder, which is checked below.
    fs::create_symlink(m_root / "elsewhere" / "planted", m_root / "dangling.hds");

    std::unique_ptr<plat::Directory> d;
    EXPECT_EQ(m_dir->OpenFolder("HDS", &d), FsResult::kWrongType);
    std::unique_ptr<plat::FileReader> r;
    EXPECT_EQ(m_dir->OpenFile("f.hds", &r), FsResult::kWrongType);
    std::unique_ptr<plat::FileWriter> w;
    // The link itself occupies the name, so the create is refused as for an existing file,
    // although nothing is behind the link.
    EXPECT_EQ(m_dir->CreateFile("dangling.hds", &w), FsResult::kExists);
    EXPECT_FALSE(fs::exists(m_root / "elsewhere" / "planted"));
    uint32_t attrs = 0;
    // Only the refusal counts for these two calls; which error they give is left open.
    EXPECT_NE(m_dir->SetAttributes("f.hds", plat::kFileAttrHidden), FsResult::kOk);
    EXPECT_NE(m_dir->GetAttributes("HDS", &attrs), FsResult::kOk);

    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(m_dir->List(&entries), FsResult::kOk);
    for (const auto& e : entries) {
        // The folder "elsewhere" is the only real entry. The three links are listed as neither
        // file nor folder, so a caller that selects by kind passes them over.
        if (e.name != "elsewhere") {
            EXPECT_EQ(e.kind, EntryKind::kOther) << e.name;
        }
    }
    // Deleting a link deletes the link.
    EXPECT_EQ(m_dir->DeleteFile("f.hds"), FsResult::kOk);
    EXPECT_EQ(Read(m_root / "elsewhere" / "secret"), "not to be touched");
    // HDS is a link and not a folder, so RemoveFolder refuses it even though its target is a
    // folder.
    EXPECT_NE(m_dir->RemoveFolder("HDS"), FsResult::kOk);
    EXPECT_TRUE(fs::exists(m_root / "elsewhere" / "secret"));
}

TEST_F(PosixFolderTest, NamesThatAreNotOneComponentAreRefusedByEveryOperation) {
    // The names are tried from a subfolder so that "../victim" would reach a real file if an
    // operation let it through; the last check would then see the damage.
    fs::create_directory(m_root / "inner");
    auto inner = std::unique_ptr<plat::Directory>();
    ASSERT_EQ(m_dir->OpenFolder("inner", &inner), FsResult::kOk);
    std::ofstream(m_root / "victim") << "keep";
    // The last name is v, NUL, x. Passed on as a C string it would shrink to "v" and mean another
    // entry, so it has to be refused while its full length is known.
    const std::vector<std::string> names = {"../victim", "..",  ".",
                                            "",          "a/b", std::string("v\0x", 3)};
    for (const auto& name : names) {
        std::unique_ptr<plat::Directory> d;
        std::unique_ptr<plat::FileReader> r;
        std::unique_ptr<plat::FileWriter> w;
        uint32_t a = 0;
        // Nothing called "a/b" exists in this folder, so kBadName instead of kNotFound shows that
        // a name is judged by its form.
        EXPECT_EQ(inner->OpenFolder(name, &d), FsResult::kBadName) << name;
        EXPECT_EQ(inner->CreateFolder(name), FsResult::kBadName) << name;
        EXPECT_EQ(inner->OpenFile(name, &r), FsResult::kBadName) << name;
        EXPECT_EQ(inner->CreateFile(name, &w), FsResult::kBadName) << name;
        EXPECT_EQ(inner->DeleteFile(name), FsResult::kBadName) << name;
        EXPECT_EQ(inner->RemoveFolder(name), FsResult::kBadName) << name;
        EXPECT_EQ(inner->GetAttributes(name, &a), FsResult::kBadName) << name;
        EXPECT_EQ(inner->SetAttributes(name, 0), FsResult::kBadName) << name;
        EXPECT_EQ(inner->CopyFileIn(*m_dir, name), FsResult::kBadName) << name;
    }
    EXPECT_EQ(Read(m_root / "victim"), "keep");
}

TEST_F(PosixFolderTest, RemoveFolderTakesOnlyEmptyFoldersAndDeleteFileNoFolders) {
    // A folder may carry a file's ending: what decides between the two delete calls is the kind of
    // the entry, never its name.
    auto sub = Sub("x.hds");
    WriteFile(*sub, "y.hds", "licence", plat::kFileAttrHidden);
    EXPECT_NE(m_dir->RemoveFolder("x.hds"), FsResult::kOk);
    EXPECT_EQ(m_dir->DeleteFile("x.hds"), FsResult::kWrongType);
    EXPECT_TRUE(fs::exists(m_root / "x.hds" / "y.hds"));
    // The folder can go only once it is empty. The handle in sub is still open when it is removed,
    // which POSIX allows.
    EXPECT_EQ(sub->DeleteFile("y.hds"), FsResult::kOk);
    EXPECT_EQ(m_dir->RemoveFolder("x.hds"), FsResult::kOk);
    EXPECT_EQ(m_dir->RemoveFolder("x.hds"), FsResult::kNotFound);
}

TEST_F(PosixFolderTest, HostBaseIsTheGivenFolderWithoutChangingTheCurrentDirectory) {
    // The current directory is shared by all threads of the process, so reaching the base by
    // changing it would disturb code running elsewhere.
    const fs::path before = fs::current_path();
    plat::lnx::PosixFileAccess access(m_root, nullptr);
    std::unique_ptr<plat::Directory> base;
    ASSERT_EQ(access.OpenHostBase(&base), FsResult::kOk);
    ASSERT_EQ(base->CreateFolder("HDS"), FsResult::kOk);
    EXPECT_TRUE(fs::is_directory(m_root / "HDS"));
    EXPECT_EQ(access.HostBasePath(), m_root.wstring());
    EXPECT_EQ(fs::current_path(), before);
}

}  // namespace

namespace {

// --- a player's volume that is mounted already ---

// The volume's mount is taken from the mount list only when the folder really is the file
// system on the player's partition: a folder left behind by an unmount, or another file
// system mounted there, is refused before anything of it is read or written.
TEST_F(PosixFolderTest, AMountedVolumeIsOpenedOnlyOnThePlayersPartition) {
    struct stat here {};
    // The scratch folder's own device number plays the player's partition. A node made with that
    // number matches the folder, and one made with another number does not, so both cases run
    // without mounting anything.
    ASSERT_EQ(stat(m_root.c_str(), &here), 0);
    const fs::path mount = m_root / "mounted";
    fs::create_directory(mount);
    std::ofstream(mount / "song.mp3") << "on the folder";
    struct Case {
        const char* what;
        dev_t partition;
        FsResult result;
    };
    // Raising the major number by one is certain to differ from the folder's device: for a folder
    // on 8:1 it gives 9:1.
    const dev_t elsewhere = makedev(major(here.st_dev) + 1, minor(here.st_dev));
    for (const Case& c :
         {Case{"the folder lies on the partition", here.st_dev, FsResult::kOk},
          Case{"the folder is not the partition's", elsewhere, FsResult::kUnavailable}}) {
        SCOPED_TRACE(c.what);
        const fs::path node = m_root / "sdx1";
        // The node of the previous round has to go first, because mknod fails on a name that
        // exists.
        fs::remove(node);
        if (mknod(node.c_str(), S_IFBLK | 0600, c.partition) != 0) {
            KRTEST_SKIP_UNLESS_ROOT();  // a device node needs CAP_MKNOD
            GTEST_SKIP() << "no block device nodes here: " << std::strerror(errno);
        }
        const fs::path mountInfo = m_root / "mountinfo";
        // The line names the node's own device with "/" as its root, so the lookup finds the mount
        // in both rounds. In the second round only the comparison with the folder's real device
        // can refuse it. The temporary stream replaces the previous round's text and is closed at
        // the end of the statement, before the file is read.
        std::ofstream(mountInfo) << "36 25 " << major(c.partition) << ":" << minor(c.partition)
                                 << " / " << mount.string() << " rw - vfat /dev/sdx1 rw\n";
        plat::lnx::PosixFileAccess access(
            m_root, [&](wchar_t) { return node.string(); }, mountInfo);
        std::unique_ptr<plat::VolumeFiles> volume;
        EXPECT_EQ(access.OpenVolume(L'D', &volume), c.result);
        if (c.result == FsResult::kOk) {
            ASSERT_NE(volume, nullptr);
            std::vector<plat::DirEntry> entries;
            ASSERT_EQ(volume->Root().List(&entries), FsResult::kOk);
            // Exactly one entry proves that the root is the mount folder: its parent also holds
            // the node and the mount list.
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].name, "song.mp3");
        } else {
            EXPECT_EQ(volume, nullptr);
        }
    }
}

TEST_F(PosixFolderTest, AVolumeRootIsNeverReachedThroughALink) {
    struct stat here {};
    ASSERT_EQ(stat(m_root.c_str(), &here), 0);
    fs::create_directory(m_root / "real");
    fs::create_directory_symlink(m_root / "real", m_root / "link");
    std::unique_ptr<plat::Directory> root;
    // The real folder is opened with the same device number as the link below, so the link's
    // refusal cannot come from a wrong number.
    EXPECT_EQ(plat::lnx::OpenVolumeRoot(m_root / "real", here.st_dev, &root), FsResult::kOk);
    // Emptied here so that the null check at the end speaks for the two refused calls and not for
    // this success.
    root.reset();
    EXPECT_EQ(plat::lnx::OpenVolumeRoot(m_root / "link", here.st_dev, &root),
              FsResult::kUnavailable);
    EXPECT_EQ(plat::lnx::OpenVolumeRoot(m_root / "missing", here.st_dev, &root),
              FsResult::kUnavailable);
    EXPECT_EQ(root, nullptr);
}

}  // namespace
