// scripts/demo runs the updater as root in its folder, so it takes only a folder that nobody
// but its user can change. The script runs here from a copy that has nothing beside it: a
// folder it accepts gets it as far as the missing scripts/setup (status 127), one it refuses
// ends it at once with its own message (status 2).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

constexpr int kAccepted = 127;  // the copy's next step, scripts/setup, is not there
constexpr int kRefused = 2;

class DemoFolderTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        fs::create_directories(Folder() / "tree/scripts");
        fs::copy_file(fs::path(KRVX_SOURCE_DIR) / "scripts/demo", Folder() / "tree/scripts/demo");
    }
    Program::Options Demo(const std::string& folder) const {
        Program::Options options;
        options.executable = "/bin/bash";
        options.args = {(Folder() / "tree/scripts/demo").string(), folder};
        options.cwd = Folder();
        return options;
    }
};

TEST_F(DemoFolderTest, OnlyAFolderOfTheUsersOwnThatNobodyElseCanWriteIsTaken) {
    const uid_t other = geteuid() == 0 ? kNobody : 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        int status;
        std::string said;
        bool needsRoot;
    };
    const auto privateFolder = [](const fs::path& f) {
        fs::create_directory(f);
        fs::permissions(f, fs::perms::owner_all);
    };
    const Case cases[] = {
        {"the user's own, private", privateFolder, kAccepted, "", false},
        {"not there yet (made private)", [](const fs::path&) {}, kAccepted, "", false},
        {"made first by another user",
         [&](const fs::path& f) {
             privateFolder(f);
             ASSERT_EQ(chown(f.c_str(), other, other), 0);
         },
         kRefused, "belongs to another user", true},
        {"the user's own, writable by all",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::all);
         },
         kRefused, "can be written by others", false},
        {"the user's own, writable by its group",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all | fs::perms::group_all);
         },
         kRefused, "can be written by others", false},
        {"a link to a private folder",
         [&](const fs::path& f) {
             privateFolder(Folder() / "target");
             fs::create_directory_symlink(Folder() / "target", f);
         },
         kRefused, "is not a folder", false},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, kRefused, "is not a folder",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can make a folder another user's
        }
        const fs::path folder = Folder() / "demo";
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(Folder() / "target", ec);
        c.prepare(folder);
        Program demo(Folder(), "demo", Demo(folder.string()));
        EXPECT_EQ(demo.Wait(), std::optional<int>(c.status)) << demo.Stderr();
        if (c.status == kRefused) {
            EXPECT_NE(demo.Stderr().find("demo: " + folder.string() + " " + c.said),
                      std::string::npos)
                << demo.Stderr();
        } else {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        // Nothing is written into a folder that is refused, nor through a link.
        if (fs::is_directory(folder) && c.status == kRefused) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

TEST_F(DemoFolderTest, AnOptionOrMoreThanOneFolderIsNoFolder) {
    for (const std::string& word : {std::string("--help"), std::string("-x"), std::string()}) {
        SCOPED_TRACE(word);
        Program demo(Folder(), "demo", Demo(word));
        EXPECT_EQ(demo.Wait(), std::optional<int>(kRefused)) << demo.Stderr();
        EXPECT_NE(demo.Stderr().find("usage: scripts/demo [folder]"), std::string::npos)
            << demo.Stderr();
    }
    Program::Options two = Demo("a");
    two.args.push_back("b");
    Program demo(Folder(), "demo", two);
    EXPECT_EQ(demo.Wait(), std::optional<int>(kRefused)) << demo.Stderr();
    EXPECT_FALSE(fs::exists(Folder() / "a"));
}

}  // namespace
