#include "plat/linux/udev_device_changes.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "plat/trace.h"

namespace plat::lnx {

namespace {

constexpr std::string_view kBackend = "udev";

class RealApi final : public UdevApi {
public:
    udev* New() override { return udev_new(); }
    udev_monitor* NewMonitor(udev* context, const char* name) override {
        return udev_monitor_new_from_netlink(context, name);
    }
    int AddSubsystemMatch(udev_monitor* monitor, const char* subsystem) override {
        return udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem, nullptr);
    }
    int EnableReceiving(udev_monitor* monitor) override {
        return udev_monitor_enable_receiving(monitor);
    }
    int NewStopEvent() override { return ::eventfd(0, EFD_CLOEXEC); }
    void UnrefMonitor(udev_monitor* monitor) override { udev_monitor_unref(monitor); }
    void Unref(udev* context) override { udev_unref(context); }
};

// One monitor with its reader thread. The thread waits on the monitor's socket and on an
// eventfd that the destructor signals, so that the end never waits for the next uevent.
class UdevSubscription final : public DeviceChangeSubscription {
public:
    UdevSubscription(UdevApi& api, udev* context, udev_monitor* monitor, int stopFd,
                     DeviceChangeSource::Listener listener)
        : m_api(api),
          m_udev(context),
          m_monitor(monitor),
          m_stopFd(stopFd),
          m_listener(std::move(listener)) {
        m_thread = std::thread([this] { Run(); });
    }

    ~UdevSubscription() override {
        const uint64_t one = 1;
        // Without the wake-up the reader would sleep until the next uevent; a failed write
        // leaves only that delay, as the eventfd cannot overflow at one count.
        (void)!::write(m_stopFd, &one, sizeof one);
        m_thread.join();
        ::close(m_stopFd);
        m_api.UnrefMonitor(m_monitor);
        m_api.Unref(m_udev);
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
                TraceErrno(kBackend, "poll of the monitor", "", errno);
                return;  // the monitor is gone: no more notices
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                TraceFailure(kBackend, "poll of the monitor", "",
                             "the socket reported an error or hang-up; no more device changes");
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

    UdevApi& m_api;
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

UdevApi& RealUdevApi() {
    static RealApi api;
    return api;
}

std::unique_ptr<DeviceChangeSubscription> UdevDeviceChanges::Subscribe(Listener listener) {
    udev* context = m_api.New();
    if (context == nullptr) {
        TraceErrno(kBackend, "udev_new", "", errno);
        return nullptr;
    }
    // Each failure says which call it was; what was made is let go again.
    const auto fail = [&](udev_monitor* monitor, std::string_view call, std::string_view object,
                          int error) -> std::unique_ptr<DeviceChangeSubscription> {
        TraceErrno(kBackend, call, object, error);
        if (monitor != nullptr) {
            m_api.UnrefMonitor(monitor);
        }
        m_api.Unref(context);
        return nullptr;
    };
    // "udev": the events after the daemon has made the device nodes, so that a rescan finds
    // them; the kernel's own events may come before the node exists.
    udev_monitor* monitor = m_api.NewMonitor(context, "udev");
    if (monitor == nullptr) {
        return fail(nullptr, "udev_monitor_new_from_netlink", "udev", errno);
    }
    for (std::string_view subsystem : kWatchedSubsystems) {
        const std::string name(subsystem);
        if (const int r = m_api.AddSubsystemMatch(monitor, name.c_str()); r < 0) {
            return fail(monitor, "udev_monitor_filter_add_match_subsystem_devtype", name, -r);
        }
    }
    if (const int r = m_api.EnableReceiving(monitor); r < 0) {
        return fail(monitor, "udev_monitor_enable_receiving", "", -r);
    }
    const int stopFd = m_api.NewStopEvent();
    if (stopFd < 0) {
        return fail(monitor, "eventfd", "", errno);
    }
    return std::make_unique<UdevSubscription>(m_api, context, monitor, stopFd, std::move(listener));
}

}  // namespace plat::lnx
