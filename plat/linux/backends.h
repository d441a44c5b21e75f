#pragma once
// The program's Linux providers of every device service, made together: the volume namespace
// and block devices (sysfs, SG_IO), the MTP bus (libmtp), the recovery-class bus (libusb), the
// HID bus (hidraw), the file access (POSIX) and the device changes (udev). Start-up installs them
// as one bundle:
//   plat::lnx::LinuxBackends backends;
//   plat::ScopedServices installed(backends.AsServices());
// Nothing here touches a device until a provider is asked.
#include <filesystem>
#include <memory>

#include "plat/services.h"

namespace plat::lnx {

class SysfsVolumes;
class LinuxBlockDevices;
class LibusbRecoveryBus;
class HidrawBus;
class PosixFileAccess;
class UdevDeviceChanges;

class LinuxBackends {
public:
    // The host base folder of the file copies is `hostBase` (the current directory when empty).
    explicit LinuxBackends(const std::filesystem::path& hostBase = {});
    ~LinuxBackends();
    LinuxBackends(const LinuxBackends&) = delete;
    LinuxBackends& operator=(const LinuxBackends&) = delete;

    // Every device service; the clock stays the one in force (the system clock).
    Services AsServices() const;

private:
    std::unique_ptr<SysfsVolumes> m_volumes;
    std::unique_ptr<LinuxBlockDevices> m_devices;
    std::unique_ptr<LibusbRecoveryBus> m_recovery;
    std::unique_ptr<HidrawBus> m_hid;
    std::unique_ptr<PosixFileAccess> m_files;
    std::unique_ptr<UdevDeviceChanges> m_deviceChanges;
};

}  // namespace plat::lnx
