/*
 * Reads each variable afresh on every call and returns a copy, with unset and empty looking the
 * same to the caller. Only the user id is parsed here; the other values go out as raw text.
 */
#include "plat/environment.h"

#include <cstdlib>
#include <limits>

namespace plat {

namespace {

std::string Value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A user id written in decimal digits only (no sign, no blank); nullopt for anything else, and
// for the all-ones value that stands for "no user".
std::optional<uint32_t> UserId(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so value stays below 2^32 and the next multiplication by ten
        // cannot overflow 64 bits, however long the text is.
        if (value >= std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::string SimulatedPlayerFolder() {
    return Value(kSimulatedPlayerVariable);
}

std::string SimulatedWireFile() {
    return Value("KRVX_SIM_WIRE");
}

std::string SimulatedTimeScale() {
    return Value("KRVX_SIM_TIME_SCALE");
}

std::string UdevRulesFolder() {
    return Value("KRVX_UDEV_RULES_DIR");
}

std::string InstanceFolder() {
    return Value("KRVX_INSTANCE_DIR");
}

std::string OsVersionOverride() {
    return Value("KRVX_OS_VERSION");
}

std::string RecoveryUsbIdsVariable() {
    return Value("KRVX_RECOVERY_USB_IDS");
}

std::string TemporaryFolder() {
    std::string folder = Value("TEMP");
    return folder.empty() ? Value("TMPDIR") : folder;
}

std::optional<uint32_t> InvokingUserId() {
    const std::string sudo = Value("SUDO_UID");
    // A malformed SUDO_UID gives nullopt even when PKEXEC_UID holds a good id: the choice is made
    // on emptiness, before parsing.
    return UserId(sudo.empty() ? Value("PKEXEC_UID") : sudo);
}

}  // namespace plat
