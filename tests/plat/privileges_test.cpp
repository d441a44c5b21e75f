// Which starts are refused for rights above the user's, and who may update a player.
#include "plat/privileges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kNobody = 65534;
constexpr uint64_t kRawio = uint64_t{1} << 17;
constexpr uint64_t kAdmin = uint64_t{1} << 21;

TEST(PrivilegesTest, RightsAboveTheUsersAreRefusedUnlessTheUserIsRoot) {
    struct Case {
        const char* name;
        plat::ProcessRights rights;
        bool refused;
    };
    const Case cases[] = {
        {"a user", {false, 1000, 1000, 0, 0}, false},
        {"root through sudo or pkexec", {false, 0, 0, ~uint64_t{0}, ~uint64_t{0}}, false},
        {"root without capabilities", {false, 0, 0, 0, 0}, false},
        {"a set-uid root program", {true, 1000, 0, ~uint64_t{0}, ~uint64_t{0}}, true},
        {"file capabilities", {true, 1000, 1000, kRawio | kAdmin, kRawio | kAdmin}, true},
        {"a set-gid program", {true, 1000, 1000, 0, 0}, true},
        {"capabilities inherited as ambient ones", {false, 1000, 1000, kAdmin, kAdmin}, true},
        {"capabilities permitted, not yet effective", {false, 1000, 1000, kRawio, 0}, true},
        {"root's uid kept from a set-uid parent", {false, 1000, 0, 0, 0}, true},
        {"root that ran a set-id file", {true, 0, 0, ~uint64_t{0}, ~uint64_t{0}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::HasRaisedRightsWithoutRoot(c.rights), c.refused) << c.name;
    }
}

// The process's own rights as the kernel reports them, as root and as another user.
TEST(PrivilegesTest, OnlyRootMayUpdateAndAPlainStartIsNotRefused) {
    if (geteuid() != 0) {
        EXPECT_FALSE(plat::IsAdministrator());
        EXPECT_FALSE(plat::HasRaisedRightsWithoutRoot(plat::CurrentProcessRights()));
        GTEST_SKIP() << "needs root to act as another user";
    }
    const plat::ProcessRights root = plat::CurrentProcessRights();
    EXPECT_EQ(root.realUid, 0u);
    EXPECT_NE(root.effectiveCapabilities & (kRawio | kAdmin), 0u);
    EXPECT_TRUE(plat::IsAdministrator());
    EXPECT_FALSE(plat::HasRaisedRightsWithoutRoot(root));

    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(99);
        }
        const plat::ProcessRights user = plat::CurrentProcessRights();
        const bool asExpected = !plat::IsAdministrator() && user.realUid == kNobody &&
                                user.effectiveCapabilities == 0 &&
                                !plat::HasRaisedRightsWithoutRoot(user);
        _exit(asExpected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
