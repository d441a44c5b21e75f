#include "plat/linux/udev_device_changes.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace plat::lnx {

namespace {

// One monitor with its reader thread. The thread waits on the monitor's socket and on an
// eventfd that the destructor signals, so that the end never waits for the next uevent.
class UdevSubscription final : public DeviceChangeSubscription {
public:
    UdevSubscription(udev* context, udev_monitor* monitor, int stopFd,
                     DeviceChangeSource::Listener listener)
        : m_udev(context), m_monitor(monitor), m_stopFd(stopFd), m_listener(std::move(listener)) {
        m_thread = std::thread([this] { Run(); });
    }

    ~UdevSubscription() override {
        const uint64_t one = 1;
        // Without the wake-up the reader would sleep until the next uevent; a failed write
        // leaves only that delay, as the eventfd cannot overflow at one count.
        (void)!::write(m_stopFd, &one, sizeof one);
        m_thread.join();
        ::close(m_stopFd);
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }

private:
    void Run() {
        pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;  // the monitor is gone: no more notices
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            udev_device* device = udev_monitor_receive_device(m_monitor);
            if (device == nullptr) {
                continue;  // a message that was not a device (or not from udevd)
            }
            const char* subsystem = udev_device_get_subsystem(device);
            const char* action = udev_device_get_action(device);
            const bool change =
                IsDeviceChangeEvent(subsystem ? subsystem : "", action ? action : "");
            udev_device_unref(device);
            if (change) {
                m_listener();
            }
        }
    }

    udev* m_udev;
    udev_monitor* m_monitor;
    int m_stopFd;
    DeviceChangeSource::Listener m_listener;
    std::thread m_thread;
};

}  // namespace

bool IsDeviceChangeEvent(std::string_view subsystem, std::string_view action) {
    if (action != "add" && action != "remove") {
        return false;  // "change", "bind", "move" and the rest leave the set of devices as it is
    }
    for (std::string_view watched : kWatchedSubsystems) {
        if (subsystem == watched) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<DeviceChangeSubscription> UdevDeviceChanges::Subscribe(Listener listener) {
    udev* context = udev_new();
    if (context == nullptr) {
        return nullptr;
    }
    // "udev": the events after the daemon has made the device nodes, so that a rescan finds
    // them; the kernel's own events may come before the node exists.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    bool ok = monitor != nullptr;
    for (std::string_view subsystem : kWatchedSubsystems) {
        if (ok) {
            ok = udev_monitor_filter_add_match_subsystem_devtype(
                     monitor, std::string(subsystem).c_str(), nullptr) >= 0;
        }
    }
    ok = ok && udev_monitor_enable_receiving(monitor) >= 0;
    const int stopFd = ok ? ::eventfd(0, EFD_CLOEXEC) : -1;
    if (!ok || stopFd < 0) {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevSubscription>(context, monitor, stopFd, std::move(listener));
}

}  // namespace plat::lnx
