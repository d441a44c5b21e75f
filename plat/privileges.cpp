/*
 * Judges whether the process has the rights to update a player, from its effective uid and
 * effective capabilities. The rule itself takes plain numbers, so it can be evaluated without
 * asking the kernel.
 */
#include "plat/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

bool IsAdministratorFor(uint32_t effectiveUid, uint64_t effectiveCapabilities) {
    const uint64_t needed = (uint64_t{1} << kCapSysRawio) | (uint64_t{1} << kCapSysAdmin);
    // Without uid 0, both capabilities must be present; one alone does not pass.
    return effectiveUid == 0 || (effectiveCapabilities & needed) == needed;
}

bool IsAdministrator() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;  // this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    uint64_t effective = 0;
    // The kernel returns the set as two 32-bit halves, joined here with data[1] on top. If the
    // call fails, the set stays 0 and only uid 0 passes.
    if (syscall(SYS_capget, &header, data) == 0) {
        effective = static_cast<uint64_t>(data[0].effective) |
                    static_cast<uint64_t>(data[1].effective) << 32;
    }
    return IsAdministratorFor(static_cast<uint32_t>(geteuid()), effective);
}

}  // namespace plat
