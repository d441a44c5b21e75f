/*
 * Finds attached recovery devices through libusb and writes to them with timed bulk OUT transfers.
 * LibusbRecoveryBus filters and sorts what the seam lists, resolves a path or device number to one
 * device, and wraps the opened device in a RecoveryDeviceFile. A write starts with Submit, then
 * alternates Done and HandleEvents until the completion callback sets a flag or the process clock
 * runs out. The seam and each open device share one libusb context, so libusb_exit runs only after
 * the last handle is closed. Failures reach the caller as errno values.
 */
#include "plat/linux/usb_recovery_libusb.h"

#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "plat/clock.h"
#include "plat/text.h"
#include "plat/trace.h"

namespace plat::lnx {

namespace {

constexpr int32_t kNotFound = ENOENT;  // no device by that path or name
constexpr std::string_view kBackend = "libusb";

// "LIBUSB_ERROR_ACCESS (-3)": libusb's own code, as its own field of a trace line.
std::string LibusbCodeText(int code) {
    return std::string(libusb_error_name(code)) + " (" + std::to_string(code) + ")";
}

// Owns the opened device, so destroying the file also releases the interface and closes the
// handle. The instance text only labels trace lines.
class RecoveryDeviceFile final : public DeviceFile {
public:
    RecoveryDeviceFile(std::unique_ptr<UsbDeviceSeam> device, std::string instance)
        : m_device(std::move(device)), m_instance(std::move(instance)) {}

    // Blocks until the transfer has finished, whether by itself or after a cancel, so the caller
    // may reuse `data` as soon as this returns. A refused submit returns early with nothing in
    // flight.
    WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) override {
        WriteOutcome out;
        if (const int r = m_device->Submit(data, length); r != 0) {
            // A device that was unplugged is an expected event: it is reported to the caller as
            // ENODEV but leaves no trace line.
            if (r != LIBUSB_ERROR_NO_DEVICE) {
                TraceFailure(kBackend, "libusb_submit_transfer", m_instance, LibusbCodeText(r));
            }
            out.status = WriteOutcome::Status::SubmitFailed;
            out.systemError = LibusbErrno(r);
            return out;
        }
        Clock& clock = CurrentClock();
        const uint64_t deadline = clock.NowMs() + timeoutMs;
        UsbTransferStatus status = UsbTransferStatus::Completed;
        uint32_t moved = 0;
        // Done is asked before the clock, so a transfer that finished during the last wait counts
        // as finished even if the deadline has passed. With a timeout of 0 no events are handled
        // before the cancel.
        while (!m_device->Done(&status, &moved)) {
            const uint64_t now = clock.NowMs();
            if (now >= deadline) {
                break;
            }
            // Waits for the shorter of the time left and one slice. If RealDuration maps one to
            // one, 120 ms left gives waits of 50, 50 and 20 ms when nothing completes.
            m_device->HandleEvents(std::min<std::chrono::nanoseconds>(
                clock.RealDuration(deadline - now), LibusbRecoveryBus::kEventSlice));
        }
        // The loop above ends either by completion or by the deadline; asking again tells which.
        if (!m_device->Done(&status, &moved)) {
            // Out of time: cancel, and do not return before the transfer has let go of `data`.
            m_device->Cancel();
            // There is no time limit here: libusb may still read `data` until the callback has
            // run, so leaving earlier would let it use memory the caller has taken back.
            while (!m_device->Done(&status, &moved)) {
                m_device->HandleEvents(LibusbRecoveryBus::kEventSlice);
            }
            // Once the deadline has led to a cancel, the outcome is TimedOut whatever status the
            // transfer ended with; `moved` still tells how many bytes went out.
            out.status = WriteOutcome::Status::TimedOut;
            out.transferred = moved;
            return out;
        }
        out.transferred = moved;
        if (status != UsbTransferStatus::Completed) {
            if (status != UsbTransferStatus::NoDevice) {
                TraceFailure(kBackend, "bulk OUT transfer", m_instance,
                             std::string(TransferStatusName(status)) + " after " +
                                 std::to_string(moved) + " of " + std::to_string(length) +
                                 " bytes");
            }
            // ENODEV is passed on here too, although that case was not traced.
            out.systemError = TransferStatusErrno(status);
        }
        return out;
    }

private:
    std::unique_ptr<UsbDeviceSeam> m_device;
    std::string m_instance;
};

// --- the seam over libusb (needs a device: reviewed, not run by the tests) ---

class LibusbContext {
public:
    LibusbContext() {
        const int r = libusb_init(&m_ctx);
        if (r != 0) {
            TraceFailure(kBackend, "libusb_init", "", LibusbCodeText(r));
        }
        // Remembers whether there is a context to close; libusb_exit with a null pointer would act
        // on libusb's default context instead.
        m_ok = r == 0;
    }
    ~LibusbContext() {
        if (m_ok) {
            libusb_exit(m_ctx);
        }
    }
    // A copy would call libusb_exit a second time on the same context.
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;
    bool Ok() const { return m_ok; }
    libusb_context* Get() const { return m_ctx; }

private:
    libusb_context* m_ctx = nullptr;
    bool m_ok = false;
};

// Reads only what libusb gives without opening the device, so it needs no access rights. If the
// descriptor cannot be read, vendor and product stay 0.
UsbDeviceInfo Describe(libusb_device* dev) {
    UsbDeviceInfo info;
    info.bus = libusb_get_bus_number(dev);
    // USB allows at most seven tiers, so eight entries hold any port path. A negative result from
    // libusb skips the loop and leaves the path empty, as a root hub has it.
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof(ports));
    for (int i = 0; i < n; ++i) {
        info.ports.push_back(ports[i]);
    }
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) == 0) {
        info.vendor = desc.idVendor;
        info.product = desc.idProduct;
    }
    return info;
}

// Compares place and ids together: another model plugged into the same port since the listing does
// not match, but an identical model there does.
bool SameDevice(const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
    return a.bus == b.bus && a.ports == b.ports && a.vendor == b.vendor && a.product == b.product;
}

// The first interface (alternate setting 0) with a bulk OUT endpoint.
bool FindBulkOut(libusb_device* dev, int* interfaceNumber, unsigned char* endpoint) {
    libusb_config_descriptor* config = nullptr;
    // Fails for a device that is not configured; there is then no descriptor to free.
    if (libusb_get_active_config_descriptor(dev, &config) != 0) {
        return false;
    }
    bool found = false;
    for (int i = 0; !found && i < config->bNumInterfaces; ++i) {
        if (config->interface[i].num_altsetting < 1) {
            continue;
        }
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            const bool bulk =
                (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
            // The top bit of the endpoint address gives the direction: 0x02 is OUT, 0x82 is IN.
            if (bulk && (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT) {
                *interfaceNumber = alt.bInterfaceNumber;
                *endpoint = ep.bEndpointAddress;
                found = true;
                // Leaves only the endpoint loop; `found` in the outer condition stops the search
                // through the interfaces.
                break;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Owns the handle, the claimed interface and one transfer object that is reused from write to
// write. The transfer holds a pointer to this object for its callback, so the object must outlive
// a transfer in flight.
class LibusbDevice final : public UsbDeviceSeam {
public:
    LibusbDevice(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* handle, int iface,
                 unsigned char endpoint)
        : m_ctx(std::move(ctx)), m_handle(handle), m_interface(iface), m_endpoint(endpoint) {}

    ~LibusbDevice() override {
        // The order matters: a transfer in flight must be cancelled and its callback run before it
        // is freed, and the interface must be released while the handle is still open.
        if (m_transfer) {
            if (!m_completed.load()) {
                libusb_cancel_transfer(m_transfer);
                while (!m_completed.load()) {
                    HandleEvents(LibusbRecoveryBus::kEventSlice);
                }
            }
            libusb_free_transfer(m_transfer);
        }
        libusb_release_interface(m_handle, m_interface);
        libusb_close(m_handle);
    }

    int Submit(const uint8_t* data, uint32_t length) override {
        if (!m_transfer) {
            m_transfer = libusb_alloc_transfer(0);
            if (!m_transfer) {
                return LIBUSB_ERROR_NO_MEM;
            }
        }
        // Cleared before the submit, because the callback may run on another thread that handles
        // events for the shared context before the submit returns.
        m_completed = 0;
        // No libusb time limit: the caller's clock decides, and cancels.
        libusb_fill_bulk_transfer(m_transfer, m_handle, m_endpoint, const_cast<uint8_t*>(data),
                                  static_cast<int>(length), &LibusbDevice::Completed, this, 0);
        const int r = libusb_submit_transfer(m_transfer);
        if (r != 0) {
            // A refused submit never gets a callback; without this the destructor would wait for
            // one forever.
            m_completed = 1;
        }
        return r;
    }

    void HandleEvents(std::chrono::nanoseconds timeout) override {
        // Splits the wait into seconds and microseconds: 50 ms becomes 0 and 50000. Anything below
        // one microsecond becomes 0, which only polls.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        // With the flag already set, libusb returns without waiting for events.
        int completed = m_completed.load();
        (void)libusb_handle_events_timeout_completed(m_ctx->Get(), &tv, &completed);  // polled
    }

    bool Done(UsbTransferStatus* status, uint32_t* transferred) override {
        // The transfer's fields are read only after the callback has set the flag, since libusb
        // may still change them before that.
        if (!m_completed.load()) {
            return false;
        }
        *status = static_cast<UsbTransferStatus>(m_transfer->status);
        *transferred = static_cast<uint32_t>(std::max(0, m_transfer->actual_length));
        return true;
    }

    void Cancel() override { (void)libusb_cancel_transfer(m_transfer); }  // ends in Completed

private:
    // Called by libusb from within event handling, for success, failure and cancellation alike; it
    // only sets the flag and leaves the result in the transfer for Done.
    static void LIBUSB_CALL Completed(libusb_transfer* transfer) {
        static_cast<LibusbDevice*>(transfer->user_data)->m_completed = 1;
    }

    // Members are destroyed after the destructor's body, so the context outlives the closing of
    // the handle.
    std::shared_ptr<LibusbContext> m_ctx;
    libusb_device_handle* m_handle;
    int m_interface;
    unsigned char m_endpoint;
    libusb_transfer* m_transfer = nullptr;
    // Starts as finished, because nothing is in flight before the first Submit.
    std::atomic<int> m_completed{1};
};

class LibusbSeam final : public UsbSeam {
public:
    explicit LibusbSeam(std::shared_ptr<LibusbContext> ctx) : m_ctx(std::move(ctx)) {}

    int List(std::vector<UsbDeviceInfo>* devices) override {
        devices->clear();
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx->Get(), &list);
        if (n < 0) {
            TraceFailure(kBackend, "libusb_get_device_list", "",
                         LibusbCodeText(static_cast<int>(n)));
            return static_cast<int>(n);
        }
        for (ssize_t i = 0; i < n; ++i) {
            devices->push_back(Describe(list[i]));
        }
        // The 1 also drops the list's reference on each device, which Describe no longer needs
        // because it copied the values.
        libusb_free_device_list(list, 1);
        return 0;
    }

    // Lists the devices afresh, since a UsbDeviceInfo holds no libusb reference. The first match
    // decides: if it cannot be used, its error is returned and no other device is tried.
    int Open(const UsbDeviceInfo& wanted, std::unique_ptr<UsbDeviceSeam>* out) override {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx->Get(), &list);
        if (n < 0) {
            TraceFailure(kBackend, "libusb_get_device_list", "",
                         LibusbCodeText(static_cast<int>(n)));
            return static_cast<int>(n);
        }
        const std::string instance = UsbInstance(wanted);
        // Stays as the result when no device in the list matches, meaning it has been unplugged.
        int result = LIBUSB_ERROR_NO_DEVICE;
        for (ssize_t i = 0; i < n; ++i) {
            if (!SameDevice(Describe(list[i]), wanted)) {
                continue;
            }
            int iface = 0;
            unsigned char endpoint = 0;
            if (!FindBulkOut(list[i], &iface, &endpoint)) {
                TraceFailure(kBackend, "a bulk OUT endpoint on", instance,
                             "none in the active configuration");
                result = LIBUSB_ERROR_NOT_FOUND;
                break;
            }
            libusb_device_handle* handle = nullptr;
            result = libusb_open(list[i], &handle);
            if (result != 0) {
                // Access refused is the missing udev rule; a device that left is no news.
                if (result != LIBUSB_ERROR_NO_DEVICE) {
                    TraceFailure(kBackend, "libusb_open", instance, LibusbCodeText(result));
                }
                break;
            }
            (void)libusb_set_auto_detach_kernel_driver(handle, 1);  // not on every platform
            // With auto-detach on, claiming also detaches a kernel driver from the interface, and
            // releasing it attaches the driver again.
            result = libusb_claim_interface(handle, iface);
            if (result != 0) {
                if (result != LIBUSB_ERROR_NO_DEVICE) {
                    TraceFailure(kBackend,
                                 "libusb_claim_interface " + std::to_string(iface) + " of",
                                 instance, LibusbCodeText(result));
                }
                // No LibusbDevice owns the handle yet, so it has to be closed here.
                libusb_close(handle);
                break;
            }
            *out = std::make_unique<LibusbDevice>(m_ctx, handle, iface, endpoint);
            break;
        }
        // Each way out of the loop comes through here to free the list. An opened handle keeps its
        // own reference to the device.
        libusb_free_device_list(list, 1);
        return result;
    }

private:
    std::shared_ptr<LibusbContext> m_ctx;
};

}  // namespace

std::unique_ptr<UsbSeam> MakeLibusbSeam() {
    auto ctx = std::make_shared<LibusbContext>();
    if (!ctx->Ok()) {
        return nullptr;
    }
    return std::make_unique<LibusbSeam>(std::move(ctx));
}

// Bus 1 with ports 2 and 4 gives "1-2.4"; an empty port path gives "1-".
std::string UsbInstance(const UsbDeviceInfo& device) {
    std::string s = std::to_string(device.bus) + "-";
    for (size_t i = 0; i < device.ports.size(); ++i) {
        s += (i ? "." : "") + std::to_string(device.ports[i]);
    }
    return s;
}

// A null seam is accepted; each later listing or open then fails with ENOTSUP.
LibusbRecoveryBus::LibusbRecoveryBus(std::unique_ptr<UsbSeam> seam, std::vector<UsbId> ids)
    : m_seam(std::move(seam)), m_ids(std::move(ids)) {}

int32_t LibusbErrno(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_IO:
            return EIO;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        // LIBUSB_ERROR_OTHER and codes not listed above become EIO, so a failure never turns into
        // 0.
        default:
            return EIO;
    }
}

int32_t TransferStatusErrno(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return 0;
        case UsbTransferStatus::TimedOut:
            return ETIMEDOUT;
        case UsbTransferStatus::Cancelled:
            return ECANCELED;
        case UsbTransferStatus::Stall:
            return EPIPE;
        case UsbTransferStatus::NoDevice:
            return ENODEV;
        case UsbTransferStatus::Overflow:
            return EOVERFLOW;
        case UsbTransferStatus::Error:
        default:
            return EIO;
    }
}

const char* TransferStatusName(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return "LIBUSB_TRANSFER_COMPLETED";
        case UsbTransferStatus::Error:
            return "LIBUSB_TRANSFER_ERROR";
        case UsbTransferStatus::TimedOut:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case UsbTransferStatus::Cancelled:
            return "LIBUSB_TRANSFER_CANCELLED";
        case UsbTransferStatus::Stall:
            return "LIBUSB_TRANSFER_STALL";
        case UsbTransferStatus::NoDevice:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case UsbTransferStatus::Overflow:
            return "LIBUSB_TRANSFER_OVERFLOW";
    }
    // Reached by a value outside the enum, which the cast in LibusbDevice::Done can let through.
    return "LIBUSB_TRANSFER_?";
}

bool LibusbRecoveryBus::ListRecoveryDevices(std::vector<UsbDeviceInfo>* devices,
                                            int32_t* systemError) {
    devices->clear();
    std::vector<UsbDeviceInfo> all;
    if (!m_seam) {
        // libusb_init failed when the bus was made, and said why then.
        *systemError = ENOTSUP;
        return false;
    }
    if (const int r = m_seam->List(&all); r != 0) {
        *systemError = LibusbErrno(r);
        return false;
    }
    for (const UsbDeviceInfo& d : all) {
        // Vendor and product must both match the same table entry.
        const bool known = std::any_of(m_ids.begin(), m_ids.end(), [&](const UsbId& id) {
            return id.vendor == d.vendor && id.product == d.product;
        });
        if (known) {
            devices->push_back(d);
        }
    }
    // A stable order, so that device number n names the same device from call to call.
    std::sort(devices->begin(), devices->end(), [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
        // Port paths compare element by element, a shorter one before its extensions: on one bus 2
        // comes before 2.1, and 2.1 before 3.
        return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
    });
    return true;
}

// True with no entries means that no recovery device is attached; false means that listing failed.
bool LibusbRecoveryBus::EnumerateInterfaces(std::vector<InterfaceEntry>* entries) {
    entries->clear();
    std::vector<UsbDeviceInfo> devices;
    int32_t error = 0;
    if (!ListRecoveryDevices(&devices, &error)) {
        return false;
    }
    for (const UsbDeviceInfo& d : devices) {
        entries->push_back({InterfaceEntry::Status::Ok,
                            RecoveryInterfacePath({d.vendor, d.product}, UsbInstance(d)), 0});
    }
    return true;
}

std::unique_ptr<DeviceFile> LibusbRecoveryBus::Open(const std::wstring& path, OpenMode,
                                                    int32_t* systemError) {
    // Sharing and overlapped I/O have no meaning here: a claimed interface is exclusive, and
    // every write is timed by the file itself.
    std::vector<UsbDeviceInfo> devices;
    // Resolves against the devices attached now, so a number can name another device once one that
    // sorts earlier has come or gone.
    if (!ListRecoveryDevices(&devices, systemError)) {
        return nullptr;
    }
    const UsbDeviceInfo* target = nullptr;
    if (auto n = RecoveryDeviceNumber(path)) {
        // A number past the end leaves `target` null and ends as ENOENT below.
        if (static_cast<size_t>(*n) < devices.size()) {
            target = &devices[static_cast<size_t>(*n)];
        }
    } else {
        for (const UsbDeviceInfo& d : devices) {
            // Builds the path just as EnumerateInterfaces does, so a path from there matches
            // exactly while the device stays in its port.
            if (RecoveryInterfacePath({d.vendor, d.product}, UsbInstance(d)) == path) {
                target = &d;
                break;
            }
        }
    }
    if (!target) {
        *systemError = kNotFound;
        return nullptr;
    }
    std::unique_ptr<UsbDeviceSeam> device;
    // A seam that reports success without giving a device is treated as LIBUSB_ERROR_OTHER, which
    // becomes EIO.
    if (const int r = m_seam->Open(*target, &device); r != 0 || !device) {
        *systemError = LibusbErrno(r != 0 ? r : LIBUSB_ERROR_OTHER);
        return nullptr;
    }
    return std::make_unique<RecoveryDeviceFile>(std::move(device), UsbInstance(*target));
}

}  // namespace plat::lnx
