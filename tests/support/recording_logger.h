#pragma once
// A log that keeps its lines in memory; any thread may log at any time.
#include <string>
#include <vector>

#include "core/base.h"
#include "tests/support/unseen_mutex.h"

namespace krtest {

class RecordingLogger : public CKrBaseToLogger {
public:
    int Log(std::wstring text) override {
        UnseenLock lock(m_mutex);
        m_lines.push_back(std::move(text));
        return 0;
    }
    std::vector<std::wstring> Lines() const {
        UnseenLock lock(m_mutex);
        return m_lines;
    }
    bool Contains(const std::wstring& line) const {
        UnseenLock lock(m_mutex);
        for (const auto& l : m_lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    void Clear() {
        UnseenLock lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable UnseenMutex m_mutex;
    std::vector<std::wstring> m_lines;
};

}  // namespace krtest
