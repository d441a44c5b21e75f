#include "core/mtp_device.h"

#include "core/error_codes.h"
#include "core/version_info.h"

namespace {

wchar_t AsciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
}

// Case-insensitive for ASCII letters only, as the C locale compares; other characters must be
// equal.
bool EqualsIgnoringAsciiCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return i == a.size() && b[i] == L'\0';
}

}  // namespace

// ---- Finding the player -----------------------------------------------------------------------

CKrMtpDevice::CKrMtpDevice(const wchar_t* manufacturer, uint16_t vendorId, uint16_t productId) {
    Connect(&plat::CurrentMtpBus(), manufacturer, vendorId, productId);
}

CKrMtpDevice::CKrMtpDevice(plat::MtpBus* bus, const wchar_t* manufacturer, uint16_t vendorId,
                           uint16_t productId) {
    Connect(bus, manufacturer, vendorId, productId);
}

void CKrMtpDevice::Connect(plat::MtpBus* bus, const wchar_t* manufacturer, uint16_t vendorId,
                           uint16_t productId) {
    if (bus == nullptr) {
        m_status = kMtpStatusFail;
        return;
    }
    m_deviceManager = bus;
    m_status = SearchDevices(manufacturer ? manufacturer : L"", vendorId, productId);
}

bool CKrMtpDevice::ManufacturerMatches(const std::wstring& reported, const wchar_t* wanted) {
    std::wstring text = reported.substr(0, kMtpManufacturerBufferChars - 1);
    // A device's text may end early inside the buffer; only what comes before counts.
    if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos) {
        text.resize(nul);
    }
    TrimTrailingBlanks(&text);
    return EqualsIgnoringAsciiCase(text, wanted);
}

int32_t CKrMtpDevice::SearchDevices(const wchar_t* manufacturer, uint16_t vendorId,
                                    uint16_t productId) {
    std::vector<plat::MtpDeviceInfo> devices;
    if (m_deviceManager->ListDevices(&devices) != plat::MtpStatus::Ok) {
        return kMtpStatusFail;
    }
    for (const plat::MtpDeviceInfo& device : devices) {
        // A manufacturer that cannot be read counts as the empty text.
        if (!ManufacturerMatches(device.manufacturer.value_or(L""), manufacturer)) {
            continue;
        }
        // A device of this maker that hides its serial number ends the search: it cannot be
        // told apart from this product, so nothing is taken.
        if (!device.serialNumber) {
            return kMtpStatusUnexpected;
        }
        // The device is this product when the USB device of these ids with this serial number
        // is attached: the ids are the device's own, and its serial number is the one just read.
        if (device.vendorId != vendorId || device.productId != productId) {
            continue;
        }
        m_device3 = m_deviceManager->Open(device);
        return m_device3 ? kMtpStatusOk : kMtpStatusUnexpected;
    }
    return kMtpStatusOk;
}

CKrMtpDevice::~CKrMtpDevice() {
    m_device3.reset();
    m_deviceManager = nullptr;
}

// ---- Vendor operations ------------------------------------------------------------------------

int CKrMtpDevice::SendVendorOperation(uint16_t code, const std::vector<uint32_t>& params,
                                      bool needParams, plat::MtpResponse* response) {
    // Every operation needs a matched player; without one it is refused, never sent.
    if (!m_device3) {
        return kErrNotSupported;
    }
    *response = {};
    if (m_device3->VendorOperation(code, params, needParams, response) != plat::MtpStatus::Ok) {
        return kErrNotSupported;
    }
    return response->code == plat::kMtpResponseOk ? kOk : kErrNotSupported;
}

int CKrMtpDevice::ResetToRecovery() {
    plat::MtpResponse response;
    return SendVendorOperation(kMtpOpResetToRecovery, {}, false, &response);
}

int CKrMtpDevice::EraseBootManagerAndChipReset() {
    plat::MtpResponse response;
    // Neither answer matters: after the erase the chip reset starts the ROM in recovery mode,
    // and a player that refused either one is searched for again by the caller.
    (void)SendVendorOperation(kMtpOpEraseBootManager, {}, false, &response);
    (void)SendVendorOperation(kMtpOpChipReset, {}, false, &response);
    return 1;
}

int CKrMtpDevice::ResetToUpdater() {
    plat::MtpResponse response;
    return SendVendorOperation(kMtpOpResetToUpdater, {0}, false, &response);
}

int CKrMtpDevice::GetUpdaterNandVersion(CKrVersionInfo* version) {
    plat::MtpResponse response;
    const int r = SendVendorOperation(
        kMtpOpGetUpdaterVersion, {kMtpUpdaterDriveTag, kMtpInfoComponentVersion}, true, &response);
    if (r != kOk) {
        return r;
    }
    // Parameters the device did not return read as 0.
    auto param = [&response](size_t i) -> uint16_t {
        return i < response.params.size() ? static_cast<uint16_t>(response.params[i]) : 0;
    };
    version->SetMajor(param(0), false);
    version->SetMinor(param(1), false);
    version->SetRevision(param(2), false);
    return kOk;
}

// ---- Text helpers -----------------------------------------------------------------------------

void CKrMtpDevice::TrimTrailingBlanks(wchar_t* text) {
    if (text == nullptr) {
        return;
    }
    size_t n = std::char_traits<wchar_t>::length(text);
    while (n > 0 && text[n - 1] == L' ') {
        text[--n] = L'\0';
    }
}

void CKrMtpDevice::TrimTrailingBlanks(std::wstring* text) {
    const size_t end = text->find_last_not_of(L' ');
    text->erase(end == std::wstring::npos ? 0 : end + 1);
}
