#include "plat/linux/backends.h"

#include <mutex>
#include <system_error>

#include "plat/backend.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/linux/file_access_posix.h"
#include "plat/linux/hidraw.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/linux/sg_io_port.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/linux/usb_recovery_libusb.h"
#include "plat/mtp.h"
#include "plat/usb_bulk.h"

namespace plat {

namespace {

struct LinuxBackends {
    std::unique_ptr<lnx::SysfsVolumes> volumes;
    std::unique_ptr<lnx::LinuxBlockDevices> devices;
    std::unique_ptr<linux_backend::LibusbRecoveryBus> recovery;
    std::unique_ptr<linux_backend::HidrawBus> hid;
    std::unique_ptr<PosixFileAccess> files;
    // What was installed before, put back by the uninstall.
    StorageBackend previousStorage;
    MtpBus* previousMtp = nullptr;
    RecoveryBus* previousRecovery = nullptr;
    HidBus* previousHid = nullptr;
    FileAccess* previousFiles = nullptr;
};

std::mutex g_mutex;
std::unique_ptr<LinuxBackends> g_installed;

}  // namespace

void InstallLinuxBackends(const std::filesystem::path& hostBase) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) {
        return;
    }
    auto b = std::make_unique<LinuxBackends>();
    b->volumes = std::make_unique<lnx::SysfsVolumes>();
    b->devices = std::make_unique<lnx::LinuxBlockDevices>(b->volumes.get());
    b->recovery = std::make_unique<linux_backend::LibusbRecoveryBus>();
    b->hid = std::make_unique<linux_backend::HidrawBus>();
    std::filesystem::path base = hostBase;
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::current_path(ec);  // empty on failure: the base opens nothing
    }
    lnx::SysfsVolumes* volumes = b->volumes.get();
    b->files = std::make_unique<PosixFileAccess>(base, [volumes](wchar_t letter) {
        const auto record = volumes->Resolve(letter);
        return record ? record->volumeNode : std::string();
    });
    b->previousStorage = SetStorageBackend({b->volumes.get(), b->devices.get()});
    b->previousMtp = SetCurrentMtpBus(&libmtp::LinuxMtpBus());
    b->previousRecovery = SetRecoveryBus(b->recovery.get());
    b->previousHid = SetHidBus(b->hid.get());
    b->previousFiles = SetCurrentFileAccess(b->files.get());
    g_installed = std::move(b);
}

void UninstallLinuxBackends() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_installed) {
        return;
    }
    // The previous providers go back before these are destroyed, so that nothing is left
    // pointing at them.
    (void)SetStorageBackend(g_installed->previousStorage);   // returns ours
    (void)SetCurrentMtpBus(g_installed->previousMtp);        // returns ours
    (void)SetRecoveryBus(g_installed->previousRecovery);     // returns ours
    (void)SetHidBus(g_installed->previousHid);               // returns ours
    (void)SetCurrentFileAccess(g_installed->previousFiles);  // returns ours
    g_installed.reset();
}

bool LinuxBackendsInstalled() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_installed != nullptr;
}

ScopedLinuxBackends::ScopedLinuxBackends(const std::filesystem::path& hostBase)
    : m_installed(!LinuxBackendsInstalled()) {
    if (m_installed) {
        InstallLinuxBackends(hostBase);
    }
}

ScopedLinuxBackends::~ScopedLinuxBackends() {
    if (m_installed) {
        UninstallLinuxBackends();
    }
}

}  // namespace plat
