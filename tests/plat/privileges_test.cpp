// Which starts are refused for rights above the user's, and who may update a player.
#include "plat/privileges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "plat/linux/privileges.h"
#include "tests/support/needs_root.h"
#include "tests/support/trace_recorder.h"

namespace {

// Used as both the group and the user id in the last test; the check there needs an id that is not
// 0.
constexpr uint32_t kNobody = 65534;
// Capability n is bit n of the 64-bit set, so 17 and 21 both lie in the low 32-bit half that
// capget returns first.
constexpr uint64_t kRawio = uint64_t{1} << 17;
constexpr uint64_t kAdmin = uint64_t{1} << 21;

TEST(PrivilegesTest, RightsAboveTheUsersAreRefusedUnlessTheUserIsRoot) {
    struct Case {
        const char* name;
        // The rows fill this in order: secure execution, real uid, effective uid, permitted set,
        // effective set.
        plat::ProcessRights rights;
        bool refused;
    };
    // Each sign is enough alone: the secure-execution flag (set-gid row), a capability in either
    // set, or an effective uid that differs from the real one. Root is let through only without
    // the flag; the last row differs from the sudo row in nothing else and is refused.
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

// The capability sets as the kernel's capget gives them, or its failure: a read that fails is
// taken as full sets, which refuses a user's start, and says why in the trace; a read that
// works traces nothing.
TEST(PrivilegesTest, CapabilitySetsThatCannotBeReadAreFullAndTraced) {
    struct Case {
        const char* name;
        plat::lnx::CapabilityRead read;
        uint64_t permitted;
        uint64_t effective;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"a read that works",
         [](cap_user_header_t, cap_user_data_t data) {
             // The two sets get different bits, so a mix-up of permitted and effective shows. The
             // high effective word is left unwritten, so the expected value also needs the
             // caller's buffer to start at zero.
             data[0].permitted = static_cast<uint32_t>(kAdmin);
             data[0].effective = static_cast<uint32_t>(kRawio);
             data[1].permitted = 1;  // capability 32
             return 0;
         },
         kAdmin | uint64_t{1} << 32,
         kRawio,
         {}},
        {"a kernel that refuses the version",
         [](cap_user_header_t, cap_user_data_t) {
             errno = EINVAL;
             return -1;
         },
         ~uint64_t{0},
         ~uint64_t{0},
         {"privileges: capget failed: errno 22 (Invalid argument)"}},
        {"a call a filter forbids",
         [](cap_user_header_t, cap_user_data_t) {
             errno = EPERM;
             return -1;
         },
         ~uint64_t{0},
         ~uint64_t{0},
         {"privileges: capget failed: errno 1 (Operation not permitted)"}},
    };
    for (const Case& c : cases) {
        // Made anew for each case and before the read, so Lines() holds only what this read
        // traced.
        krtest::TraceRecorder trace;
        plat::ProcessRights rights = plat::lnx::ProcessRightsWith(c.read);
        EXPECT_EQ(rights.permittedCapabilities, c.permitted) << c.name;
        EXPECT_EQ(rights.effectiveCapabilities, c.effective) << c.name;
        EXPECT_EQ(trace.Lines(), c.trace) << c.name;
        // The real ids and flag depend on who runs the test. Setting them to a plain user's leaves
        // the capabilities as the only possible reason for the refusal.
        rights.realUid = 1000;
        rights.effectiveUid = 1000;
        rights.secureExecution = false;
        EXPECT_TRUE(plat::HasRaisedRightsWithoutRoot(rights)) << c.name;
    }
}

// The process's own rights as the kernel reports them, as root and as another user.
TEST(PrivilegesTest, OnlyRootMayUpdateAndAPlainStartIsNotRefused) {
    if (geteuid() != 0) {
        EXPECT_FALSE(plat::IsAdministrator());
        EXPECT_FALSE(plat::HasRaisedRightsWithoutRoot(plat::CurrentProcessRights()));
        GTEST_SKIP() << krtest::kNeedsRoot;  // to act as another user
    }
    const plat::ProcessRights root = plat::CurrentProcessRights();
    EXPECT_EQ(root.realUid, 0u);
    EXPECT_NE(root.effectiveCapabilities & (kRawio | kAdmin), 0u);
    EXPECT_TRUE(plat::IsAdministrator());
    EXPECT_FALSE(plat::HasRaisedRightsWithoutRoot(root));

    // Root given up with setuid cannot be taken back, so a child does it and the test process
    // stays root for the tests after it.
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            // _exit skips the exit handlers and buffered output copied from the parent. 99 tells a
            // failed switch from a failed check, which gives 1.
            _exit(99);
        }
        const plat::ProcessRights user = plat::CurrentProcessRights();
        // A failed EXPECT here would be recorded in the child's memory only, so the result travels
        // back as the exit code.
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
