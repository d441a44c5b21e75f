#pragma once
// An in-process stand-in for the few registry keys the program reads and writes.
// Key and value names compare case-insensitively; values are raw bytes.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

enum class Hive { LocalMachine, CurrentUser };

enum class RegStatus { Ok, NotFound, MoreData };

class Registry {
public:
    bool KeyExists(Hive hive, const std::string& key);
    void CreateKey(Hive hive, const std::string& key);
    void DeleteKey(Hive hive, const std::string& key);
    void SetValue(Hive hive, const std::string& key, const std::string& name,
                  std::vector<uint8_t> bytes);
    void DeleteValue(Hive hive, const std::string& key, const std::string& name);
    // Copies the value into buf (at most *size bytes) and sets *size to its length. A value longer
    // than the buffer gives MoreData and leaves the buffer untouched. A null buf asks for the
    // length only.
    RegStatus QueryValue(Hive hive, const std::string& key, const std::string& name, uint8_t* buf,
                         uint32_t* size);
    std::optional<std::vector<uint8_t>> GetValue(Hive hive, const std::string& key,
                                                 const std::string& name);
    // The name of subkey `index` of a key, in name order (lower case); false when the key has
    // no such subkey. A key below which deeper keys exist has the subkey that leads to them.
    bool EnumSubKey(Hive hive, const std::string& key, uint32_t index, std::string* name);
    // Empties the registry and seeds it again as at start-up.
    void ResetToDefaults();

private:
    struct Key {
        std::map<std::string, std::vector<uint8_t>> values;  // lower-case names
    };
    static std::string Path(Hive hive, const std::string& key);
    std::mutex m_mutex;
    std::map<std::string, Key> m_keys;  // lower-case full paths
};

// The process's registry, seeded on first use: the Media Player version that makes MTP players
// reachable (an MTP backend is always built in) and, on a 64-bit OS version, the Vista x64 key.
Registry& CurrentRegistry();

inline constexpr const char* kMediaPlayerKeyPath =
    "Software\\Microsoft\\MediaPlayer\\Setup\\Installed Versions";
inline constexpr const char* kMediaPlayerValueName = "wmplayer.exe";

}  // namespace plat
