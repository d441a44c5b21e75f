#pragma once
// The backends' trace (plat/trace.h) as a test reads it: every line while the recorder lives,
// from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plat/trace.h"

namespace krtest {

class TraceRecorder final : public plat::TraceSink {
public:
    explicit TraceRecorder(plat::TraceLevel level = plat::TraceLevel::kFailure)
        : m_installed(this, level) {}

    void OnTrace(plat::TraceLevel, const std::string& line) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines that hold every one of `parts`.
    std::vector<std::string> With(const std::vector<std::string>& parts) {
        std::vector<std::string> found;
        for (const std::string& line : Lines()) {
            if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                    return line.find(part) != std::string::npos;
                })) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::string Joined() {
        std::string text;
        for (const std::string& line : Lines()) {
            text += line + "\n";
        }
        return text;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    plat::ScopedTraceSink m_installed;  // last: gone first, before the lines it fills
};

}  // namespace krtest
