#include "sim/sim_clock.h"

#include <cmath>
#include <cstdlib>

namespace sim {

double TimeScaleFromEnvironment() {
    if (const char* env = std::getenv("KRVX_SIM_TIME_SCALE"); env && *env) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end && *end == '\0' && std::isfinite(v) && v > 0) {
            return v;
        }
    }
    return kDefaultTimeScale;
}

ScopedScaledClock::ScopedScaledClock(double scale)
    : m_clock(scale), m_installed(plat::Services{.clock = &m_clock}) {}

}  // namespace sim
