// An MTP bus whose devices, manufacturer and serial strings and answers to the vendor operations
// all come from the input: the device match, the blank trimming of the strings, the updater
// version from the response parameters and the mode switches.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mtp_device.h"
#include "core/version_info.h"
#include "fuzz/fuzz_support.h"
#include "plat/mtp.h"
#include "plat/text.h"

namespace {

constexpr uint16_t kVendor = 0x066F;
constexpr uint16_t kProduct = 0x2000;

// Answers are drawn afresh from the shared input on each call, so two listings in one run can
// differ and the order of calls decides which bytes feed which answer. The provider is borrowed
// and has to outlive the bus.
class InputBus final : public plat::MtpBus {
public:
    explicit InputBus(FuzzedDataProvider* in) : m_in(in) {}

    plat::MtpStatus ListDevices(std::vector<plat::MtpDeviceInfo>* devices) override {
        devices->clear();
        // The list is already cleared here, so a failed listing leaves it empty rather than
        // holding old entries.
        if (m_in->ConsumeBool()) {
            return plat::MtpStatus::TransportError;
        }
        const int count = m_in->ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i) {
            plat::MtpDeviceInfo d;
            // Mostly the product asked for, so that the operations are reached.
            d.vendorId = m_in->ConsumeBool() ? kVendor : m_in->ConsumeIntegral<uint16_t>();
            // Drawn separately from the vendor, so an entry can match on one number and not on the
            // other.
            d.productId = m_in->ConsumeBool() ? kProduct : m_in->ConsumeIntegral<uint16_t>();
            if (m_in->ConsumeBool()) {
                // Either the expected name with 0 to 8 blanks behind it (a draw of 3 gives
                // "Morvane" and three blanks) or free text; when the outer draw is false the field
                // keeps its default.
                d.manufacturer = m_in->ConsumeBool()
                                     ? std::wstring(L"Morvane") +
                                           std::wstring(m_in->ConsumeIntegralInRange(0, 8), L' ')
                                     : plat::FromUtf8(m_in->ConsumeRandomLengthString(64));
            }
            if (m_in->ConsumeBool()) {
                d.serialNumber = plat::FromUtf8(m_in->ConsumeRandomLengthString(64));
            }
            d.location = m_in->ConsumeIntegral<uint64_t>();
            devices->push_back(std::move(d));
        }
        return plat::MtpStatus::Ok;
    }
    // Defined below InputConnection, because make_unique needs that type complete.
    std::unique_ptr<plat::MtpConnection> Open(const plat::MtpDeviceInfo&) override;

private:
    FuzzedDataProvider* m_in;
};

class InputConnection final : public plat::MtpConnection {
public:
    explicit InputConnection(FuzzedDataProvider* in) : m_in(in) {}
    plat::MtpStatus VendorOperation(uint16_t, const std::vector<uint32_t>&, bool,
                                    plat::MtpResponse* response) override {
        // Kinds 1 and 2 return before the response is touched, so the caller keeps whatever it
        // held; only kind 0 fills it.
        const int kind = m_in->ConsumeIntegralInRange(0, 2);
        if (kind == 1) {
            return plat::MtpStatus::TransportError;
        }
        if (kind == 2) {
            return plat::MtpStatus::Unsupported;
        }
        response->code =
            m_in->ConsumeBool() ? plat::kMtpResponseOk : m_in->ConsumeIntegral<uint16_t>();
        response->params.clear();
        // Goes up to two past kMtpMaxParams, so the reader meets lists that are empty, short, full
        // and too long.
        const size_t n = m_in->ConsumeIntegralInRange<size_t>(0, plat::kMtpMaxParams + 2);
        for (size_t i = 0; i < n; ++i) {
            response->params.push_back(m_in->ConsumeIntegral<uint32_t>());
        }
        return plat::MtpStatus::Ok;
    }

private:
    FuzzedDataProvider* m_in;
};

// The connection draws from the same provider as the bus, continuing where the listing stopped.
std::unique_ptr<plat::MtpConnection> InputBus::Open(const plat::MtpDeviceInfo&) {
    if (m_in->ConsumeBool()) {
        return nullptr;
    }
    return std::make_unique<InputConnection>(m_in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::wstring text = plat::FromUtf8(in.ConsumeRandomLengthString(64));
    CKrMtpDevice::TrimTrailingBlanks(&text);
    // The pointer overload gets no length, so the text is copied with a terminator; empty text
    // still gives a one-element buffer.
    std::vector<wchar_t> buffer(text.begin(), text.end());
    buffer.push_back(L'\0');
    CKrMtpDevice::TrimTrailingBlanks(buffer.data());
    (void)CKrMtpDevice::ManufacturerMatches(text, L"Morvane");

    // Declared after the provider and before the device, so each is destroyed before what it
    // points to.
    InputBus bus(&in);
    CKrMtpDevice device(&bus, L"Morvane", kVendor, kProduct);
    if (!device.HasDevice()) {
        return 0;
    }
    CKrVersionInfo version;
    (void)device.GetUpdaterNandVersion(&version);
    (void)version.ToString();
    (void)device.ResetToUpdater();
    (void)device.ResetToRecovery();
    (void)device.EraseBootManagerAndChipReset();
    return 0;
}
