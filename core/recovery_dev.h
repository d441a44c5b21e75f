#pragma once
// A player in its chip's recovery mode, reached as a recovery-class USB device: it is found,
// opened and sent a boot image in 4096-byte blocks, after which it starts that image and comes
// back as a mass-storage device. Nothing is ever read back from it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base.h"
#include "plat/device_interface.h"

class CKrUpdater;
class CKrFwComponent;

class CKrRecoveryDev : public CKrDevice {
public:
    static constexpr uint32_t kBlockSize = 4096;
    // The boot ROM takes a block in well under a second; one that has not gone in a second
    // is not going to.
    static constexpr uint64_t kWriteTimeoutMs = 1000;
    // Numbered device names tried on systems without the interface class road.
    static constexpr int kDeviceNameCount = 100;
    // Interface paths are copied into a buffer of this many characters (the last one a NUL).
    static constexpr size_t kPathChars = 260;

    CKrRecoveryDev(CKrUpdater* owner, std::string name);
    ~CKrRecoveryDev() override;
    CKrRecoveryDev(const CKrRecoveryDev&) = delete;
    CKrRecoveryDev& operator=(const CKrRecoveryDev&) = delete;

    // Finds and opens the device and loads the boot image. 0 on success.
    [[nodiscard]] int Open();
    // Writes the whole boot image. 0 on success.
    [[nodiscard]] int Download();
    // Frees the image and closes the device; always 0.
    [[nodiscard]] int Close();

    const std::wstring& GetDevicePath() const { return m_devicePath; }
    const CKrFwComponent* GetImage() const { return m_image; }
    bool IsOpen() const { return m_handle != nullptr; }

    // One timed write of a block.
    [[nodiscard]] int WriteBlock(const void* data, uint32_t length);

private:
    // The interface-class road: the first member whose path opens (probe closed again).
    [[nodiscard]] bool FindInterface(std::wstring* path);
    [[nodiscard]] int OpenByInterface();
    [[nodiscard]] int OpenByName();
    [[nodiscard]] int LoadImage();

    std::unique_ptr<plat::DeviceFile> m_handle;  // null when closed
    CKrFwComponent* m_image = nullptr;
    std::wstring m_devicePath;
};
