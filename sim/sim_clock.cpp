#include "sim/sim_clock.h"

#include <cstdlib>

namespace sim {

double TimeScaleFromEnvironment() {
    if (const char* env = std::getenv("KRVX_SIM_TIME_SCALE"); env && *env) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end && *end == '\0' && v > 0) {
            return v;
        }
    }
    return kDefaultTimeScale;
}

ScopedScaledClock::ScopedScaledClock(double scale)
    : m_clock(scale), m_previous(plat::SetCurrentClock(&m_clock)) {}

ScopedScaledClock::~ScopedScaledClock() {
    plat::SetCurrentClock(m_previous);
}

}  // namespace sim
