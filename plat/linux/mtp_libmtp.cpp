/*
 * Lists MTP devices through libmtp and runs vendor operations on an opened one. ListDevices must
 * come before Open: it stores the detected raw devices in m_raw, and Open looks there for the one
 * at the requested location. One mutex guards both methods, since they share that list. Open
 * returns a LibmtpConnection that holds the library's device handle until it is destroyed. Its
 * operations turn libmtp's result and error stack into either a response code from the device or a
 * transport error.
 */
#include "plat/linux/mtp_libmtp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "plat/text.h"
#include "plat/trace.h"

namespace plat::lnx {

namespace {

constexpr std::string_view kBackend = "libmtp";

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator without a case. A value outside the enum falls through to the text at the end.
const char* LibmtpErrorName(LIBMTP_error_number_t e) {
    switch (e) {
        case LIBMTP_ERROR_NONE:
            return "LIBMTP_ERROR_NONE";
        case LIBMTP_ERROR_GENERAL:
            return "LIBMTP_ERROR_GENERAL";
        case LIBMTP_ERROR_PTP_LAYER:
            return "LIBMTP_ERROR_PTP_LAYER";
        case LIBMTP_ERROR_USB_LAYER:
            return "LIBMTP_ERROR_USB_LAYER";
        case LIBMTP_ERROR_MEMORY_ALLOCATION:
            return "LIBMTP_ERROR_MEMORY_ALLOCATION";
        case LIBMTP_ERROR_NO_DEVICE_ATTACHED:
            return "LIBMTP_ERROR_NO_DEVICE_ATTACHED";
        case LIBMTP_ERROR_STORAGE_FULL:
            return "LIBMTP_ERROR_STORAGE_FULL";
        case LIBMTP_ERROR_CONNECTING:
            return "LIBMTP_ERROR_CONNECTING";
        case LIBMTP_ERROR_CANCELLED:
            return "LIBMTP_ERROR_CANCELLED";
    }
    return "LIBMTP_ERROR_?";
}

// "LIBMTP_ERROR_CONNECTING (8)": libmtp's own code, as its own field of a trace line.
std::string LibmtpCodeText(LIBMTP_error_number_t e) {
    return Format("%s (%d)", LibmtpErrorName(e), static_cast<int>(e));
}

// "bus 1 device 5", as libmtp names a raw device.
std::string RawDeviceName(const LIBMTP_raw_device_t& device) {
    return Format("bus %u device %u", static_cast<unsigned>(device.bus_location),
                  static_cast<unsigned>(device.devnum));
}

// The texts of a device's error stack, "; " between them.
std::string ErrorStackText(const LIBMTP_error_t* stack) {
    // Entries are joined in list order, each as its code followed by its text if it has one. A
    // null stack gives a fixed phrase, so the trace line still has a reason in it.
    std::string text;
    for (const LIBMTP_error_t* e = stack; e != nullptr; e = e->next) {
        if (!text.empty()) {
            text += "; ";
        }
        text += LibmtpCodeText(e->errornumber);
        if (e->error_text != nullptr) {
            text += Format(" %s", e->error_text);
        }
    }
    return text.empty() ? std::string("an empty error stack") : text;
}

class RealApi final : public LibmtpApi {
public:
    void Init() override {
        // ListDevices calls Init on every listing; the flag lets the library's initialisation run
        // once for this object.
        std::call_once(m_initOnce, [] { LIBMTP_Init(); });
    }
    LIBMTP_error_number_t DetectRawDevices(LIBMTP_raw_device_t** devices, int* count) override {
        return LIBMTP_Detect_Raw_Devices(devices, count);
    }
    // libmtp allocates the detected array with malloc and leaves it to the caller, hence free and
    // not delete.
    void FreeRawDevices(LIBMTP_raw_device_t* devices) override { std::free(devices); }
    LIBMTP_mtpdevice_t* OpenRawDeviceUncached(LIBMTP_raw_device_t* device) override {
        return LIBMTP_Open_Raw_Device_Uncached(device);
    }
    void ReleaseDevice(LIBMTP_mtpdevice_t* device) override { LIBMTP_Release_Device(device); }
    char* GetManufacturerName(LIBMTP_mtpdevice_t* device) override {
        return LIBMTP_Get_Manufacturername(device);
    }
    char* GetSerialNumber(LIBMTP_mtpdevice_t* device) override {
        return LIBMTP_Get_Serialnumber(device);
    }
    void FreeText(char* text) override { std::free(text); }
    int CustomOperation(LIBMTP_mtpdevice_t* device, uint16_t code,
                        std::span<const uint32_t> p) override {
        // The library takes its parameters as C variadic arguments.
        switch (p.size()) {
            // A span cannot be expanded into variadic arguments, so each count has its own call,
            // and the count passed must match the arguments that follow it. More than five
            // parameters give -1 without reaching the library, which leaves the error stack as it
            // was.
            case 0:
                return LIBMTP_Custom_Operation(device, code, 0);
            case 1:
                return LIBMTP_Custom_Operation(device, code, 1, p[0]);
            case 2:
                return LIBMTP_Custom_Operation(device, code, 2, p[0], p[1]);
            case 3:
                return LIBMTP_Custom_Operation(device, code, 3, p[0], p[1], p[2]);
            case 4:
                return LIBMTP_Custom_Operation(device, code, 4, p[0], p[1], p[2], p[3]);
            case 5:
                return LIBMTP_Custom_Operation(device, code, 5, p[0], p[1], p[2], p[3], p[4]);
            default:
                return -1;
        }
    }
    LIBMTP_error_t* GetErrorStack(LIBMTP_mtpdevice_t* device) override {
        return LIBMTP_Get_Errorstack(device);
    }
    void ClearErrorStack(LIBMTP_mtpdevice_t* device) override { LIBMTP_Clear_Errorstack(device); }

private:
    std::once_flag m_initOnce;
};

// Owns a libmtp text.
std::optional<std::wstring> TakeText(LibmtpApi& api, char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::wstring wide = FromUtf8(text);
    api.FreeText(text);
    return wide;
}

// Sole owner of an opened device, which the destructor releases; a copy would release the same
// handle twice, so copying is deleted. The api is held by reference and must outlive the
// connection.
class LibmtpConnection final : public MtpConnection {
public:
    LibmtpConnection(LibmtpApi& api, LIBMTP_mtpdevice_t* device, std::string name)
        : m_api(api), m_device(device), m_name(std::move(name)) {}
    ~LibmtpConnection() override { m_api.ReleaseDevice(m_device); }
    LibmtpConnection(const LibmtpConnection&) = delete;
    LibmtpConnection& operator=(const LibmtpConnection&) = delete;

    // MtpStatus::Ok means that the device answered, not that it agreed: callers must also look at
    // response->code. A refused request returns before *response is touched.
    MtpStatus VendorOperation(uint16_t code, const std::vector<uint32_t>& params, bool needParams,
                              MtpResponse* response) override {
        // libmtp keeps the response code of a failed operation on its error stack but drops
        // the response parameters of every operation: a request that needs them is refused.
        if (needParams || params.size() > kMtpMaxParams) {
            return MtpStatus::Unsupported;
        }
        *response = {};
        // Entries left by an earlier operation would otherwise be read as the reason for this
        // one's failure.
        m_api.ClearErrorStack(m_device);
        if (m_api.CustomOperation(m_device, code, params) == 0) {
            response->code = kMtpResponseOk;
            return MtpStatus::Ok;
        }
        const LIBMTP_error_t* stack = m_api.GetErrorStack(m_device);
        const std::optional<uint16_t> ptp = LastPtpErrorCode(stack);
        // A stack entry "PTP Layer error 2005: ..." ends here with response code 0x2005 and status
        // Ok. With 02ff in its place the code is no device answer, and the result is
        // TransportError.
        if (ptp && IsDeviceResponseCode(*ptp)) {
            m_api.ClearErrorStack(m_device);
            response->code = *ptp;  // the device's own answer: the core judges it
            return MtpStatus::Ok;
        }
        // The stack has to be turned into text before it is cleared, because ErrorStackText walks
        // the library's own entries.
        TraceFailure(kBackend, Format("LIBMTP_Custom_Operation 0x%04X on", code), m_name,
                     ErrorStackText(stack));
        m_api.ClearErrorStack(m_device);
        return MtpStatus::TransportError;
    }

private:
    LibmtpApi& m_api;
    LIBMTP_mtpdevice_t* m_device;
    std::string m_name;
};

}  // namespace

LibmtpApi& RealLibmtpApi() {
    static RealApi api;
    return api;
}

// Walks the whole list and overwrites the result at each match, so the entry furthest along wins.
// Entries of another layer, without text or in another form are skipped and leave an earlier match
// in place.
std::optional<uint16_t> LastPtpErrorCode(const LIBMTP_error_t* stack) {
    static constexpr std::string_view kPrefix = "PTP Layer error ";
    std::optional<uint16_t> code;
    for (const LIBMTP_error_t* e = stack; e != nullptr; e = e->next) {
        if (e->errornumber != LIBMTP_ERROR_PTP_LAYER || e->error_text == nullptr) {
            continue;
        }
        const std::string_view text = e->error_text;
        // On a text shorter than the prefix, substr returns what there is, and the comparison
        // fails without an exception.
        if (text.substr(0, kPrefix.size()) != kPrefix) {
            continue;
        }
        // Exactly four hexadecimal digits follow, then ':'.
        const std::string_view digits = text.substr(kPrefix.size(), 5);
        // Four digits and the colon make five characters. A shorter rest is refused before
        // digits[4] is read, and a longer number such as "20051:" fails because its fifth
        // character is a digit.
        if (digits.size() != 5 || digits[4] != ':') {
            continue;
        }
        if (const std::optional<uint32_t> value = ParseHex(digits.substr(0, 4), 4)) {
            code = static_cast<uint16_t>(*value);
        }
    }
    return code;
}

bool IsDeviceResponseCode(uint16_t code) {
    // PTP's standard response codes are 0x2000-0x2FFF, the MTP and vendor extensions' ones
    // 0xA000-0xAFFF.
    return (code & 0xF000) == 0x2000 || (code & 0xF000) == 0xA000;
}

uint64_t RawDeviceLocation(const LIBMTP_raw_device_t& device) {
    // The device number takes the low eight bits and the bus the bits above: bus 1 device 5 gives
    // 0x105. Widening before the shift keeps the high bits of the bus location.
    return (static_cast<uint64_t>(device.bus_location) << 8) | device.devnum;
}

// Both lists are emptied first, so after a failed detection Open finds nothing from an older
// listing. No device attached counts as success with an empty list. The array from the library is
// freed on each return path if it is not null.
MtpStatus LibmtpBus::ListDevices(std::vector<MtpDeviceInfo>* devices) {
    std::lock_guard<std::mutex> lock(m_mutex);
    devices->clear();
    m_raw.clear();
    m_api.Init();
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    const LIBMTP_error_number_t e = m_api.DetectRawDevices(&raw, &count);
    if (e == LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
        if (raw != nullptr) {
            m_api.FreeRawDevices(raw);
        }
        return MtpStatus::Ok;
    }
    if (e != LIBMTP_ERROR_NONE) {
        TraceFailure(kBackend, "LIBMTP_Detect_Raw_Devices", "", LibmtpCodeText(e));
        if (raw != nullptr) {
            m_api.FreeRawDevices(raw);
        }
        return MtpStatus::TransportError;
    }
    for (int i = 0; raw != nullptr && i < count; ++i) {
        MtpDeviceInfo info;
        info.vendorId = raw[i].device_entry.vendor_id;
        info.productId = raw[i].device_entry.product_id;
        info.location = RawDeviceLocation(raw[i]);
        // A device that cannot be opened (another program may hold it) tells nothing about
        // itself and so cannot match.
        if (LIBMTP_mtpdevice_t* device = m_api.OpenRawDeviceUncached(&raw[i])) {
            info.manufacturer = TakeText(m_api, m_api.GetManufacturerName(device));
            info.serialNumber = TakeText(m_api, m_api.GetSerialNumber(device));
            m_api.ReleaseDevice(device);
        } else {
            // libmtp says no more than that; its own messages went to stderr.
            TraceFailure(
                kBackend, "LIBMTP_Open_Raw_Device_Uncached", RawDeviceName(raw[i]),
                Format("no device (vendor %04X, product %04X)", info.vendorId, info.productId));
        }
        // Stored by value, because the array is freed below. A device that could not be opened is
        // listed too, with its ids and location but no texts.
        m_raw.push_back(raw[i]);
        devices->push_back(std::move(info));
    }
    if (raw != nullptr) {
        m_api.FreeRawDevices(raw);
    }
    return MtpStatus::Ok;
}

// Devices are matched by location alone, against the last listing. One that has come back under a
// new device number is not found until ListDevices runs again. Null means either an unknown
// location, which is not traced, or a failed open, which is.
std::unique_ptr<MtpConnection> LibmtpBus::Open(const MtpDeviceInfo& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (LIBMTP_raw_device_t& raw : m_raw) {
        if (RawDeviceLocation(raw) != device.location) {
            continue;
        }
        LIBMTP_mtpdevice_t* opened = m_api.OpenRawDeviceUncached(&raw);
        if (opened == nullptr) {
            TraceFailure(kBackend, "LIBMTP_Open_Raw_Device_Uncached", RawDeviceName(raw),
                         "no device");
            return nullptr;
        }
        // The connection takes over the opened handle and releases it when destroyed.
        return std::make_unique<LibmtpConnection>(m_api, opened, RawDeviceName(raw));
    }
    return nullptr;
}

MtpBus& LinuxMtpBus() {
    // The api object is complete before the bus that refers to it is constructed, so at exit it is
    // destroyed after the bus.
    static LibmtpBus bus(RealLibmtpApi());
    return bus;
}

}  // namespace plat::lnx
