// Opening a file of the host's base folder by a name that came from outside (a firmware image,
// the raw image of the second data volume): only a regular file of that folder is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plat/file_access.h"
#include "plat/linux/file_access_posix.h"
#include "tests/support/image_builder.h"
#include "tests/support/needs_root.h"

namespace {

namespace fs = std::filesystem;
using plat::FsResult;

TEST(HostFileTest, ReadsTheWholeFileInPiecesAndFailsPastItsEnd) {
    krtest::ScratchFolder dir;
    const krtest::Bytes bytes = krtest::PatternBytes(1000, 7);
    krtest::WriteFile(dir.Path() / "image.bin", bytes);
    plat::lnx::PosixFileAccess access(dir.Path(), nullptr);
    std::unique_ptr<plat::FileReader> file;
    plat::FileStatus status;
    ASSERT_EQ(access.OpenHostFile("image.bin", &file, &status), FsResult::kOk);
    EXPECT_EQ(status.size, 1000u);
    std::vector<uint8_t> got(1000);
    ASSERT_EQ(plat::ReadExactly(*file, got.data(), 600), FsResult::kOk);
    ASSERT_EQ(plat::ReadExactly(*file, got.data() + 600, 400), FsResult::kOk);
    EXPECT_EQ(krtest::Bytes(got.begin(), got.end()), bytes);
    EXPECT_EQ(plat::ReadExactly(*file, got.data(), 1), FsResult::kFailed)
        << "an early end is a failure, never zeros";
}

TEST(HostFileTest, TheSameFileHasOneIdentityWhateverNameReachesIt) {
    krtest::ScratchFolder dir;
    krtest::WriteFile(dir.Path() / "a.bin", krtest::PatternBytes(10));
    krtest::WriteFile(dir.Path() / "other.bin", krtest::PatternBytes(10));
    fs::create_hard_link(dir.Path() / "a.bin", dir.Path() / "b.bin");
    plat::lnx::PosixFileAccess access(dir.Path(), nullptr);
    auto identity = [&](const char* name) {
        std::unique_ptr<plat::FileReader> file;
        plat::FileStatus status;
        EXPECT_EQ(access.OpenHostFile(name, &file, &status), FsResult::kOk) << name;
        return status.identity;
    };
    EXPECT_FALSE(identity("a.bin").empty());
    EXPECT_EQ(identity("a.bin"), identity("b.bin"));
    EXPECT_NE(identity("a.bin"), identity("other.bin"));
}

// Everything but a regular file of the folder is refused without being opened: a FIFO would
// wait for a writer, a device acts on an open.
TEST(HostFileTest, AnythingButARegularFileOfTheFolderIsRefused) {
    krtest::ScratchFolder dir;
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside);
    krtest::WriteFile(outside / "image.bin", krtest::PatternBytes(100));
    const fs::path base = dir.Path() / "base";
    fs::create_directories(base);
    plat::lnx::PosixFileAccess access(base, nullptr);

    struct Case {
        const char* what;
        std::string name;
        std::function<bool(const fs::path&)> make;  // false: this system cannot make it
        FsResult expected;
    };
    const std::vector<Case> cases = {
        {"nothing", "missing.bin", [](const fs::path&) { return true; }, FsResult::kNotFound},
        {"a link to a file", "link.bin",
         [&](const fs::path& p) {
             fs::create_symlink(outside / "image.bin", p);
             return true;
         },
         FsResult::kWrongType},
        {"a folder", "folder.bin", [](const fs::path& p) { return fs::create_directory(p); },
         FsResult::kWrongType},
        {"a FIFO", "fifo.bin", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; },
         FsResult::kWrongType},
        {"a device node", "null.bin",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         FsResult::kWrongType},
        {"a path", "outside/image.bin", [](const fs::path&) { return true; }, FsResult::kBadName},
        {"a path out", "../outside", [](const fs::path&) { return true; }, FsResult::kBadName},
    };
    krtest::RowsNeedingRoot rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.make(base / c.name)) {
            // Only a device node needs a right (CAP_MKNOD) that a test run may lack: root's.
            if (errno != EPERM) {
                ADD_FAILURE() << "cannot make " << c.what << ": errno " << errno;
            }
            (void)rows.Runs(true, c.what);  // noted when it is for want of root
            continue;
        }
        std::unique_ptr<plat::FileReader> file;
        plat::FileStatus status;
        EXPECT_EQ(access.OpenHostFile(c.name, &file, &status), c.expected);
        EXPECT_EQ(file, nullptr);
    }
    KRTEST_SKIP_IF_ROWS_NEED_ROOT(rows);
}

}  // namespace
