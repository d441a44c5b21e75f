#pragma once
// The program's one choice of device providers, made at start-up: when KRVX_SIMULATED_PLAYER
// names a folder, the simulated player of that folder on every bus (sim/sim_world.h); else the
// Linux providers (plat/linux/backends.h). A named folder that is not a player installs no
// devices at all, never the machine's real disks, and says why. What was in force before comes
// back when the selection goes.
#include <memory>
#include <optional>
#include <string>

#include "plat/services.h"

namespace plat::lnx {
class LinuxBackends;
}  // namespace plat::lnx

namespace sim {
class SimWorld;
}  // namespace sim

namespace app {

class BackendSelection {
public:
    BackendSelection();
    ~BackendSelection();
    BackendSelection(const BackendSelection&) = delete;
    BackendSelection& operator=(const BackendSelection&) = delete;

    bool IsSimulated() const { return m_world != nullptr; }
    bool IsLinux() const { return m_linux != nullptr; }
    // Why the named folder could not be used ("" when it could, or none was named).
    const std::string& Error() const { return m_error; }
    // The simulated world, or null.
    sim::SimWorld* World() const { return m_world.get(); }

private:
    std::unique_ptr<sim::SimWorld> m_world;
    std::unique_ptr<plat::lnx::LinuxBackends> m_linux;
    std::string m_error;
    // The Linux providers or none installed; declared last, so that it is undone before the
    // providers it installed are destroyed. (A world puts back what it replaced itself.)
    std::optional<plat::ScopedServices> m_installed;
};

}  // namespace app
