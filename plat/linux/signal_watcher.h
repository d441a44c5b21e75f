#pragma once
// The termination signals through a signalfd: blocked in every thread (BlockTerminationSignals
// before the first thread starts), then read on the watcher's own thread.
#include <functional>
#include <memory>

#include "plat/signal_watcher.h"

namespace plat::lnx {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread it starts later).
// False when the mask cannot be changed.
[[nodiscard]] bool BlockTerminationSignals();

// A running watcher of the blocked termination signals (IsRunning false when the signalfd, its
// stop event or its thread cannot be had).
std::unique_ptr<SignalWatcher> WatchTerminationSignals(std::function<void(int)> onSignal);

}  // namespace plat::lnx
