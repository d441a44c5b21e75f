#pragma once
// The USB 2.0 wire between the host and a simulated mass-storage player, for measuring what a
// user waits: every request the player answers takes as long as a real device on a high-speed
// bus would need, its bytes at a fixed rate plus a fixed cost per request (the command and
// status transfers and the device's turn-around). Off unless a world switches it on
// (SimWorld::SetWire).
//
// The wire runs on the wall clock, not on the scaled process clock: it stands for time a person
// spends, while the player's own delays (restarts, initialisations) are device waits that tests
// shorten. A request is on the wire from the moment it reaches the player, so the simulation's
// own work on it lies inside its wire time. One request at a time is carried; the totals say
// how much wire time the requests took, so that a run can tell its own time apart from the
// wire's, and how much later than the wire's end the simulation let them go (a sleep that ends
// late on a busy machine).
//
// Threads: Carry and the totals may be called from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace sim {

struct WireSettings {
    // What a good USB 2.0 mass-storage device moves in a second.
    static constexpr double kDefaultBytesPerSecond = 35e6;
    // A bulk-only request's command and status transfers take a microframe each at best, and
    // the device needs about as long again to turn round.
    static constexpr std::chrono::microseconds kDefaultPerRequest{250};

    double bytesPerSecond = kDefaultBytesPerSecond;
    std::chrono::nanoseconds perRequest = kDefaultPerRequest;
};

class WireModel {
public:
    using Clock = std::chrono::steady_clock;

    struct Totals {
        uint64_t requests = 0;
        uint64_t bytes = 0;
        std::chrono::nanoseconds time{0};
        // Past the wire's end before the request was let go.
        std::chrono::nanoseconds late{0};
        // The wire waiting for the host: from the end of one request to the next one's arrival.
        std::chrono::nanoseconds idle{0};
        std::chrono::nanoseconds longestIdle{0};
    };

    explicit WireModel(WireSettings settings = {});
    WireModel(const WireModel&) = delete;
    WireModel& operator=(const WireModel&) = delete;

    // The wire time of one request moving `bytes`. A rate that is not a positive number moves
    // bytes in no time.
    std::chrono::nanoseconds DurationOf(uint64_t bytes) const;
    // Holds the calling thread until the wire has carried one request of `bytes` that reached
    // the player at `arrived`: from then, or from the end of a request still on the wire.
    void Carry(uint64_t bytes, Clock::time_point arrived);

    Totals GetTotals() const;
    void ResetTotals();
    const WireSettings& Settings() const { return m_settings; }

private:
    const WireSettings m_settings;
    mutable std::mutex m_mutex;
    Clock::time_point m_freeAt{};
    Totals m_totals;
};

}  // namespace sim
