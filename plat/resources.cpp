/*
 * Looks up resources by type, id and language, first among those added at run time and then in the
 * embedded tables in the order they were bound. Added resources belong to one Resources object
 * under its own mutex, while the list of tables is shared by the process under a separate one.
 */
#include "plat/resources.h"

#include "plat/embedded_resource.h"

namespace plat {

namespace {

const EmbeddedResource* FindIn(const EmbeddedResource* table, const std::string& type, uint32_t id,
                               uint16_t lang) {
    // The table has no length: the scan ends at the entry with a null type, and the first match
    // wins.
    for (const EmbeddedResource* r = table; r->type; ++r) {
        if (r->id == id && r->lang == lang && type == r->type) {
            return r;
        }
    }
    return nullptr;
}

// The embedded tables: the program's own, then those bound at start-up.
std::mutex g_tablesMutex;
// Callers must hold g_tablesMutex, as the reference gives direct access to the shared list.
std::vector<const EmbeddedResource*>& Tables() {
    static auto* tables = new std::vector<const EmbeddedResource*>{krvx_embedded_resources};
    return *tables;
}

// Returns a copy, so a search runs unlocked and a BindTable that reallocates the list cannot
// disturb it.
std::vector<const EmbeddedResource*> EmbeddedTables() {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    return Tables();
}

}  // namespace

std::optional<std::span<const uint8_t>> Resources::Find(const std::string& type, uint32_t id,
                                                        uint16_t lang) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_added.find(Key{type, id, lang});
        if (it != m_added.end()) {
            // The span points into the stored vector, not a copy. Removing, clearing or replacing
            // this resource ends its validity.
            return std::span<const uint8_t>(it->second.data(), it->second.size());
        }
    }
    for (const EmbeddedResource* table : EmbeddedTables()) {
        if (const EmbeddedResource* r = FindIn(table, type, id, lang)) {
            return std::span<const uint8_t>(r->data, r->size);
        }
    }
    return std::nullopt;
}

void Resources::Add(const std::string& type, uint32_t id, uint16_t lang,
                    std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_added[Key{type, id, lang}] = std::move(bytes);
}

void Resources::Remove(const std::string& type, uint32_t id, uint16_t lang) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_added.erase(Key{type, id, lang});
}

void Resources::ClearAdded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_added.clear();
}

void Resources::BindTable(const EmbeddedResource* table) {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    Tables().push_back(table);
}

Resources& CurrentResources() {
    static Resources* resources = new Resources();
    return *resources;
}

}  // namespace plat
