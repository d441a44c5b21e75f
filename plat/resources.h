#pragma once
// Resources bound into the program, found by type, id and language. The files under res/ are
// embedded at build time; tests and the simulated player may add more at run time.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace plat {

struct EmbeddedResource;

class Resources {
public:
    // The bytes of (type, id, lang) exactly; nullopt when there is none.
    std::optional<std::span<const uint8_t>> Find(const std::string& type, uint32_t id,
                                                 uint16_t lang);
    // Adds or replaces a resource (the bytes are copied and stay valid until Remove or Clear).
    void Add(const std::string& type, uint32_t id, uint16_t lang, std::vector<uint8_t> bytes);
    void Remove(const std::string& type, uint32_t id, uint16_t lang);
    // Removes every resource added at run time; the embedded ones stay.
    void ClearAdded();
    // Binds one more table of embedded resources into the process (its end marked by a null
    // type), searched after the program's own by every Resources; it must live as long as the
    // process.
    static void BindTable(const EmbeddedResource* table);

private:
    using Key = std::tuple<std::string, uint32_t, uint16_t>;
    std::mutex m_mutex;
    std::map<Key, std::vector<uint8_t>> m_added;
};

Resources& CurrentResources();

}  // namespace plat
