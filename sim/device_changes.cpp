#include "sim/device_changes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "plat/clock.h"
#include "sim/msc_player.h"

namespace sim {

// One subscriber with its watcher thread. Calls of the listener are serialised by m_callMutex,
// so that the watcher's notices and a test's Notify never overlap, and the destructor returns
// only after the last call has ended.
class SimDeviceChanges::Subscription final : public plat::DeviceChangeSubscription {
public:
    Subscription(SimDeviceChanges* owner, Listener listener)
        : m_owner(owner), m_listener(std::move(listener)) {}

    // What the player is now is what later changes are told against: read before Subscribe
    // returns, so that a change its caller makes at once is told.
    void Start() {
        SimPlayer& player = *m_owner->m_player;
        (void)player.IsAttached();  // brings a restart that is due to its end first
        const uint32_t seen = player.Generation();
        m_thread = std::thread([this, seen] { Watch(seen); });
    }

    ~Subscription() override {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stop = true;
        }
        m_stopCv.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_owner->Remove(this);
        // A Notify that took this subscription before it was removed may still be calling.
        std::lock_guard<std::mutex> wait(m_callMutex);
    }

    void Tell() {
        std::lock_guard<std::mutex> lock(m_callMutex);
        {
            std::lock_guard<std::mutex> stop(m_stopMutex);
            if (m_stop) {
                return;
            }
        }
        m_listener();
    }

private:
    void Watch(uint32_t seen) {
        SimPlayer& player = *m_owner->m_player;
        for (;;) {
            const auto period =
                std::max<std::chrono::nanoseconds>(plat::CurrentClock().RealDuration(kPollMs),
                                                   std::chrono::milliseconds(kMinRealPollMs));
            {
                std::unique_lock<std::mutex> lock(m_stopMutex);
                if (m_stopCv.wait_for(lock, period, [this] { return m_stop; })) {
                    return;
                }
            }
            // Looking at the player ends a restart whose time has come, as the system would
            // see the device come back.
            (void)player.IsAttached();
            const uint32_t now = player.Generation();
            if (now != seen) {
                seen = now;
                m_owner->Count();
                Tell();
            }
        }
    }

    SimDeviceChanges* m_owner;
    Listener m_listener;
    std::mutex m_callMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stop = false;
    std::thread m_thread;
};

SimDeviceChanges::SimDeviceChanges(std::shared_ptr<SimPlayer> player)
    : m_player(std::move(player)) {}

SimDeviceChanges::~SimDeviceChanges() = default;

std::unique_ptr<plat::DeviceChangeSubscription> SimDeviceChanges::Subscribe(Listener listener) {
    auto subscription = std::make_unique<Subscription>(this, std::move(listener));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions.push_back(subscription.get());
    }
    subscription->Start();
    return subscription;
}

void SimDeviceChanges::Notify(int count) {
    for (int i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_told;
        // Told under the list's lock: a subscription being dropped waits here before it goes.
        for (Subscription* subscription : m_subscriptions) {
            subscription->Tell();
        }
    }
}

uint64_t SimDeviceChanges::NoticesTold() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_told;
}

void SimDeviceChanges::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_told;
}

void SimDeviceChanges::Remove(Subscription* subscription) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscriptions.erase(std::remove(m_subscriptions.begin(), m_subscriptions.end(), subscription),
                          m_subscriptions.end());
}

}  // namespace sim
