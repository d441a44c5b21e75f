#pragma once
// The HID road of the simulated boot ROM (chip families 7D00 and 7E00): a HID device with
// output reports of a chosen length that takes a "BLTC" command report announcing the image and
// then data reports carrying it. Reports that break the protocol are refused and noted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plat/hid.h"
#include "sim/recovery_device.h"

namespace sim {

class SimHidBus final : public plat::HidBus {
public:
    static constexpr uint16_t kDefaultReportLength = 65;  // 64 data bytes and the report id
    static constexpr const char* kInstance = "7&2b3c4d5e&0&0000";

    explicit SimHidBus(RecoveryRom* rom);

    // Other HID devices of the machine, listed before the player (a keyboard by default).
    void SetOtherDevices(std::vector<plat::InterfaceEntry> entries) {
        m_others = std::move(entries);
    }
    // Spells the player's interface path differently (the default is all lower case).
    void SetPathSpelling(std::wstring path) { m_spelling = std::move(path); }
    void SetOutputReportLength(uint16_t length) { m_reportLength = length; }
    void SetCapsStatus(plat::HidCapsStatus status) { m_capsStatus = status; }
    void FailDownloadOpen(bool fail) { m_failDownloadOpen = fail; }
    std::wstring DevicePath();

    bool EnumerateInterfaces(std::vector<plat::InterfaceEntry>* entries) override;
    std::unique_ptr<plat::HidDeviceFile> Open(const std::wstring& path, plat::OpenMode mode,
                                              int32_t* systemError) override;

private:
    bool Present();

    RecoveryRom* m_rom;
    std::vector<plat::InterfaceEntry> m_others;
    std::wstring m_spelling;
    uint16_t m_reportLength = kDefaultReportLength;
    plat::HidCapsStatus m_capsStatus = plat::HidCapsStatus::Ok;
    bool m_failDownloadOpen = false;
};

}  // namespace sim
