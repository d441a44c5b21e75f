#pragma once
// What the benchmarks share: the process's resident memory and its peak, medians, and the scope
// that counts a recorder's calls (sim::WireRecorder) as the devices' own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace krbench {

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
inline long StatusKib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Starts a new peak at the current resident set (Linux 4.0 and later).
inline void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr double kMiB = 1024.0 * 1024.0;

// How deep this thread is in calls into the devices a recorder (CountAsDevices) wraps. The
// simulated devices live in the benchmark's own process: what they allocate meanwhile is theirs,
// not the host's, which a benchmark that counts the host's memory needs to tell apart.
inline thread_local int t_insideDevices = 0;
struct InsideDevices {
    InsideDevices() { ++t_insideDevices; }
    ~InsideDevices() { --t_insideDevices; }
    InsideDevices(const InsideDevices&) = delete;
    InsideDevices& operator=(const InsideDevices&) = delete;
};

// The scope of a sim::WireRecorder whose every call, with its recording, is the devices' own
// (InsideDevices): what the wrapped devices and the recording allocate meanwhile is not counted
// as the host's.
inline void CountAsDevices(int step) {
    t_insideDevices += step;
}

}  // namespace krbench
