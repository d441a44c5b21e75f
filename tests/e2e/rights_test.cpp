// The program started by a user who is not root: refused as not an administrator when it has
// no rights, and refused before Qt loads anything when it was given rights above the user's (a
// set-id file, file capabilities). Each start runs a copy of the program in a folder every user
// can enter, so that the build tree's own folders do not matter.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

constexpr uint32_t kCapSysRawio = 17;
constexpr uint32_t kCapSysAdmin = 21;

// What `setcap cap_sys_rawio,cap_sys_admin+ep` writes: both capabilities permitted and raised
// at exec.
bool GiveFileCapabilities(const fs::path& file, std::string* why) {
    vfs_cap_data data{};
    data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    data.data[0].permitted = (1u << kCapSysRawio) | (1u << kCapSysAdmin);
    if (setxattr(file.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

class RightsTest : public ProgramTest {
protected:
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();  // to start the program as another user
        ProgramTest::SetUp();
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
            GTEST_SKIP() << "this process may not raise a child's rights (no_new_privs)";
        }
        // Every user may enter the test's folder; the lock folder inside stays root's.
        fs::permissions(Folder(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        m_bin = Folder() / "bin";
        fs::create_directory(m_bin);
        fs::permissions(m_bin,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The other user's runtime folder for Qt, in the test's folder: never the shared
        // /tmp/runtime-<user> Qt would make without one.
        m_runtime = Folder() / "runtime-nobody";
        fs::create_directory(m_runtime);
        fs::permissions(m_runtime, fs::perms::owner_all);
        ASSERT_EQ(chown(m_runtime.c_str(), kNobody, kNobody), 0);
        struct statvfs vfs {};
        ASSERT_EQ(statvfs(m_bin.c_str(), &vfs), 0);
        m_noSetId = (vfs.f_flag & ST_NOSUID) != 0;
    }

    // A copy of the program nobody can start, owned by root.
    fs::path CopyOfProgram(const std::string& name, fs::perms mode) {
        const fs::path copy = m_bin / name;
        fs::copy_file(KRVX_UPDATER, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, mode);
        return copy;
    }

    fs::path m_bin;
    fs::path m_runtime;
    bool m_noSetId = false;
};

constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;

TEST_F(RightsTest, AUserIsRefusedAndRaisedRightsAreRefusedBeforeQtLoadsAnything) {
    const std::string refusal = "krvx-updater: refused: started with rights above its user's";
    struct Case {
        const char* name;
        fs::perms mode;
        bool fileCapabilities;
        std::string said;
    };
    const Case cases[] = {
        {"no rights", kRunnable, false,
         "Error: You must have administrative user priveleges in order to perform a firmware "
         "update."},
        {"set-uid root", kRunnable | fs::perms::set_uid, false, refusal},
        {"set-gid root", kRunnable | fs::perms::set_gid, false, refusal},
        // Last: a file system without capabilities skips it alone.
        {"file capabilities", kRunnable, true, refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool raised = c.fileCapabilities ||
                            (c.mode & fs::perms::set_uid) != fs::perms::none ||
                            (c.mode & fs::perms::set_gid) != fs::perms::none;
        if (raised && m_noSetId) {
            GTEST_SKIP() << m_bin << " is on a file system mounted nosuid: no exec raises rights";
        }
        const fs::path program = CopyOfProgram("krvx-updater", c.mode);
        if (c.fileCapabilities) {
            std::string why;
            if (!GiveFileCapabilities(program, &why)) {
                GTEST_SKIP() << "the file system of " << m_bin
                             << " cannot hold capabilities: " << why;
            }
        }
        // A Qt that got as far as its plugins would say so (QT_DEBUG_PLUGINS) and then end for
        // the platform it cannot find; a refusal before Qt says its sentence only.
        // Given rights, the usage box would show and end with 0; without, the refusal is -58.
        Program::Options options = Base({raised ? "-?" : "/silent"});
        options.executable = program.string();
        options.asNobody = true;
        options.cwd = "/";
        options.env["XDG_RUNTIME_DIR"] = m_runtime.string();
        if (raised) {
            options.env["QT_QPA_PLATFORM"] = "krvx-planted";
            options.env["QT_QPA_PLATFORM_PLUGIN_PATH"] = (Folder() / "plugins").string();
            options.env["QT_DEBUG_PLUGINS"] = "1";
        }
        Program run(Folder(), "run", options);
        EXPECT_EQ(run.Wait(), std::optional<int>(198)) << run.Stderr();
        const std::string said = run.Stderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (raised) {
            EXPECT_EQ(said.find(refusal), 0u) << said;
            EXPECT_EQ(said.find('\n'), said.size() - 1) << "nothing but the refusal: " << said;
            EXPECT_NE(said.find("sudo krvx-updater"), std::string::npos) << said;
            EXPECT_NE(said.find("pkexec krvx-updater"), std::string::npos) << said;
        }
        fs::remove(program);
    }
}

// Started as root by sudo or pkexec, which pass no runtime folder on, or with one Qt would not
// accept: Qt is given a private one of root's beside the instance lock and warns of nothing.
TEST_F(ProgramTest, AsRootQtGetsAPrivateRuntimeFolderAndWarnsOfNothing) {
    KRTEST_SKIP_UNLESS_ROOT();  // the runtime folder is made for root only
    const fs::path open = Folder() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const fs::path theirs = Folder() / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    struct Case {
        const char* name;
        std::string runtime;  // XDG_RUNTIME_DIR ("": unset)
    };
    const Case cases[] = {
        {"none", ""},
        {"a folder anyone can write", open.string()},
        {"another user's folder", theirs.string()},
        {"a folder that is not there", (Folder() / "missing").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program::Options options = Base({"-?"});
        options.env["XDG_RUNTIME_DIR"] = c.runtime;
        Program run(Folder(), "run", options);
        EXPECT_EQ(run.Wait(), std::optional<int>(0)) << run.Stderr();
        EXPECT_EQ(run.Stderr().find("QStandardPaths"), std::string::npos) << run.Stderr();
        struct stat st {};
        ASSERT_EQ(lstat((Instances() / "runtime").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

}  // namespace
