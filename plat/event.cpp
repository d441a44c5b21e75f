/*
 * Builds resettable events from a mutex, a flag and a condition variable. A single wait sleeps on
 * the event's own condition variable, while WaitAny registers a shared waiter with each event and
 * sleeps on that. Set raises the flag first and then wakes both kinds; whoever wakes must still
 * take the flag under the event's lock, since another thread may have been faster.
 */
#include "plat/event.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "plat/clock.h"

namespace plat {

// One WaitAny call: every event it waits on marks it when set, under its own lock, so that a Set
// between testing the events and starting to wait is never lost.
struct Event::AnyWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool signaled = false;
};

Event::Event(bool manualReset, bool initiallySet) : m_manual(manualReset), m_set(initiallySet) {}

void Event::Set() {
    std::vector<std::shared_ptr<AnyWaiter>> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        // Copying the shared pointers keeps a waiter alive if its WaitAny returns meanwhile, and
        // lets Set mark it without holding the event's lock and the waiter's lock together.
        waiters = m_anyWaiters;
    }
    if (m_manual) {
        m_cv.notify_all();
    } else {
        // One waiter is enough, as only one can take an auto-reset event.
        m_cv.notify_one();
    }
    for (auto& w : waiters) {
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->signaled = true;
        }
        w->cv.notify_all();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

// The caller holds m_mutex, which makes testing and clearing one step: two waiters cannot both
// take the same auto-reset signal.
bool Event::TakeLocked() {
    if (!m_set) {
        return false;
    }
    if (!m_manual) {
        m_set = false;
    }
    return true;
}

WaitResult Event::Wait(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (TakeLocked()) {
        return WaitResult::Signaled;
    }
    if (ms == 0) {
        return WaitResult::Timeout;
    }
    if (ms == kInfinite) {
        m_cv.wait(lock, [this] { return m_set; });
        TakeLocked();
        return WaitResult::Signaled;
    }
    // A fixed deadline, so spurious wake-ups do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + CurrentClock().RealDuration(ms);
    if (!m_cv.wait_until(lock, deadline, [this] { return m_set; })) {
        return WaitResult::Timeout;
    }
    TakeLocked();
    return WaitResult::Signaled;
}

WaitResult Event::WaitRealTime(std::chrono::nanoseconds real) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (TakeLocked()) {
        return WaitResult::Signaled;
    }
    if (!m_cv.wait_for(lock, real, [this] { return m_set; })) {
        return WaitResult::Timeout;
    }
    TakeLocked();
    return WaitResult::Signaled;
}

bool Event::IsSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

int WaitAny(const std::vector<Event*>& events, uint64_t ms) {
    if (events.empty()) {
        return -1;  // nothing could ever end an unbounded wait
    }
    // Registered before the first test, so a Set that comes just after an event was tested still
    // marks the waiter.
    auto waiter = std::make_shared<Event::AnyWaiter>();
    for (Event* e : events) {
        std::lock_guard<std::mutex> lock(e->m_mutex);
        e->m_anyWaiters.push_back(waiter);
    }
    auto tryTake = [&]() -> int {
        // The lowest index wins when several events are set; the others keep their signal for a
        // later wait.
        for (size_t i = 0; i < events.size(); ++i) {
            std::lock_guard<std::mutex> lock(events[i]->m_mutex);
            if (events[i]->TakeLocked()) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const bool infinite = ms == kInfinite;
    const auto deadline =
        std::chrono::steady_clock::now() +
        (infinite ? std::chrono::nanoseconds(0) : CurrentClock().RealDuration(ms));
    int taken = tryTake();
    while (taken < 0 && ms != 0) {
        bool signaled;
        {
            std::unique_lock<std::mutex> lock(waiter->mutex);
            if (infinite) {
                waiter->cv.wait(lock, [&] { return waiter->signaled; });
                signaled = true;
            } else {
                signaled = waiter->cv.wait_until(lock, deadline, [&] { return waiter->signaled; });
            }
            // Cleared before the events are tested again: a Set during that test raises it anew
            // and the next wait returns at once.
            waiter->signaled = false;
        }
        taken = tryTake();
        if (!signaled) {
            break;  // the time is up; the last test above still counts
        }
    }
    // Removes every entry of this waiter, so an event listed twice is cleaned up too.
    for (Event* e : events) {
        std::lock_guard<std::mutex> lock(e->m_mutex);
        auto& w = e->m_anyWaiters;
        w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    }
    return taken;
}

}  // namespace plat
