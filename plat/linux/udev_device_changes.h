#pragma once
// Device changes from the udev daemon: a netlink monitor of the block, usb and hidraw
// subsystems, read on a thread of its own; every device added or removed is one notice. The
// player's disks, its USB identity and its HID recovery interface all show up among them.
#include <memory>
#include <string_view>

#include "plat/device_changes.h"

namespace plat::lnx {

// The subsystems watched, and whether an event of theirs is a change worth telling.
inline constexpr std::string_view kWatchedSubsystems[] = {"block", "usb", "hidraw"};
bool IsDeviceChangeEvent(std::string_view subsystem, std::string_view action);

class UdevDeviceChanges final : public DeviceChangeSource {
public:
    // Null (nothing is ever told) when the monitor cannot be made: no udev, no netlink.
    std::unique_ptr<DeviceChangeSubscription> Subscribe(Listener listener) override;
};

}  // namespace plat::lnx
