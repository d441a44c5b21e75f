#pragma once
// Manual- and auto-reset events with timed waits on the process clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

enum class WaitResult { Signaled, Timeout };

inline constexpr uint64_t kInfinite = UINT64_MAX;

class Event {
public:
    Event(bool manualReset, bool initiallySet);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to `ms` milliseconds of the process clock (kInfinite: no limit). An auto-reset
    // event is cleared by the wait that takes it.
    WaitResult Wait(uint64_t ms);
    // Waits up to `real` of the wall clock, whatever pace the process clock keeps: for a wait
    // that serves a person (a display kept alive while a device works), not the device.
    WaitResult WaitRealTime(std::chrono::nanoseconds real);
    bool IsSet();
    bool IsManualReset() const { return m_manual; }

private:
    friend int WaitAny(const std::vector<Event*>& events, uint64_t ms);
    struct AnyWaiter;
    bool TakeLocked();

    const bool m_manual;
    bool m_set;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Waiters of WaitAny register here so that Set wakes them too.
    std::vector<std::shared_ptr<AnyWaiter>> m_anyWaiters;
};

// Waits for the first of several events; returns its index, or -1 on time-out.
int WaitAny(const std::vector<Event*>& events, uint64_t ms);

using EventPtr = std::shared_ptr<Event>;

}  // namespace plat
