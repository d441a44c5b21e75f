#include "plat/running_objects.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "plat/registry.h"

namespace plat {

std::wstring GuidText(const Guid& g) {
    return fmt::format(L"{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                       g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

namespace {

// The answers kept for Answers: enough for any test, bounded for a long run.
constexpr size_t kKeptAnswers = 1024;

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c));  // a GUID's text is plain ASCII
    }
    return out;
}

bool IsListed(const Guid& clsid) {
    return CurrentRegistry()
        .GetValue(Hive::LocalMachine, kCancelAutoplayKeyPath, Narrow(GuidText(clsid)))
        .has_value();
}

}  // namespace

HResult RunningObjectTable::Register(uint32_t flags, const Guid& clsid, Unknown* object,
                                     uint32_t* cookie) {
    (void)flags;  // every registration here keeps its object alive until revoked
    if (!object || !cookie) {
        return kEInvalidArg;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failNext != kSOk) {
        const HResult result = m_failNext;
        m_failNext = kSOk;
        return result;
    }
    object->AddRef();
    const uint32_t key = m_nextCookie++;
    if (m_nextCookie == 0) {
        m_nextCookie = 1;  // 0 means "no registration" to the callers
    }
    m_entries[key] = Entry{clsid, object};
    *cookie = key;
    return kSOk;
}

HResult RunningObjectTable::Revoke(uint32_t cookie) {
    Unknown* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(cookie);
        if (it == m_entries.end()) {
            return kEInvalidArg;
        }
        object = it->second.object;
        m_entries.erase(it);
    }
    object->Release();  // outside the lock: the object may delete itself
    return kSOk;
}

HResult RunningObjectTable::AskBeforeAutoPlay(const std::wstring& path) {
    // The objects are asked without the table's lock held, each kept alive by a reference of
    // its own, so that a registration revoked meanwhile cannot free one under the question.
    std::vector<std::pair<Guid, Unknown*>> asked;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, entry] : m_entries) {
            entry.object->AddRef();
            asked.emplace_back(entry.clsid, entry.object);
        }
    }
    HResult result = kSOk;
    for (auto& [clsid, object] : asked) {
        if (result == kSOk && IsListed(clsid)) {
            void* query = nullptr;
            if (object->QueryInterface(kIidQueryCancelAutoPlay, &query) == kSOk && query) {
                auto* cancel = static_cast<QueryCancelAutoPlay*>(query);
                if (cancel->AllowAutoPlay(path.c_str(), 0, L"", 0) == kSFalse) {
                    result = kSFalse;
                }
                cancel->Release();
            }
        }
        object->Release();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.size() == kKeptAnswers) {
        m_answers.erase(m_answers.begin());
    }
    m_answers.push_back(Answer{path, result});
    return result;
}

size_t RunningObjectTable::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

std::vector<RunningObjectTable::Answer> RunningObjectTable::Answers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
}

void RunningObjectTable::FailNextRegister(HResult result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext = result;
}

void RunningObjectTable::Reset() {
    std::vector<Unknown*> objects;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, entry] : m_entries) {
            objects.push_back(entry.object);
        }
        m_entries.clear();
        m_answers.clear();
        m_failNext = kSOk;
    }
    for (Unknown* object : objects) {
        object->Release();
    }
}

RunningObjectTable& CurrentRunningObjectTable() {
    static RunningObjectTable table;
    return table;
}

}  // namespace plat
