#include "app/backend_selection.h"

#include "plat/current_folder.h"
#include "plat/environment.h"
#include "plat/linux/backends.h"
#include "plat/linux/file_access_posix.h"
#include "sim/sim_world.h"

namespace app {

namespace {

// The host side of the simulated player's file copies: the host's own folders from the current
// directory, never a volume (the player's volumes are the world's).
std::unique_ptr<plat::FileAccess> HostFolders() {
    // An unknown current folder is empty: the host base opens nothing then.
    return std::make_unique<plat::lnx::PosixFileAccess>(plat::CurrentFolder(),
                                                        [](wchar_t) { return std::string(); });
}

}  // namespace

BackendSelection::BackendSelection() {
    const std::string folder = plat::SimulatedPlayerFolder();
    if (!folder.empty()) {
        m_world = sim::SimWorld::Open(folder, &m_error);
        if (m_world) {
            m_world->SetHostFiles(HostFolders());
            m_world->Install();                                              // until the world goes
            sim::PutOnTheWire(*m_world, plat::SimulatedWireFile().c_str());  // bench/
            return;
        }
        // Asked for a simulated player and not given one: better no devices at all than the
        // machine's real disks.
        m_error = std::string(plat::kSimulatedPlayerVariable) + "=" + folder +
                  " is not a simulated player: " + m_error;
        plat::Services none = plat::StandInServices();
        none.clock = nullptr;  // the clock in force stays
        m_installed.emplace(none);
        return;
    }
    m_linux = std::make_unique<plat::lnx::LinuxBackends>();
    m_installed.emplace(m_linux->AsServices());
}

BackendSelection::~BackendSelection() = default;

}  // namespace app
