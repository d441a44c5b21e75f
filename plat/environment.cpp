#include "plat/environment.h"

#include <cstdlib>

namespace plat {

namespace {

std::string Value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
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

}  // namespace plat
