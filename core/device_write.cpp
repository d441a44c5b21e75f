/*
 * Prepares a boot image and sends pieces of it to a device, reducing each outcome to one program
 * error code.
 */
#include "core/device_write.h"

#include <new>

#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/updater.h"

int KrLoadBootImage(CKrUpdater* owner, uint8_t row, CKrFwComponent** image) {
    *image =
        new (std::nothrow) CKrFwComponent(owner, row, owner->GetLanguageId(), "CKrFwComponent");
    if (!*image) {
        return kErrNoMemory;
    }
    // The image's own error goes first, so that a failed load is reported by its cause and not as
    // a missing or empty image.
    if (const int e = (*image)->GetLastError(); e != 0) {
        return e;
    }
    if ((*image)->GetImageKind() == kImageNone) {
        return kErrCannotOpenFirmwareFile;
    }
    if ((*image)->GetSize() == 0) {
        return kErrCannotReadFirmwareFile;
    }
    return 0;
}

int KrTimedDeviceWrite(plat::DeviceFile* device, const void* data, uint32_t length,
                       uint64_t timeoutMs, int32_t* systemError) {
    if (!device) {
        return kErrCannotWriteFirmwareData;
    }
    const plat::WriteOutcome out =
        device->Write(static_cast<const uint8_t*>(data), length, timeoutMs);
    // Only a write that could not start fills *systemError; the other outcomes leave it as the
    // caller set it.
    switch (out.status) {
        case plat::WriteOutcome::Status::SubmitFailed:
            *systemError = out.systemError;
            return kErrCannotWriteFirmwareData;
        case plat::WriteOutcome::Status::TimedOut:
            return kErrDeviceWriteTimeout;
        case plat::WriteOutcome::Status::Completed:
            break;
    }
    // A completed write can still be short: 500 of 512 bytes counts as a failure.
    return out.systemError == 0 && out.transferred == length ? 0 : kErrCannotWriteFirmwareData;
}
