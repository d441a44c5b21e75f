#pragma once
// The USB 2.0 wire between the host and a simulated mass-storage player, for measuring what a
// user waits: every request the player answers takes as long as a real device on a high-speed
// bus would need, its bytes at a fixed rate plus a fixed cost per request (the command and
// status transfers and the device's turn-around). Off unless a world switches it on
// (SimWorld::SetWire).
//
// The wire runs on the wall clock, not on the scaled process clock: it stands for time a person
// spends, while the player's own delays (restarts, initialisations) are device waits that tests
// shorten. A request is on the wire from the moment it reaches the player, so the simulation's
// own work on it lies inside its wire time. One request at a time is carried; the totals say
// how much wire time the requests took, so that a run can tell its own time apart from the
// wire's, and how much later than the wire's end the simulation let them go (a sleep that ends
// late on a busy machine).
//
// Threads: Carry and the totals may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plat/block_device.h"

namespace sim {

class SimWorld;

struct WireSettings {
    // What a good USB 2.0 mass-storage device moves in a second.
    static constexpr double kDefaultBytesPerSecond = 35e6;
    // A bulk-only request's command and status transfers take a microframe each at best, and
    // the device needs about as long again to turn round.
    static constexpr std::chrono::microseconds kDefaultPerRequest{250};

    double bytesPerSecond = kDefaultBytesPerSecond;
    std::chrono::nanoseconds perRequest = kDefaultPerRequest;
};

class WireModel {
public:
    using Clock = std::chrono::steady_clock;

    struct Totals {
        uint64_t requests = 0;
        uint64_t bytes = 0;
        std::chrono::nanoseconds time{0};
        // Past the wire's end before the request was let go.
        std::chrono::nanoseconds late{0};
        // The wire waiting for the host: from the end of one request to the next one's arrival.
        std::chrono::nanoseconds idle{0};
        std::chrono::nanoseconds longestIdle{0};
    };

    explicit WireModel(WireSettings settings = {});
    WireModel(const WireModel&) = delete;
    WireModel& operator=(const WireModel&) = delete;

    // The wire time of one request moving `bytes`. A rate that is not a positive number moves
    // bytes in no time.
    std::chrono::nanoseconds DurationOf(uint64_t bytes) const;
    // Holds the calling thread, asleep, until the wire has carried one request of `bytes` that
    // reached the player at `arrived`: from then, or from the end of a request still on the
    // wire. The ends are reckoned from the arrivals alone: a wake-up that comes late counts as
    // late, never as wire time, and moves no later request's end.
    void Carry(uint64_t bytes, Clock::time_point arrived);

    Totals GetTotals() const;
    void ResetTotals();
    const WireSettings& Settings() const { return m_settings; }

private:
    const WireSettings m_settings;
    mutable std::mutex m_mutex;
    Clock::time_point m_freeAt{};
    Totals m_totals;
};

// What crossed a recorded wire: every call the program made into the player's block devices,
// with when it began and ended and the program's processor time (user and system, all threads)
// at both, so that a benchmark can replay the same calls with no program around them on the
// same wire in a fresh world, and tell the program's share of the time and the processor from
// the player's.
struct WireCall {
    enum class Kind {
        OpenVolume,
        OpenPhysical,
        PhysicalOfVolume,
        Close,
        PassThrough,
        Lock,
        Unlock,
        Dismount,
        Write,
        Read,
        Geometry,
        GetLayout,
        DeleteLayout,
        SetLayout,
    };
    // Data-out bytes up to this size are kept: the commands whose data the player reads as
    // parameters (allocation table, versions), never sector chunks.
    static constexpr uint32_t kKeptDataBytes = 4096;

    Kind kind = Kind::Close;
    plat::DevHandle handle = plat::kInvalidHandle;
    plat::DevHandle opened = plat::kInvalidHandle;
    bool ok = true;
    uint32_t letter = 0;
    int number = -1;
    std::vector<uint8_t> cdb;
    uint8_t status = 0;
    plat::DataDirection direction = plat::DataDirection::None;
    uint32_t length = 0;
    uint32_t timeout = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> kept;
    plat::DriveLayout layout;
    // Steady-clock nanoseconds and processor nanoseconds at the call's start and end.
    int64_t begin = 0;
    int64_t end = 0;
    int64_t cpuBegin = 0;
    int64_t cpuEnd = 0;
};

// The process's processor time so far, user and system, in nanoseconds (getrusage).
int64_t ProcessCpuNs();
// Nanoseconds of the steady clock (the same clock in every process of the machine).
int64_t SteadyNs();

// Passes every call on to the devices it wraps and keeps it as a WireCall, with when it began
// and ended and the process's processor time at both. The calls stay in memory until they are
// taken, so that the recording adds little to the calls it records (a replay notes the same
// times, so both sides pay the same for them). `scope`, when given, is called with +1 before
// and -1 after every call and its recording, and around the recorder's own allocation: a
// benchmark that counts the host's memory tells the devices' from it.
//
// Threads: the calls may come from any thread (a program's own and its transport's request
// worker); TakeCalls from any thread, once the calls it is to hold have ended.
class WireRecorder final : public plat::BlockDevices {
public:
    using Scope = void (*)(int step);
    explicit WireRecorder(plat::BlockDevices* inner, Scope scope = nullptr);

    // The calls so far, in the order they ended; the recording starts anew.
    std::vector<WireCall> TakeCalls();

    plat::SysResult OpenVolume(wchar_t letter, plat::DevHandle* handle) override;
    plat::SysResult OpenPhysicalDrive(int number, plat::DevHandle* handle) override;
    plat::SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override;
    void Close(plat::DevHandle handle) override;
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override;
    plat::SysResult Lock(plat::DevHandle handle) override;
    plat::SysResult Unlock(plat::DevHandle handle) override;
    plat::SysResult Dismount(plat::DevHandle handle) override;
    plat::SysResult WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                            uint32_t length, uint32_t* done) override;
    plat::SysResult ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                           uint32_t* done) override;
    plat::SysResult GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) override;
    plat::SysResult GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) override;
    plat::SysResult DeleteLayout(plat::DevHandle handle) override;
    plat::SysResult SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) override;

private:
    struct Inside {
        explicit Inside(Scope s) : scope(s) {
            if (scope) {
                scope(1);
            }
        }
        ~Inside() {
            if (scope) {
                scope(-1);
            }
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        Scope scope;
    };
    static WireCall Begin(WireCall::Kind kind, plat::DevHandle handle);
    plat::SysResult End(WireCall& c, plat::SysResult r);

    plat::BlockDevices* m_inner;
    const Scope m_scope;
    std::mutex m_mutex;
    std::vector<WireCall> m_calls;
};

// Writes calls as ReadWireCalls reads them; false when the file cannot be written.
bool WriteWireCalls(const std::filesystem::path& file, const std::vector<WireCall>& calls);
// Puts the USB 2.0 wire between this program and the world's player when `file` names a file
// (KRVX_SIM_WIRE), and records every call into the player's block devices (WireRecorder), which
// go to the file when the process exits. Nothing when `file` is null or empty, or names a file
// that cannot be written.
void PutOnTheWire(SimWorld& world, const char* file);
// The calls of a recording; false with a reason when it cannot be read.
bool ReadWireCalls(const std::filesystem::path& file, std::vector<WireCall>* calls,
                   std::string* error);
// Makes every call again in order straight into `devices`, one buffer standing in for every
// transfer's data, and notes when each began and ended, and the processor time then, in the
// calls' own fields. False when a request that went then fails now or answers otherwise.
bool ReplayWireCalls(std::vector<WireCall>* calls, plat::BlockDevices& devices);

}  // namespace sim
