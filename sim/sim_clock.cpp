/*
 * Picks the simulated clock's speed from the environment and installs a clock running at it.
 */
#include "sim/sim_clock.h"
#include "plat/environment.h"

#include <cmath>
#include <cstdlib>

namespace sim {

double TimeScaleFromEnvironment() {
    if (const std::string env = plat::SimulatedTimeScale(); !env.empty()) {
        char* end = nullptr;
        const double v = std::strtod(env.c_str(), &end);
        // The whole text must parse: "50x" stops at the x, so the default applies.
        if (end && *end == '\0' && std::isfinite(v) && v > 0) {
            return v;
        }
    }
    return kDefaultTimeScale;
}

ScopedScaledClock::ScopedScaledClock(double scale)
    : m_clock(scale), m_installed(plat::Services{.clock = &m_clock}) {}

}  // namespace sim
