// The engine's device search through the real Linux backends, against the simulated player in
// a umockdev testbed: from every mode the testbed can present (MTP through libmtp) to a player
// that takes an update, at a scan and at START, with the log lines the simulated backend gives
// for the same roads.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/text.h"
#include "plat/volumes.h"
#include "tests/linux/linux_engine_rig.h"
#include "tests/sim/search_roads.h"

namespace {

using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;
using namespace krtest::search;

TEST(LinuxSearch, FromEveryModeTheTestbedPresentsToAPlayerThatTakesAnUpdate) {
    std::vector<Road> roads = CommonRoads();
    const std::vector<Road> mtp = MtpRoads();
    roads.insert(roads.end(), mtp.begin(), mtp.end());
    for (const Road& c : roads) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(c.mode, {8ull << 20}, c.chipId);
        LinuxEngineRig rig(options);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        const std::string diskBefore = rig.Devices().DiskOf(0);
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(c.updating), 0);
        EXPECT_EQ(rig.Updater().GetMode(), c.finalMode);
        EXPECT_EQ(EngineLines(rig.Engine()), c.lines) << Join(rig.Engine().Lines());
        if (c.finalMode == kModeUpdaterMsc || c.finalMode == kModeHostlinkMsc) {
            // The letter the engine holds is the disk the player is now.
            const auto record = plat::CurrentVolumes().Resolve(rig.Updater().GetDriveLetter());
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->wholeDiskNode, "/dev/" + rig.Devices().DiskOf(0));
            EXPECT_EQ(rig.Updater().LoadFirmwareImages(), 0);
        }
        // A player that restarted is a new disk, as the kernel names it; the old node leads
        // nowhere (and never to a disk of the machine's own).
        const bool restarted =
            std::find(c.lines.begin(), c.lines.end(), kWaitDrive) != c.lines.end();
        if (restarted && !diskBefore.empty()) {
            EXPECT_NE(rig.Devices().DiskOf(0), diskBefore);
            errno = 0;
            EXPECT_LT(::open(("/dev/" + diskBefore).c_str(), O_RDONLY | O_CLOEXEC), 0);
            EXPECT_EQ(errno, ENOENT);
        }
        const krtest::UmockdevPlayer::Counts counts = rig.Devices().GetCounts();
        EXPECT_EQ(counts.machineDiskOpens, 0) << "sda is not the player's";
        if (c.mode == sim::Mode::Recovery ||
            (c.updating == kStart && c.mode == sim::Mode::Limited)) {
            EXPECT_GT(counts.urbs, 0) << "the image went through usbfs";
        }
        if (c.mode == sim::Mode::Hid) {
            EXPECT_GT(counts.hidReports, 0) << "the image went through hidraw";
        }
        if (c.mode == sim::Mode::Mtp) {
            EXPECT_GT(counts.ptpCommands, 0) << "the switch went through libmtp";
        }
    }
}

}  // namespace
