#pragma once
// The provider of the volume namespace and the block devices the core works with. It is chosen
// once at start-up: the simulated player when KRVX_SIMULATED_PLAYER names a player folder, else
// the Linux backend. Tests install the one they built.
#include "plat/block_device.h"
#include "plat/volumes.h"

namespace plat {

inline constexpr const char* kSimulatedPlayerVariable = "KRVX_SIMULATED_PLAYER";

struct StorageBackend {
    IVolumeNamespace* volumes = nullptr;
    IBlockDevices* blockDevices = nullptr;
};

// The current providers. Before one is installed: an empty machine (no letters, every open
// fails with ENODEV).
IVolumeNamespace& Volumes();
IBlockDevices& BlockDevices();

// Installs a backend (not owned; null members restore the empty machine). Returns the previous.
StorageBackend SetStorageBackend(StorageBackend backend);

// Installs a backend for its lifetime (tests).
class ScopedStorageBackend {
public:
    explicit ScopedStorageBackend(StorageBackend backend)
        : m_previous(SetStorageBackend(backend)) {}
    ~ScopedStorageBackend() { (void)SetStorageBackend(m_previous); }
    ScopedStorageBackend(const ScopedStorageBackend&) = delete;
    ScopedStorageBackend& operator=(const ScopedStorageBackend&) = delete;

private:
    StorageBackend m_previous;
};

}  // namespace plat
