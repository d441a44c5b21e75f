#pragma once
// Notice that a device was added to the machine or removed from it (a disk, a USB device, a HID
// device): what the main window waits for before it looks for the player again. A player that
// changes its mode leaves and comes back, so changes come in bursts; a listener takes each
// notice as "something changed", never as what changed.
//
// Threads: Subscribe may be called from any thread; the listener runs on a thread of the
// source's own, one call at a time per subscription. Dropping the subscription stops the calls
// and returns once no call of its listener is running any more, so that the listener may use
// what the subscriber is about to free.
#include <functional>
#include <memory>

namespace plat {

class DeviceChangeSubscription {
public:
    virtual ~DeviceChangeSubscription() = default;
};

class DeviceChangeSource {
public:
    using Listener = std::function<void()>;

    virtual ~DeviceChangeSource() = default;
    // Calls listener once per change from now on, until the subscription is dropped. Null when
    // the source cannot watch the machine (no changes are ever told then).
    [[nodiscard]] virtual std::unique_ptr<DeviceChangeSubscription> Subscribe(
        Listener listener) = 0;
};

// The process's source (plat/services.h): its stand-in never tells of a change.
DeviceChangeSource& CurrentDeviceChanges();

}  // namespace plat
