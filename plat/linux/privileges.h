#pragma once
// The Linux side of plat/privileges.h, with the one call a test replaces: the read of the
// capability sets.
#include <linux/capability.h>

#include "plat/privileges.h"

namespace plat::lnx {

// capget(2)'s form: 0, or -1 with errno set.
using CapabilityRead = int (*)(cap_user_header_t header, cap_user_data_t data);

// This process's rights with its capability sets read through `read`. Sets that cannot be read
// are taken as full (a process that cannot tell must not go on as a user), and the failure is
// traced as "privileges: capget failed: <errno>". Any thread.
ProcessRights ProcessRightsWith(CapabilityRead read);

}  // namespace plat::lnx
