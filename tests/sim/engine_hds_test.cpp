// Whose a kept HDS save is, as whole updates against the simulated player settle it: the player
// is named by its chip serial number, else by its USB device's serial number, read once per run
// and only before anything is erased; a kept save that cannot go back onto the player stops
// the update before its erase. The player's command log shows what was asked and when.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "plat/file_access.h"
#include "sim/fat_volume_files.h"
#include "tests/sim/engine_rig.h"
#include "tests/support/fat_check.h"

namespace fs = std::filesystem;

namespace {

using krtest::EngineRigOptions;

constexpr uint8_t kVendorRead = 0xC0;
constexpr uint8_t kVendorWrite = 0xC1;
constexpr uint8_t kChipSerialNumber = 0x32;
constexpr uint8_t kEraseMedia = 0x07;
constexpr uint8_t kAllocate = 0x06;
constexpr int kDataAreaFormat = 0x03;
constexpr int kReallocation = 0x0B;
constexpr int kFullErase = 0x0F;

struct Planted {
    const char* path;
    const char* content;
};
const Planted kLicences[] = {{"a.hds", "licence a"}, {"x.hds/y.hds", "licence y"}};

// One player, written once and holding its licence files; each Run is a new run of the program
// on it.
class HdsRunRig {
public:
    HdsRunRig(uint8_t protocol, const std::string& serial) : rig(Options(protocol, serial)) {}

    static EngineRigOptions Options(uint8_t protocol, const std::string& serial) {
        EngineRigOptions options;
        options.state = krtest::EnginePlayer(sim::Mode::Updater, {4ull << 20});
        options.state.identity.protocolVersion = protocol;
        options.state.identity.serialNumber = serial;
        return options;
    }

    void Prepare() {
        ASSERT_TRUE(rig.Ok());
        rig.Player().SetJanusInitDelay(0);
        rig.Player().SetDataStoreInitDelay(0);
        ASSERT_EQ(Run(kFullErase), 0) << "the first update";
        Plant({std::begin(kLicences), std::end(kLicences)});
    }
    void Plant(const std::vector<Planted>& files) {
        sim::FatVolume* volume = rig.World().DataVolume(0);
        ASSERT_NE(volume, nullptr);
        volume->SetLocked(false);
        (void)volume->MakeFolder("x.hds");  // there already after the first update
        for (const Planted& p : files) {
            ASSERT_TRUE(volume->Plant(p.path, p.content, plat::kFileAttrHidden)) << p.path;
        }
    }

    // The player on the bus becomes another one of the same product.
    void Become(const std::string& serial) {
        rig.Player().Update([&](sim::PlayerState& s) { s.identity.serialNumber = serial; });
    }

    // A run of the program: a new engine finds the player and updates it with `flags`.
    int Run(int flags) {
        rig.NewEngine();
        EXPECT_EQ(rig.Updater().PrepareDeviceForUpdate(1), 0);
        rig.ClearLogs();
        return rig.Updater().UpdateDevice(flags);
    }
    // A data-area format that stops after its erase: its copies wait in HDS/.
    void StopAfterErase() {
        rig.Player().AddFault({.opcode = kVendorWrite, .code = kAllocate});
        EXPECT_EQ(Run(kDataAreaFormat), kErrScsiCommandFailed);
        rig.Player().ClearFaults();
    }

    // Where the run's first media erase stands in the player's command log (its size: none).
    size_t EraseAt() {
        const auto log = rig.Player().CommandLog();
        const auto it = std::find_if(log.begin(), log.end(), [](const sim::CommandRecord& c) {
            return c.opcode() == kVendorWrite && c.code() == kEraseMedia;
        });
        return static_cast<size_t>(it - log.begin());
    }
    // The chip serial number commands of the run, before and after its erase.
    std::pair<int, int> SerialReads() {
        const auto log = rig.Player().CommandLog();
        const size_t erase = EraseAt();
        std::pair<int, int> n{0, 0};
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].opcode() == kVendorRead && log[i].code() == kChipSerialNumber) {
                ++(i < erase ? n.first : n.second);
            }
        }
        return n;
    }
    bool Erased() { return EraseAt() < rig.Player().CommandLog().size(); }

    std::vector<std::string> OnPlayer() {
        std::vector<std::string> out;
        sim::FatVolume* volume = rig.World().DataVolume(0);
        for (const Planted& p : kLicences) {
            const auto content = volume ? volume->ReadFile(p.path) : std::nullopt;
            out.push_back(content.value_or(""));
        }
        return out;
    }
    std::vector<std::string> OnHost() {
        std::vector<std::string> out;
        for (const Planted& p : kLicences) {
            out.push_back(krtest::ReadHostFile(Hds() / p.path));
        }
        return out;
    }
    static std::vector<std::string> Licences() { return {"licence a", "licence y"}; }
    fs::path Hds() const { return rig.Folder() / "HDS"; }
    bool Logged(const std::wstring& line) const {
        const auto lines = rig.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::wstring HdsPath() const { return plat::FromUtf8(Hds().string()); }

    krtest::EngineRig rig;
};

// Two players of a protocol that tells no chip serial number: A's data-area format stops after
// its erase, then B's runs from the same folder. B is told from A by its USB serial number:
// its save does not join A's files and it is not erased; A's next run puts every file back.
// Players that tell neither cannot be told apart: neither run erases, and the files wait.
TEST(EngineHds, APlayerWithoutAChipSerialNumberIsNamedByItsUsbSerialNumber) {
    struct Case {
        const char* what;
        std::string serialA;
        std::string serialB;
        bool told;  // the two can be told apart
    };
    const Case cases[] = {
        {"two USB serial numbers", "A-0001", "B-0002", true},
        {"no serial number at all", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HdsRunRig u(4, c.serialA);
        u.Prepare();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        u.StopAfterErase();
        ASSERT_EQ(u.OnHost(), HdsRunRig::Licences());

        // B, formatted once and holding a licence file of the same name as one of A's.
        u.Become(c.serialB);
        ASSERT_EQ(u.Run(kFullErase), 0);
        u.Plant({{"a.hds", "licence a of B"}});
        EXPECT_EQ(u.Run(kDataAreaFormat), kErrCannotWriteFirmwareData);
        EXPECT_FALSE(u.Erased()) << "B is not erased";
        EXPECT_EQ(u.OnHost(), HdsRunRig::Licences()) << "A's copies as they were";
        EXPECT_EQ(u.OnPlayer(), (std::vector<std::string>{"licence a of B", ""}));
        EXPECT_TRUE(
            u.Logged(L"    Nothing is erased: put the HDS files in " + u.HdsPath() +
                     L" back onto their player by hand, or move the folder away, then update "
                     L"again."));
        if (!c.told) {
            EXPECT_TRUE(u.Logged(L"    Without the player's serial number the HDS files in " +
                                 u.HdsPath() + L" cannot be told to be its own."));
        }

        // A again, its data area as its stopped update left it.
        u.Become(c.serialA);
        ASSERT_EQ(u.Run(kFullErase), 0);
        const int again = u.Run(kDataAreaFormat);
        if (c.told) {
            EXPECT_EQ(again, 0);
            EXPECT_EQ(u.OnPlayer(), HdsRunRig::Licences());
            EXPECT_FALSE(fs::exists(u.Hds()));
        } else {
            EXPECT_EQ(again, kErrCannotWriteFirmwareData);
            EXPECT_FALSE(u.Erased());
            EXPECT_EQ(u.OnHost(), HdsRunRig::Licences()) << "they wait for a hand";
        }
    }
}

// The chip serial number is asked once per run, before the erase, and only by a run that saves
// or finds a kept save. A player that does not answer it is no reason to stop a run that finds
// no kept save.
TEST(EngineHds, ThePlayersNameIsReadOnceBeforeTheEraseAndOnlyWhereItDecides) {
    struct Case {
        const char* what;
        int flags;
        bool kept;                  // this player's earlier save waits in HDS/
        bool readsFail;             // every chip serial number command fails
        std::pair<int, int> reads;  // before and after the erase
    };
    const Case cases[] = {
        {"a data-area format", kDataAreaFormat, false, false, {2, 0}},
        {"a re-allocation without a kept save", kReallocation, false, false, {0, 0}},
        {"a re-allocation with a kept save", kReallocation, true, false, {2, 0}},
        {"a data-area format whose reads fail", kDataAreaFormat, false, true, {1, 0}},
        {"a re-allocation whose reads would fail", kReallocation, false, true, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HdsRunRig u(5, "0123456789ABCDEF");
        u.Prepare();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        if (c.kept) {
            u.StopAfterErase();
            ASSERT_EQ(u.OnHost(), HdsRunRig::Licences());
        }
        if (c.readsFail) {
            u.rig.Player().AddFault({.opcode = kVendorRead, .code = kChipSerialNumber, .times = 0});
        }
        EXPECT_EQ(u.Run(c.flags), 0);
        u.rig.Player().ClearFaults();
        EXPECT_EQ(u.SerialReads(), c.reads);
        EXPECT_TRUE(u.Erased());
        EXPECT_FALSE(u.rig.Player().State().janusStatus) << "the Janus store initialised";
        const std::vector<std::string> none = {"", ""};
        const bool restored = c.flags == kDataAreaFormat || c.kept;
        EXPECT_EQ(u.OnPlayer(), restored ? HdsRunRig::Licences() : none);
        EXPECT_FALSE(fs::exists(u.Hds()));
    }
}

// A data-area format stopped after its erase keeps the player's files in HDS/. Where that kept
// save cannot go back onto the player (nothing names its player, or the folder is one another
// user may change), the next run stops before it erases anything, says why, and leaves the
// kept save as it is: whether it formats the data area or re-allocates the media.
TEST(EngineHds, AKeptSaveThatCannotGoBackStopsTheRunBeforeItsErase) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& hds)> change;
        std::wstring why;  // the end of the line that says it
    };
    const Case cases[] = {
        {"no player.txt, as earlier versions left it", false,
         [](const fs::path& hds) { fs::remove(hds / "player.txt"); },
         L" belong to a player that no player.txt names."},
        {"writable by its group", false,
         [](const fs::path& hds) {
             fs::permissions(hds, fs::perms::group_write, fs::perm_options::add);
         },
         L": it is not used."},
        {"a copy another user made in its place", true,
         [](const fs::path& hds) {
             const fs::path copy = hds.parent_path() / "HDS.copy";
             fs::copy(hds, copy, fs::copy_options::recursive);
             ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
             fs::remove_all(hds);
             fs::rename(copy, hds);
         },
         L" belongs to user 65534, not to this program's user: it is not used."},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) {
            std::printf("needs root: run sudo scripts/test (case \"%s\" skipped)\n", c.what);
            continue;
        }
        for (const int flags : {kDataAreaFormat, kReallocation}) {
            SCOPED_TRACE(std::string(c.what) + (flags == kDataAreaFormat ? ", format" : ", 0x0B"));
            HdsRunRig u(4, "0123456789ABCDEF");
            u.Prepare();
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            u.StopAfterErase();
            ASSERT_EQ(u.OnHost(), HdsRunRig::Licences());
            c.change(u.Hds());

            EXPECT_EQ(u.Run(flags), kErrCannotWriteFirmwareData);
            EXPECT_FALSE(u.Erased());
            EXPECT_EQ(u.OnHost(), HdsRunRig::Licences());
            bool said = false;
            for (const std::wstring& line : u.rig.Lines()) {
                said = said || (line.find(u.HdsPath()) != std::wstring::npos &&
                                line.size() >= c.why.size() &&
                                line.compare(line.size() - c.why.size(), c.why.size(), c.why) == 0);
            }
            EXPECT_TRUE(said) << "the log says why";
            EXPECT_TRUE(u.Logged(L"    Nothing is erased: put the HDS files in " + u.HdsPath() +
                                 L" back onto their player by hand, or move the folder away, "
                                 L"then update again."));
        }
    }
}

// A re-allocation restores what this player's earlier save kept, and says so.
TEST(EngineHds, AReallocationPutsBackThePlayersKeptSaveAndSaysItRestores) {
    HdsRunRig u(4, "0123456789ABCDEF");
    u.Prepare();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    u.StopAfterErase();
    EXPECT_EQ(u.Run(kReallocation), 0);
    EXPECT_TRUE(u.Logged(L"Restoring the HDS."));
    EXPECT_EQ(u.OnPlayer(), HdsRunRig::Licences());
    EXPECT_FALSE(fs::exists(u.Hds()));
}

}  // namespace
