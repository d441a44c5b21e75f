#pragma once
// A player of the chip families 7D00 and 7E00 in recovery mode, reached as a USB HID device
// (vendor E5A7, product 7D00 or 7E00): it is sent one command report announcing the boot image
// and then data reports carrying it, after which it starts the image and comes back as a
// mass-storage device. Nothing is read back.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base.h"
#include "plat/hid.h"

class CKrUpdater;
class CKrFwComponent;

class CKrHidDevice : public CKrDevice {
public:
    // A report the ROM has not taken in a second is not going to be taken.
    static constexpr uint64_t kWriteTimeoutMs = 1000;
    static constexpr size_t kPathChars = 260;
    static constexpr uint8_t kCommandReportId = 0x01;
    static constexpr uint8_t kDataReportId = 0x02;
    static constexpr uint8_t kDownloadCommand = 0x02;
    static constexpr uint8_t kCommandFiller = 0xDB;
    // The command report's fixed part; a device with shorter output reports cannot take it.
    static constexpr uint32_t kCommandReportFixedBytes = 32;

    CKrHidDevice(CKrUpdater* owner, std::string name);
    ~CKrHidDevice() override;
    CKrHidDevice(const CKrHidDevice&) = delete;
    CKrHidDevice& operator=(const CKrHidDevice&) = delete;

    // Finds and opens the device, loads the boot image and reads the report length.
    [[nodiscard]] int Open();
    // Sends the command report and every data report. 0 on success.
    [[nodiscard]] int Download();
    // Closes the device and frees the report buffer; always 0.
    [[nodiscard]] int Close();

    const std::wstring& GetDevicePath() const { return m_devicePath; }
    const CKrFwComponent* GetImage() const { return m_image; }
    uint16_t GetOutputReportLength() const { return m_caps.outputReportByteLength; }

    // One timed write of a report.
    [[nodiscard]] int WriteReport(const void* report, uint32_t length);
    // The command report for an image of `imageSize` bytes, into `report` of `length` bytes
    // (at least kCommandReportFixedBytes).
    static void BuildCommandReport(uint64_t imageSize, uint8_t* report, uint32_t length);
    // True for the interface paths of the recovery-mode HID device (vendor and product tested
    // case-sensitively: all lower or all upper case).
    static bool IsRecoveryPath(const std::wstring& path);

private:
    [[nodiscard]] bool FindInterface(std::wstring* path);
    [[nodiscard]] int OpenPath(const std::wstring& path);
    [[nodiscard]] int LoadImage();
    [[nodiscard]] int LoadCapabilities();

    std::unique_ptr<plat::HidDeviceFile> m_handle;  // null when closed
    CKrFwComponent* m_image = nullptr;
    std::wstring m_devicePath;
    plat::HidCaps m_caps;
    std::unique_ptr<uint8_t[]> m_outputReport;  // m_caps.outputReportByteLength bytes
};
