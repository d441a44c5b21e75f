#pragma once
// A scan held at its first request until the window is closing, so that a close, a START or a
// signal comes while the search runs however fast or slow the machine is, and the guard that
// closes the window before such held devices go.
#include <atomic>
#include <chrono>
#include <utility>

#include "plat/block_device.h"
#include "plat/event.h"
#include "tests/gui/dialog_run_rig.h"
#include "tests/support/spy_block_devices.h"

namespace krtest {

// Holds the first request a scan sends (the scan holds the engine meanwhile) until the window's
// stop event is set. Ten seconds at most: a window that never closes fails the test instead of
// holding it for ever.
class HeldUntilClosing final : public SpyBlockDevices {
public:
    using SpyBlockDevices::SpyBlockDevices;
    // The window's stop event, known once the window exists (before that the request waits).
    void Watch(plat::EventPtr stop) {
        m_stop = std::move(stop);
        m_watching.Set();
    }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        if (!m_heldOnce.exchange(true)) {
            held.Set();
            const auto limit = std::chrono::seconds(10);
            heldUntilClosing = m_watching.WaitRealTime(limit) == plat::WaitResult::Signaled &&
                               m_stop->WaitRealTime(limit) == plat::WaitResult::Signaled;
        }
        return SpyBlockDevices::PassThrough(handle, request, reply);
    }
    plat::Event held{true, false};
    std::atomic<bool> heldUntilClosing{false};

private:
    plat::Event m_watching{true, false};
    plat::EventPtr m_stop;  // written before m_watching is set, read after it
    std::atomic<bool> m_heldOnce{false};
};

// The window goes (and its worker with it) before held devices declared ahead of it do,
// whatever fails.
struct CloseWindowFirst {
    DialogRunRig& run;
    ~CloseWindowFirst() { run.Close(); }
};

}  // namespace krtest
