#pragma once
// Faults of a folder player: faults.json beside player.json, a list that every run opening the
// folder arms afresh, each counting its matching commands from that run's start. So a test of
// the built program can make it fail at a chosen command without reaching into the program.
//   [{"kind": "check", "opcode": 192, "code": 35, "nth": 1, "times": 1,
//     "sense": [112, 0, 5, ...]}]
// kinds: "check" (CHECK CONDITION with `sense`), "control" (the control call fails with
// `sysError`), "short" (`replyLength` bytes of data in), "delay" (`delayMs` before the answer),
// "kill" (the process that runs the player is killed as the command arrives).
#include <filesystem>
#include <string>
#include <vector>

#include "sim/msc_player.h"

namespace sim {

inline constexpr const char* kFaultFileName = "faults.json";

// A folder without the file has no faults. False with a reason when the file is unreadable, is
// no regular file (a link, a FIFO, a folder: sim::ReadRegularFile) or holds something that is no
// fault list.
bool LoadFaults(const std::filesystem::path& folder, std::vector<ScsiFault>* faults,
                std::string* error);
// An empty list removes the file.
bool SaveFaults(const std::filesystem::path& folder, const std::vector<ScsiFault>& faults,
                std::string* error);

}  // namespace sim
