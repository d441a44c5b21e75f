#include "sim/backend_selection.h"

#include <cstdlib>

#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/linux/backends.h"
#include "plat/mtp.h"
#include "plat/usb_bulk.h"
#include "sim/sim_world.h"

namespace sim {

BackendSelection::BackendSelection() {
    const char* folder = std::getenv(plat::kSimulatedPlayerVariable);
    if (folder && *folder) {
        m_world = SimWorld::Open(folder, &m_error);
        if (m_world) {
            m_world->Install();
            return;
        }
        // Asked for a simulated player and not given one: better no devices at all than the
        // machine's real disks.
        m_error = std::string(plat::kSimulatedPlayerVariable) + "=" + folder +
                  " is not a simulated player: " + m_error;
        m_empty = true;
        m_previousStorage = plat::SetStorageBackend({});
        m_previousMtp = plat::SetCurrentMtpBus(nullptr);
        m_previousRecovery = plat::SetRecoveryBus(nullptr);
        m_previousHid = plat::SetHidBus(nullptr);
        m_previousFiles = plat::SetCurrentFileAccess(nullptr);
        return;
    }
    m_linux = std::make_unique<plat::ScopedLinuxBackends>();
}

BackendSelection::~BackendSelection() {
    m_world.reset();  // puts back what was there before it
    m_linux.reset();
    if (m_empty) {
        (void)plat::SetCurrentFileAccess(m_previousFiles);  // returns the empty one
        (void)plat::SetHidBus(m_previousHid);               // returns the empty one
        (void)plat::SetRecoveryBus(m_previousRecovery);     // returns the empty one
        (void)plat::SetCurrentMtpBus(m_previousMtp);        // returns the empty one
        (void)plat::SetStorageBackend(m_previousStorage);   // returns the empty one
    }
}

}  // namespace sim
