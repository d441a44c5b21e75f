#pragma once
// One timed write of a boot image block or report to a recovery-class or HID device, and what
// its outcome means to the program.
#include <cstdint>

#include "plat/device_interface.h"

// Writes `length` bytes within `timeoutMs`: 0 when every byte went out, -16 when the write
// timed out (the backend has cancelled it and no longer refers to the bytes), else -13 with the
// system's error in *systemError when the write could not be started. A null device is -13.
[[nodiscard]] int KrTimedDeviceWrite(plat::DeviceFile* device, const void* data, uint32_t length,
                                     uint64_t timeoutMs, int32_t* systemError);
