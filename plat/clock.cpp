/*
 * Turns the program's milliseconds into real waiting time and reads the current time, either at
 * the wall clock's pace or sped up by a factor. Sleeping is written once and asks the virtual
 * RealDuration for the conversion. Intervals come from the steady clock, so setting the system
 * time does not disturb them.
 */
#include "plat/clock.h"

#include <cmath>
#include <ctime>
#include <thread>

namespace plat {

namespace {
// The longest real duration a wait is given: far beyond any time-out of the program, and small
// enough that adding it to a steady_clock time point cannot overflow.
constexpr std::chrono::nanoseconds kLongestRealDuration = std::chrono::hours(24 * 365 * 100);
}  // namespace

void Clock::SleepMs(uint64_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(RealDuration(ms));
}

uint64_t SystemClock::NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t SystemClock::NowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::chrono::nanoseconds SystemClock::RealDuration(uint64_t ms) {
    // Compared in milliseconds before any conversion: a huge count such as UINT64_MAX would
    // overflow once turned into nanoseconds.
    constexpr uint64_t kLongestMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRealDuration).count();
    if (ms >= kLongestMs) {
        return kLongestRealDuration;
    }
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

ScaledClock::ScaledClock(double scale)
    : m_scale(std::isfinite(scale) && scale > 0 ? scale : 1.0),
      m_start(std::chrono::steady_clock::now()),
      m_epochAtStart(static_cast<int64_t>(std::time(nullptr))) {}

uint64_t ScaledClock::NowMs() {
    using namespace std::chrono;
    // Microseconds keep the fraction that scaling magnifies: at scale 1000, 5 real microseconds
    // are 5 * 1000 / 1000 = 5 ms.
    auto real = duration_cast<microseconds>(steady_clock::now() - m_start).count();
    return static_cast<uint64_t>(static_cast<double>(real) * m_scale / 1000.0);
}

int64_t ScaledClock::NowSeconds() {
    return m_epochAtStart + static_cast<int64_t>(NowMs() / 1000);
}

std::chrono::nanoseconds ScaledClock::RealDuration(uint64_t ms) {
    const double ns = static_cast<double>(ms) * 1e6 / m_scale;
    // Checked while still a double, because casting an out-of-range value to int64_t is undefined;
    // a tiny scale can even give infinity here. In the usual case 1000 ms at scale 1000 is 1e9 /
    // 1000 = 1e6 ns.
    if (ns >= static_cast<double>(kLongestRealDuration.count())) {
        return kLongestRealDuration;
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace plat
