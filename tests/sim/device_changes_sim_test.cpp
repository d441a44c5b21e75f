// The simulated world's device changes: the player's restarts, plugs and unplugs are told to
// every subscriber through the installed source, its return as well as its leaving, and a
// dropped subscription hears nothing more.
#include "sim/device_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/device_changes.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "tests/support/change_notices.h"

namespace {

class SimDeviceChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_world = sim::SimWorld::Make(sim::PlayerState::Factory(), {}, &error);
        ASSERT_NE(m_world, nullptr) << error;
        m_world->Install();
    }

    std::unique_ptr<sim::SimWorld> m_world;
};

TEST_F(SimDeviceChangesTest, TheWorldIsTheInstalledSource) {
    EXPECT_EQ(&plat::CurrentDeviceChanges(), &m_world->DeviceChanges());
    m_world->Uninstall();
    EXPECT_EQ(&plat::CurrentDeviceChanges(), plat::StandInServices().deviceChanges);
}

TEST_F(SimDeviceChangesTest, ARestartIsToldWhenThePlayerLeavesAndWhenItComesBack) {
    krtest::ChangeNotices notices;
    auto subscription = plat::CurrentDeviceChanges().Subscribe(notices.Listener());
    ASSERT_NE(subscription, nullptr);
    {
        // Time stands while the leaving is awaited, so that the return cannot fold into it.
        sim::ScopedTimeHold hold(m_world->Clock());
        m_world->Player().Reenumerate(sim::Mode::Updater);
        ASSERT_TRUE(notices.WaitFor(1)) << "leaving";
        EXPECT_FALSE(m_world->Player().IsAttached());
    }
    // Nobody looks for the player: the source itself sees it come back.
    ASSERT_TRUE(notices.WaitFor(2)) << "coming back";
    EXPECT_TRUE(m_world->Player().IsMscAttached());
    EXPECT_EQ(m_world->Player().State().mode, sim::Mode::Updater);
}

TEST_F(SimDeviceChangesTest, UnplugAndPlugAreToldOnceEach) {
    krtest::ChangeNotices notices;
    auto subscription = plat::CurrentDeviceChanges().Subscribe(notices.Listener());
    m_world->Player().SetPluggedIn(false);
    ASSERT_TRUE(notices.WaitFor(1));
    m_world->Player().SetPluggedIn(true);
    ASSERT_TRUE(notices.WaitFor(2));
    // A quiet player tells nothing more.
    plat::SleepMs(10 * sim::SimDeviceChanges::kPollMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(notices.Count(), 2);
    EXPECT_EQ(m_world->DeviceChanges().NoticesTold(), 2u);
}

TEST_F(SimDeviceChangesTest, ABurstReachesEverySubscriberAndADroppedOneHearsNothing) {
    krtest::ChangeNotices first;
    krtest::ChangeNotices second;
    auto a = plat::CurrentDeviceChanges().Subscribe(first.Listener());
    auto b = plat::CurrentDeviceChanges().Subscribe(second.Listener());
    m_world->DeviceChanges().Notify(3);
    EXPECT_EQ(first.Count(), 3);
    EXPECT_EQ(second.Count(), 3);
    b.reset();
    m_world->DeviceChanges().Notify(1);
    m_world->Player().SetPluggedIn(false);
    ASSERT_TRUE(first.WaitFor(5));
    EXPECT_EQ(second.Count(), 3);
}

TEST(SimDeviceChangesStandIn, TheStandInTellsNothing) {
    krtest::ChangeNotices notices;
    auto subscription = plat::StandInServices().deviceChanges->Subscribe(notices.Listener());
    EXPECT_NE(subscription, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(notices.Count(), 0);
}

}  // namespace
