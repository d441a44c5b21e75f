#pragma once
// The program's Linux providers of every device service, installed in one place at start-up:
// the volume namespace and block devices (sysfs, SG_IO), the MTP bus (libmtp), the
// recovery-class bus (libusb), the HID bus (hidraw) and the file access (POSIX).
#include <filesystem>
#include <memory>

namespace plat {

// Creates the Linux providers and makes them the process's; the host base folder of the file
// copies is `hostBase` (the current directory when empty). A second call changes nothing.
void InstallLinuxBackends(const std::filesystem::path& hostBase = {});
// Puts back what was installed before and destroys the Linux providers.
void UninstallLinuxBackends();
bool LinuxBackendsInstalled();

// The Linux providers installed for its lifetime.
class ScopedLinuxBackends {
public:
    explicit ScopedLinuxBackends(const std::filesystem::path& hostBase = {});
    ~ScopedLinuxBackends();
    ScopedLinuxBackends(const ScopedLinuxBackends&) = delete;
    ScopedLinuxBackends& operator=(const ScopedLinuxBackends&) = delete;

private:
    bool m_installed;
};

}  // namespace plat
