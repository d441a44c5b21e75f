// The Linux side of plat/privileges.h: the auxiliary vector's AT_SECURE, the process's uids
// and its capability sets.
#include "plat/linux/privileges.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "plat/trace.h"

namespace plat {

namespace {

constexpr const char* kBackend = "privileges";

int ReadCapabilities(cap_user_header_t header, cap_user_data_t data) {
    return static_cast<int>(syscall(SYS_capget, header, data));
}

}  // namespace

bool HasRaisedRightsWithoutRoot(const ProcessRights& rights) {
    if (rights.secureExecution) {
        return true;
    }
    const bool anyCapability = (rights.permittedCapabilities | rights.effectiveCapabilities) != 0;
    return rights.realUid != 0 && (rights.effectiveUid == 0 || anyCapability);
}

ProcessRights CurrentProcessRights() {
    return lnx::ProcessRightsWith(&ReadCapabilities);
}

bool IsAdministrator() {
    return geteuid() == 0;
}

ProcessRights lnx::ProcessRightsWith(CapabilityRead read) {
    ProcessRights rights;
    rights.secureExecution = getauxval(AT_SECURE) != 0;
    rights.realUid = static_cast<uint32_t>(getuid());
    rights.effectiveUid = static_cast<uint32_t>(geteuid());
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;  // this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (read(&header, data) == 0) {
        rights.permittedCapabilities = static_cast<uint64_t>(data[0].permitted) |
                                       static_cast<uint64_t>(data[1].permitted) << 32;
        rights.effectiveCapabilities = static_cast<uint64_t>(data[0].effective) |
                                       static_cast<uint64_t>(data[1].effective) << 32;
    } else {
        // Sets that cannot be read are taken as full: a process that cannot tell must not go on
        // as a user. The line is made only when a sink takes it (main asks before any exists).
        TraceErrno(kBackend, "capget", "", errno);
        rights.permittedCapabilities = ~uint64_t{0};
        rights.effectiveCapabilities = ~uint64_t{0};
    }
    return rights;
}

}  // namespace plat
