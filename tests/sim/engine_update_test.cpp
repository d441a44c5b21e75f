// A whole update against the simulated player, as START runs it: the search leaves a player
// that takes updating commands, then the run writes what the flags ask for. Afterwards the
// player is checked from outside: the bytes and versions on every system drive, the Janus
// header, the data volumes with fsck.fat, the licence (HDS) files, and the order of the steps
// in the player's command log. Then the same run with a failure at each vendor command in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/file_access.h"
#include "sim/fat_volume_files.h"
#include "tests/sim/engine_rig.h"
#include "tests/support/fat_check.h"
#include "tests/support/test_access.h"

namespace fs = std::filesystem;

namespace {

using krtest::Bytes;
using krtest::EngineRig;
using krtest::EngineRigOptions;
using Strings = std::vector<std::string>;

constexpr uint32_t kHidden = plat::kFileAttrHidden | plat::kFileAttrArchive;
constexpr uint8_t kJanusTag = 0x0B;

// The licence files planted on data volume 0: hidden *.hds files, at the top and in a hidden
// *.hds folder, and a visible one that is no licence file.
struct Planted {
    const char* path;
    const char* content;
    uint32_t attributes;
};
const Planted kLicences[] = {
    {"a.hds", "licence a", kHidden},
    {"b.hds", "licence b", plat::kFileAttrHidden | plat::kFileAttrReadOnly},
    {"x.hds/y.hds", "licence y", plat::kFileAttrHidden},
};

// A player as it is before an update: fully written once, formatted, with licence files on
// its first data volume and a Janus drive whose first bytes are a marker, so that a rewrite
// shows; then the image files are replaced by newer ones.
class UpdateRig {
public:
    explicit UpdateRig(EngineRigOptions options) : rig(std::move(options)) {}

    void Prepare() {
        ASSERT_TRUE(rig.Ok());
        rig.Player().SetJanusInitDelay(0);
        rig.Player().SetDataStoreInitDelay(0);
        ASSERT_EQ(rig.Updater().PrepareDeviceForUpdate(1), 0);
        ASSERT_EQ(rig.Updater().UpdateDevice(0x0F), 0) << "the first update";
        PlantLicences();
        MarkJanus();
        rig.RewriteImages(50);
        rig.NewEngine();
        ASSERT_EQ(rig.Updater().PrepareDeviceForUpdate(1), 0);
        ASSERT_TRUE(rig.Updater().GetMode() == kModeUpdaterMsc ||
                    rig.Updater().GetMode() == kModeHostlinkMsc);
        rig.ClearLogs();
    }

    void PlantLicences() {
        sim::FatVolume* volume = rig.World().DataVolume(0);
        ASSERT_NE(volume, nullptr);
        volume->SetLocked(false);
        ASSERT_TRUE(volume->MakeFolder("x.hds"));
        for (const Planted& p : kLicences) {
            ASSERT_TRUE(volume->Plant(p.path, p.content, p.attributes)) << p.path;
        }
        ASSERT_TRUE(volume->Plant("song.txt", "not a licence", plat::kFileAttrArchive));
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

    void MarkJanus() {
        const uint8_t marker[32] = {'m', 'a', 'r', 'k'};
        ASSERT_TRUE(rig.Player().Store(NumberOf(kJanusTag))->Write(0, marker, sizeof marker));
    }

    Bytes JanusStart() {
        Bytes head(32);
        EXPECT_TRUE(rig.Player().Store(NumberOf(kJanusTag))->Read(0, head.data(), head.size()));
        return head;
    }

    // The licence files on data volume 0 that are there with their content and attributes.
    int LicencesOnPlayer() {
        sim::FatVolume* volume = rig.World().DataVolume(0);
        if (!volume) {
            return 0;
        }
        int found = 0;
        for (const Planted& p : kLicences) {
            const std::optional<std::string> content = volume->ReadFile(p.path);
            const std::optional<uint32_t> attributes = volume->Attributes(p.path);
            if (content && *content == p.content && attributes &&
                (*attributes & plat::kFileAttrHidden)) {
                ++found;
            }
        }
        return found;
    }
    int LicencesOnHost() {
        int found = 0;
        for (const Planted& p : kLicences) {
            if (krtest::ReadHostFile(rig.Folder() / "HDS" / p.path) == p.content) {
                ++found;
            }
        }
        return found;
    }
    static constexpr int kLicenceCount = static_cast<int>(std::size(kLicences));

    // Every system drive the table writes holds its image file's bytes and the image's
    // versions.
    void ExpectSystemDrivesWritten() {
        const sim::PlayerState state = rig.Player().State();
        for (const CKrDriveTableRow& row : rig.Config().GetDriveTable()) {
            if (row.type != kDriveTypeSystem || row.tag == 0xFF) {
                continue;
            }
            SCOPED_TRACE(row.fileName + " tag " + std::to_string(row.tag));
            const Bytes& image = rig.Image(row.fileName);
            const uint8_t number = NumberOf(row.tag);
            Bytes onPlayer(image.size());
            ASSERT_TRUE(rig.Player().Store(number)->Read(0, onPlayer.data(), onPlayer.size()));
            EXPECT_TRUE(onPlayer == image) << "the drive holds the image";
            const auto& d = state.drives.at(number);
            const krtest::ImageVersion v = rig.ImageVersionOf(row.fileName);
            EXPECT_EQ(d.componentVersion, (sim::Version{4, 5, v.revision}));
            EXPECT_EQ(d.productVersion, (sim::Version{1, 2, v.revision}));
        }
    }

    // The data volumes pass fsck.fat.
    void ExpectDataVolumesClean(int volumes) {
        for (int lun = 0; lun < volumes; ++lun) {
            SCOPED_TRACE("data volume " + std::to_string(lun));
            krtest::TempDir scratch;
            const krtest::ToolResult fsck = krtest::FsckPartition(rig.World().DataDriveFile(lun),
                                                                  512, scratch.Path() / "p.img");
            EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        }
    }

    // The steps of the run as the player saw them, each once per stretch of its commands.
    Strings Steps() {
        const sim::PlayerState state = rig.Player().State();
        auto typeOf = [&](uint8_t number) -> int {
            for (const sim::Drive& d : state.drives) {
                if (d.number == number) {
                    return d.tag == kJanusTag ? 2 : d.type;
                }
            }
            return -1;
        };
        Strings out;
        auto add = [&](const std::string& step) {
            if (out.empty() || out.back() != step) {
                out.push_back(step);
            }
        };
        for (const sim::CommandRecord& c : rig.Player().CommandLog()) {
            if (c.opcode() == 0x28 || c.opcode() == 0x2A) {
                add("data volumes");
                continue;
            }
            if (c.opcode() != 0xC1) {
                continue;
            }
            switch (c.code()) {
                case 0x07:
                    add("erase media");
                    break;
                case 0x06:
                    add("allocate");
                    break;
                case 0x41:
                    add("Janus init");
                    break;
                case 0x43:
                    add("data store init");
                    break;
                case 0x20:
                case 0x23:
                case 0x2F: {
                    const int type = typeOf(c.cdb[2]);
                    add(type == 1 ? "system drives" : type == 2 ? "Janus drive" : "data volumes");
                    break;
                }
                default:
                    break;
            }
        }
        return out;
    }

    // The flags START chooses for the player as it is: a Janus store to initialise asks for a
    // full media erase, a layout that does not fit the drive table for an erase with the Janus
    // drive and a new allocation.
    int DialogFlags(int asked) {
        uint8_t janus = 0;
        (void)rig.Updater().GetJanusStatus(&janus);  // unknown: as asked
        int needed = 0;
        (void)rig.Updater().IsReallocationNeeded(&needed);  // unknown: as asked
        if (janus != 0) {
            return 0x0F;
        }
        return needed ? 0x0B : asked;
    }

    // The run's own lines (the steps log their details themselves).
    std::vector<std::wstring> RunLines() {
        static const std::vector<std::wstring> kRunLines = {
            L"Saving the HDS.",
            L"Erasing entire media EXCEPT for the Janus drive.",
            L"Erasing entire media INCLUDING the Janus drive.",
            L"Setting Allocation Table.",
            L"Restoring the HDS.",
            L"Sending Janus Init command.",
            L"Sending DataStore Init command.",
            L"Transferring 2nd Data drive content.",
            L" PASS",
            L" FAIL",
            L"  FAIL",
        };
        std::vector<std::wstring> out;
        for (const std::wstring& line : rig.Lines()) {
            if (std::find(kRunLines.begin(), kRunLines.end(), line) != kRunLines.end()) {
                out.push_back(line);
            }
        }
        return out;
    }

    EngineRig rig;
};

EngineRigOptions TwoVolumePlayer(uint8_t protocol = 4) {
    EngineRigOptions options;
    options.table = krtest::TwoDataVolumeTable();
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {8ull << 20, 4ull << 20});
    options.state.identity.protocolVersion = protocol;
    return options;
}

Bytes JanusHeaderStart() {
    // 16 zero bytes, then the two magic numbers, little-endian.
    Bytes head(24, 0);
    const uint8_t magic[8] = {0x19, 0x11, 0x07, 0x80, 0x79, 0x28, 0x08, 0x19};
    std::copy(magic, magic + 8, head.begin() + 16);
    return head;
}

TEST(EngineUpdate, EveryFlagCombinationWritesWhatItAsksFor) {
    const Strings sysOnly = {"system drives"};
    const Strings format = {"erase media", "allocate", "system drives", "data volumes",
                            "data store init"};
    const Strings formatWithJanus = {"erase media",  "allocate",   "system drives",  "Janus drive",
                                     "data volumes", "Janus init", "data store init"};
    struct Case {
        const char* what;
        int flags;
        uint8_t protocol;
        Strings steps;
        std::vector<std::wstring> lines;
        bool janusRewritten;
        bool licencesKept;  // on the player after the run
        bool secondVolumeFilled;
    };
    const std::wstring save = L"Saving the HDS.";
    const std::wstring eraseKeep = L"Erasing entire media EXCEPT for the Janus drive.";
    const std::wstring eraseAll = L"Erasing entire media INCLUDING the Janus drive.";
    const std::wstring alloc = L"Setting Allocation Table.";
    const std::wstring restore = L"Restoring the HDS.";
    const std::wstring janus = L"Sending Janus Init command.";
    const std::wstring store = L"Sending DataStore Init command.";
    const std::wstring pass = L" PASS";
    const std::wstring transfer = L"Transferring 2nd Data drive content.";
    const std::vector<Case> cases = {
        {"firmware only", 0x01, 4, sysOnly, {}, false, true, false},
        {"data area format",
         0x03,
         4,
         format,
         {save, eraseKeep, alloc, restore, store, pass},
         false,
         true,
         false},
        // Players before protocol 4 keep no licence files and have no data store to
        // initialise; their Janus drive is rewritten by a data-area format.
        {"data area format, protocol 3",
         0x03,
         3,
         {"erase media", "allocate", "system drives", "Janus drive", "data volumes"},
         {save, eraseKeep, alloc, restore, store, pass},
         true,
         false,
         false},
        {"layout does not fit",
         0x0B,
         4,
         formatWithJanus,
         {eraseAll, alloc, restore, janus, pass, store, pass},
         true,
         false,
         false},
        {"full media erase",
         0x0F,
         4,
         formatWithJanus,
         {eraseAll, alloc, janus, pass, store, pass},
         true,
         false,
         false},
        {"data area format and the second volume's content",
         0x13,
         4,
         format,
         {save, eraseKeep, alloc, restore, store, pass, transfer},
         false,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateRig u(TwoVolumePlayer(c.protocol));
        u.Prepare();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount) << "planted";
        fs::create_directory(u.rig.Folder() / "recover");
        krtest::WriteHostFile(u.rig.Folder() / "recover" / "manual.txt", "the second volume");

        EXPECT_EQ(u.rig.Updater().UpdateDevice(c.flags), 0);

        u.ExpectSystemDrivesWritten();
        u.ExpectDataVolumesClean(2);
        EXPECT_EQ(u.Steps(), c.steps);
        EXPECT_EQ(u.RunLines(), c.lines);
        const Bytes janusStart = u.JanusStart();
        if (c.janusRewritten) {
            EXPECT_EQ(Bytes(janusStart.begin(), janusStart.begin() + 24), JanusHeaderStart());
        } else {
            EXPECT_EQ(janusStart[0], 'm') << "the Janus drive was not touched";
        }
        EXPECT_EQ(u.LicencesOnPlayer(), c.licencesKept ? UpdateRig::kLicenceCount : 0);
        EXPECT_FALSE(fs::exists(u.rig.Folder() / "HDS")) << "no copies left on the host";
        sim::FatVolume* second = u.rig.World().DataVolume(1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->ReadFile("manual.txt").value_or(""),
                  c.secondVolumeFilled ? "the second volume" : "");
        // The drives are unlocked again: the data volume is reachable for files.
        EXPECT_FALSE(u.rig.World().Msc().IsLocked(u.rig.World().LetterOf(0)));
    }
}

// --- a failure at each vendor command of a clean run ---

struct VendorCall {
    int opcode;
    int code;
    int nth;    // its count among the run's calls of the same command
    size_t at;  // its place in the run's command log
};

std::vector<VendorCall> VendorCalls(const std::vector<sim::CommandRecord>& log) {
    std::vector<VendorCall> out;
    std::map<std::pair<int, int>, int> seen;
    for (size_t i = 0; i < log.size(); ++i) {
        const sim::CommandRecord& c = log[i];
        if (c.opcode() != 0xC0 && c.opcode() != 0xC1) {
            continue;
        }
        const int n = ++seen[{c.opcode(), c.code()}];
        out.push_back({c.opcode(), c.code(), n, i});
    }
    return out;
}

std::string Name(const VendorCall& v) {
    char text[48];
    std::snprintf(text, sizeof text, "%02X %02X call %d", v.opcode, v.code, v.nth);
    return text;
}

// The calls of a clean run are many and each case runs the program twice: they are dealt out
// over a few parts, every part a case of its own, so that the parts run side by side.
constexpr int kFaultParts = 8;
struct FaultPart {
    int flags;
    int part;  // the part takes the calls whose place among the vendor calls is part mod
               // kFaultParts
};
std::vector<FaultPart> FaultParts() {
    std::vector<FaultPart> parts;
    for (const int flags : {0x0F, 0x03}) {
        for (int part = 0; part < kFaultParts; ++part) {
            parts.push_back({flags, part});
        }
    }
    return parts;
}

class EngineUpdateFaults : public ::testing::TestWithParam<FaultPart> {};

TEST_P(EngineUpdateFaults, AFailureAtEachVendorCommandEndsTheRunAndASecondRunCompletes) {
    const int flags = GetParam().flags;
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
    UpdateRig u(options);
    u.Prepare();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(u.rig.Updater().UpdateDevice(flags), 0) << "the clean run";
    const std::vector<sim::CommandRecord> clean = u.rig.Player().CommandLog();
    const std::vector<VendorCall> calls = VendorCalls(clean);
    ASSERT_FALSE(calls.empty());
    size_t eraseAt = clean.size();
    for (const VendorCall& v : calls) {
        if (v.opcode == 0xC1 && v.code == 0x07) {
            eraseAt = v.at;
        }
    }

    for (size_t i = static_cast<size_t>(GetParam().part); i < calls.size(); i += kFaultParts) {
        const VendorCall& v = calls[i];
        SCOPED_TRACE(Name(v));
        if (u.LicencesOnPlayer() == 0) {
            u.PlantLicences();
        }
        u.rig.NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        u.rig.ClearLogs();
        u.rig.Player().AddFault({.opcode = v.opcode, .code = v.code, .nthCall = v.nth});
        const int r = u.rig.Updater().UpdateDevice(flags);
        u.rig.Player().ClearFaults();
        // A vendor write that fails ends its step and the run with the device's answer; a
        // failed query may be one whose answer the run can do without (the protocol version,
        // the versions read back for display), and then the update is complete.
        if (v.opcode == 0xC1) {
            EXPECT_EQ(r, kErrScsiCommandFailed);
        }
        if (r != 0) {
            if (v.at < eraseAt) {
                EXPECT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount) << "not erased yet";
            }
        } else {
            u.ExpectSystemDrivesWritten();
        }
        if (!(flags & 0x04)) {
            EXPECT_GE(std::max(u.LicencesOnPlayer(), u.LicencesOnHost()), UpdateRig::kLicenceCount);
        }

        // The next run of the program on the same player completes the update, with the flags
        // the dialog would choose for the player as it is now.
        u.rig.NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        const int again = u.DialogFlags(flags);
        ASSERT_EQ(u.rig.Updater().UpdateDevice(again), 0) << "the second run, flags " << again;
        u.ExpectSystemDrivesWritten();
        if (!(flags & 0x04)) {
            EXPECT_GE(std::max(u.LicencesOnPlayer(), u.LicencesOnHost()), UpdateRig::kLicenceCount);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, EngineUpdateFaults, ::testing::ValuesIn(FaultParts()),
                         [](const ::testing::TestParamInfo<FaultPart>& p) {
                             return std::string(p.param.flags == 0x0F ? "FullMediaErase"
                                                                      : "DataAreaFormat") +
                                    "_part" + std::to_string(p.param.part);
                         });

}  // namespace

namespace {

// --- the versions of the image files ---

TEST(EngineImageVersions, AFailedLoadLeavesNoStaleVersions) {
    EngineRig rig;
    ASSERT_TRUE(rig.Ok());
    CKrVersionInfo product("CKrVersionInfo");
    CKrVersionInfoPtrArray* components = nullptr;
    ASSERT_EQ(rig.Updater().LoadUpgradeVersions(&product, &components), 0);
    ASSERT_NE(components, nullptr);
    // One version per image written to a system drive: the nine rows, not the updater.
    EXPECT_EQ(components->GetCount(), 9u);
    const krtest::ImageVersion player = rig.ImageVersionOf("player.qfw");
    EXPECT_EQ(product.GetRevision(), player.revision);
    EXPECT_EQ(product.GetMinor(), 2);
    delete components;

    // An image file after the player's goes missing: the load fails with the image's code and
    // nothing of it is reported as the files' versions afterwards.
    fs::remove(rig.Folder() / "player.rsc");
    EXPECT_EQ(rig.Updater().LoadUpgradeVersions(nullptr, nullptr), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(krtest::TestAccess::ImageComponentVersions(rig.Updater()), nullptr);
    CKrVersionInfo after("CKrVersionInfo");
    EXPECT_EQ(rig.Updater().GetUpgradeProductVersion(&after), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(krtest::TestAccess::ImageProductVersion(rig.Updater()).GetRevision(), 0);

    // Back again, the next query loads the files.
    krtest::WriteFile(rig.Folder() / "player.rsc", rig.Image("player.rsc"));
    EXPECT_EQ(rig.Updater().GetUpgradeProductVersion(&after), 0);
    EXPECT_EQ(after.GetRevision(), player.revision);
}

}  // namespace

namespace {

// A data-area update that stopped between its erase and its restore leaves the licence files
// in the host folder and a data volume without a file system. The next update with the same
// flags keeps those copies and puts them back; with no earlier copies there is nothing to
// keep: a volume without a file system holds no licence files, and the update completes.
TEST(EngineUpdate, TheNextUpdateCompletesOneThatStoppedAfterItsErase) {
    struct Case {
        const char* what;
        bool earlierCopies;
    };
    for (const Case& c :
         {Case{"the copies of the stopped update", true}, Case{"no copies anywhere", false}}) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
        UpdateRig u(options);
        u.Prepare();
        ASSERT_FALSE(HasFatalFailure());
        u.rig.Player().AddFault({.opcode = 0xC1, .code = 0x06});  // the allocation
        ASSERT_EQ(u.rig.Updater().UpdateDevice(0x03), kErrScsiCommandFailed);
        u.rig.Player().ClearFaults();
        ASSERT_EQ(u.LicencesOnPlayer(), 0);
        ASSERT_EQ(u.LicencesOnHost(), UpdateRig::kLicenceCount);
        if (!c.earlierCopies) {
            fs::remove_all(u.rig.Folder() / "HDS");
        }

        u.rig.NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        u.rig.ClearLogs();
        EXPECT_EQ(u.rig.Updater().UpdateDevice(0x03), 0);
        u.ExpectSystemDrivesWritten();
        EXPECT_EQ(u.LicencesOnPlayer(), c.earlierCopies ? UpdateRig::kLicenceCount : 0);
        EXPECT_FALSE(fs::exists(u.rig.Folder() / "HDS"));
    }
}

}  // namespace

namespace {

// A restore that stopped partway leaves every licence file in the host folder and only some on
// the player. The next data-area update saves what the player holds without dropping the host
// copies of the files it lacks, so that its restore puts every one of them back.
TEST(EngineUpdate, TheNextUpdateCompletesARestoreThatStoppedPartway) {
    EngineRigOptions options;
    options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
    UpdateRig u(options);
    u.Prepare();
    ASSERT_FALSE(HasFatalFailure());
    sim::FatVolume* volume = u.rig.World().DataVolume(0);
    ASSERT_NE(volume, nullptr);
    volume->FailFilesAfter(1);  // the restore copies one file, then the volume is full
    ASSERT_EQ(u.rig.Updater().UpdateDevice(0x03), kErrCannotWriteFirmwareData);
    volume->FailFilesAfter(-1);
    ASSERT_EQ(u.LicencesOnPlayer(), 1);
    ASSERT_EQ(u.LicencesOnHost(), UpdateRig::kLicenceCount) << "the host keeps every copy";

    u.rig.NewEngine();
    ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
    u.rig.ClearLogs();
    EXPECT_EQ(u.rig.Updater().UpdateDevice(0x03), 0);
    u.ExpectSystemDrivesWritten();
    EXPECT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount) << "every file of the first save";
    EXPECT_FALSE(fs::exists(u.rig.Folder() / "HDS"));
}

}  // namespace

namespace {

// A full media erase after a START search whose first look-up of the data volume failed once:
// the search looks again and the run gives the volume a file system, or the run ends with an
// error and the media is not erased. It never ends with 0 and a volume without a file system.
class EngineVolumeLookUp : public ::testing::TestWithParam<krtest::LookUpFault> {};

TEST_P(EngineVolumeLookUp, AFullEraseAfterAFailedLookUpFormatsEveryVolumeOrErasesNothing) {
    EngineRigOptions options;
    // In player mode, so that the search's first look-up is the one that finds the player.
    options.state = krtest::EnginePlayer(sim::Mode::Hostlink, {4ull << 20});
    UpdateRig u(options);
    u.Prepare();
    ASSERT_FALSE(HasFatalFailure());
    u.rig.NewEngine();
    u.rig.Player().AddFault(GetParam().fault);  // the search's first look-up
    const int searched = u.rig.Updater().PrepareDeviceForUpdate(1);
    const int updated = searched == 0 ? u.rig.Updater().UpdateDevice(0x0F) : searched;
    if (updated == 0) {
        u.ExpectSystemDrivesWritten();
        u.ExpectDataVolumesClean(1);
    } else {
        EXPECT_EQ(u.rig.Player().CountCommands(0xC1, 0x07), 0) << "nothing was erased";
        EXPECT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EngineVolumeLookUp, ::testing::ValuesIn(krtest::LookUpFaults()),
                         [](const auto& param) { return param.param.name; });

}  // namespace

namespace {

// The image files grow after the player was last written. A set that the media cannot hold as
// the player allocates it (every drive in whole sectors), or that leaves the data drive too
// little for a file system, is refused before anything is erased, whatever the flags, with the
// player's own "allocation too large"; a set that outgrows its drives but fits the media
// re-allocates them and is written.
TEST(EngineUpdate, AnImageSetIsCheckedAgainstTheMediaBeforeAnythingIsErased) {
    // The sizes a player.rsc is made of: the media, the six other rows' images as they are and
    // as the player allocates them, and the Janus drive.
    struct Sizes {
        uint64_t media;
        uint64_t others;
        uint64_t othersAllocated;
        uint64_t janus;
    };
    constexpr uint64_t kSector = 2048;  // the simulated player's system drives
    struct Case {
        const char* what;
        int flags;
        std::function<uint64_t(const Sizes&)> playerResource;
        bool fits;
    };
    const auto moreThanAThird = [](const Sizes& z) { return z.media / 3 + (1u << 20); };
    const Case cases[] = {
        {"data area format", 0x03, moreThanAThird, false},
        {"layout does not fit", 0x0B, moreThanAThird, false},
        {"full media erase", 0x0F, moreThanAThird, false},
        {"the sum fits the media, the drives as allocated do not", 0x0B,
         [](const Sizes& z) { return (z.media - z.others - z.janus) / 3; }, false},
        {"a data drive of a few hundred KB", 0x0B,
         [](const Sizes& z) {
             return (z.media - (300u << 10) - z.othersAllocated - z.janus) / 3 / kSector * kSector;
         },
         false},
        {"outgrows its drives, fits the media", 0x0B, [](const Sizes&) { return 3u << 20; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
        UpdateRig u(options);
        u.Prepare();
        ASSERT_FALSE(HasFatalFailure());
        // Three rows take player.rsc.
        Sizes sizes{u.rig.Player().State().mediaSizeBytes, 0, 0, 0};
        for (const CKrDriveTableRow& row : u.rig.Config().GetDriveTable()) {
            if (row.type == kDriveTypeSystem && row.tag != 0xFF && row.fileName != "player.rsc") {
                const uint64_t bytes = u.rig.Image(row.fileName).size();
                sizes.others += bytes;
                sizes.othersAllocated += (bytes + kSector - 1) / kSector * kSector;
            }
        }
        sizes.janus = u.rig.Player().State().drives.at(u.NumberOf(kJanusTag)).sizeBytes;
        const Bytes image = krtest::TaggedImageOfSize(static_cast<size_t>(c.playerResource(sizes)),
                                                      {1, 2, 90}, {4, 5, 90}, 90);
        krtest::WriteFile(u.rig.Folder() / "player.rsc", image);
        u.rig.NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        int needed = 0;
        ASSERT_EQ(u.rig.Updater().IsReallocationNeeded(&needed), 0);
        EXPECT_EQ(needed, 1) << "the image outgrew its drive";
        u.rig.ClearLogs();

        const int r = u.rig.Updater().UpdateDevice(c.flags);
        if (c.fits) {
            EXPECT_EQ(r, 0);
            for (uint8_t tag : {0x02, 0x12, 0x22}) {
                Bytes onPlayer(image.size());
                ASSERT_TRUE(
                    u.rig.Player().Store(u.NumberOf(tag))->Read(0, onPlayer.data(), image.size()));
                EXPECT_TRUE(onPlayer == image) << "drive tagged " << int{tag};
            }
            u.ExpectDataVolumesClean(1);
            continue;
        }
        EXPECT_EQ(r, kErrScsiCommandFailed);
        EXPECT_EQ(u.rig.Player().CountCommands(0xC1, 0x07), 0) << "nothing was erased";
        EXPECT_EQ(u.rig.Player().CountCommands(0xC1, 0x06), 0) << "nothing was allocated";
        EXPECT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount);
        EXPECT_EQ(u.JanusStart()[0], 'm') << "the Janus drive keeps what it held";
        EXPECT_EQ(KrEngineErrors(&u.rig.Updater())->GetErrorCode(), kErrScsiCommandFailed);
    }
}

// A drive table of two data volumes and a player whose allocation has one data drive, so that
// it shows one volume: the search finds it, START's re-allocation adds the second drive, and
// the next update, as START chooses it, writes the player and gives both volumes a file
// system.
TEST(EngineUpdate, ASecondDataVolumeOfTheDriveTableIsAddedByTheReallocation) {
    EngineRigOptions options;
    options.table = krtest::TwoDataVolumeTable();
    options.state = krtest::EnginePlayer(sim::Mode::Hostlink, {16ull << 20});
    UpdateRig u(options);
    ASSERT_TRUE(u.rig.Ok());
    u.rig.Player().SetJanusInitDelay(0);
    u.rig.Player().SetDataStoreInitDelay(0);
    auto dataDrives = [&u] {
        const sim::PlayerState state = u.rig.Player().State();
        return std::count_if(state.drives.begin(), state.drives.end(),
                             [](const sim::Drive& d) { return d.type == 0; });
    };

    ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0) << "the player is found";
    const int reallocating = u.DialogFlags(0x01);
    EXPECT_EQ(reallocating, 0x0B);
    // A player that shows a new volume is a new set of disks to the host: the run that adds
    // it ends with an error, never with a volume left unformatted.
    EXPECT_NE(u.rig.Updater().UpdateDevice(reallocating), 0);
    EXPECT_EQ(dataDrives(), 2) << "the re-allocation added the second";

    u.rig.NewEngine();
    ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
    u.rig.ClearLogs();
    EXPECT_EQ(u.rig.Updater().UpdateDevice(u.DialogFlags(0x03)), 0);
    u.ExpectSystemDrivesWritten();
    u.ExpectDataVolumesClean(2);
}

// An image file shorter than the image header holds no firmware: the update refuses it (-12)
// before any command reaches the player, whatever the flags, so that no drive is written with
// it and nothing is erased. An image of a whole header is written as it is.
TEST(EngineUpdate, AnImageShorterThanItsHeaderIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        bool everyImage;  // else player.rsc alone
        size_t bytes;
        int flags;
        const char* refused;  // the file the refusal names; null: written
    };
    const Case cases[] = {
        {"an empty player.rsc", false, 0, 0x01, "player.rsc"},
        {"an empty player.rsc, full media erase", false, 0, 0x0F, "player.rsc"},
        {"player.rsc one byte short of a header", false, 51, 0x03, "player.rsc"},
        {"every image empty", true, 0, 0x01, "bootmanager.qfw"},
        {"player.rsc of a header", false, 52, 0x01, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
        UpdateRig u(options);
        u.Prepare();
        ASSERT_FALSE(HasFatalFailure());
        const Bytes image = krtest::TaggedImageOfSize(c.bytes, {1, 2, 90}, {4, 5, 90}, 90);
        for (const CKrDriveTableRow& row : u.rig.Config().GetDriveTable()) {
            if (!row.fileName.empty() && (c.everyImage || row.fileName == "player.rsc")) {
                krtest::WriteFile(u.rig.Folder() / row.fileName, Bytes(image.begin(), image.end()));
            }
        }
        u.rig.NewEngine();
        ASSERT_EQ(u.rig.Updater().PrepareDeviceForUpdate(1), 0);
        u.rig.ClearLogs();

        const int r = u.rig.Updater().UpdateDevice(c.flags);
        if (!c.refused) {
            EXPECT_EQ(r, 0);
            continue;
        }
        EXPECT_EQ(r, kErrCannotReadFirmwareFile);
        EXPECT_TRUE(u.rig.Player().CommandLog().empty()) << "nothing reached the player";
        EXPECT_EQ(u.LicencesOnPlayer(), UpdateRig::kLicenceCount);
        EXPECT_TRUE(u.rig.Log().Contains(L"  Firmware file " + plat::FromUtf8(c.refused) +
                                         L" is shorter than an image header: not used."));
    }
}

// Each image file is read once to load the versions of the files, however many rows take it.
TEST(EngineImageVersions, EachImageFileIsReadOnceForTheVersions) {
    EngineRig rig;
    ASSERT_TRUE(rig.Ok());
    plat::lnx::PosixFileAccess host(rig.Folder(), nullptr);
    auto counting = std::make_unique<krtest::CountingHostFiles>(&host);
    krtest::CountingHostFiles* files = counting.get();
    rig.World().SetHostFiles(std::move(counting));

    ASSERT_EQ(rig.Updater().LoadUpgradeVersions(nullptr, nullptr), 0);
    for (const char* name : {"bootmanager.qfw", "hostlink.qfw", "hostlink.rsc", "player.qfw",
                             "player.rsc", "updater.qfw"}) {
        EXPECT_EQ(files->BytesRead(name), fs::file_size(rig.Folder() / name)) << name;
    }
    // The world goes before `host`: no file is read through it after this.
    rig.World().SetHostFiles(std::make_unique<plat::lnx::PosixFileAccess>(rig.Folder(), nullptr));
}

}  // namespace
