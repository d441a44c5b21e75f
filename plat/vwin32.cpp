#include "plat/vwin32.h"

#include <atomic>
#include <cerrno>

namespace plat {

namespace {
std::atomic<Vwin32Device*> g_device{nullptr};
}  // namespace

SysResult MissingVwin32Device::Open(DevHandle* handle) {
    *handle = kInvalidHandle;
    return SysResult::Fail(ENOENT);
}

SysResult MissingVwin32Device::DeviceIoControl(DevHandle, uint32_t, uint8_t*, uint32_t,
                                               std::span<uint8_t>) {
    return SysResult::Fail(EBADF);
}

Vwin32Device& TheVwin32Device() {
    static MissingVwin32Device missing;
    Vwin32Device* device = g_device.load();
    return device ? *device : missing;
}

Vwin32Device* SetVwin32Device(Vwin32Device* device) {
    return g_device.exchange(device);
}

}  // namespace plat
