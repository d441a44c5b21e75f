#pragma once
// Who may update a player: root, and only root. The program sends vendor commands straight to
// a player's disk, unmounts its volumes and claims the disk; and it is a Qt program, which takes
// its platform plugins, input methods, themes and fonts from the user's environment. Given
// rights above its user's (a set-id file, file capabilities, inherited capabilities) it would
// run the user's code with those rights, so such a start is refused before any library reads
// the environment. Root comes through sudo from a terminal or through pkexec on the desktop,
// both of which start the program with root's own environment.
#include <cstdint>
#include <string>

namespace plat {

// What the kernel says of this process's rights.
struct ProcessRights {
    bool secureExecution = false;  // AT_SECURE: this exec raised its rights (set-id, capabilities)
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint64_t permittedCapabilities = 0;
    uint64_t effectiveCapabilities = 0;
};

// The rule: refused when the exec raised the process's rights, or when a user who is not root
// holds root's uid or any capability (permitted ones could be made effective by any code in the
// process).
bool HasRaisedRightsWithoutRoot(const ProcessRights& rights);

// This process's rights. Any thread; async-signal-free, no allocation, so main can ask first.
ProcessRights CurrentProcessRights();

// Whether this process may update a player: its effective uid is 0. Any thread.
bool IsAdministrator();

}  // namespace plat
