#pragma once
// The simulated world's device changes: every time the player leaves the buses or comes back
// (a reset, a chip reset, a downloaded boot image, a plug or unplug), one notice, as the system
// gives one when a device node comes or goes. A player that restarts comes back on the process
// clock whether or not anyone looks; the watcher looks for it, so its return is told without a
// search having to find it first. Tests can also tell changes of their own (bursts).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/device_changes.h"

namespace sim {

class SimPlayer;

class SimDeviceChanges final : public plat::DeviceChangeSource {
public:
    // How often the watcher looks at the player: this much of the process clock, but never
    // more often than every kMinRealPollMs of real time, so that a fast clock does not make it
    // spin.
    static constexpr uint64_t kPollMs = 100;
    static constexpr uint64_t kMinRealPollMs = 2;

    explicit SimDeviceChanges(std::shared_ptr<SimPlayer> player);
    ~SimDeviceChanges() override;
    SimDeviceChanges(const SimDeviceChanges&) = delete;
    SimDeviceChanges& operator=(const SimDeviceChanges&) = delete;

    std::unique_ptr<plat::DeviceChangeSubscription> Subscribe(Listener listener) override;

    // Tells `count` changes to every subscriber at once, from the caller's thread (a burst). A
    // listener must not call back into the source.
    void Notify(int count = 1);
    // Changes told so far, the player's and the tests' own.
    uint64_t NoticesTold() const;

private:
    class Subscription;
    friend class Subscription;
    void Remove(Subscription* subscription);
    void Count();

    std::shared_ptr<SimPlayer> m_player;
    mutable std::mutex m_mutex;
    std::vector<Subscription*> m_subscriptions;
    uint64_t m_told = 0;
};

}  // namespace sim
