// The platform services as one bundle: an install puts in what it is given, leaves the rest and
// returns everything it replaced, so that installing that puts back exactly what was there; the
// Linux providers are one such bundle. Nothing here touches a device: the providers only look
// at the machine when they are asked.
#include "plat/linux/backends.h"

#include <gtest/gtest.h>

#include "plat/aspi.h"
#include "plat/services.h"
#include "tests/support/services_check.h"

namespace {

using krtest::AccessedServices;
using krtest::ExpectSameServices;

TEST(ServicesTest, BeforeAnyInstallEveryServiceIsItsStandIn) {
    const plat::Services standIns = plat::StandInServices();
    ExpectSameServices(plat::InstalledServices(), standIns);
    ExpectSameServices(AccessedServices(), standIns);
    EXPECT_NE(dynamic_cast<plat::SystemClock*>(standIns.clock), nullptr);
    EXPECT_EQ(plat::CurrentVolumes().LogicalDriveMask(), 0u);
    plat::DevHandle handle = 0;
    EXPECT_FALSE(plat::CurrentBlockDevices().OpenVolume(L'D', &handle).ok);
    EXPECT_EQ(handle, plat::kInvalidHandle);
    std::vector<plat::MtpDeviceInfo> devices(1);
    EXPECT_EQ(plat::CurrentMtpBus().ListDevices(&devices), plat::MtpStatus::Ok);
    EXPECT_TRUE(devices.empty());
    std::unique_ptr<plat::Directory> base;
    EXPECT_EQ(plat::CurrentFileAccess().OpenHostBase(&base), plat::FsResult::kUnavailable);
}

TEST(ServicesTest, InstallReturnsWhatItReplacedAndLeavesTheRest) {
    const plat::Services standIns = plat::StandInServices();
    plat::ScaledClock clock(10.0);
    plat::lnx::HidrawBus hid;
    const plat::Services previous = plat::InstallServices({.clock = &clock, .hid = &hid});
    ExpectSameServices(previous, standIns);
    EXPECT_EQ(&plat::CurrentClock(), &clock);
    EXPECT_EQ(&plat::CurrentHidBus(), &hid);
    EXPECT_EQ(&plat::CurrentRecoveryBus(), standIns.recovery) << "not named: left as it was";

    // A second install over the first returns the first's providers for what it names.
    plat::ScaledClock other(20.0);
    const plat::Services first = plat::InstallServices({.clock = &other});
    EXPECT_EQ(first.clock, &clock);
    EXPECT_EQ(first.hid, &hid);

    // Installing what an install returned puts back exactly what was there.
    (void)plat::InstallServices(first);  // returns `other`
    ExpectSameServices(AccessedServices(), plat::InstalledServices());
    EXPECT_EQ(&plat::CurrentClock(), &clock);
    (void)plat::InstallServices(previous);  // returns ours
    ExpectSameServices(AccessedServices(), standIns);
}

TEST(ServicesTest, ScopesNestAndEachPutsBackItsOwn) {
    const plat::Services standIns = plat::StandInServices();
    plat::ScaledClock outerClock(10.0);
    plat::ScaledClock innerClock(20.0);
    {
        plat::ScopedServices outer({.clock = &outerClock});
        {
            plat::ScopedServices inner({.clock = &innerClock});
            EXPECT_EQ(&plat::CurrentClock(), &innerClock);
        }
        EXPECT_EQ(&plat::CurrentClock(), &outerClock);
    }
    ExpectSameServices(AccessedServices(), standIns);
}

TEST(LinuxBackendsTest, TheBundleHoldsEveryDeviceServiceAndLeavesTheClock) {
    const plat::Services standIns = plat::StandInServices();
    plat::lnx::LinuxBackends backends("/");
    const plat::Services services = backends.AsServices();
    EXPECT_EQ(services.clock, nullptr);
    {
        plat::ScopedServices installed(services);
        EXPECT_TRUE(krtest::LinuxServicesInForce());
        EXPECT_EQ(&plat::CurrentClock(), standIns.clock);
        EXPECT_EQ(plat::CurrentFileAccess().HostBasePath(), L"/");
        // No ASPI library and no vwin32 device on Linux, also over a world that had them.
        EXPECT_EQ(services.aspi, standIns.aspi);
        EXPECT_EQ(services.vwin32, standIns.vwin32);
        int32_t error = 0;
        EXPECT_EQ(plat::CurrentAspiLoader().LoadModule(&error), nullptr);
        EXPECT_NE(error, 0);
        plat::DevHandle handle = 0;
        EXPECT_FALSE(plat::CurrentVwin32Device().Open(&handle).ok);
    }
    ExpectSameServices(AccessedServices(), standIns);
}

TEST(LinuxBackendsTest, WithoutAHostBaseTheCopiesStartAtTheCurrentDirectory) {
    plat::lnx::LinuxBackends backends;
    EXPECT_EQ(backends.AsServices().files->HostBasePath(),
              std::filesystem::current_path().wstring());
}

}  // namespace
