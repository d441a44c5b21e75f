/*
 * Creates the Linux providers and lends them out as one set of plain pointers; the volume provider
 * is shared, as both the block devices and the file access look things up through it.
 */
#include "plat/linux/backends.h"

#include "plat/current_folder.h"
#include "plat/linux/file_access_posix.h"
#include "plat/linux/hidraw.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/linux/sg_io_port.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/linux/udev_device_changes.h"
#include "plat/linux/usb_recovery_libusb.h"

namespace plat::lnx {

LinuxBackends::LinuxBackends(const std::filesystem::path& hostBase)
    : m_volumes(std::make_unique<SysfsVolumes>()),
      m_devices(std::make_unique<LinuxBlockDevices>(m_volumes.get())),
      m_recovery(std::make_unique<LibusbRecoveryBus>()),
      m_hid(std::make_unique<HidrawBus>()),
      m_deviceChanges(std::make_unique<UdevDeviceChanges>()) {
    // The callback keeps this plain pointer, which stays valid because m_volumes is declared
    // before m_files and so is destroyed after it.
    SysfsVolumes* volumes = m_volumes.get();
    m_files = std::make_unique<PosixFileAccess>(
        hostBase.empty() ? plat::CurrentFolder() : hostBase, [volumes](wchar_t letter) {
            const auto record = volumes->Resolve(letter);
            // A letter that resolves to no volume gives an empty node name.
            return record ? record->volumeNode : std::string();
        });
}

// Defined here, where the provider types are complete; the header only declares them.
LinuxBackends::~LinuxBackends() = default;

// The result owns nothing, so it must not be used after this object is gone.
Services LinuxBackends::AsServices() const {
    Services services;
    services.volumes = m_volumes.get();
    services.blockDevices = m_devices.get();
    services.mtp = &LinuxMtpBus();
    services.recovery = m_recovery.get();
    services.hid = m_hid.get();
    services.files = m_files.get();
    // Linux has no ASPI library and no vwin32 device: the legacy transport's load fails as on
    // a Windows system without them.
    services.aspi = StandInServices().aspi;
    services.vwin32 = StandInServices().vwin32;
    services.deviceChanges = m_deviceChanges.get();
    return services;
}

}  // namespace plat::lnx
