#pragma once
// HID devices on Linux through hidraw: the devices under <sysfs>/class/hidraw, each under an
// interface path in the Windows form (lower case, with the hidraw node as instance), the report
// lengths from its report descriptor, and output reports written to /dev/hidrawN with a time
// limit kept by a helper thread (the kernel's own limit for a stuck report is longer).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/hid.h"

namespace plat::lnx {

struct HidId {
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// The HID_ID line of a hid device's uevent ("HID_ID=0003:0000E5A7:00007D00").
std::optional<HidId> ParseHidUevent(const std::string& uevent);

class HidrawBus final : public HidBus {
public:
    // The roots are the system's; tests point them at a fixture tree.
    explicit HidrawBus(std::filesystem::path sysfsRoot = "/sys",
                       std::filesystem::path devRoot = "/dev");

    bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) override;
    std::unique_ptr<HidDeviceFile> Open(const std::wstring& path, OpenMode mode,
                                        int32_t* systemError) override;

private:
    struct Node {
        std::string name;  // "hidraw3"
        std::optional<HidId> id;
    };
    std::vector<Node> ListNodes();

    std::filesystem::path m_sysfs;
    std::filesystem::path m_dev;
};

}  // namespace plat::lnx
