#pragma once
// What the benchmarks share: the process's resident memory and its peak, medians, and a
// recorder of every call the core makes into the block devices, which replays them straight
// into the same devices as a lower bound of what moving an update's bytes costs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/block_device.h"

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

// Passes every call on to the devices it wraps and keeps a record of it: the opens and closes,
// every SCSI request (with the bytes of the small data-out ones, such as an allocation table;
// sector data is not kept), every sector transfer, lock and layout call. Replay makes the same
// calls again in the same order, straight into the wrapped devices, with one buffer standing in
// for every transfer's data: what the update's platform calls cost without the core.
class RecordingBlockDevices : public plat::BlockDevices {
public:
    // Data-out bytes up to this size are kept: the commands whose data the device reads as
    // parameters (allocation table, versions), never sector chunks.
    static constexpr uint32_t kKeptDataBytes = 4096;

    explicit RecordingBlockDevices(plat::BlockDevices* inner) : m_inner(inner) {
        m_calls.reserve(4096);
    }

    void Clear() { m_calls.clear(); }
    size_t CallCount() const { return m_calls.size(); }
    size_t RequestCount() const {
        return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [](const Call& c) {
            return c.kind == Kind::PassThrough || c.kind == Kind::Write || c.kind == Kind::Read;
        }));
    }
    // The bytes the recorded requests and transfers moved.
    uint64_t BytesMoved() const {
        uint64_t total = 0;
        for (const Call& c : m_calls) {
            total += c.length;
        }
        return total;
    }

    // Makes every recorded call again; false when a request the device answered then fails now
    // or answers otherwise. *requests counts what was replayed.
    bool Replay(size_t* requests) {
        uint32_t longest = 0;
        for (const Call& c : m_calls) {
            longest = std::max(longest, c.length);
        }
        std::vector<uint8_t> buffer(std::max<uint32_t>(longest, 1), 0x5A);
        std::map<plat::DevHandle, plat::DevHandle> handles;
        auto mapped = [&handles](plat::DevHandle h) {
            auto it = handles.find(h);
            return it == handles.end() ? plat::kInvalidHandle : it->second;
        };
        *requests = 0;
        bool same = true;
        for (const Call& c : m_calls) {
            plat::DevHandle h = mapped(c.handle);
            plat::SysResult r;
            uint32_t done = 0;
            switch (c.kind) {
                case Kind::OpenVolume:
                case Kind::OpenPhysical: {
                    plat::DevHandle opened = plat::kInvalidHandle;
                    r = c.kind == Kind::OpenVolume ? m_inner->OpenVolume(c.letter, &opened)
                                                   : m_inner->OpenPhysicalDrive(c.number, &opened);
                    if (r.ok) {
                        handles[c.opened] = opened;
                    }
                    break;
                }
                case Kind::Close:
                    if (h != plat::kInvalidHandle) {
                        m_inner->Close(h);
                        handles.erase(c.handle);
                    }
                    break;
                case Kind::PassThrough: {
                    plat::ScsiRequest request;
                    request.cdb = c.cdb;
                    request.cdbLength = c.cdbLength;
                    request.direction = c.direction;
                    request.dataLength = c.length;
                    request.timeoutSeconds = c.timeout;
                    request.data = buffer.data();
                    if (!c.kept.empty()) {
                        std::memcpy(buffer.data(), c.kept.data(), c.kept.size());
                    }
                    plat::ScsiReply reply;
                    r = m_inner->PassThrough(h, request, &reply);
                    same = same && r.ok == c.ok && reply.status == c.status;
                    ++*requests;
                    break;
                }
                case Kind::Write:
                    r = m_inner->WriteAt(h, c.offset, buffer.data(), c.length, &done);
                    same = same && r.ok == c.ok;
                    ++*requests;
                    break;
                case Kind::Read:
                    r = m_inner->ReadAt(h, c.offset, buffer.data(), c.length, &done);
                    same = same && r.ok == c.ok;
                    ++*requests;
                    break;
                case Kind::Lock:
                    (void)m_inner->Lock(h);
                    break;
                case Kind::Unlock:
                    (void)m_inner->Unlock(h);
                    break;
                case Kind::Dismount:
                    (void)m_inner->Dismount(h);
                    break;
                case Kind::Geometry: {
                    plat::DiskGeometry g;
                    (void)m_inner->GetGeometry(h, &g);
                    break;
                }
                case Kind::GetLayout: {
                    plat::DriveLayout l;
                    (void)m_inner->GetLayout(h, &l);
                    break;
                }
                case Kind::DeleteLayout:
                    (void)m_inner->DeleteLayout(h);
                    break;
                case Kind::SetLayout:
                    (void)m_inner->SetLayout(h, c.layout);
                    break;
                case Kind::PhysicalOfVolume: {
                    int number = -1;
                    (void)m_inner->PhysicalDriveOfVolume(c.letter, &number);
                    break;
                }
            }
        }
        for (const auto& [recorded, live] : handles) {
            m_inner->Close(live);
        }
        return same;
    }

    plat::SysResult OpenVolume(wchar_t letter, plat::DevHandle* handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->OpenVolume(letter, handle);
        Call c = Make(Kind::OpenVolume, plat::kInvalidHandle, r);
        c.letter = letter;
        c.opened = r.ok ? *handle : plat::kInvalidHandle;
        return Push(std::move(c), r);
    }
    plat::SysResult OpenPhysicalDrive(int number, plat::DevHandle* handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->OpenPhysicalDrive(number, handle);
        Call c = Make(Kind::OpenPhysical, plat::kInvalidHandle, r);
        c.number = number;
        c.opened = r.ok ? *handle : plat::kInvalidHandle;
        return Push(std::move(c), r);
    }
    plat::SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->PhysicalDriveOfVolume(letter, number);
        Call c = Make(Kind::PhysicalOfVolume, plat::kInvalidHandle, r);
        c.letter = letter;
        return Push(std::move(c), r);
    }
    void Close(plat::DevHandle handle) override {
        InsideDevices inside;
        m_inner->Close(handle);
        (void)Push(Make(Kind::Close, handle, plat::SysResult::Ok()), plat::SysResult::Ok());
    }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->PassThrough(handle, request, reply);
        Call c = Make(Kind::PassThrough, handle, r);
        c.cdbLength = std::min<uint8_t>(request.cdbLength, sizeof c.cdb);
        std::memcpy(c.cdb, request.cdb, c.cdbLength);
        c.direction = request.direction;
        c.length = request.dataLength;
        c.timeout = request.timeoutSeconds;
        c.status = reply->status;
        if (request.direction == plat::DataDirection::Out && request.dataLength <= kKeptDataBytes) {
            c.kept.assign(request.data, request.data + request.dataLength);
        }
        return Push(std::move(c), r);
    }
    plat::SysResult Lock(plat::DevHandle handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->Lock(handle);
        return Push(Make(Kind::Lock, handle, r), r);
    }
    plat::SysResult Unlock(plat::DevHandle handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->Unlock(handle);
        return Push(Make(Kind::Unlock, handle, r), r);
    }
    plat::SysResult Dismount(plat::DevHandle handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->Dismount(handle);
        return Push(Make(Kind::Dismount, handle, r), r);
    }
    plat::SysResult WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                            uint32_t length, uint32_t* done) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->WriteAt(handle, offset, data, length, done);
        Call c = Make(Kind::Write, handle, r);
        c.offset = offset;
        c.length = length;
        return Push(std::move(c), r);
    }
    plat::SysResult ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                           uint32_t* done) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->ReadAt(handle, offset, data, length, done);
        Call c = Make(Kind::Read, handle, r);
        c.offset = offset;
        c.length = length;
        return Push(std::move(c), r);
    }
    plat::SysResult GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->GetGeometry(handle, geometry);
        return Push(Make(Kind::Geometry, handle, r), r);
    }
    plat::SysResult GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->GetLayout(handle, layout);
        return Push(Make(Kind::GetLayout, handle, r), r);
    }
    plat::SysResult DeleteLayout(plat::DevHandle handle) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->DeleteLayout(handle);
        return Push(Make(Kind::DeleteLayout, handle, r), r);
    }
    plat::SysResult SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) override {
        InsideDevices inside;
        const plat::SysResult r = m_inner->SetLayout(handle, layout);
        Call c = Make(Kind::SetLayout, handle, r);
        c.layout = layout;
        return Push(std::move(c), r);
    }

private:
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
    struct Call {
        Kind kind = Kind::Close;
        plat::DevHandle handle = plat::kInvalidHandle;
        plat::DevHandle opened = plat::kInvalidHandle;
        bool ok = true;
        wchar_t letter = 0;
        int number = -1;
        uint8_t cdb[16] = {};
        uint8_t cdbLength = 0;
        uint8_t status = 0;
        plat::DataDirection direction = plat::DataDirection::None;
        uint32_t length = 0;
        uint32_t timeout = 0;
        uint64_t offset = 0;
        std::vector<uint8_t> kept;
        plat::DriveLayout layout;
    };

    static Call Make(Kind kind, plat::DevHandle handle, plat::SysResult r) {
        Call c;
        c.kind = kind;
        c.handle = handle;
        c.ok = r.ok;
        return c;
    }
    // The core calls from the thread that drives it and from the transport's request worker.
    plat::SysResult Push(Call c, plat::SysResult r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(c));
        return r;
    }

    plat::BlockDevices* m_inner;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

}  // namespace krbench
