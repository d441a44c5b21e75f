#pragma once
// For tests of requests that go without waiting for their caller: a device that tells when it
// begins its n-th request of one kind, and a log that holds its caller at the n-th line of a
// kind until then. A request that waits for its caller to be through with the one before never
// begins while the caller is held: the log tells (heldUntilBegun false after its wait).
#include <chrono>
#include <cstdint>
#include <string>

#include "plat/event.h"
#include "tests/support/recording_logger.h"
#include "tests/support/spy_block_devices.h"

namespace krtest {

// Tells (`begun`) when the n-th request whose command block starts with `op` and `code` begins.
// Threads: the calls come from the transport's worker.
class NthRequestTold : public SpyBlockDevices {
public:
    NthRequestTold(plat::BlockDevices* inner, uint8_t op, uint8_t code, int n)
        : SpyBlockDevices(inner), m_op(op), m_code(code), m_n(n) {}
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        if (request.cdbLength > 1 && request.cdb[0] == m_op && request.cdb[1] == m_code &&
            ++m_seen == m_n) {
            begun.Set();
        }
        return SpyBlockDevices::PassThrough(handle, request, reply);
    }
    plat::Event begun{true, false};

private:
    const uint8_t m_op;
    const uint8_t m_code;
    const int m_n;
    int m_seen = 0;  // the worker's alone
};

// Holds the thread that logs the n-th line starting with `prefix` until `device` has begun its
// request, ten seconds at most; keeps every line.
class LogHeldUntilBegun : public RecordingLogger {
public:
    LogHeldUntilBegun(NthRequestTold* device, std::wstring prefix, int n)
        : m_device(device), m_prefix(std::move(prefix)), m_n(n) {}
    int Log(std::wstring text) override {
        if (text.rfind(m_prefix, 0) == 0 && ++m_seen == m_n) {
            heldUntilBegun = m_device->begun.WaitRealTime(std::chrono::seconds(10)) ==
                             plat::WaitResult::Signaled;
        }
        return RecordingLogger::Log(std::move(text));
    }
    // How many lines start with the prefix.
    int Count() const {
        int count = 0;
        for (const std::wstring& line : Lines()) {
            count += line.rfind(m_prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
    bool heldUntilBegun = false;

private:
    NthRequestTold* m_device;
    const std::wstring m_prefix;
    const int m_n;
    int m_seen = 0;  // the logging thread's alone
};

}  // namespace krtest
