/*
 * Sends a boot image to a HID device in recovery mode: one command report announcing the image
 * size, then data reports carrying its bytes. Open has to succeed before Download: it picks the
 * interface by its path, opens it, loads the image and sizes the shared report buffer from the
 * device's output report length. Download refuses to run if the handle, image or buffer is
 * missing. Operating system errors from opening, capabilities and writing are kept in
 * m_systemError beside the returned code.
 */
#include "core/hid_device.h"

#include <cstring>

#include "core/config_info.h"
#include "core/device_write.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/updater.h"

namespace {
// The Windows 9x OS kinds, which have no HID class road for this.
constexpr int kOsWin95 = 0;
constexpr int kOsWin98 = 1;
constexpr plat::OpenMode kDownloadOpen{true, true};  // share reading and writing, overlapped

bool Contains(const std::wstring& text, const wchar_t* part) {
    return text.find(part) != std::wstring::npos;
}
}  // namespace

CKrHidDevice::CKrHidDevice(CKrUpdater* owner, std::string name)
    : CKrDevice(owner, std::move(name)) {}

CKrHidDevice::~CKrHidDevice() {
    delete m_image;
    m_image = nullptr;
    (void)Close();
}

// Vendor and product are each looked for in all-lower or all-upper spelling, and both must be
// present; an id in mixed case does not match.
bool CKrHidDevice::IsRecoveryPath(const std::wstring& path) {
    const bool vendor = Contains(path, L"hid#vid_e5a7") || Contains(path, L"HID#VID_E5A7");
    const bool product = Contains(path, L"pid_7d00") || Contains(path, L"PID_7D00") ||
                         Contains(path, L"pid_7e00") || Contains(path, L"PID_7E00");
    return vendor && product;
}

int CKrHidDevice::Open() {
    const int os = CKrGlobals::GetOsType();
    // The earlier image and handle go before the first check that can fail, so after an early
    // error Download finds no handle and refuses instead of using the previous device.
    delete m_image;
    m_image = nullptr;
    (void)Close();  // always 0
    if (os == kOsWin95 || os == kOsWin98) {
        return kErrOsNotSupported;
    }
    std::wstring path;
    if (!FindInterface(&path)) {
        return kErrNoHidDevice;
    }
    if (const int r = OpenPath(path); r != 0) {
        return r;
    }
    if (const int r = LoadImage(); r != 0) {
        return r;
    }
    m_caps = plat::HidCaps{};
    return LoadCapabilities();
}

bool CKrHidDevice::FindInterface(std::wstring* path) {
    std::vector<plat::InterfaceEntry> entries;
    if (!plat::CurrentHidBus().EnumerateInterfaces(&entries)) {
        return false;
    }
    for (const plat::InterfaceEntry& e : entries) {
        if (e.status != plat::InterfaceEntry::Status::Ok) {
            continue;
        }
        // The cut comes before matching and probing, so the probe tests the same string that
        // OpenPath later gets.
        const std::wstring candidate = e.path.substr(0, kPathChars - 1);
        if (!IsRecoveryPath(candidate)) {
            continue;
        }
        // A matching interface that will not open is passed over and the search goes on. Its error
        // is dropped, so if none opens the caller sees only kErrNoHidDevice.
        int32_t error = 0;
        if (plat::CurrentHidBus().Open(candidate, plat::kProbeOpen, &error)) {
            *path = candidate;  // the probe is closed again before the real open
            return true;
        }
    }
    return false;
}

int CKrHidDevice::OpenPath(const std::wstring& path) {
    int32_t error = 0;
    m_handle = plat::CurrentHidBus().Open(path, kDownloadOpen, &error);
    if (!m_handle) {
        m_systemError = error;
        return kErrNoRecoveryDevice;
    }
    m_devicePath = path;
    return 0;
}

int CKrHidDevice::LoadImage() {
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    if (config == nullptr) {
        return kErrCannotOpenFirmwareFile;  // no engine, no drive table: no image to name
    }
    // Only a 0xFF updater row serves here; without one the hostlink image boots.
    uint8_t row = config->FindDriveByTag(kTagUpdater);
    if (row == CKrError::kNoRow) {
        row = config->FindDriveByTag(kTagHostlink);
    }
    return KrLoadBootImage(m_owner, row, &m_image);
}

int CKrHidDevice::LoadCapabilities() {
    int32_t error = 0;
    switch (m_handle->GetCaps(&m_caps, &error)) {
        case plat::HidCapsStatus::Unavailable:
            m_systemError = error;
            return kErrNoRecoveryDevice;
        case plat::HidCapsStatus::CapsFailed:
            m_systemError = error;  // noted; the lengths stay 0 and are refused below
            m_caps = plat::HidCaps{};
            break;
        case plat::HidCapsStatus::Ok:
            break;
    }
    m_outputReport.reset();
    const uint16_t length = m_caps.outputReportByteLength;
    // The command report's 32 fixed bytes must fit one output report.
    if (length < kCommandReportFixedBytes) {
        return kErrNoRecoveryDevice;
    }
    // The nothrow form turns a failed allocation into kErrNoMemory rather than an exception.
    m_outputReport.reset(new (std::nothrow) uint8_t[length]);
    if (!m_outputReport) {
        return kErrNoMemory;
    }
    return 0;
}

int CKrHidDevice::WriteReport(const void* report, uint32_t length) {
    return KrTimedDeviceWrite(m_handle.get(), report, length, kWriteTimeoutMs, &m_systemError);
}

// The length must be at least kCommandReportFixedBytes; a smaller one would wrap the unsigned
// subtraction in the last memset and write far past the buffer. LoadCapabilities and Download both
// check this.
void CKrHidDevice::BuildCommandReport(uint64_t imageSize, uint8_t* report, uint32_t length) {
    const uint32_t s = static_cast<uint32_t>(imageSize);  // the low 32 bits
    std::memset(report, 0, kCommandReportFixedBytes);
    report[0] = kCommandReportId;
    std::memcpy(report + 1, "BLTC", 4);
    report[5] = 1;  // 1, little-endian
    // For a size of 0x00012345, bytes 9 to 12 become 45 23 01 00 and bytes 17 to 20 become 00 01
    // 23 45.
    for (int i = 0; i < 4; ++i) {
        report[9 + i] = static_cast<uint8_t>(s >> (8 * i));        // little-endian
        report[17 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));  // big-endian
    }
    report[16] = kDownloadCommand;
    std::memset(report + kCommandReportFixedBytes, kCommandFiller,
                length - kCommandReportFixedBytes);
}

int CKrHidDevice::Download() {
    const uint32_t length = m_caps.outputReportByteLength;
    if (!m_handle || !m_image || !m_outputReport || length < kCommandReportFixedBytes) {
        return kErrNoRecoveryDevice;
    }
    // Byte 0 of a report holds its id, so one byte fewer is left for image data.
    const uint32_t perReport = length - 1;
    const uint64_t size = m_image->GetSize();
    if (size == 0) {
        return kErrCannotReadFirmwareFile;
    }
    uint8_t* report = m_outputReport.get();
    BuildCommandReport(size, report, length);
    if (const int r = WriteReport(report, length); r != 0) {
        return r;  // a write that failed or timed out has already been cancelled
    }
    // Rounds up so that a partial tail gets its own report: with 1024 bytes per report, a
    // 2500-byte image takes 3, the last holding 452 image bytes.
    const uint64_t reports = size / perReport + (size % perReport ? 1 : 0);
    uint32_t offset = 0;
    for (uint64_t k = 0; k < reports; ++k) {
        // The buffer is shared with the command report, which left its own id here.
        report[0] = kDataReportId;
        // The last report's bytes past the image come back as 0xFF.
        if (const int r = m_image->ReadData(offset, perReport, report + 1); r != 0) {
            return r;
        }
        if (const int r = WriteReport(report, length); r != 0) {
            return r;
        }
        offset += perReport;
    }
    return 0;
}

// Leaves m_image loaded; the next Open or the destructor frees it. Calling it again is harmless.
int CKrHidDevice::Close() {
    m_handle.reset();  // finishes a write still in flight before the report buffer goes
    m_outputReport.reset();
    return 0;
}
