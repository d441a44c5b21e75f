#pragma once
// What the recovery-class and HID device services have in common: the members of a device
// interface set as the program walks them, how a device is opened, and one timed write.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// One member of a device-interface set, in enumeration order. A member that cannot be read is
// still listed, so that the caller's "skip this index" road is the one that runs.
struct InterfaceEntry {
    enum class Status {
        Ok,            // `path` names the interface
        EnumFailed,    // the member could not be enumerated (the index is skipped)
        DetailFailed,  // its path could not be read (the index is skipped)
    };
    Status status = Status::Ok;
    std::wstring path;
    int32_t systemError = 0;
};

// How a device is opened: a probe shares writing and asks for no overlapped I/O; the handle the
// download uses is opened overlapped. Backends that have no such distinctions ignore them.
struct OpenMode {
    bool shareWrite = true;
    bool overlapped = false;
};

inline constexpr OpenMode kProbeOpen{true, false};

struct [[nodiscard]] WriteOutcome {
    enum class Status {
        Completed,     // the write finished: `transferred` bytes, `systemError` 0 when it succeeded
        SubmitFailed,  // the write could not be started (`systemError` says why)
        TimedOut,      // it did not finish in time and was cancelled
    };
    Status status = Status::Completed;
    uint32_t transferred = 0;
    int32_t systemError = 0;
};

// An opened device. Closing it (destroying the object) finishes any write still in flight
// first, so that nothing the device might still touch is freed under it.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;
    // Writes `length` bytes and waits at most `timeoutMs` of the process clock. When it returns
    // the device no longer refers to `data`: a write that timed out has been cancelled and
    // reaped, or goes on from a copy the backend owns.
    virtual WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) = 0;
};

}  // namespace plat
