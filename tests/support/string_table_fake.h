/*
 * Serves texts from a map and notes each id LoadString is asked for, both under one mutex, so a
 * test can change texts while other threads load them.
 */
#pragma once
// A string service with a table of its own: the texts a test gives it, -28 for any other id.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base.h"

namespace krtest {

class StringTableFake : public CKrBaseToResource {
public:
    StringTableFake() = default;
    explicit StringTableFake(std::map<int, std::wstring> texts) : m_texts(std::move(texts)) {}

    int LoadString(int stringId, std::wstring* text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Noted before the lookup, so Asked() also holds unknown ids and repeats, in order.
        m_asked.push_back(stringId);
        auto it = m_texts.find(stringId);
        if (it == m_texts.end()) {
            // The caller's text keeps its old value on this path.
            return -28;
        }
        *text = it->second;
        return 0;
    }
    // Fails for any arguments with an emptied text; it uses no members, so it needs no lock and
    // Asked() doesn't show it.
    int GetDeviceErrorString(int, std::wstring* text, int) override {
        text->clear();
        return -65;
    }
    void Set(int id, std::wstring text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts[id] = std::move(text);
    }
    std::vector<int> Asked() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    mutable std::mutex m_mutex;
    std::map<int, std::wstring> m_texts;
    std::vector<int> m_asked;
};

}  // namespace krtest
