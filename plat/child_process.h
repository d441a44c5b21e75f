#pragma once

// Starting helper programs (udevadm, the file system tools). This program runs as root with the
// termination signals blocked in every thread, and its environment is outside input: a child
// gets neither. It starts with exactly the environment given here, no blocked signal and every
// signal at its default action. Safe to call from any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

// The folders a child finds its own helpers in; never the caller's PATH.
inline constexpr const char* kChildPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

struct ChildSpec {
    std::string path;               // absolute path of the program, never looked up
    std::vector<std::string> argv;  // argv[0] included
    // "NAME=value" entries the child gets beside kChildPath; nothing else of ours reaches it.
    std::vector<std::string> environment;
    int stdinFd = -1;   // -1: /dev/null
    int stdoutFd = -1;  // -1: /dev/null
    int stderrFd = -1;  // -1: /dev/null
};

// Starts the child; 0 with its id in *pid, or the errno value of the failure.
[[nodiscard]] int SpawnChild(const ChildSpec& spec, pid_t* pid);

// Waits for the child (through EINTR); its exit status, or -1 when it was killed by a signal or
// could not be waited for.
[[nodiscard]] int WaitChild(pid_t pid);

}  // namespace plat
