// Whole updates through the real Linux backends, against the simulated player in a umockdev
// testbed: a player in MTP mode is switched through libmtp, the vendor commands go down SG_IO, the
// formatter's sectors through O_DIRECT on the disk node, the new partition table through BLKRRPART.
// Afterwards the player is checked from outside, as the simulated-backend tests check it: every
// system drive holds its image and its versions, the data volumes pass fsck.fat, the Janus drive
// and the licence (HDS) files are as the flags ask. A failure injected at a vendor command ends the
// run with the step's code.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/file_access.h"
#include "plat/volumes.h"
#include "sim/fat_volume_files.h"
#include "tests/linux/linux_engine_rig.h"
#include "tests/support/fat_check.h"
#include "tests/support/needs_root.h"

namespace fs = std::filesystem;

namespace {

using krtest::Bytes;
using krtest::EngineRigOptions;
using krtest::LinuxEngineRig;

constexpr uint8_t kJanusTag = 0x0B;

struct Licence {
    const char* path;
    const char* content;
    uint32_t attributes;
};
const Licence kLicences[] = {
    {"a.hds", "licence a", plat::kFileAttrHidden | plat::kFileAttrArchive},
    {"x.hds/y.hds", "licence y", plat::kFileAttrHidden},
};
constexpr int kLicenceCount = static_cast<int>(std::size(kLicences));

// A player that was updated once (so that it is formatted), then given licence files and a
// marker at the start of its Janus drive; the image files are replaced by newer ones and a
// new engine has found the player again.
class LinuxUpdate {
public:
    explicit LinuxUpdate(EngineRigOptions options) : rig(std::move(options)) {}

    void Prepare() {
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        rig.Player().SetJanusInitDelay(0);
        rig.Player().SetDataStoreInitDelay(0);
        ASSERT_EQ(rig.Updater().PrepareDeviceForUpdate(1), 0);
        ASSERT_EQ(rig.Updater().UpdateDevice(0x0F), 0) << "the first update";
        PlantLicences();
        const uint8_t marker[32] = {'m', 'a', 'r', 'k'};
        ASSERT_TRUE(rig.Player().Store(NumberOf(kJanusTag))->Write(0, marker, sizeof marker));
        rig.Engine().RewriteImages(50);
        rig.Engine().NewEngine();
        ASSERT_EQ(rig.Updater().PrepareDeviceForUpdate(1), 0);
        rig.Engine().ClearLogs();
    }

    void PlantLicences() {
        sim::FatVolume* volume = rig.World().DataVolume(0);
        ASSERT_NE(volume, nullptr);
        volume->SetLocked(false);
        ASSERT_TRUE(volume->MakeFolder("x.hds"));
        for (const Licence& l : kLicences) {
            ASSERT_TRUE(volume->Plant(l.path, l.content, l.attributes)) << l.path;
        }
    }

    uint8_t NumberOf(uint8_t tag) {
        for (const sim::Drive& d : rig.Player().State().drives) {
            if (d.tag == tag) {
                return d.number;
            }
        }
        ADD_FAILURE() << "no drive tagged " << int{tag};
        return 0;
    }

    int LicencesOnPlayer() {
        sim::FatVolume* volume = rig.World().DataVolume(0);
        int found = 0;
        for (const Licence& l : kLicences) {
            const auto content = volume ? volume->ReadFile(l.path) : std::nullopt;
            const auto attributes = volume ? volume->Attributes(l.path) : std::nullopt;
            if (content == l.content && attributes && (*attributes & plat::kFileAttrHidden)) {
                ++found;
            }
        }
        return found;
    }

    bool JanusMarked() {
        uint8_t head[4] = {};
        EXPECT_TRUE(rig.Player().Store(NumberOf(kJanusTag))->Read(0, head, sizeof head));
        return head[0] == 'm' && head[1] == 'a';
    }

    // Every system drive the table writes holds its image file's bytes and versions.
    void ExpectSystemDrivesWritten() {
        const sim::PlayerState state = rig.Player().State();
        for (const CKrDriveTableRow& row : rig.Engine().Config().GetDriveTable()) {
            if (row.type != kDriveTypeSystem || row.tag == 0xFF) {
                continue;
            }
            SCOPED_TRACE(row.fileName);
            const Bytes& image = rig.Engine().Image(row.fileName);
            const uint8_t number = NumberOf(row.tag);
            Bytes onPlayer(image.size());
            ASSERT_TRUE(rig.Player().Store(number)->Read(0, onPlayer.data(), onPlayer.size()));
            EXPECT_TRUE(onPlayer == image) << "the drive holds the image";
            const krtest::ImageVersion v = rig.Engine().ImageVersionOf(row.fileName);
            EXPECT_EQ(state.drives.at(number).componentVersion, (sim::Version{4, 5, v.revision}));
        }
    }

    void ExpectDataVolumesClean(int volumes) {
        for (int lun = 0; lun < volumes; ++lun) {
            SCOPED_TRACE("data volume " + std::to_string(lun));
            krtest::TempDir scratch;
            const krtest::ToolResult fsck = krtest::FsckPartition(rig.World().DataDriveFile(lun),
                                                                  512, scratch.Path() / "p.img");
            EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        }
    }

    LinuxEngineRig rig;
};

TEST(LinuxUpdate, EachFlagCombinationWritesWhatItAsksFor) {
    struct Case {
        const char* what;
        int flags;
        bool janusRewritten;
        bool licencesKept;
    };
    const Case cases[] = {
        {"firmware only", 0x01, false, true},
        // The licence files go to the host and come back through the files of the volume.
        {"data area format", 0x03, false, true},
        {"full media erase", 0x0F, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinuxUpdate u(krtest::TwoVolumeUpdaterPlayer());
        u.Prepare();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(u.LicencesOnPlayer(), kLicenceCount) << "planted";
        const int scansBefore = u.rig.Devices().GetCounts().partitionScans;

        EXPECT_EQ(u.rig.Updater().UpdateDevice(c.flags), 0);

        u.ExpectSystemDrivesWritten();
        u.ExpectDataVolumesClean(2);
        EXPECT_EQ(u.JanusMarked(), !c.janusRewritten);
        EXPECT_EQ(u.LicencesOnPlayer(), c.licencesKept ? kLicenceCount : 0);
        EXPECT_FALSE(fs::exists(u.rig.Engine().Folder() / "HDS")) << "no copies left on the host";
        EXPECT_EQ(u.rig.Devices().GetCounts().machineDiskOpens, 0) << "sda is not the player's";
        if (c.flags & 0x02) {
            // The new partition tables reached the kernel: the volume starts where the MBR on
            // the LUN says it does.
            EXPECT_GT(u.rig.Devices().GetCounts().partitionScans, scansBefore);
            krtest::ExpectPartitionKnown(u.rig, 0);
            krtest::ExpectPartitionKnown(u.rig, 1);
            const auto record = plat::CurrentVolumes().Resolve(u.rig.Updater().GetDriveLetter());
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->volumeNode, record->wholeDiskNode + "1");
        }
    }
}

// A player as it arrives, in MTP mode: libmtp switches it to updater mode over usbfs, and the
// whole update follows through the disk nodes.
TEST(LinuxUpdate, APlayerInMtpModeIsSwitchedThroughLibmtpAndUpdated) {
    EngineRigOptions options = krtest::TwoVolumeUpdaterPlayer();
    options.state.mode = sim::Mode::Mtp;
    LinuxUpdate u(options);
    ASSERT_TRUE(u.rig.Ok()) << u.rig.Error();
    u.rig.Player().SetJanusInitDelay(0);
    u.rig.Player().SetDataStoreInitDelay(0);
    ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
    ASSERT_EQ(u.rig.Updater().GetMode(), kModeUpdaterMsc);
    EXPECT_GT(u.rig.Devices().GetCounts().ptpCommands, 0) << "the switch went through libmtp";

    // A player from the factory: the whole media, as its first update.
    EXPECT_EQ(u.rig.Updater().UpdateDevice(0x0F), 0);

    u.ExpectSystemDrivesWritten();
    u.ExpectDataVolumesClean(2);
    EXPECT_EQ(u.rig.Devices().GetCounts().machineDiskOpens, 0) << "sda is not the player's";
}

// A vendor command that fails over SG_IO (CHECK CONDITION with the device's sense data) ends
// the run with the code of the step it belongs to, and a second run completes the update.
TEST(LinuxUpdate, AFailedVendorCommandEndsTheRunWithItsStepsCode) {
    struct Case {
        const char* what;
        int opcode;
        int code;
        int expected;
    };
    const Case cases[] = {
        {"erase of a system drive", 0xC1, 0x2F, kErrScsiCommandFailed},
        {"write of a system drive", 0xC1, 0x23, kErrScsiCommandFailed},
        {"erase of the media", 0xC1, 0x07, kErrScsiCommandFailed},
    };
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
    LinuxUpdate u(options);
    u.Prepare();
    ASSERT_FALSE(HasFatalFailure());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u.rig.Player().AddFault({.opcode = c.opcode, .code = c.code, .nthCall = 1});
        const int sgIoBefore = u.rig.Devices().GetCounts().sgIo;
        EXPECT_EQ(u.rig.Updater().UpdateDevice(0x0F), c.expected);
        u.rig.Player().ClearFaults();
        EXPECT_GT(u.rig.Devices().GetCounts().sgIo, sgIoBefore);

        u.rig.Engine().NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        ASSERT_EQ(u.rig.Updater().UpdateDevice(0x0F), 0) << "the second run";
        u.ExpectSystemDrivesWritten();
        u.rig.Engine().NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
    }
}

// The player's data volume mounted somewhere (an automounter did it): the update's lock takes
// it off there first. The mount here is a real one (of a tmpfs, listed as the volume's in the
// testbed's mount table), so this needs root.
bool IsMountPoint(const fs::path& point) {
    std::ifstream real("/proc/" + std::to_string(::getpid()) + "/mountinfo");
    for (std::string line; std::getline(real, line);) {
        if (line.find(" " + point.string() + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(LinuxUpdate, TheLockUnmountsAMountedDataVolume) {
    KRTEST_SKIP_UNLESS_ROOT();  // a real mount
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {8ull << 20});
    LinuxUpdate u(options);
    u.Prepare();
    ASSERT_FALSE(HasFatalFailure());
    krtest::TempDir scratch;
    const fs::path point = scratch.Path() / "player";
    fs::create_directory(point);
    if (::mount("krvx-player", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64k") != 0) {
        GTEST_SKIP() << "no mount here: " << std::strerror(errno);
    }
    ASSERT_TRUE(u.rig.Devices().ListMount(0, 1, point));
    const auto record = plat::CurrentVolumes().Resolve(u.rig.Updater().GetDriveLetter());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->mountPoint, point) << "the volume is known where it is mounted";

    EXPECT_EQ(u.rig.Updater().UpdateDevice(0x01), 0);

    const bool stillMounted = IsMountPoint(point);
    EXPECT_FALSE(stillMounted) << "the lock took the volume off its mount point";
    if (stillMounted) {
        (void)::umount2(point.c_str(), MNT_DETACH);  // leaves the scratch folder removable
    }
    u.ExpectSystemDrivesWritten();
}

}  // namespace
