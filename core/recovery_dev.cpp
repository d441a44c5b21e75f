/*
 * Finds a player on the recovery bus, opens it and sends it the boot image block by block. Open
 * has to succeed before Download: it drops any earlier handle and image, chooses the search by
 * operating system, then loads the image through the owner's configuration. Download passes each
 * block to a timed write and stops at the first error. Close, which the destructor also runs,
 * releases the image and the handle.
 */
#include "core/recovery_dev.h"

#include <cstring>

#include "core/config_info.h"
#include "core/device_write.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/usb_bulk.h"

namespace {
constexpr plat::OpenMode kDownloadOpen{false, true};  // share reading only, overlapped
}

CKrRecoveryDev::CKrRecoveryDev(CKrUpdater* owner, std::string name)
    : CKrDevice(owner, std::move(name)) {}

CKrRecoveryDev::~CKrRecoveryDev() {
    (void)Close();
}

int CKrRecoveryDev::Open() {
    const int os = CKrGlobals::GetOsType();
    (void)Close();  // always 0
    const int found =
        (os == kOsWin52 || os == kOsVista32 || os == kOsVista64) ? OpenByInterface() : OpenByName();
    if (found != 0) {
        return found;
    }
    return LoadImage();
}

bool CKrRecoveryDev::FindInterface(std::wstring* path) {
    std::vector<plat::InterfaceEntry> entries;
    if (!plat::CurrentRecoveryBus().EnumerateInterfaces(&entries)) {
        return false;
    }
    for (const plat::InterfaceEntry& e : entries) {
        if (e.status != plat::InterfaceEntry::Status::Ok) {
            continue;  // an index that cannot be read is passed over
        }
        const std::wstring candidate = e.path.substr(0, kPathChars - 1);
        int32_t error = 0;
        // The first interface that opens wins; one that is listed but refuses the probe is passed
        // over.
        if (plat::CurrentRecoveryBus().Open(candidate, plat::kProbeOpen, &error)) {
            *path = candidate;  // the probe handle is closed at once
            return true;
        }
    }
    return false;
}

int CKrRecoveryDev::OpenByInterface() {
    std::wstring path;
    if (!FindInterface(&path)) {
        return kErrNoRecoveryDevice;
    }
    int32_t error = 0;
    // The probe handle is gone, so this second open, in the download mode, can still fail and is
    // checked again.
    m_handle = plat::CurrentRecoveryBus().Open(path, kDownloadOpen, &error);
    if (!m_handle) {
        m_systemError = error;
        return kErrNoRecoveryDevice;
    }
    m_devicePath = path;
    return 0;
}

int CKrRecoveryDev::OpenByName() {
    for (int n = 0; n < kDeviceNameCount; ++n) {
        const std::wstring path = plat::RecoveryDeviceName(n);
        int32_t error = 0;
        m_handle = plat::CurrentRecoveryBus().Open(path, kDownloadOpen, &error);
        if (m_handle) {
            m_devicePath = path;
            return 0;
        }
        // Each refused name overwrites the code, so after a failed search it belongs to the last
        // name tried.
        m_systemError = error;
    }
    return kErrNoRecoveryDevice;
}

int CKrRecoveryDev::LoadImage() {
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    if (config == nullptr) {
        return kErrCannotOpenFirmwareFile;  // no engine, no drive table: no image to name
    }
    uint8_t row = 0;
    if (config->FindUpdaterDrive(&row) != 0) {
        row = config->FindDriveByTag(kTagHostlink);  // no updater: the hostlink image boots too
    }
    return KrLoadBootImage(m_owner, row, &m_image);
}

int CKrRecoveryDev::WriteBlock(const void* data, uint32_t length) {
    return KrTimedDeviceWrite(m_handle.get(), data, length, kWriteTimeoutMs, &m_systemError);
}

int CKrRecoveryDev::Download() {
    if (!m_handle || !m_image) {
        return kErrNoRecoveryDevice;
    }
    const uint64_t size = m_image->GetSize();
    if (size == 0) {
        return kErrCannotReadFirmwareFile;  // never send padding as an image
    }
    // Rounds up: two full blocks plus 5 bytes give blocks = 3 and last = 5, while exactly two
    // blocks give 2 and a full last one.
    const uint64_t blocks = size / kBlockSize + (size % kBlockSize ? 1 : 0);
    const uint32_t last = size % kBlockSize ? static_cast<uint32_t>(size % kBlockSize) : kBlockSize;
    uint8_t buffer[kBlockSize];
    uint32_t offset = 0;
    // Stops one short of the end, since the final block may be shorter; size is not zero here, so
    // blocks is at least 1.
    for (uint64_t b = 0; b + 1 < blocks; ++b) {
        if (const int r = m_image->ReadData(offset, kBlockSize, buffer); r != 0) {
            return r;
        }
        if (const int r = WriteBlock(buffer, kBlockSize); r != 0) {
            return r;
        }
        offset += kBlockSize;
    }
    // Asks for a full block even at a short end; `last` limits what is sent.
    if (const int r = m_image->ReadData(offset, kBlockSize, buffer); r != 0) {
        return r;
    }
    return WriteBlock(buffer, last);  // only the image's own bytes, no padding
}

int CKrRecoveryDev::Close() {
    delete m_image;
    // Cleared so that a repeated Close deletes nothing twice and Download refuses to run.
    m_image = nullptr;
    m_handle.reset();
    return 0;
}
