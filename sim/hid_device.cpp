/*
 * Plays the device side of an image download over HID reports and lists that device among the
 * machine's other HID interfaces. The bus offers the player's interface while its ROM waits for an
 * image and recovers over HID; opening it yields a file with its own download state. A written
 * report goes through the ROM, which is given a callback to take it: a command report sets the
 * expected size, data reports fill the image, and the full image is handed to the ROM.
 */
#include "sim/hid_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr int32_t kNotFound = 2;
constexpr int32_t kAccessDenied = 5;
constexpr uint8_t kCommandReport = 0x01;
constexpr uint8_t kDataReport = 0x02;
constexpr uint8_t kDownloadCommand = 0x02;
constexpr uint8_t kFiller = 0xDB;
constexpr uint32_t kCommandFixedBytes = 32;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

// The ROM's side of one download: a command report, then data reports up to the announced size.
struct HidDownload {
    bool announced = false;
    uint32_t size = 0;
    Bytes image;
};

// Why a command report is not one ("" when it is).
std::string CheckCommandReport(const uint8_t* r, uint32_t length) {
    // Comes first because the checks below read fixed offsets up to byte 31.
    if (length < kCommandFixedBytes) {
        return "command report shorter than 32 bytes";
    }
    if (std::memcmp(r + 1, "BLTC", 4) != 0) {
        return "command report without BLTC";
    }
    if (Le32(r + 5) != 1) {
        return "command report tag is not 1";
    }
    if (r[16] != kDownloadCommand) {
        return "command is not a download";
    }
    // The size stands twice, low byte first at 9 and high byte first at 17: 70000 is 70 11 01 00
    // and then 00 01 11 70.
    if (Le32(r + 9) != Be32(r + 17)) {
        return "the two image sizes differ";
    }
    const bool zeros = std::all_of(r + 13, r + 16, [](uint8_t b) { return b == 0; }) &&
                       std::all_of(r + 21, r + 32, [](uint8_t b) { return b == 0; });
    if (!zeros) {
        return "reserved command bytes are not 0";
    }
    if (!std::all_of(r + kCommandFixedBytes, r + length, [](uint8_t b) { return b == kFiller; })) {
        return "command filler is not 0xDB";
    }
    return "";
}

class SimHidFile final : public plat::HidDeviceFile {
public:
    SimHidFile(RecoveryRom* rom, uint16_t reportLength, plat::HidCapsStatus caps)
        : m_rom(rom), m_reportLength(reportLength), m_capsStatus(caps) {}

    plat::HidCapsStatus GetCaps(plat::HidCaps* caps, int32_t* systemError) override {
        if (m_capsStatus != plat::HidCapsStatus::Ok) {
            *systemError = EIO;
            return m_capsStatus;
        }
        *caps = plat::HidCaps{};
        caps->usagePage = 0xFF00;  // vendor-defined
        caps->usage = 1;
        caps->outputReportByteLength = m_reportLength;
        caps->inputReportByteLength = m_reportLength;
        return plat::HidCapsStatus::Ok;
    }

    plat::WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) override {
        return m_rom->Write(data, length, timeoutMs,
                            [this](const uint8_t* r, uint32_t n) { return Take(r, n); });
    }

private:
    // Under the ROM's lock. A report of the wrong length is refused as the HID stack would.
    int Take(const uint8_t* r, uint32_t n) {
        if (n != m_reportLength) {
            m_rom->RejectLocked("report of " + std::to_string(n) + " bytes, not " +
                                std::to_string(m_reportLength));
            return EINVAL;
        }
        if (r[0] == kCommandReport) {
            const std::string why = CheckCommandReport(r, n);
            // Reset before the verdict, so a bad command report also ends a download under way,
            // and data reports after it are refused.
            m_download = HidDownload{};
            if (!why.empty()) {
                // A protocol error is noted with the ROM, while this call still answers 0.
                m_rom->RejectLocked(why);
                return 0;
            }
            m_download.announced = true;
            m_download.size = Le32(r + 9);
            return 0;
        }
        if (r[0] != kDataReport || !m_download.announced) {
            m_rom->RejectLocked("data report without a command report");
            return 0;
        }
        // Byte 0 is the report id. With 65-byte reports and a size of 100, the first report gives
        // 64 bytes, the second 36, and its other 28 must be 0xFF.
        const uint32_t room = m_download.size - static_cast<uint32_t>(m_download.image.size());
        const uint32_t take = std::min(room, n - 1);
        m_download.image.insert(m_download.image.end(), r + 1, r + 1 + take);
        if (!std::all_of(r + 1 + take, r + n, [](uint8_t b) { return b == 0xFF; })) {
            m_rom->RejectLocked("padding of the last data report is not 0xFF");
            m_download = HidDownload{};
            return 0;
        }
        // Clearing the download makes a further image start with a new command report.
        if (m_download.image.size() == m_download.size) {
            m_rom->FinishImageLocked(m_download.image);
            m_download = HidDownload{};
        }
        return 0;
    }

    RecoveryRom* m_rom;
    uint16_t m_reportLength;
    plat::HidCapsStatus m_capsStatus;
    HidDownload m_download;
};

}  // namespace

SimHidBus::SimHidBus(RecoveryRom* rom) : m_rom(rom) {
    m_others.push_back({plat::InterfaceEntry::Status::Ok,
                        plat::HidInterfacePath(0x046D, 0xC31C, "7&1a2b3c4d&0&0000"), 0});
}

bool SimHidBus::Present() {
    return m_rom->IsWaitingForImage() && m_rom->RecoversOverHid();
}

std::wstring SimHidBus::DevicePath() {
    if (!m_spelling.empty()) {
        return m_spelling;
    }
    // Read at each call, so the path follows a change of the player's ids.
    const PlayerState state = m_rom->Player().State();
    return plat::HidInterfacePath(state.identity.usbVendorId, state.identity.hidProductId,
                                  kInstance);
}

bool SimHidBus::EnumerateInterfaces(std::vector<plat::InterfaceEntry>* entries) {
    *entries = m_others;
    if (Present()) {
        entries->push_back({plat::InterfaceEntry::Status::Ok, DevicePath(), 0});
    }
    return true;
}

std::unique_ptr<plat::HidDeviceFile> SimHidBus::Open(const std::wstring& path, plat::OpenMode mode,
                                                     int32_t* systemError) {
    // An exact comparison: a path in another spelling or letter case is not found.
    if (path != DevicePath() || !Present()) {
        *systemError = kNotFound;
        return nullptr;
    }
    // The planted failure hits overlapped opens; others still succeed.
    if (mode.overlapped && m_failDownloadOpen) {
        *systemError = kAccessDenied;
        return nullptr;
    }
    // Report length and caps status are copied into the file, so later changes on the bus reach
    // the next open, not this one.
    return std::make_unique<SimHidFile>(m_rom, m_reportLength, m_capsStatus);
}

}  // namespace sim
