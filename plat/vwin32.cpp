/*
 * Stands in for a system without the vwin32 device: opening fails with ENOENT, control calls with
 * EBADF.
 */
#include "plat/vwin32.h"

#include <cerrno>

namespace plat {

SysResult MissingVwin32Device::Open(DevHandle* handle) {
    *handle = kInvalidHandle;
    return SysResult::Fail(ENOENT);
}

SysResult MissingVwin32Device::DeviceIoControl(DevHandle, uint32_t, uint8_t*, uint32_t,
                                               std::span<uint8_t>) {
    return SysResult::Fail(EBADF);
}

}  // namespace plat
