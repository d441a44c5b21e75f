#pragma once
// HID devices: the interface set of the HID class with paths in the Windows form, the report
// lengths a device's report descriptor gives, and output reports written with a time limit.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plat/device_interface.h"
#include "plat/event.h"

namespace plat {

// The HID device-interface class, as interface paths spell it.
inline constexpr const wchar_t* kHidInterfaceClass = L"{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The interface path of a HID device in the Windows form, all lower case:
// \\?\hid#vid_e5a7&pid_7d00#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
std::wstring HidInterfacePath(uint16_t vendor, uint16_t product, const std::string& instance);

// Report lengths in bytes, the report-id byte included (0: the device has no such report).
struct HidCaps {
    uint16_t usage = 0;
    uint16_t usagePage = 0;
    uint16_t inputReportByteLength = 0;
    uint16_t outputReportByteLength = 0;
    uint16_t featureReportByteLength = 0;
};

// The lengths a report descriptor gives: for each kind, one byte of report id plus the largest
// report of that kind (devices without report ids still get the leading byte, which is 0).
// Long items are skipped; Push and Pop are followed; a truncated descriptor counts what it has.
HidCaps ParseReportDescriptor(std::span<const uint8_t> descriptor);

enum class HidCapsStatus {
    Ok,
    Unavailable,  // the device's description cannot be had at all
    CapsFailed,   // the description was had but gives no capabilities (lengths stay 0)
};

class HidDeviceFile : public DeviceFile {
public:
    virtual HidCapsStatus GetCaps(HidCaps* caps, int32_t* systemError) = 0;
};

class HidBus {
public:
    virtual ~HidBus() = default;
    // The present members of the HID interface class; false when the set cannot be had.
    virtual bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) = 0;
    virtual std::unique_ptr<HidDeviceFile> Open(const std::wstring& path, OpenMode mode,
                                                int32_t* systemError) = 0;
};

// The process's HID bus (plat/services.h): one without devices until a backend is installed.
HidBus& CurrentHidBus();

// Gives a blocking write a time limit. The write runs on a helper thread that owns a copy of
// the data; when the limit passes the caller gets TimedOut at once and the helper goes on with
// its own copy. The next write waits for it first, and so does the destructor (joined before
// anything is freed), so no buffer is ever freed under a write still in the kernel.
class TimedWriter {
public:
    // Returns the bytes written, or -1 with the error in *error.
    using WriteFn = std::function<long(const uint8_t* data, size_t length, int* error)>;
    explicit TimedWriter(WriteFn write);
    ~TimedWriter();
    TimedWriter(const TimedWriter&) = delete;
    TimedWriter& operator=(const TimedWriter&) = delete;

    WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs);
    // True while a write that timed out is still in the helper's hands.
    bool IsBusy();

private:
    void Run();

    WriteFn m_write;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<uint8_t> m_buffer;  // the helper's while m_busy
    bool m_pending = false;
    bool m_busy = false;
    bool m_stop = false;
    long m_result = 0;
    int m_error = 0;
    Event m_done{true, true};
    std::thread m_thread;
};

}  // namespace plat
