// The disks' exclusive claims as the kernel keeps them (the testbed's plain files cannot): the
// update locks the player's volumes with an O_EXCL claim on each disk, and a partition table
// that the format writes meanwhile must still reach the kernel, which re-reads a claimed disk
// only for the file that holds the claim. The second data volume's content is copied onto it
// while the disks are claimed, through the partition the kernel knows.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>

#include "core/error_codes.h"
#include "plat/linux/sg_io_port.h"
#include "plat/linux/sysfs_volumes.h"
#include "plat/services.h"
#include "plat/volumes.h"
#include "sim/fat_volume_files.h"
#include "tests/linux/linux_engine_rig.h"
#include "tests/support/fat_check.h"

namespace fs = std::filesystem;

namespace {

using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;

// The update on a player in updater mode, with the kernel's claims in force.
class ClaimedRig {
public:
    explicit ClaimedRig(EngineRigOptions options)
        : rig(std::move(options)),
          devices(&volumes, &kernel),
          claimed({.volumes = &volumes, .blockDevices = &devices}) {
        rig.Player().SetJanusInitDelay(0);
        rig.Player().SetDataStoreInitDelay(0);
    }
    LinuxEngineRig rig;
    krtest::KernelClaims kernel;
    plat::lnx::SysfsVolumes volumes;
    plat::lnx::LinuxBlockDevices devices;
    plat::ScopedServices claimed;
};

TEST(LinuxClaims, ANewPartitionTableReachesTheKernelWhileTheDisksAreClaimed) {
    ClaimedRig c(krtest::TwoVolumeUpdaterPlayer());
    ASSERT_TRUE(c.rig.Ok()) << c.rig.Error();
    fs::create_directory(c.rig.Engine().Folder() / "recover");
    krtest::WriteHostFile(c.rig.Engine().Folder() / "recover" / "manual.txt", "the second volume");
    ASSERT_EQ(c.rig.Updater().PrepareDeviceForUpdate(1), 0);
    EXPECT_FALSE(c.rig.Devices().PartitionStart(0)) << "a new player's volumes have none yet";
    EXPECT_FALSE(c.rig.Devices().PartitionStart(1));
    // By the time the second volume is formatted, the kernel knows the first one's partition.
    bool firstKnown = false;
    c.rig.Engine().Log().hook = [&](const std::wstring& line) {
        if (line.rfind(L" Formatting Volume", 0) == 0 &&
            line.find(L"Data Drive[1]") != std::wstring::npos) {
            firstKnown = c.rig.Devices().PartitionStart(0).has_value();
        }
    };

    // A full erase, both volumes formatted, the second one given the folder's files.
    ASSERT_EQ(c.rig.Updater().UpdateDevice(0x1F), 0);

    EXPECT_TRUE(firstKnown);
    sim::FatVolume* second = c.rig.World().DataVolume(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ReadFile("manual.txt").value_or(""), "the second volume");
    krtest::ExpectPartitionKnown(c.rig, 0);
    krtest::ExpectPartitionKnown(c.rig, 1);
}

// Another program that holds the player's disk exclusively keeps the update from locking it;
// once it lets go, the update completes.
TEST(LinuxClaims, ADiskClaimedElsewhereRefusesTheUpdatesLock) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {8ull << 20});
    ClaimedRig c(options);
    ASSERT_TRUE(c.rig.Ok()) << c.rig.Error();
    ASSERT_EQ(c.rig.Updater().PrepareDeviceForUpdate(1), 0);
    const std::string node = "/dev/" + c.rig.Devices().DiskOf(0);
    const int other = c.kernel.Open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(other, 0);

    EXPECT_EQ(c.rig.Updater().UpdateDevice(0x0F), kErrCannotLock);
    EXPECT_EQ(c.rig.Player().CountCommands(0xC1, 0x07), 0) << "nothing was erased";

    ASSERT_EQ(c.kernel.Close(other), 0);
    c.rig.Engine().NewEngine();
    ASSERT_EQ(c.rig.Updater().PrepareDeviceForUpdate(1), 0);
    EXPECT_EQ(c.rig.Updater().UpdateDevice(0x0F), 0);
}

}  // namespace
