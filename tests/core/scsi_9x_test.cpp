// The legacy transport on a system without the ASPI library and the vwin32 device, as every
// Linux system is: the load fails with its code, and nothing else reaches for either.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "core/config_info.h"
#include "core/globals.h"
#include "core/scsi_9x.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "plat/aspi.h"
#include "plat/services.h"
#include "plat/vwin32.h"

namespace {

TEST(Scsi9xWithoutLibrary, TheLoadFailsAndEveryRoadToThePlayerIsRefused) {
    const plat::ScopedServices standIns(plat::StandInServices());
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    CKrScsi_9x transport(&updater);
    EXPECT_EQ(transport.GetLastError(), -19);
    EXPECT_EQ(transport.GetSystemLastError(), ENOENT);
    EXPECT_EQ(transport.m_aspiModule, nullptr);
    EXPECT_EQ(transport.m_hostAdapter, 255);
    EXPECT_EQ(transport.FindVolume(0, 0), -21);
    CKrByteArray command(16, "CKrByteArray");
    CKrByteArray reply(4, "CKrByteArray");
    EXPECT_EQ(transport.SendCommand(&command, 16, 0, &reply, 120), -21);
    EXPECT_EQ(transport.Open(), -24);
    EXPECT_EQ(transport.Lock(0), -31);
    EXPECT_EQ(transport.Unlock(1), -32);
    EXPECT_EQ(transport.m_handle, plat::kInvalidHandle);
}

TEST(Scsi9xWithoutLibrary, TheMassStorageDeviceMakesTheLegacyTransportForBothKinds) {
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    for (const int kind : {kOsWindows95, kOsWindows98}) {
        CKrGlobals::SetOsTypeForTests(kind);
        CKrUsbMscDev device(&updater);
        ASSERT_NE(device.GetTransport(), nullptr);
        EXPECT_EQ(device.GetTransport()->GetName(), "CKrScsi_9x");
        EXPECT_EQ(device.GetLastError(), -19);
    }
    CKrGlobals::SetOsTypeForTests(std::nullopt);
}

}  // namespace
