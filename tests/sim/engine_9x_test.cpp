// The mass-storage device and whole updates on a Windows 9x-style system (the OS kind pinned,
// since no system this program runs on is one): the device opens through the legacy
// transport, and an update through it leaves the player's media byte for byte as an update
// through the pass-through transport does, licence files included.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/scsi_9x.h"
#include "core/usb_msc_dev.h"
#include "plat/aspi.h"
#include "plat/file_access.h"
#include "plat/services.h"
#include "sim/fat_volume_files.h"
#include "tests/sim/engine_rig.h"
#include "tests/support/fat_check.h"

namespace {

using krtest::EngineRig;

// Pins the OS kind for its lifetime (-1: the system's own).
class ScopedOsKind {
public:
    explicit ScopedOsKind(int kind) {
        if (kind >= 0) {
            CKrGlobals::SetOsTypeForTests(kind);
        }
    }
    ~ScopedOsKind() { CKrGlobals::SetOsTypeForTests(std::nullopt); }
    ScopedOsKind(const ScopedOsKind&) = delete;
    ScopedOsKind& operator=(const ScopedOsKind&) = delete;
};

// The host calls of the pass-through side: none may be made on the legacy system.
int VolumeOpens(sim::SimWorld& world) {
    int opens = 0;
    for (const sim::HostCallRecord& r : world.Msc().HostLog()) {
        opens += r.call == sim::HostCall::Open;
    }
    return opens;
}

TEST(Engine9x, TheDeviceOpensThroughTheLegacyTransportOnBothKinds) {
    for (const int kind : {kOsWindows95, kOsWindows98}) {
        SCOPED_TRACE(kind);
        EngineRig rig;
        ASSERT_TRUE(rig.Ok());
        const ScopedOsKind os(kind);
        rig.World().Msc().ClearHostLog();
        CKrUsbMscDev device(&rig.Updater());
        ASSERT_EQ(device.GetLastError(), 0);
        ASSERT_NE(device.GetTransport(), nullptr);
        EXPECT_EQ(device.GetTransport()->GetName(), "CKrScsi_9x");
        ASSERT_EQ(device.Open(0), 0);
        EXPECT_EQ(device.GetDriveLetter(), rig.World().LetterOf(0));
        EXPECT_EQ(device.GetChipId(), 0x3700);
        EXPECT_GE(device.GetAllocationTableCopy().count, 5);
        EXPECT_FALSE(rig.World().Aspi().Requests().empty());
        EXPECT_EQ(VolumeOpens(rig.World()), 0);
    }
}

TEST(Engine9x, WithoutTheLibraryTheDeviceHasNoWayToThePlayer) {
    EngineRig rig;
    ASSERT_TRUE(rig.Ok());
    const ScopedOsKind os(kOsWindows95);
    plat::MissingAspiLibrary missing;  // as on every Linux system
    const plat::ScopedServices noLibrary({.aspi = &missing});
    CKrUsbMscDev device(&rig.Updater());
    EXPECT_EQ(device.GetLastError(), -19);
    EXPECT_EQ(device.Open(0), -21);
}

constexpr uint32_t kHidden = plat::kFileAttrHidden | plat::kFileAttrArchive;

// The restored licence file carries the time of its copy in its directory entry: the one
// thing two updates at different moments cannot share.
void WithoutFileTimes(std::vector<uint8_t>* bytes) {
    static const std::string kEntryName = "A       HDS";
    constexpr size_t kFirstTimeField = 13;  // creation time and date, access date, ...
    constexpr size_t kLastTimeField = 25;   // ... write time and date
    auto at = bytes->begin();
    while ((at = std::search(at, bytes->end(), kEntryName.begin(), kEntryName.end())) !=
           bytes->end()) {
        if (bytes->end() - at > static_cast<long>(kLastTimeField)) {
            std::fill(at + kFirstTimeField, at + kLastTimeField + 1, 0);
        }
        at += static_cast<long>(kEntryName.size());
    }
}

// Every drive's bytes, by drive number.
using Media = std::map<int, std::vector<uint8_t>>;

// A factory player updated as START would on a system of `kind` (nullopt: the system as it is):
// a full update, a licence file on the fresh data volume, then a data-area reformat that keeps
// it, with newer images. Returns the media the player is left with.
Media UpdateTwice(std::optional<int> kind,
                  sim::AspiCompletion completion = sim::AspiCompletion::AtOnce) {
    EngineRig rig;
    EXPECT_TRUE(rig.Ok());
    if (!rig.Ok()) {
        return {};
    }
    const ScopedOsKind os(kind.value_or(-1));
    rig.World().Aspi().SetCompletion(completion);
    rig.Player().SetJanusInitDelay(0);
    rig.Player().SetDataStoreInitDelay(0);
    rig.World().Msc().ClearHostLog();
    auto update = [&rig](int flags) {
        rig.NewEngine();
        const int r = rig.Updater().PrepareDeviceForUpdate(1);
        return r != 0 ? r : rig.Updater().UpdateDevice(flags);
    };
    EXPECT_EQ(update(0x0F), 0);
    sim::FatVolume* volume = rig.World().DataVolume(0);
    EXPECT_NE(volume, nullptr);
    if (!volume) {
        return {};
    }
    volume->SetLocked(false);
    EXPECT_TRUE(volume->Plant("a.hds", "licence a", kHidden));
    rig.RewriteImages(50);
    EXPECT_EQ(update(0x03), 0);
    volume = rig.World().DataVolume(0);
    EXPECT_TRUE(volume && volume->ReadFile("a.hds") == std::optional<std::string>("licence a"))
        << "the licence file is kept";

    krtest::TempDir scratch;
    const krtest::ToolResult fsck =
        krtest::FsckPartition(rig.World().DataDriveFile(0), 512, scratch.Path() / "p.img");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    if (kind) {
        EXPECT_EQ(VolumeOpens(rig.World()), 0) << "no pass-through on the legacy system";
        EXPECT_GT(rig.World().Aspi().Requests().size(), 0u);
        EXPECT_EQ(rig.World().Aspi().PendingCount() > 0,
                  completion == sim::AspiCompletion::PendingFirst);
        EXPECT_FALSE(rig.World().Vwin32().IsLocked(rig.World().LetterOf(0)));
    } else {
        EXPECT_GT(VolumeOpens(rig.World()), 0);
        EXPECT_TRUE(rig.World().Aspi().Requests().empty());
    }

    Media media;
    for (const sim::Drive& d : rig.Player().State().drives) {
        media[d.number] = rig.Player().Store(d.number)->ReadAll();
        if (d.type == 0) {
            WithoutFileTimes(&media[d.number]);
        }
    }
    return media;
}

TEST(Engine9x, AnUpdateLeavesTheMediaAsThePassThroughTransportDoes) {
    const Media expected = UpdateTwice(std::nullopt);
    ASSERT_FALSE(expected.empty());
    for (const auto completion : {sim::AspiCompletion::AtOnce, sim::AspiCompletion::PendingFirst}) {
        SCOPED_TRACE(completion == sim::AspiCompletion::AtOnce ? "at once" : "pending first");
        const Media media = UpdateTwice(kOsWindows98, completion);
        ASSERT_EQ(media.size(), expected.size());
        for (const auto& [number, bytes] : expected) {
            EXPECT_TRUE(media.at(number) == bytes) << "drive " << number;
        }
    }
}

}  // namespace
