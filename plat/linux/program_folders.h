#pragma once
// The folders the program sets up for itself at start-up, before any thread runs.
#include <string>

namespace plat::lnx {

// "<playerFolder>/udev-rules.d", made when missing: where the recovery-access rule goes under a
// simulated player, never into the system's rules. Empty when what is there is no folder (a
// link in its place must not take the rule anywhere else).
std::string SimulatedRulesFolder(const std::string& playerFolder);

// Gives Qt a runtime folder it accepts inside the instance folder: namedInstanceFolder, or the
// machine's when it is empty (plat/single_instance.h). Root only; call it before the
// application object exists, while no other thread runs. False when there is no such folder or
// it could not.
bool UseRuntimeFolderInInstanceFolder(const std::string& namedInstanceFolder);

}  // namespace plat::lnx
