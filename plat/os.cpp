/*
 * Decides which OS version the program sees: a version pinned by tests wins, then the override
 * text, then the built-in default. The pinned version is the only state kept here and is guarded
 * by a mutex; the override is fetched and parsed again on each query that reaches it.
 */
#include "plat/os.h"
#include "plat/environment.h"

#include <cstdlib>
#include <mutex>

namespace plat {

namespace {
std::mutex g_mutex;
std::optional<OsVersion> g_testVersion;
}  // namespace

std::optional<OsVersion> ParseOsVersion(const std::string& text) {
    OsVersion v;
    std::string rest = text;
    const std::string x64 = "-x64";
    // The strict comparison leaves a bare "-x64" unstripped; it then fails for want of a dot.
    if (rest.size() > x64.size() && rest.compare(rest.size() - x64.size(), x64.size(), x64) == 0) {
        v.is64Bit = true;
        rest.resize(rest.size() - x64.size());
    }
    auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= rest.size()) {
        return std::nullopt;
    }
    // Five digits at most keep n within 99999, so it cannot overflow. Splitting at the first dot
    // makes "6.1.2" fail here, because "1.2" is not all digits.
    auto parse = [](const std::string& s, uint32_t* out) {
        if (s.empty() || s.size() > 5) {
            return false;
        }
        uint32_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') {
                return false;
            }
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        *out = n;
        return true;
    };
    if (!parse(rest.substr(0, dot), &v.major) || !parse(rest.substr(dot + 1), &v.minor)) {
        return std::nullopt;
    }
    return v;
}

OsVersion QueryOsVersion() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_testVersion) {
            return *g_testVersion;
        }
    }
    if (const std::string env = OsVersionOverride(); !env.empty()) {
        return ParseOsVersion(env).value_or(OsVersion{});
    }
    return OsVersion{5, 2, true};
}

void SetOsVersionForTests(std::optional<OsVersion> version) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_testVersion = version;
}

}  // namespace plat
