#pragma once
// What the tests of the service installs check: which providers are in force.
#include <gtest/gtest.h>

#include "plat/aspi.h"
#include "plat/clock.h"
#include "plat/device_changes.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/linux/file_access_posix.h"
#include "plat/linux/hidraw.h"
#include "plat/linux/mtp_libmtp.h"
#include "plat/linux/sg_io_port.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/linux/udev_device_changes.h"
#include "plat/linux/usb_recovery_libusb.h"
#include "plat/mtp.h"
#include "plat/services.h"
#include "plat/usb_bulk.h"
#include "plat/volumes.h"
#include "plat/vwin32.h"

namespace krtest {

// What the accessors hand out now, as a bundle.
inline plat::Services AccessedServices() {
    return {&plat::CurrentClock(),        &plat::CurrentVolumes(),     &plat::CurrentBlockDevices(),
            &plat::CurrentMtpBus(),       &plat::CurrentRecoveryBus(), &plat::CurrentHidBus(),
            &plat::CurrentFileAccess(),   &plat::CurrentAspiLoader(),  &plat::CurrentVwin32Device(),
            &plat::CurrentDeviceChanges()};
}

// Every device service of the two bundles is the same provider (the clock too, unless told).
inline void ExpectSameServices(const plat::Services& a, const plat::Services& b,
                               bool clockToo = true) {
    if (clockToo) {
        EXPECT_EQ(a.clock, b.clock);
    }
    EXPECT_EQ(a.volumes, b.volumes);
    EXPECT_EQ(a.blockDevices, b.blockDevices);
    EXPECT_EQ(a.mtp, b.mtp);
    EXPECT_EQ(a.recovery, b.recovery);
    EXPECT_EQ(a.hid, b.hid);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.aspi, b.aspi);
    EXPECT_EQ(a.vwin32, b.vwin32);
    EXPECT_EQ(a.deviceChanges, b.deviceChanges);
}

// Every device service is its Linux backend.
inline bool LinuxServicesInForce() {
    return dynamic_cast<plat::lnx::SysfsVolumes*>(&plat::CurrentVolumes()) &&
           dynamic_cast<plat::lnx::LinuxBlockDevices*>(&plat::CurrentBlockDevices()) &&
           &plat::CurrentMtpBus() == &plat::lnx::LinuxMtpBus() &&
           dynamic_cast<plat::lnx::LibusbRecoveryBus*>(&plat::CurrentRecoveryBus()) &&
           dynamic_cast<plat::lnx::HidrawBus*>(&plat::CurrentHidBus()) &&
           dynamic_cast<plat::lnx::PosixFileAccess*>(&plat::CurrentFileAccess()) &&
           dynamic_cast<plat::lnx::UdevDeviceChanges*>(&plat::CurrentDeviceChanges());
}

}  // namespace krtest
