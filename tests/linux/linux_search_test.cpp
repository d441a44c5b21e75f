// The engine's device search through the real Linux backends, against the simulated player in
// a umockdev testbed: from every mode the testbed can present to a player that takes an update.
#include <gtest/gtest.h>

#include "core/error_codes.h"
#include "tests/linux/linux_engine_rig.h"

namespace {

using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;

TEST(LinuxSearch, AHostlinkPlayerIsFoundThroughSysfsAndSgIo) {
    EngineRigOptions options;
    LinuxEngineRig rig(options);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    EXPECT_EQ(rig.Devices().DiskOf(0), "sdb");
    EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(0), 0);
    EXPECT_EQ(rig.Updater().GetMode(), kModeHostlinkMsc);
    EXPECT_EQ(rig.Updater().GetDriveLetter(), L'D');
    EXPECT_GT(rig.Devices().GetCounts().sgIo, 0);
}

}  // namespace
