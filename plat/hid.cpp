/*
 * Builds lower-case interface paths, adds up report lengths from a HID report descriptor, and puts
 * a time limit on a blocking write. The parser walks the items once: global items set a state,
 * main items turn that state into bit totals per report id, and the totals become byte lengths at
 * the end. The timed writer passes one buffer at a time to its helper thread through flags guarded
 * by m_mutex, and the event m_done announces the result. Write is for one caller at a time,
 * because its busy check and its hand-over take the lock separately.
 */
#include "plat/hid.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <map>
#include <system_error>

#include "plat/text.h"

namespace plat {

namespace {

// Short-item types and tags of the HID report descriptor.
enum : uint8_t { kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2 };
enum : uint8_t { kMainInput = 0x8, kMainOutput = 0x9, kMainFeature = 0xB };
enum : uint8_t {
    kGlobalUsagePage = 0x0,
    kGlobalReportSize = 0x7,
    kGlobalReportId = 0x8,
    kGlobalReportCount = 0x9,
    kGlobalPush = 0xA,
    kGlobalPop = 0xB,
};
enum : uint8_t { kLocalUsage = 0x0 };
constexpr uint8_t kLongItemPrefix = 0xFE;

// State that stays in force from one main item to the next; Push and Pop save and restore it as a
// whole.
struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
    uint32_t usagePage = 0;
};

// Rounds each report up to whole bytes, takes the largest and adds the id byte: reports of 12 and
// 64 bits need 2 and 8 bytes, so the result is 9. No bits at all gives 0, not 1, and a larger
// length is capped at 65535 instead of wrapping.
uint16_t ReportBytes(const std::map<uint32_t, uint64_t>& bitsById) {
    uint64_t most = 0;
    for (const auto& [id, bits] : bitsById) {
        most = std::max(most, (bits + 7) / 8);
    }
    if (most == 0) {
        return 0;
    }
    return static_cast<uint16_t>(std::min<uint64_t>(most + 1, UINT16_MAX));
}

}  // namespace

std::wstring HidInterfacePath(uint16_t vendor, uint16_t product, const std::string& instance) {
    std::wstring path = WFormat(L"\\\\?\\hid#vid_%04x&pid_%04x#", vendor, product) +
                        FromUtf8(instance) + L"#" + kHidInterfaceClass;
    for (wchar_t& c : path) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return path;
}

HidCaps ParseReportDescriptor(std::span<const uint8_t> d) {
    HidCaps caps;
    Globals g;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> bits[3];  // input, output, feature; by report id
    bool firstUsage = true;
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == kLongItemPrefix) {
            if (i + 1 >= d.size()) {
                break;
            }
            // Prefix, size byte and tag byte come before the data, so a size byte of 5 moves on by
            // 8.
            i += 3 + d[i + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) {
            break;  // truncated: count what came before
        }
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k) {
            // Least significant byte first: 34 12 gives 0x1234.
            value |= uint32_t{d[i + 1 + k]} << (8 * k);
        }
        // For the prefix 0x75 the size is 1, the type 1 (global) and the tag 7, so the bytes 75 08
        // set reportSize to 8.
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalUsagePage:
                    g.usagePage = value;
                    break;
                case kGlobalReportSize:
                    g.reportSize = value;
                    break;
                case kGlobalReportId:
                    g.reportId = value;
                    break;
                case kGlobalReportCount:
                    g.reportCount = value;
                    break;
                case kGlobalPush:
                    stack.push_back(g);
                    break;
                case kGlobalPop:
                    // A Pop without a matching Push leaves the state as it is.
                    if (!stack.empty()) {
                        g = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        } else if (type == kTypeLocal && tag == kLocalUsage && firstUsage) {
            // The top-level collection's usage is the first one named.
            caps.usagePage = static_cast<uint16_t>(size == 4 ? value >> 16 : g.usagePage);
            // A four-byte usage carries its own page in the upper half: 0x000C0001 is page 0x0C,
            // usage 1. Shorter ones use the page in force.
            caps.usage = static_cast<uint16_t>(value);
            firstUsage = false;
        } else if (type == kTypeMain) {
            // Widened first, so that the product cannot wrap at 32 bits. Fields of one id add up:
            // 64 fields of 8 bits are 512 bits, which ends as a length of 65.
            const uint64_t field = uint64_t{g.reportSize} * g.reportCount;
            if (tag == kMainInput) {
                bits[0][g.reportId] += field;
            } else if (tag == kMainOutput) {
                bits[1][g.reportId] += field;
            } else if (tag == kMainFeature) {
                bits[2][g.reportId] += field;
            }
        }
        i += 1 + size;
    }
    caps.inputReportByteLength = ReportBytes(bits[0]);
    caps.outputReportByteLength = ReportBytes(bits[1]);
    caps.featureReportByteLength = ReportBytes(bits[2]);
    return caps;
}

TimedWriter::TimedWriter(WriteFn write) : m_write(std::move(write)) {}

TimedWriter::~TimedWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();  // a write still in the kernel is finished before its buffer goes
    }
}

bool TimedWriter::IsBusy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy;
}

void TimedWriter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending || m_stop; });
        // Pending is tested before stop, so a write already handed over is still carried out
        // during destruction.
        if (!m_pending) {
            return;
        }
        m_pending = false;
        // Released during the write, so that IsBusy and a caller whose limit has passed are not
        // held up by it.
        lock.unlock();
        // Only this thread touches the buffer while m_busy is set.
        int error = 0;
        const long written = m_write(m_buffer.data(), m_buffer.size(), &error);
        lock.lock();
        m_result = written;
        m_error = error;
        m_busy = false;
        // Set while the lock is held and after the result is stored: a later Write cannot reset
        // the event in between and then be woken by this older signal.
        m_done.Set();
    }
}

// The limit applies to each of the two waits, so with 500 ms a call can take about a second.
WriteOutcome TimedWriter::Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) {
    WriteOutcome out;
    // A write that timed out before must be over before its buffer is reused.
    if (IsBusy() && (m_done.Wait(timeoutMs) != WaitResult::Signaled || IsBusy())) {
        out.status = WriteOutcome::Status::SubmitFailed;
        out.systemError = EBUSY;
        return out;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Run(); });
            } catch (const std::system_error& e) {
                out.status = WriteOutcome::Status::SubmitFailed;
                out.systemError = e.code().value();
                return out;
            }
        }
        m_buffer.assign(data, data + length);
        m_pending = true;
        m_busy = true;
        // The helper needs this lock to take the job, so its Set cannot come before this Reset and
        // be lost.
        m_done.Reset();
    }
    m_wake.notify_all();
    if (m_done.Wait(timeoutMs) != WaitResult::Signaled) {
        out.status = WriteOutcome::Status::TimedOut;
        return out;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_result < 0) {
        // A failure without an error code becomes EIO, so that systemError is not 0; status keeps
        // its initial value here.
        out.systemError = m_error != 0 ? m_error : EIO;
    } else {
        out.transferred = static_cast<uint32_t>(m_result);
    }
    return out;
}

}  // namespace plat
