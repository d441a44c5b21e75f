#pragma once
// The Windows version this platform reports for the program's OS classification.
// Default 5.2 on the NT platform; KRVX_OS_VERSION ("5.0", "5.1", "5.2", "6.0", "6.0-x64",
// "6.1", ...) overrides it. "-x64" also creates the registry key that marks a 64-bit system.
#include <cstdint>
#include <optional>
#include <string>

namespace plat {

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool is64Bit = false;
};

// The version in effect. A text that cannot be parsed gives {0, 0} (unsupported).
OsVersion QueryOsVersion();
// Parses a KRVX_OS_VERSION text; nullopt when it is malformed.
std::optional<OsVersion> ParseOsVersion(const std::string& text);
// Tests pin a version (nullopt returns to the environment and the default).
void SetOsVersionForTests(std::optional<OsVersion> version);

inline constexpr const char* kVistaX64KeyPath =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\NtVdm64";

}  // namespace plat
