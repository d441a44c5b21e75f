#pragma once
// What the benchmarks share: the process's resident memory and its peak, medians, and a
// recorder of every call the core makes into the block devices, kept in memory for the
// simulator's replay (sim::ReplayWireCalls) as a lower bound of what an update's calls cost.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plat/block_device.h"
#include "sim/wire_model.h"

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

// How deep this thread is in calls into the devices a RecordingBlockDevices wraps. The
// simulated devices live in the benchmark's own process: what they allocate meanwhile is theirs,
// not the host's, which a benchmark that counts the host's memory needs to tell apart.
inline thread_local int t_insideDevices = 0;
struct InsideDevices {
    InsideDevices() { ++t_insideDevices; }
    ~InsideDevices() { --t_insideDevices; }
    InsideDevices(const InsideDevices&) = delete;
    InsideDevices& operator=(const InsideDevices&) = delete;
};

// Passes every call on to the devices it wraps and keeps it as the simulator's recorder
// (sim::PutOnTheWire) writes it: a sim::WireCall, with when it began and ended and the process's
// processor time at both, which sim::ReplayWireCalls makes again into other devices. The calls
// are kept in memory rather than written out as each ends, so that the recording adds little to
// the calls it records; the replay notes the same times, so both sides pay the same for them.
// Every call is the devices' own (InsideDevices): what the wrapped devices and the recording
// allocate meanwhile is not counted as the host's.
//
// Threads: the calls may come from any thread (the core's own and its transport's request
// worker); TakeCalls once they have ended.
class RecordingBlockDevices final : public plat::BlockDevices {
public:
    explicit RecordingBlockDevices(plat::BlockDevices* inner) : m_inner(inner) {
        InsideDevices inside;
        m_calls.reserve(4096);
    }

    // The calls so far, in the order they ended; the recording starts anew.
    std::vector<sim::WireCall> TakeCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_calls, {});
    }

    plat::SysResult OpenVolume(wchar_t letter, plat::DevHandle* handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::OpenVolume, plat::kInvalidHandle);
        const plat::SysResult r = m_inner->OpenVolume(letter, handle);
        c.letter = static_cast<uint32_t>(letter);
        c.opened = r.ok ? *handle : plat::kInvalidHandle;
        return End(c, r);
    }
    plat::SysResult OpenPhysicalDrive(int number, plat::DevHandle* handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::OpenPhysical, plat::kInvalidHandle);
        const plat::SysResult r = m_inner->OpenPhysicalDrive(number, handle);
        c.number = number;
        c.opened = r.ok ? *handle : plat::kInvalidHandle;
        return End(c, r);
    }
    plat::SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::PhysicalOfVolume, plat::kInvalidHandle);
        const plat::SysResult r = m_inner->PhysicalDriveOfVolume(letter, number);
        c.letter = static_cast<uint32_t>(letter);
        return End(c, r);
    }
    void Close(plat::DevHandle handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Close, handle);
        m_inner->Close(handle);
        (void)End(c, plat::SysResult::Ok());
    }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::PassThrough, handle);
        c.cdb.assign(request.cdb, request.cdb + request.cdbLength);
        c.direction = request.direction;
        c.length = request.dataLength;
        c.timeout = request.timeoutSeconds;
        if (request.direction == plat::DataDirection::Out &&
            request.dataLength <= sim::WireCall::kKeptDataBytes) {
            c.kept.assign(request.data, request.data + request.dataLength);
        }
        const plat::SysResult r = m_inner->PassThrough(handle, request, reply);
        c.status = reply->status;
        return End(c, r);
    }
    plat::SysResult Lock(plat::DevHandle handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Lock, handle);
        return End(c, m_inner->Lock(handle));
    }
    plat::SysResult Unlock(plat::DevHandle handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Unlock, handle);
        return End(c, m_inner->Unlock(handle));
    }
    plat::SysResult Dismount(plat::DevHandle handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Dismount, handle);
        return End(c, m_inner->Dismount(handle));
    }
    plat::SysResult WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                            uint32_t length, uint32_t* done) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Write, handle);
        c.offset = offset;
        c.length = length;
        return End(c, m_inner->WriteAt(handle, offset, data, length, done));
    }
    plat::SysResult ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                           uint32_t* done) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Read, handle);
        c.offset = offset;
        c.length = length;
        return End(c, m_inner->ReadAt(handle, offset, data, length, done));
    }
    plat::SysResult GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::Geometry, handle);
        return End(c, m_inner->GetGeometry(handle, geometry));
    }
    plat::SysResult GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::GetLayout, handle);
        return End(c, m_inner->GetLayout(handle, layout));
    }
    plat::SysResult DeleteLayout(plat::DevHandle handle) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::DeleteLayout, handle);
        return End(c, m_inner->DeleteLayout(handle));
    }
    plat::SysResult SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) override {
        InsideDevices inside;
        sim::WireCall c = Begin(sim::WireCall::Kind::SetLayout, handle);
        c.layout = layout;
        return End(c, m_inner->SetLayout(handle, layout));
    }

private:
    static sim::WireCall Begin(sim::WireCall::Kind kind, plat::DevHandle handle) {
        sim::WireCall c;
        c.kind = kind;
        c.handle = handle;
        c.cpuBegin = sim::ProcessCpuNs();
        c.begin = sim::SteadyNs();
        return c;
    }
    plat::SysResult End(sim::WireCall& c, plat::SysResult r) {
        c.end = sim::SteadyNs();
        c.cpuEnd = sim::ProcessCpuNs();
        c.ok = r.ok;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(c));
        return r;
    }

    plat::BlockDevices* m_inner;
    std::mutex m_mutex;
    std::vector<sim::WireCall> m_calls;
};

}  // namespace krbench
