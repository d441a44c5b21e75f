#pragma once
// A log that keeps its lines in memory.
#include <mutex>
#include <string>
#include <vector>

#include "core/base.h"

namespace krtest {

class RecordingLogger : public CKrBaseToLogger {
public:
    int Log(std::wstring text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(text));
        return 0;
    }
    std::vector<std::wstring> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool Contains(const std::wstring& line) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};

}  // namespace krtest
