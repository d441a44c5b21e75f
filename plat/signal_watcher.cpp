/*
 * Maps three termination signals to names; the views point at string literals, so they stay valid
 * throughout.
 */
#include "plat/signal_watcher.h"

#include <csignal>

namespace plat {

std::string_view TerminationSignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "unknown";
    }
}

}  // namespace plat
