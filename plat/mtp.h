#pragma once
// The MTP bus: the devices attached in MTP mode and the vendor operations they accept.
//
// A player in MTP mode is no disk: the updater only reads who it is (USB ids, manufacturer,
// serial number) and sends it the maker's vendor operations, each a PTP transaction with no
// data phase. The Linux bus speaks to the device through libmtp; the simulated player serves
// the same interface from its model.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// The MTP response code "OK".
inline constexpr uint16_t kMtpResponseOk = 0x2001;
// A PTP operation carries at most five parameters.
inline constexpr size_t kMtpMaxParams = 5;

struct MtpDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // nullopt when the device could not be asked (it could not be opened, or gave no answer).
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> serialNumber;
    // Where the bus finds this device again (bus and address); meaningful to its bus only.
    uint64_t location = 0;
};

enum class [[nodiscard]] MtpStatus{
    Ok,              // the device answered; the response says how
    TransportError,  // no answer: the device is gone, timed out or could not be reached
    Unsupported,     // this bus cannot carry the request as asked
};

struct MtpResponse {
    uint16_t code = 0;
    std::vector<uint32_t> params;  // as many as the device returned
};

// One opened device. Closing it (destroying the object) ends the session.
class MtpConnection {
public:
    virtual ~MtpConnection() = default;
    // Sends a vendor operation with no data phase. `needParams`: the caller reads response
    // parameters; a bus that cannot return them refuses (Unsupported) rather than hand back
    // zeros that would read as a real answer.
    [[nodiscard]] virtual MtpStatus VendorOperation(uint16_t code,
                                                    const std::vector<uint32_t>& params,
                                                    bool needParams, MtpResponse* response) = 0;
};

class MtpBus {
public:
    virtual ~MtpBus() = default;
    // The devices attached now, in the bus's order. TransportError when the bus itself cannot
    // be enumerated (no devices is Ok with an empty list).
    [[nodiscard]] virtual MtpStatus ListDevices(std::vector<MtpDeviceInfo>* devices) = 0;
    // Opens a device of the last listing; null when it cannot be opened.
    virtual std::unique_ptr<MtpConnection> Open(const MtpDeviceInfo& device) = 0;
};

// The process's MTP bus (plat/services.h): a bus with no devices until a backend is installed.
MtpBus& CurrentMtpBus();

}  // namespace plat
