// scripts/demo runs the updater as root in its folder, so it takes only a folder that nobody
// but its user can change, under folders nobody else can change either. The script runs here
// from a copy that has nothing beside it: a folder it accepts gets it as far as the missing
// scripts/setup (status 127), one it refuses ends it at once with its own message (status 2).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    // A folder above the demo's, with the mode given.
    const auto under = [&](fs::perms mode) {
        return [=](const fs::path& f) {
            fs::create_directory(f.parent_path());
            fs::permissions(f.parent_path(), mode);
            privateFolder(f);
        };
    };
    const Case cases[] = {
        {"the user's own, private", privateFolder, kAccepted, "", false},
        {"private, in a sticky folder anyone can write (as /tmp)",
         under(fs::perms::all | fs::perms::sticky_bit), kAccepted, "", false},
        {"private, in a folder anyone can write", under(fs::perms::all), kRefused,
         ", above the folder, can be written by others", false},
        {"private, in a folder its group can write",
         under(fs::perms::owner_all | fs::perms::group_all), kRefused,
         ", above the folder, can be written by others", false},
        {"private, in a folder of another user's",
         [&](const fs::path& f) {
             under(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec)(f);
             ASSERT_EQ(chown(f.parent_path().c_str(), other, other), 0);
         },
         kRefused, ", above the folder, belongs to another user", true},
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
    krtest::RowsNeedingRoot rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!rows.Runs(c.needsRoot, c.name)) {
            continue;  // only root can make a folder another user's
        }
        const bool nested = std::string(c.name).find("in a ") != std::string::npos;
        const fs::path folder = nested ? Folder() / "above" / "demo" : Folder() / "demo";
        std::error_code ec;
        fs::remove_all(Folder() / "demo", ec);
        fs::remove_all(Folder() / "above", ec);
        fs::remove_all(Folder() / "target", ec);
        c.prepare(folder);
        Program demo(Folder(), "demo", Demo(folder.string()));
        EXPECT_EQ(demo.Wait(), std::optional<int>(c.status)) << demo.Stderr();
        if (c.status == kRefused) {
            // A folder above the demo's is named itself, the demo's folder otherwise.
            const bool above = c.said[0] == ',';
            const std::string told = "demo: " + (above ? folder.parent_path() : folder).string() +
                                     (above ? "" : " ") + c.said;
            EXPECT_NE(demo.Stderr().find(told), std::string::npos) << demo.Stderr();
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
    KRTEST_SKIP_IF_ROWS_NEED_ROOT(rows);
}

// The folder is checked once more right before the updater starts in it. Here the build is
// stood in for (a cmake that does nothing, a simulator tool that says nothing, an updater that
// leaves a mark where it runs), and scripts/setup is where the folder is changed while the demo
// is built: the updater starts only in the folder that was checked.
TEST_F(DemoFolderTest, AFolderChangedWhileTheDemoIsBuiltIsNotUsed) {
    KRTEST_SKIP_UNLESS_ROOT();  // the demo starts the updater with sudo otherwise
    const fs::path tree = Folder() / "tree";
    const auto script = [](const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    };
    script(Folder() / "bin/cmake", "exit 0");
    script(tree / "build/default/sim/tool/krvx-sim", "exit 0");
    script(tree / "build/default/app/krvx-updater", "touch updater-ran");
    struct Case {
        const char* name;
        std::string swap;  // what scripts/setup does, with the folder in $F
        bool started;
    };
    const Case cases[] = {
        {"left as it was", "true", true},
        {"a link swapped in", "mv \"$F\" \"$F.moved\" && ln -s \"$F.moved\" \"$F\"", false},
        {"another private folder swapped in", "mv \"$F\" \"$F.moved\" && mkdir -m 0700 \"$F\"",
         false},
        {"opened to others", "chmod 0777 \"$F\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = Folder() / "demo";
        std::error_code ec;
        fs::remove(folder, ec);
        fs::remove_all(folder, ec);
        fs::remove_all(Folder() / "demo.moved", ec);
        script(tree / "scripts/setup", "F=" + folder.string() + "\n" + c.swap);
        Program::Options options = Demo(folder.string());
        options.env["PATH"] = (Folder() / "bin").string() + ":/usr/bin:/bin";
        options.env["DISPLAY"] = "";
        options.env["WAYLAND_DISPLAY"] = "";
        Program demo(Folder(), "demo", options);
        if (c.started) {
            EXPECT_EQ(demo.Wait(), std::optional<int>(0)) << demo.Stderr();
            EXPECT_TRUE(fs::exists(folder / "updater-ran")) << demo.Stdout();
        } else {
            EXPECT_EQ(demo.Wait(), std::optional<int>(kRefused)) << demo.Stderr();
            EXPECT_NE(demo.Stderr().find("demo: " + folder.string() +
                                         " changed while the demo "
                                         "was built"),
                      std::string::npos)
                << demo.Stderr();
            EXPECT_FALSE(fs::exists(folder / "updater-ran"));
            EXPECT_FALSE(fs::exists(Folder() / "demo.moved" / "updater-ran"));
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
