#pragma once
// Whether this process may update a player: it sends vendor commands straight to the player's
// disk (which needs CAP_SYS_RAWIO), unmounts its volumes and claims the disk (CAP_SYS_ADMIN).
// Root has both; a program given both capabilities counts as well.
#include <cstdint>

namespace plat {

inline constexpr int kCapSysRawio = 17;
inline constexpr int kCapSysAdmin = 21;

// The rule: effective uid 0, or both capabilities in the effective set.
bool IsAdministratorFor(uint32_t effectiveUid, uint64_t effectiveCapabilities);
// The rule for this process. Any thread.
bool IsAdministrator();

}  // namespace plat
