#include "plat/mtp.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<MtpBus*> g_installedBus{nullptr};
}  // namespace

MtpBus* SetCurrentMtpBus(MtpBus* bus) {
    return g_installedBus.exchange(bus, std::memory_order_acq_rel);
}

MtpBus* InstalledMtpBus() {
    return g_installedBus.load(std::memory_order_acquire);
}

}  // namespace plat
