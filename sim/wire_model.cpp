/*
 * Gives simulated requests a realistic duration and records, stores and replays block device calls
 * with their timings. WireModel keeps one schedule for all requests: Carry books a slot behind the
 * earlier ones and sleeps until it ends. WireRecorder stands in front of another BlockDevices,
 * passes each call on between Begin and End, and collects the results. PutOnTheWire installs such
 * a recorder for the whole process and has its calls written at exit; ReadWireCalls loads such a
 * file, and ReplayWireCalls issues its calls again and replaces their timings with new ones.
 */
#include "sim/wire_model.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <type_traits>
#include <utility>

#include "plat/services.h"
#include "sim/sim_world.h"

namespace sim {

namespace {
// Sleeps until `end` of the steady clock (CLOCK_MONOTONIC) without using the processor: one
// absolute-deadline sleep, so that a wake-up that comes late never moves the wire's schedule,
// which is reckoned from the requests' arrivals alone. The thread's timer slack (50 us for an
// ordinary thread) is taken down to a nanosecond for the sleep and given back after it: the
// request ends as close to its wire time as the system's wake-up allows.
void SleepUntil(WireModel::Clock::time_point end) {
    // The deadline is handed to CLOCK_MONOTONIC as an absolute time, which fits only if the wire
    // is reckoned on the steady clock.
    static_assert(std::is_same_v<WireModel::Clock, std::chrono::steady_clock>);
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch());
    if (since.count() <= 0) {
        return;
    }
    timespec deadline{};
    // Splits the nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000
    // ns. The kernel rejects a nanosecond part of a full second or more.
    deadline.tv_sec = static_cast<time_t>(since.count() / 1000000000);
    deadline.tv_nsec = static_cast<long>(since.count() % 1000000000);
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    // A signal ends the sleep early with EINTR, which this function returns directly instead of
    // setting errno. Since the deadline is absolute, sleeping again does not lengthen the wait.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    // A failed query gives a negative value, and there is then nothing to restore.
    if (slack > 0) {
        (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    }
}
}  // namespace

WireModel::WireModel(WireSettings settings) : m_settings(settings) {}

// At 1000000 bytes per second, 512 bytes take 512000 ns on top of the fixed cost per request. A
// rate that is zero, negative, infinite or not a number adds no transfer time, which also keeps
// the division and the cast within range of sense.
std::chrono::nanoseconds WireModel::DurationOf(uint64_t bytes) const {
    double ns = 0;
    if (std::isfinite(m_settings.bytesPerSecond) && m_settings.bytesPerSecond > 0) {
        ns = static_cast<double>(bytes) * 1e9 / m_settings.bytesPerSecond;
    }
    return m_settings.perRequest + std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// Books the slot under the lock, then sleeps without it. With 5 ms requests arriving at 0 and 2
// ms, the first ends at 5 and the second at 10; a third arriving at 12 adds 2 ms of idle time and
// ends at 17.
void WireModel::Carry(uint64_t bytes, Clock::time_point arrived) {
    const std::chrono::nanoseconds duration = DurationOf(bytes);
    Clock::time_point end;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Before the first request there is no earlier end to measure from, so no idle time is
        // counted. The same holds for the first request after ResetTotals.
        if (m_totals.requests != 0 && arrived > m_freeAt) {
            const std::chrono::nanoseconds idle = arrived - m_freeAt;
            m_totals.idle += idle;
            m_totals.longestIdle = std::max(m_totals.longestIdle, idle);
        }
        // A request starts when it arrives or when the wire falls free, whichever is later. Using
        // the planned end, not the time of waking, keeps one late wake-up from delaying the
        // requests behind it.
        end = std::max(arrived, m_freeAt) + duration;
        m_freeAt = end;
        ++m_totals.requests;
        m_totals.bytes += bytes;
        m_totals.time += duration;
    }
    // The mutex is not held here, so other threads can book their slots while this one waits.
    SleepUntil(end);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totals.late += std::max(now - end, Clock::duration::zero());
}

WireModel::Totals WireModel::GetTotals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}

// Clears the counts but leaves m_freeAt alone: requests already booked keep their place, and new
// ones still queue behind them.
void WireModel::ResetTotals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totals = Totals{};
}

// Adds user and system time of all threads in the process, so work done by other threads during a
// call counts too. Returns 0 if the system gives no figures.
int64_t ProcessCpuNs() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    const auto ns = [](const timeval& t) {
        return int64_t{t.tv_sec} * 1000000000 + t.tv_usec * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The file format separates fields by spaces, so an empty field would vanish and shift those
    // after it; the dash holds its place.
    if (length == 0) {
        return "-";
    }
    std::string s;
    s.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 0xF]);
    }
    return s;
}

// Reverses Hex: "a5" gives the byte 0xA5 and "-" gives no bytes. On failure the output may hold
// the bytes decoded so far.
bool Unhex(const std::string& s, std::vector<uint8_t>* out) {
    out->clear();
    if (s == "-") {
        return true;
    }
    if (s.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned value = 0;
        const auto r = std::from_chars(s.data() + i, s.data() + i + 2, value, 16);
        // Both characters must be consumed: for "4g" the parser succeeds but stops after the 4,
        // and only the pointer shows it.
        if (r.ec != std::errc() || r.ptr != s.data() + i + 2) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

}  // namespace

WireRecorder::WireRecorder(plat::BlockDevices* inner, Scope scope)
    : m_inner(inner), m_scope(scope) {
    const Inside inside(m_scope);
    // Room made ahead keeps the first 4096 calls from moving the vector while a run is being
    // timed.
    m_calls.reserve(4096);
}

// Hands over the calls and leaves an empty list, so a second call returns only what was recorded
// in between.
std::vector<WireCall> WireRecorder::TakeCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_calls, {});
}

plat::SysResult WireRecorder::OpenVolume(wchar_t letter, plat::DevHandle* handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::OpenVolume, plat::kInvalidHandle);
    const plat::SysResult r = m_inner->OpenVolume(letter, handle);
    c.letter = static_cast<uint32_t>(letter);
    // The handle counts only after a successful open. It is the key by which ReplayWireCalls
    // matches later calls to the handle it opened itself.
    c.opened = r.ok ? *handle : plat::kInvalidHandle;
    return End(c, r);
}

plat::SysResult WireRecorder::OpenPhysicalDrive(int number, plat::DevHandle* handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::OpenPhysical, plat::kInvalidHandle);
    const plat::SysResult r = m_inner->OpenPhysicalDrive(number, handle);
    c.number = number;
    c.opened = r.ok ? *handle : plat::kInvalidHandle;
    return End(c, r);
}

// The drive number found goes to the caller but is not recorded; a replay asks again and ignores
// the answer.
plat::SysResult WireRecorder::PhysicalDriveOfVolume(wchar_t letter, int* number) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::PhysicalOfVolume, plat::kInvalidHandle);
    const plat::SysResult r = m_inner->PhysicalDriveOfVolume(letter, number);
    c.letter = static_cast<uint32_t>(letter);
    return End(c, r);
}

void WireRecorder::Close(plat::DevHandle handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Close, handle);
    m_inner->Close(handle);
    (void)End(c, plat::SysResult::Ok());
}

plat::SysResult WireRecorder::PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                          plat::ScsiReply* reply) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::PassThrough, handle);
    c.cdb.assign(request.cdb, request.cdb + request.cdbLength);
    c.direction = request.direction;
    c.length = request.dataLength;
    c.timeout = request.timeoutSeconds;
    // Outgoing data is kept only up to a size limit. For a longer transfer the record holds just
    // the length, and a replay sends whatever its buffer contains.
    if (request.direction == plat::DataDirection::Out &&
        request.dataLength <= WireCall::kKeptDataBytes) {
        c.kept.assign(request.data, request.data + request.dataLength);
    }
    const plat::SysResult r = m_inner->PassThrough(handle, request, reply);
    c.status = reply->status;
    return End(c, r);
}

plat::SysResult WireRecorder::Lock(plat::DevHandle handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Lock, handle);
    // The inner call is an argument of End, so it has finished before End reads the clocks. The
    // other one-line methods rely on the same order.
    return End(c, m_inner->Lock(handle));
}

plat::SysResult WireRecorder::Unlock(plat::DevHandle handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Unlock, handle);
    return End(c, m_inner->Unlock(handle));
}

plat::SysResult WireRecorder::Dismount(plat::DevHandle handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Dismount, handle);
    return End(c, m_inner->Dismount(handle));
}

// Records where and how much, not the data or the count written. A replay therefore repeats the
// size and position of the write, not its contents.
plat::SysResult WireRecorder::WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                                      uint32_t length, uint32_t* done) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Write, handle);
    c.offset = offset;
    c.length = length;
    return End(c, m_inner->WriteAt(handle, offset, data, length, done));
}

plat::SysResult WireRecorder::ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data,
                                     uint32_t length, uint32_t* done) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Read, handle);
    c.offset = offset;
    c.length = length;
    return End(c, m_inner->ReadAt(handle, offset, data, length, done));
}

plat::SysResult WireRecorder::GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::Geometry, handle);
    return End(c, m_inner->GetGeometry(handle, geometry));
}

plat::SysResult WireRecorder::GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::GetLayout, handle);
    return End(c, m_inner->GetLayout(handle, layout));
}

plat::SysResult WireRecorder::DeleteLayout(plat::DevHandle handle) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::DeleteLayout, handle);
    return End(c, m_inner->DeleteLayout(handle));
}

plat::SysResult WireRecorder::SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) {
    const Inside inside(m_scope);
    WireCall c = Begin(WireCall::Kind::SetLayout, handle);
    // The layout is part of the record because a replay has to set the same one again; for
    // GetLayout, the answer is not kept.
    c.layout = layout;
    return End(c, m_inner->SetLayout(handle, layout));
}

// Reads the processor time first and the steady clock last, while End does the reverse. The cost
// of asking for processor time thus stays outside the measured duration.
WireCall WireRecorder::Begin(WireCall::Kind kind, plat::DevHandle handle) {
    WireCall c;
    c.kind = kind;
    c.handle = handle;
    c.cpuBegin = ProcessCpuNs();
    c.begin = SteadyNs();
    return c;
}

plat::SysResult WireRecorder::End(WireCall& c, plat::SysResult r) {
    c.end = SteadyNs();
    c.cpuEnd = ProcessCpuNs();
    c.ok = r.ok;
    // The lock is taken after both clocks are read, so waiting for another thread is not charged
    // to this call. Calls are stored in the order they end, which can differ from the order they
    // began when threads overlap.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(c));
    return r;
}

// Writes one line of 18 fields per call, in the order in which ReadWireCalls extracts them; a
// change to one needs the same change in the other.
bool WriteWireCalls(const std::filesystem::path& file, const std::vector<WireCall>& calls) {
    // The layout is written as its raw bytes and copied back with memcpy, which is only allowed
    // for such a type. The file therefore fits only programs in which the structure has the same
    // layout.
    static_assert(std::is_trivially_copyable_v<plat::DriveLayout>);
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) {
        return false;
    }
    for (const WireCall& c : calls) {
        const bool layout = c.kind == WireCall::Kind::SetLayout;
        std::fprintf(
            out, "%d %lld %lld %d %u %d %u %d %u %u %llu %s %s %s %lld %lld %lld %lld\n",
            static_cast<int>(c.kind), static_cast<long long>(c.handle),
            static_cast<long long>(c.opened), c.ok ? 1 : 0, c.letter, c.number, unsigned{c.status},
            static_cast<int>(c.direction), c.length, c.timeout,
            static_cast<unsigned long long>(c.offset), Hex(c.cdb.data(), c.cdb.size()).c_str(),
            Hex(c.kept.data(), c.kept.size()).c_str(),
            layout ? Hex(reinterpret_cast<const uint8_t*>(&c.layout), sizeof c.layout).c_str()
                   : "-",
            static_cast<long long>(c.begin), static_cast<long long>(c.end),
            static_cast<long long>(c.cpuBegin), static_cast<long long>(c.cpuEnd));
    }
    // Closing flushes what is still buffered, so a disk that fills up at that point is reported as
    // a failure.
    return std::fclose(out) == 0;
}

namespace {
// The program's recording and where it goes at exit.
struct ExitRecording {
    WireRecorder* recorder = nullptr;
    std::filesystem::path file;
};
// Allocated and never destroyed, so the exit handler can still use it whatever order static
// objects are torn down in.
ExitRecording& TheExitRecording() {
    static ExitRecording* const recording = new ExitRecording;
    return *recording;
}
}  // namespace

// Does nothing without a file name, or when the file cannot be opened. Only the first successful
// call in a process takes effect; later ones leave its file and recorder in place.
void PutOnTheWire(SimWorld& world, const char* file) {
    if (!file || !*file) {
        return;
    }
    ExitRecording& recording = TheExitRecording();
    if (recording.recorder != nullptr) {
        return;  // one recording per process
    }
    // Made now, so that a file that cannot be written is known before the run.
    if (std::FILE* out = std::fopen(file, "w")) {
        std::fclose(out);
    } else {
        return;
    }
    (void)world.SetWire(WireSettings{});
    // Never freed: the recording lasts as long as the process, and is written when it exits.
    recording.file = file;
    // The current devices are looked up before the recorder is installed on the next line. The
    // other way round, the recorder would find itself and forward its calls in a circle.
    recording.recorder = new WireRecorder(&plat::CurrentBlockDevices());
    new plat::ScopedServices(plat::Services{.blockDevices = recording.recorder});
    // atexit takes a plain function, so the lambda cannot capture anything and gets the recorder
    // and the path through TheExitRecording.
    std::atexit([] {
        ExitRecording& r = TheExitRecording();
        (void)WriteWireCalls(r.file, r.recorder->TakeCalls());
    });
}

bool ReadWireCalls(const std::filesystem::path& file, std::vector<WireCall>* calls,
                   std::string* error) {
    std::ifstream in(file);
    if (!in) {
        *error = "cannot open " + file.string();
        return false;
    }
    calls->clear();
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        WireCall c;
        // These fields are read as plain numbers and converted later: the enums have no extraction
        // operator, and a byte would be read as a character, turning a status written as 2 into
        // 50.
        int kind = 0;
        int ok = 0;
        unsigned status = 0;
        int direction = 0;
        long long handle = 0;
        long long opened = 0;
        std::string cdb;
        std::string kept;
        std::string layout;
        // Once an extraction fails the stream stays failed, so the single test below covers all
        // fields, and a blank line is rejected too. Lines before a bad one remain in the output.
        fields >> kind >> handle >> opened >> ok >> c.letter >> c.number >> status >> direction >>
            c.length >> c.timeout >> c.offset >> cdb >> kept >> layout >> c.begin >> c.end >>
            c.cpuBegin >> c.cpuEnd;
        std::vector<uint8_t> layoutBytes;
        if (!fields || !Unhex(cdb, &c.cdb) || !Unhex(kept, &c.kept) ||
            !Unhex(layout, &layoutBytes) ||
            (!layoutBytes.empty() && layoutBytes.size() != sizeof c.layout)) {
            *error = "a line that is no call: " + line;
            return false;
        }
        c.kind = static_cast<WireCall::Kind>(kind);
        c.handle = static_cast<plat::DevHandle>(handle);
        c.opened = static_cast<plat::DevHandle>(opened);
        c.ok = ok != 0;
        c.status = static_cast<uint8_t>(status);
        c.direction = static_cast<plat::DataDirection>(direction);
        if (!layoutBytes.empty()) {
            std::memcpy(&c.layout, layoutBytes.data(), sizeof c.layout);
        }
        calls->push_back(std::move(c));
    }
    return true;
}

// Issues the calls in sequence from one thread, without the pauses between them. The result is
// true if each pass-through, read and write succeeded or failed as recorded and each pass-through
// gave the same status; the outcomes of other calls and the data read are not compared.
bool ReplayWireCalls(std::vector<WireCall>* calls, plat::BlockDevices& devices) {
    uint32_t longest = 1;
    for (const WireCall& c : *calls) {
        longest = std::max(longest, c.length);
    }
    // One buffer, as large as the longest transfer, serves all calls. Reads and kept command data
    // overwrite the filler, so a later write sends what they left behind.
    std::vector<uint8_t> buffer(longest, 0x5A);
    std::map<plat::DevHandle, plat::DevHandle> handles;
    bool same = true;
    for (WireCall& c : *calls) {
        const auto found = handles.find(c.handle);
        // Handles differ from run to run: if the recording opened 7 and this run got 3, calls on 7
        // go to 3. A handle with no live counterpart becomes the invalid one.
        const plat::DevHandle h = found == handles.end() ? plat::kInvalidHandle : found->second;
        c.cpuBegin = ProcessCpuNs();
        c.begin = SteadyNs();
        uint32_t done = 0;
        plat::SysResult r = plat::SysResult::Ok();
        switch (c.kind) {
            case WireCall::Kind::OpenVolume:
            case WireCall::Kind::OpenPhysical: {
                plat::DevHandle opened = plat::kInvalidHandle;
                r = c.kind == WireCall::Kind::OpenVolume
                        ? devices.OpenVolume(static_cast<wchar_t>(c.letter), &opened)
                        : devices.OpenPhysicalDrive(c.number, &opened);
                if (r.ok) {
                    handles[c.opened] = opened;
                }
                break;
            }
            case WireCall::Kind::Close:
                if (h != plat::kInvalidHandle) {
                    devices.Close(h);
                    handles.erase(c.handle);
                }
                break;
            case WireCall::Kind::PassThrough: {
                plat::ScsiRequest request;
                request.cdb = c.cdb.data();
                request.cdbLength = static_cast<uint8_t>(c.cdb.size());
                request.direction = c.direction;
                request.dataLength = c.length;
                request.timeoutSeconds = c.timeout;
                request.data = buffer.data();
                if (!c.kept.empty()) {
                    // Commands whose data was kept go out with the original bytes, so parameters
                    // sent in the data phase are the same as in the recording.
                    std::memcpy(buffer.data(), c.kept.data(), c.kept.size());
                }
                plat::ScsiReply reply;
                r = devices.PassThrough(h, request, &reply);
                // The comparison comes after the call, so a mismatch does not stop the replay and
                // the remaining calls are still issued and timed.
                same = same && r.ok == c.ok && reply.status == c.status;
                break;
            }
            case WireCall::Kind::Write:
                r = devices.WriteAt(h, c.offset, buffer.data(), c.length, &done);
                same = same && r.ok == c.ok;
                break;
            case WireCall::Kind::Read:
                r = devices.ReadAt(h, c.offset, buffer.data(), c.length, &done);
                same = same && r.ok == c.ok;
                break;
            case WireCall::Kind::Lock:
                (void)devices.Lock(h);
                break;
            case WireCall::Kind::Unlock:
                (void)devices.Unlock(h);
                break;
            case WireCall::Kind::Dismount:
                (void)devices.Dismount(h);
                break;
            case WireCall::Kind::Geometry: {
                plat::DiskGeometry g;
                (void)devices.GetGeometry(h, &g);
                break;
            }
            case WireCall::Kind::GetLayout: {
                plat::DriveLayout l;
                (void)devices.GetLayout(h, &l);
                break;
            }
            case WireCall::Kind::DeleteLayout:
                (void)devices.DeleteLayout(h);
                break;
            case WireCall::Kind::SetLayout:
                (void)devices.SetLayout(h, c.layout);
                break;
            case WireCall::Kind::PhysicalOfVolume: {
                int number = -1;
                (void)devices.PhysicalDriveOfVolume(static_cast<wchar_t>(c.letter), &number);
                break;
            }
        }
        c.end = SteadyNs();
        c.cpuEnd = ProcessCpuNs();
    }
    // Closes what the recording left open, after the last timing is taken, so that the replay
    // leaks no handles.
    for (const auto& [recorded, live] : handles) {
        devices.Close(live);
    }
    return same;
}

}  // namespace sim
