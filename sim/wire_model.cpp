#include "sim/wire_model.h"

#include <cmath>
#include <thread>

namespace sim {

namespace {
// A sleep ends this much late at worst on an idle system (the timer slack of an ordinary
// thread): the last stretch of a request is waited for by yielding instead, so that the wire
// does not count the system's lateness as its own time.
constexpr std::chrono::microseconds kSleepLateness{100};
}  // namespace

WireModel::WireModel(WireSettings settings) : m_settings(settings) {}

std::chrono::nanoseconds WireModel::DurationOf(uint64_t bytes) const {
    double ns = 0;
    if (std::isfinite(m_settings.bytesPerSecond) && m_settings.bytesPerSecond > 0) {
        ns = static_cast<double>(bytes) * 1e9 / m_settings.bytesPerSecond;
    }
    return m_settings.perRequest + std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void WireModel::Carry(uint64_t bytes, Clock::time_point arrived) {
    const std::chrono::nanoseconds duration = DurationOf(bytes);
    Clock::time_point end;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_totals.requests != 0 && arrived > m_freeAt) {
            const std::chrono::nanoseconds idle = arrived - m_freeAt;
            m_totals.idle += idle;
            m_totals.longestIdle = std::max(m_totals.longestIdle, idle);
        }
        end = std::max(arrived, m_freeAt) + duration;
        m_freeAt = end;
        ++m_totals.requests;
        m_totals.bytes += bytes;
        m_totals.time += duration;
    }
    if (Clock::now() + kSleepLateness < end) {
        std::this_thread::sleep_until(end - kSleepLateness);
    }
    auto now = Clock::now();
    while (now < end) {
        std::this_thread::yield();
        now = Clock::now();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totals.late += now - end;
}

WireModel::Totals WireModel::GetTotals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}

void WireModel::ResetTotals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totals = Totals{};
}

}  // namespace sim
