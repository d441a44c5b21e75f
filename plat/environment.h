#pragma once

// The environment variables this program reads, all in one place (the README lists them). They
// are outside input: each caller checks the value as it would any other. Each function returns
// the variable's value, or an empty string when it is unset or empty. Safe to call from any
// thread that does not change the environment.

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

inline constexpr const char* kSimulatedPlayerVariable = "KRVX_SIMULATED_PLAYER";

// KRVX_SIMULATED_PLAYER: the folder of a simulated player to update instead of real devices.
std::string SimulatedPlayerFolder();
// KRVX_SIM_WIRE: the wire model file the benchmarks put the simulated player behind.
std::string SimulatedWireFile();
// KRVX_SIM_TIME_SCALE: how much faster than real time the simulated player's waits run.
std::string SimulatedTimeScale();
// KRVX_UDEV_RULES_DIR: the folder the recovery-access rule goes into instead of the system's.
std::string UdevRulesFolder();
// KRVX_INSTANCE_DIR: the single-instance folder instead of the machine's under /run.
std::string InstanceFolder();
// KRVX_OS_VERSION: the system version the program takes itself to run on.
std::string OsVersionOverride();
// KRVX_RECOVERY_USB_IDS: the USB ids a recovery-class device is looked for under.
std::string RecoveryUsbIdsVariable();
// TEMP, then TMPDIR: the parent of the private folder the recovery rule is unpacked in.
std::string TemporaryFolder();
// SUDO_UID, else PKEXEC_UID: the user who started the program through sudo or pkexec. The
// first of them that is set decides; nullopt when neither is, or when its value is no user id
// (anything but decimal digits, or a number past the largest id; 4294967295 is no user).
std::optional<uint32_t> InvokingUserId();

}  // namespace plat
