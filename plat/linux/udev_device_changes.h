#pragma once
// Device changes from the udev daemon: a netlink monitor of the block, usb and hidraw
// subsystems, read on a thread of its own; every device added or removed is one notice. The
// player's disks, its USB identity and its HID recovery interface all show up among them.
#include <memory>
#include <string_view>

#include "plat/device_changes.h"

struct udev;
struct udev_monitor;

namespace plat::lnx {

// The libudev calls that make a monitor, so that each way of failing can be had in a test.
// Null or a negative value is a failure with an errno value (in errno after a null, negated in
// the return value otherwise), as libudev gives them.
class UdevApi {
public:
    virtual ~UdevApi() = default;
    virtual udev* New() = 0;
    virtual udev_monitor* NewMonitor(udev* context, const char* name) = 0;
    virtual int AddSubsystemMatch(udev_monitor* monitor, const char* subsystem) = 0;
    virtual int EnableReceiving(udev_monitor* monitor) = 0;
    // The eventfd that ends the reader (-1 with errno on failure).
    virtual int NewStopEvent() = 0;
    virtual void UnrefMonitor(udev_monitor* monitor) = 0;
    virtual void Unref(udev* context) = 0;
};

UdevApi& RealUdevApi();

// The subsystems watched, and whether an event of theirs is a change worth telling.
inline constexpr std::string_view kWatchedSubsystems[] = {"block", "usb", "hidraw"};
bool IsDeviceChangeEvent(std::string_view subsystem, std::string_view action);

class UdevDeviceChanges final : public DeviceChangeSource {
public:
    explicit UdevDeviceChanges(UdevApi& api = RealUdevApi()) : m_api(api) {}
    // Null (nothing is ever told) when the monitor cannot be made: no udev, no netlink. Which
    // call failed, and its errno, goes to the trace (plat/trace.h), as does a reader that ends
    // because the monitor failed.
    std::unique_ptr<DeviceChangeSubscription> Subscribe(Listener listener) override;

private:
    UdevApi& m_api;
};

}  // namespace plat::lnx
