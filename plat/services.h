#pragma once
// The platform services as one bundle: the clock, the volume namespace and the block devices,
// the MTP bus, the recovery-class bus, the HID bus, the file access, the ASPI library and
// vwin32 device of Windows 9x-style systems, and the device changes. The core reaches each
// through its accessor (CurrentClock(), CurrentVolumes(), CurrentBlockDevices(),
// CurrentMtpBus(), CurrentRecoveryBus(), CurrentHidBus(), CurrentFileAccess(),
// CurrentAspiLoader(), CurrentVwin32Device(), CurrentDeviceChanges()), declared in the
// service's own header.
//
// Before anything is installed every service is its stand-in: the system clock and a machine
// with nothing attached (no letters, no devices, no files). Start-up installs the Linux
// backends or the simulated player once; tests install what they built, for a scope.
//
// Installs are made from one thread at a time (start-up, a test's set-up); the accessors may be
// called from any thread, and what they return stays valid while it is installed.

namespace plat {

class Clock;
class VolumeNamespace;
class BlockDevices;
class MtpBus;
class RecoveryBus;
class HidBus;
class FileAccess;
class AspiLoader;
class Vwin32Device;
class DeviceChangeSource;

// One provider per service (not owned). In an install, a null member leaves that service as it
// is, so a test can put one bus over what is there.
struct Services {
    Clock* clock = nullptr;
    VolumeNamespace* volumes = nullptr;
    BlockDevices* blockDevices = nullptr;
    MtpBus* mtp = nullptr;
    RecoveryBus* recovery = nullptr;
    HidBus* hid = nullptr;
    FileAccess* files = nullptr;
    AspiLoader* aspi = nullptr;
    Vwin32Device* vwin32 = nullptr;
    DeviceChangeSource* deviceChanges = nullptr;
};

// The stand-ins: the system clock and a machine with nothing attached. Every member is set.
Services StandInServices();
// The providers in force now, stand-ins included. Every member is set.
Services InstalledServices();
// Installs the non-null members of `services` and returns every provider in force before, so
// that installing the result puts back exactly what was there.
[[nodiscard]] Services InstallServices(const Services& services);

// Installs services for its lifetime and puts back what was there before.
class ScopedServices {
public:
    explicit ScopedServices(const Services& services) : m_previous(InstallServices(services)) {}
    ~ScopedServices() { (void)InstallServices(m_previous); }  // returns ours
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    Services m_previous;
};

}  // namespace plat
