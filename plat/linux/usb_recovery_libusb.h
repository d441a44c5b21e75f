#pragma once
// The recovery-class device on Linux, through libusb-1.0: the devices whose USB ids are in the
// recovery table, in a stable order (bus, then port path), each under an interface path in the
// Windows form and under the numbered device name of its place in that order. A write is one
// bulk OUT transfer to the device's first bulk OUT endpoint, timed on the process clock; one
// that times out is cancelled and its completion reaped before the call returns.
//
// libusb itself sits behind a small seam so that everything above it can be checked without
// a device. The system error the bus and its files give is an errno value, which the program's
// texts explain; libusb's own code, and which call gave it, go to the trace (plat/trace.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plat/usb_bulk.h"

namespace plat::lnx {

struct UsbDeviceInfo {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;  // port numbers from the root hub down
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// Transfer results, as libusb_transfer_status numbers them.
enum class UsbTransferStatus : int {
    Completed = 0,
    Error = 1,
    TimedOut = 2,
    Cancelled = 3,
    Stall = 4,
    NoDevice = 5,
    Overflow = 6,
};

// One opened device with its bulk OUT interface claimed. At most one transfer at a time.
class UsbDeviceSeam {
public:
    virtual ~UsbDeviceSeam() = default;
    // Starts one bulk OUT transfer of `data` (which must stay valid until Done); 0 or a
    // libusb error code.
    virtual int Submit(const uint8_t* data, uint32_t length) = 0;
    // Runs pending completions, waiting at most `timeout` of real time for one.
    virtual void HandleEvents(std::chrono::nanoseconds timeout) = 0;
    // True once the transfer has finished, with its status and the bytes it moved.
    virtual bool Done(UsbTransferStatus* status, uint32_t* transferred) = 0;
    // Asks for the transfer in flight to end; it still finishes through HandleEvents.
    virtual void Cancel() = 0;
};

class UsbSeam {
public:
    virtual ~UsbSeam() = default;
    // The attached devices; 0 or a libusb error code.
    virtual int List(std::vector<UsbDeviceInfo>* devices) = 0;
    // Opens a device and claims its first interface with a bulk OUT endpoint; 0 or a libusb
    // error code.
    virtual int Open(const UsbDeviceInfo& device, std::unique_ptr<UsbDeviceSeam>* out) = 0;
};

// The errno value of a libusb error code and of a transfer's status.
int32_t LibusbErrno(int code);
int32_t TransferStatusErrno(UsbTransferStatus status);
const char* TransferStatusName(UsbTransferStatus status);

// The seam over the real libusb (null when libusb cannot be initialised).
std::unique_ptr<UsbSeam> MakeLibusbSeam();

// The instance part of a device's interface path: "<bus>-<port>.<port>...".
std::string UsbInstance(const UsbDeviceInfo& device);

class LibusbRecoveryBus final : public RecoveryBus {
public:
    // Completions are looked for at least this often, so that the process clock decides when
    // a write has run out of time.
    static constexpr std::chrono::milliseconds kEventSlice{50};

    explicit LibusbRecoveryBus(std::unique_ptr<UsbSeam> seam = MakeLibusbSeam(),
                               std::vector<UsbId> ids = RecoveryUsbIds());

    bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) override;
    std::unique_ptr<DeviceFile> Open(const std::wstring& path, OpenMode mode,
                                     int32_t* systemError) override;

private:
    // The recovery devices present now, in their stable order.
    bool ListRecoveryDevices(std::vector<UsbDeviceInfo>* devices, int32_t* systemError);

    std::unique_ptr<UsbSeam> m_seam;
    std::vector<UsbId> m_ids;
};

}  // namespace plat::lnx
