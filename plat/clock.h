#pragma once
// Every sleep, timed wait and "current time" of the core goes through a Clock, so that the
// simulated player can run minutes of device waits in milliseconds.
#include <chrono>
#include <cstdint>

namespace plat {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, on this clock's time base.
    virtual uint64_t NowMs() = 0;
    // Seconds since the epoch, on this clock's time base (the engine's drive-mount waits).
    virtual int64_t NowSeconds() = 0;
    // The real duration of `ms` milliseconds of this clock's time.
    virtual std::chrono::nanoseconds RealDuration(uint64_t ms) = 0;
    void SleepMs(uint64_t ms);
};

// Wall-clock time.
class SystemClock final : public Clock {
public:
    uint64_t NowMs() override;
    int64_t NowSeconds() override;
    std::chrono::nanoseconds RealDuration(uint64_t ms) override;
};

// Time that runs `scale` times faster than the wall clock: a 1000 ms sleep with scale 1000
// takes one real millisecond. A scale that is not a positive number counts as 1.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double scale);
    uint64_t NowMs() override;
    int64_t NowSeconds() override;
    std::chrono::nanoseconds RealDuration(uint64_t ms) override;
    double Scale() const { return m_scale; }

private:
    double m_scale;
    std::chrono::steady_clock::time_point m_start;
    int64_t m_epochAtStart;
};

// The process's clock (plat/services.h): the system clock until the simulated backend or a
// test installs another.
Clock& CurrentClock();

inline void SleepMs(uint64_t ms) {
    CurrentClock().SleepMs(ms);
}

}  // namespace plat
