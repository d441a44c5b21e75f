// The pass-through transport's request worker: every request until the transport is closed is
// carried by the same thread, never the caller's, and the caller's processors and policy stay its
// own; a closed transport's worker waits idle for the next transport; a request that comes while
// another is still in the device is refused without reaching it; a worker that cannot start fails
// its request, and a later request starts one again.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "plat/thread.h"
#include "sim/msc_bus.h"
#include "sim/sim_clock.h"
#include "tests/support/spy_block_devices.h"

namespace {

// Block devices that note the thread of every pass-through call and can hold the calls of one
// vendor command in the device until the test lets them go.
class WatchedDevices : public krtest::SpyBlockDevices {
public:
    explicit WatchedDevices(plat::BlockDevices* inner) : krtest::SpyBlockDevices(inner) {}

    void HoldCommand(uint8_t opcode, uint8_t code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdOpcode = opcode;
        m_holdCode = code;
    }
    // Waits (in real time, far beyond any scheduling delay) until a held call is in the device.
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kLongestRealWait, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_threads.insert(std::this_thread::get_id());
            ++m_calls;
            if (request.cdbLength > 1 && request.cdb[0] == m_holdOpcode &&
                request.cdb[1] == m_holdCode) {
                m_held = true;
                m_cv.notify_all();
                m_cv.wait_for(lock, kLongestRealWait, [this] { return m_released; });
            }
        }
        return krtest::SpyBlockDevices::PassThrough(handle, request, reply);
    }

private:
    static constexpr std::chrono::seconds kLongestRealWait{20};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<std::thread::id> m_threads;
    int m_calls = 0;
    int m_holdOpcode = -1;
    int m_holdCode = -1;
    bool m_held = false;
    bool m_released = false;
};

class RequestWorkerTest : public ::testing::Test {
protected:
    RequestWorkerTest()
        : backend(bus.AsServices()),
          updater(&config),
          devices(&bus),
          watched({.volumes = &bus, .blockDevices = &devices}),
          transport(&updater) {
        bus.Plug(std::make_shared<sim::SimPlayer>(sim::PlayerState::Factory(8ull << 20)));
    }
    void SetUp() override { ASSERT_EQ(transport.FindVolume(0, 0), 0); }

    int ChipId() {
        CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
        return transport.SendDdiApiCommand(&chip);
    }

    sim::ScopedScaledClock clock{1000.0};
    sim::MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    CKrUpdater updater;
    WatchedDevices devices;
    plat::ScopedServices watched;
    CKrScsi_Nt transport;
};

TEST_F(RequestWorkerTest, RequestsRideOneWorkerOffTheCallingThreadUntilTheTransportCloses) {
    ASSERT_EQ(transport.Open(), 0);
    const int before = devices.Calls();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ChipId(), 0);
    }
    EXPECT_EQ(devices.Calls() - before, 5);
    // FindVolume's walk had a worker of its own, gone with the search.
    const std::set<std::thread::id> all = devices.Threads();
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u) << "a request ran on the caller";

    // The same thread carried all five: a sixth adds no new one.
    ASSERT_EQ(ChipId(), 0);
    EXPECT_EQ(devices.Threads(), all);

    // Closing lets the worker go; the next request takes the idle one back or gets a new one,
    // never the calling thread.
    ASSERT_EQ(transport.Close(), 0);
    EXPECT_EQ(ChipId(), 0);
    EXPECT_EQ(devices.Threads().count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(transport.IsOpen());
    EXPECT_EQ(transport.InFlight(), nullptr);
}

// The calling thread is the caller's own: carrying its requests changes neither the processors
// it may run on nor its scheduling policy, while its worker is held or after it goes.
TEST_F(RequestWorkerTest, TheCallerKeepsItsProcessorsAndPolicyWhileItsWorkerCarriesRequests) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int policy = sched_getscheduler(0);
    ASSERT_EQ(transport.Open(), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ChipId(), 0);
        cpu_set_t during;
        ASSERT_EQ(sched_getaffinity(0, sizeof during, &during), 0);
        EXPECT_TRUE(CPU_EQUAL(&during, &before)) << "the caller was kept to other processors";
        EXPECT_EQ(sched_getscheduler(0), policy) << "the caller's policy changed";
    }
    ASSERT_EQ(transport.Close(), 0);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
    EXPECT_EQ(sched_getscheduler(0), policy);
}

TEST_F(RequestWorkerTest, ARequestWhileAnotherIsInTheDeviceIsRefusedAndNeverReachesIt) {
    ASSERT_EQ(transport.Open(), 0);
    devices.HoldCommand(kVendorRead, kCmdGetJanusStatus);
    int first = -1;
    std::thread sender([&] {
        CKrGetJanusStatus janus("CKrGetJanusStatus");
        first = transport.SendDdiApiCommand(&janus);
    });
    ASSERT_TRUE(devices.WaitUntilHeld());
    const int callsWhileHeld = devices.Calls();
    EXPECT_EQ(ChipId(), kErrDeviceIoControlFailed);
    EXPECT_EQ(devices.Calls(), callsWhileHeld) << "the refused request reached the device";

    devices.Release();
    sender.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(ChipId(), 0) << "the transport takes requests again once the first has ended";
}

TEST_F(RequestWorkerTest, AWorkerThatCannotStartFailsItsRequestAndALaterOneStartsAgain) {
    ASSERT_EQ(transport.Open(), 0);
    ASSERT_EQ(ChipId(), 0);
    // The running worker needs no new thread, and neither does a request after a close: the
    // closed transport's worker waits idle for the next. Once another transport holds that one,
    // a request needs a new thread.
    plat::SetThreadStartFailureForTests(true);
    const int running = ChipId();
    ASSERT_EQ(transport.Close(), 0);
    const int afterClose = ChipId();
    ASSERT_EQ(transport.Close(), 0);
    CKrScsi_Nt other(&updater);
    ASSERT_EQ(other.FindVolume(0, 0), 0) << "its search takes the idle worker and gives it back";
    CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
    const int otherRunning = other.SendDdiApiCommand(&chip);
    const int calls = devices.Calls();
    const int refused = ChipId();
    const int callsAfter = devices.Calls();
    plat::SetThreadStartFailureForTests(false);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(afterClose, 0);
    EXPECT_EQ(otherRunning, 0);
    EXPECT_EQ(refused, kErrDeviceIoControlFailed);
    EXPECT_EQ(callsAfter, calls) << "a request without a worker reached the device";
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), EAGAIN);
    EXPECT_EQ(ChipId(), 0);
}

}  // namespace
