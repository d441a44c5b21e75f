// The Linux providers installed in one place, and what was there before put back. Nothing here
// touches a device: the providers only look at the machine when they are asked.
#include "plat/linux/backends.h"

#include <gtest/gtest.h>

#include "plat/backend.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/linux/file_access_posix.h"
#include "plat/linux/hidraw.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/linux/sg_io_port.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/linux/usb_recovery_libusb.h"
#include "plat/mtp.h"
#include "plat/usb_bulk.h"

namespace {

bool AllLinux() {
    return dynamic_cast<plat::lnx::SysfsVolumes*>(&plat::Volumes()) &&
           dynamic_cast<plat::lnx::LinuxBlockDevices*>(&plat::BlockDevices()) &&
           plat::InstalledMtpBus() == &plat::libmtp::LinuxMtpBus() &&
           dynamic_cast<plat::linux_backend::LibusbRecoveryBus*>(&plat::TheRecoveryBus()) &&
           dynamic_cast<plat::linux_backend::HidrawBus*>(&plat::TheHidBus()) &&
           dynamic_cast<plat::PosixFileAccess*>(&plat::CurrentFileAccess());
}

bool NoneLinux() {
    return !dynamic_cast<plat::lnx::SysfsVolumes*>(&plat::Volumes()) &&
           !dynamic_cast<plat::lnx::LinuxBlockDevices*>(&plat::BlockDevices()) &&
           plat::InstalledMtpBus() == nullptr &&
           !dynamic_cast<plat::linux_backend::LibusbRecoveryBus*>(&plat::TheRecoveryBus()) &&
           !dynamic_cast<plat::linux_backend::HidrawBus*>(&plat::TheHidBus()) &&
           !dynamic_cast<plat::PosixFileAccess*>(&plat::CurrentFileAccess());
}

TEST(LinuxBackendsTest, InstallSetsAllFiveAndUninstallPutsBackThePrevious) {
    ASSERT_TRUE(NoneLinux());
    plat::InstallLinuxBackends("/");
    EXPECT_TRUE(plat::LinuxBackendsInstalled());
    EXPECT_TRUE(AllLinux());
    EXPECT_EQ(plat::CurrentFileAccess().HostBasePath(), L"/");
    plat::InstallLinuxBackends("/tmp");  // a second install changes nothing
    EXPECT_EQ(plat::CurrentFileAccess().HostBasePath(), L"/");
    plat::UninstallLinuxBackends();
    EXPECT_FALSE(plat::LinuxBackendsInstalled());
    EXPECT_TRUE(NoneLinux());
    plat::UninstallLinuxBackends();  // nothing to put back
    EXPECT_TRUE(NoneLinux());
}

TEST(LinuxBackendsTest, ScopedInstallLeavesAnEarlierInstallAlone) {
    {
        plat::ScopedLinuxBackends outer;
        EXPECT_TRUE(AllLinux());
        {
            plat::ScopedLinuxBackends inner;
            EXPECT_TRUE(AllLinux());
        }
        EXPECT_TRUE(AllLinux()) << "the inner scope did not install them";
    }
    EXPECT_TRUE(NoneLinux());
}

}  // namespace
