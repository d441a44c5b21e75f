#pragma once
// The scaled clock the simulated player runs on (KRVX_SIM_TIME_SCALE, default 1000).
#include "plat/clock.h"
#include "plat/services.h"

namespace sim {

inline constexpr double kDefaultTimeScale = 1000.0;

// The scale from KRVX_SIM_TIME_SCALE, or the default when unset or not a positive number.
double TimeScaleFromEnvironment();

// Installs a scaled clock as the process clock for its lifetime.
class ScopedScaledClock {
public:
    explicit ScopedScaledClock(double scale = TimeScaleFromEnvironment());
    ScopedScaledClock(const ScopedScaledClock&) = delete;
    ScopedScaledClock& operator=(const ScopedScaledClock&) = delete;
    plat::ScaledClock& Clock() { return m_clock; }

private:
    plat::ScaledClock m_clock;
    plat::ScopedServices m_installed;
};

}  // namespace sim
