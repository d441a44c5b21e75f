#include "plat/mtp.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<MtpBus*> g_installedBus{nullptr};
}  // namespace

MtpBus* SetCurrentMtpBus(MtpBus* bus) {
    return g_installedBus.exchange(bus, std::memory_order_acq_rel);
}

namespace {
// A machine without MTP devices: what the core sees before a backend is installed.
class EmptyMtpBus final : public MtpBus {
public:
    MtpStatus ListDevices(std::vector<MtpDeviceInfo>* devices) override {
        devices->clear();
        return MtpStatus::Ok;
    }
    std::unique_ptr<MtpConnection> Open(const MtpDeviceInfo&) override { return nullptr; }
};
}  // namespace

MtpBus& CurrentMtpBus() {
    static EmptyMtpBus empty;
    MtpBus* bus = InstalledMtpBus();
    return bus ? *bus : empty;
}

MtpBus* InstalledMtpBus() {
    return g_installedBus.load(std::memory_order_acquire);
}

}  // namespace plat
