/*
 * Keeps registry keys in one sorted map from full lower-case path to values, with both hives told
 * apart by a path prefix. There is no tree: parents exist only as text in longer paths, and
 * EnumSubKey derives children from that text. Each public operation holds the instance's mutex for
 * its whole run, and the private Path helper relies on no lock.
 */
#include "plat/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

#include "plat/os.h"

namespace plat {

namespace {
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

// Each lookup must build its path here, or differently cased names would miss: LocalMachine with
// "Software\X" becomes "hklm\software\x".
std::string Registry::Path(Hive hive, const std::string& key) {
    return (hive == Hive::LocalMachine ? std::string("hklm\\") : std::string("hkcu\\")) +
           Lower(key);
}

// Matches the exact path only. A parent that was never created itself is reported missing even
// when deeper keys exist.
bool Registry::KeyExists(Hive hive, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.count(Path(hive, key)) != 0;
}

void Registry::CreateKey(Hive hive, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indexing inserts an empty key when there is none and leaves an existing key's values alone.
    m_keys[Path(hive, key)];
}

void Registry::DeleteKey(Hive hive, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes this one entry; deeper keys are separate entries and stay, so the parent may still
    // list this name as a subkey.
    m_keys.erase(Path(hive, key));
}

void Registry::SetValue(Hive hive, const std::string& key, const std::string& name,
                        std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates the key when it is missing and replaces an earlier value of the same name.
    m_keys[Path(hive, key)].values[Lower(name)] = std::move(bytes);
}

void Registry::DeleteValue(Hive hive, const std::string& key, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(Path(hive, key));
    if (it != m_keys.end()) {
        it->second.values.erase(Lower(name));
    }
}

RegStatus Registry::QueryValue(Hive hive, const std::string& key, const std::string& name,
                               uint8_t* buf, uint32_t* size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(Path(hive, key));
    if (it == m_keys.end()) {
        return RegStatus::NotFound;
    }
    auto v = it->second.values.find(Lower(name));
    if (v == it->second.values.end()) {
        return RegStatus::NotFound;
    }
    const uint32_t length = static_cast<uint32_t>(v->second.size());
    if (!buf) {
        *size = length;  // a query for the length only
        return RegStatus::Ok;
    }
    // *size is the buffer's capacity on entry and the value's length on return. A 4-byte buffer
    // for an 8-byte value gives MoreData with *size set to 8, so the caller can retry with enough
    // room.
    if (length > *size) {
        *size = length;
        return RegStatus::MoreData;
    }
    if (length != 0) {
        std::memcpy(buf, v->second.data(), length);
    }
    *size = length;
    return RegStatus::Ok;
}

std::optional<std::vector<uint8_t>> Registry::GetValue(Hive hive, const std::string& key,
                                                       const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keys.find(Path(hive, key));
    if (it == m_keys.end()) {
        return std::nullopt;
    }
    auto v = it->second.values.find(Lower(name));
    if (v == it->second.values.end()) {
        return std::nullopt;
    }
    return v->second;
}

bool Registry::EnumSubKey(Hive hive, const std::string& key, uint32_t index, std::string* name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The trailing backslash keeps out siblings that merely begin alike: "hklm\a\" does not match
    // "hklm\ab".
    const std::string prefix = Path(hive, key) + "\\";
    std::set<std::string> children;
    // Paths sharing a prefix are adjacent in the sorted map, so the scan starts at the first and
    // stops at the first mismatch.
    for (auto it = m_keys.lower_bound(prefix);
         it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string rest = it->first.substr(prefix.size());
        if (!rest.empty()) {
            // Only the first path component counts, and the set merges repeats. With a\b\c, a\b\d
            // and a\e stored, key "a" has the subkeys b (index 0) and e (index 1).
            children.insert(rest.substr(0, rest.find('\\')));
        }
    }
    if (index >= children.size()) {
        return false;
    }
    *name = *std::next(children.begin(), index);
    return true;
}

void Registry::ResetToDefaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys.clear();
    // Media Player 11 (the 16-bit word at bytes 2-3), so that MTP players are searched for.
    m_keys[Path(Hive::LocalMachine, kMediaPlayerKeyPath)].values[Lower(kMediaPlayerValueName)] = {
        0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The 64-bit marker follows the OS version at the time of the reset; a version pinned later
    // needs another reset to show. The key has no values, as its presence is the signal.
    if (QueryOsVersion().is64Bit) {
        m_keys[Path(Hive::LocalMachine, kVistaX64KeyPath)];
    }
}

Registry& CurrentRegistry() {
    // Allocated once and never freed, so it stays usable while other static objects are destroyed
    // at exit.
    static Registry* registry = [] {
        auto* r = new Registry();
        r->ResetToDefaults();
        return r;
    }();
    return *registry;
}

}  // namespace plat
