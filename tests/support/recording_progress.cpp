/*
 * Appends calls to one vector in arrival order; every function here takes the same mutex, and
 * readers get copies that later calls can't change.
 */
#include "tests/support/recording_progress.h"

#include <algorithm>

namespace krtest {

void RecordingProgress::Record(ProgressCall call) {
    UnseenLock lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<ProgressCall> RecordingProgress::Calls() const {
    UnseenLock lock(m_mutex);
    return m_calls;
}

std::vector<ProgressCall> RecordingProgress::CallsWithoutIdleSteps() const {
    UnseenLock lock(m_mutex);
    std::vector<ProgressCall> out;
    for (const auto& c : m_calls) {
        // Both tests matter: StepStage(0) is dropped, while StepStage(1) and SetStage(0, 5) stay.
        if (!(c.method == "StepStage" && c.a == 0)) {
            out.push_back(c);
        }
    }
    return out;
}

// Idle steps count too, so Count("StepStage") includes each StepStage(0).
int RecordingProgress::Count(const std::string& method) const {
    UnseenLock lock(m_mutex);
    return static_cast<int>(std::count_if(
        m_calls.begin(), m_calls.end(), [&](const ProgressCall& c) { return c.method == method; }));
}

void RecordingProgress::Clear() {
    UnseenLock lock(m_mutex);
    m_calls.clear();
}

}  // namespace krtest
