#pragma once
// The Linux MTP bus, through libmtp. Every libmtp call goes through LibmtpApi so that the bus
// logic runs in tests against a scripted library, without a device.
#include <libmtp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "plat/mtp.h"

namespace plat::lnx {

// The libmtp calls the bus makes.
class LibmtpApi {
public:
    virtual ~LibmtpApi() = default;
    // Initialises the library; the bus calls it before every listing (once is enough for it).
    virtual void Init() = 0;
    virtual LIBMTP_error_number_t DetectRawDevices(LIBMTP_raw_device_t** devices, int* count) = 0;
    virtual void FreeRawDevices(LIBMTP_raw_device_t* devices) = 0;
    virtual LIBMTP_mtpdevice_t* OpenRawDeviceUncached(LIBMTP_raw_device_t* device) = 0;
    virtual void ReleaseDevice(LIBMTP_mtpdevice_t* device) = 0;
    // Texts allocated by the library (null when the device gave none); freed with FreeText.
    virtual char* GetManufacturerName(LIBMTP_mtpdevice_t* device) = 0;
    virtual char* GetSerialNumber(LIBMTP_mtpdevice_t* device) = 0;
    virtual void FreeText(char* text) = 0;
    // LIBMTP_Custom_Operation: 0 when the device answered "OK", else -1 with the reason on the
    // device's error stack. At most five parameters.
    virtual int CustomOperation(LIBMTP_mtpdevice_t* device, uint16_t code,
                                std::span<const uint32_t> params) = 0;
    virtual LIBMTP_error_t* GetErrorStack(LIBMTP_mtpdevice_t* device) = 0;
    virtual void ClearErrorStack(LIBMTP_mtpdevice_t* device) = 0;
};

// The real library.
LibmtpApi& RealLibmtpApi();

// The PTP code of the last PTP-layer failure on an error stack ("PTP Layer error %04x: ..."),
// or nullopt when the stack holds none.
std::optional<uint16_t> LastPtpErrorCode(const LIBMTP_error_t* stack);
// Whether a PTP code is the device's own answer (a response code) rather than a failure of
// the transport below it (libmtp's 0x02xx codes: I/O error, time-out, cancel, ...).
bool IsDeviceResponseCode(uint16_t code);

// Where a raw device sits: bus location and device number, packed.
uint64_t RawDeviceLocation(const LIBMTP_raw_device_t& device);

class LibmtpBus final : public MtpBus {
public:
    explicit LibmtpBus(LibmtpApi& api) : m_api(api) {}
    [[nodiscard]] MtpStatus ListDevices(std::vector<MtpDeviceInfo>* devices) override;
    std::unique_ptr<MtpConnection> Open(const MtpDeviceInfo& device) override;

private:
    LibmtpApi& m_api;
    std::mutex m_mutex;
    // The raw devices of the last listing, so that Open finds its device again.
    std::vector<LIBMTP_raw_device_t> m_raw;
};

// The Linux MTP bus over the real library, built on first use.
MtpBus& LinuxMtpBus();

}  // namespace plat::lnx
