#pragma once
// The program's one choice of device providers, made at start-up: when KRVX_SIMULATED_PLAYER
// names a folder, the simulated player of that folder on every bus (sim/sim_world.h); else the
// Linux providers (plat/linux/backends.h). A named folder that is not a player installs no
// devices at all, never the machine's real disks, and says why.
#include <memory>
#include <string>

#include "plat/backend.h"

namespace plat {
class MtpBus;
class RecoveryBus;
class HidBus;
class FileAccess;
class ScopedLinuxBackends;
}  // namespace plat

namespace sim {

class SimWorld;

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
    SimWorld* World() const { return m_world.get(); }

private:
    std::unique_ptr<SimWorld> m_world;
    std::unique_ptr<plat::ScopedLinuxBackends> m_linux;
    std::string m_error;
    // Set when nothing was installed: the empty providers stood in until the destructor.
    bool m_empty = false;
    plat::StorageBackend m_previousStorage;
    plat::MtpBus* m_previousMtp = nullptr;
    plat::RecoveryBus* m_previousRecovery = nullptr;
    plat::HidBus* m_previousHid = nullptr;
    plat::FileAccess* m_previousFiles = nullptr;
};

}  // namespace sim
