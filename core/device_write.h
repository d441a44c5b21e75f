#pragma once
// What the recovery-class and HID devices share: the boot image they send, and one timed write
// of a block or report of it with what its outcome means to the program.
#include <cstdint>

#include "plat/device_interface.h"

class CKrUpdater;
class CKrFwComponent;

// Creates the boot image of drive-table row `row` into *image (the caller owns it, also on a
// failure). The image's own error, -11 when there is no such image, -12 when it is empty: an
// empty image would go down as padding that the boot ROM takes for code.
[[nodiscard]] int KrLoadBootImage(CKrUpdater* owner, uint8_t row, CKrFwComponent** image);

// Writes `length` bytes within `timeoutMs`: 0 when every byte went out, -16 when the write
// timed out (the backend has cancelled it and no longer refers to the bytes), else -13 with the
// system's error in *systemError when the write could not be started. A null device is -13.
[[nodiscard]] int KrTimedDeviceWrite(plat::DeviceFile* device, const void* data, uint32_t length,
                                     uint64_t timeoutMs, int32_t* systemError);
