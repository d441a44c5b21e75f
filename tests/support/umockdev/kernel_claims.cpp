/*
 * Emulates exclusive claims on disks in front of the real system calls. Open records each
 * descriptor's path and any O_EXCL claim on it, Ioctl checks a partition rescan against those
 * records, and Close drops them, all under one mutex.
 */
#include <fcntl.h>
#include <linux/fs.h>

#include <cerrno>

#include "tests/support/umockdev/umockdev_player.h"

namespace krtest {

int KernelClaims::Open(const char* path, int flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string disk = path;
    if ((flags & O_EXCL) && m_claims.count(disk)) {
        errno = EBUSY;
        return -1;
    }
    // The lock stays held across the real open, so two exclusive opens of one path cannot both
    // pass the check above.
    const int fd = plat::lnx::SysCalls::Open(path, flags);
    if (fd < 0) {
        return fd;
    }
    m_disks[fd] = disk;
    if (flags & O_EXCL) {
        m_claims[disk] = fd;
    }
    return fd;
}

int KernelClaims::Close(int fd) {
    {
        // The records go before the real close: once closed, the number may be reused by a
        // concurrent Open, whose new entry would be erased here.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_disks.find(fd);
        if (it != m_disks.end()) {
            auto claim = m_claims.find(it->second);
            if (claim != m_claims.end() && claim->second == fd) {
                m_claims.erase(claim);
            }
            m_disks.erase(it);
        }
    }
    return plat::lnx::SysCalls::Close(fd);
}

int KernelClaims::Ioctl(int fd, unsigned long request, void* arg) {
    if (request == BLKRRPART) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_disks.find(fd);
        if (it != m_disks.end()) {
            auto claim = m_claims.find(it->second);
            // The claim's own descriptor may rescan; another descriptor of the same path gets
            // EBUSY.
            if (claim != m_claims.end() && claim->second != fd) {
                ++m_refused;
                errno = EBUSY;
                return -1;
            }
        }
    }
    return plat::lnx::SysCalls::Ioctl(fd, request, arg);
}

int KernelClaims::RefusedRescans() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

}  // namespace krtest
