// The licence (HDS) files a stopped update keeps in HDS/, as a script meets them: the built
// program updating two simulated players, one after the other, from one folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plat/file_access.h"
#include "sim/fat_volume_files.h"
#include "sim/player_state.h"
#include "tests/e2e/program_runner.h"

namespace {

using namespace krtest;

// The player's clock runs 10 times the wall clock: a player whose firmware the stopped update
// erased comes back through recovery mode within the 60 s a silent run waits for it.
constexpr const char* kTimeScale = "10";
constexpr uint8_t kDataDrive = 0;
constexpr uint8_t kFirstDataTag = 0x0A;

struct StoredFile {
    const char* path;
    const char* content;
};
constexpr StoredFile kLicencesOfA[] = {{"a.hds", "licence a of A"},
                                       {"x.hds/y.hds", "licence y of A"}};

class HdsSaveTest : public ProgramTest {
protected:
    void SetUp() override {
        KRTEST_SKIP_UNLESS_ROOT();
        ProgramTest::SetUp();
    }
    fs::path PlayerA() const { return Folder() / "player-a"; }
    fs::path PlayerB() const { return Folder() / "player-b"; }
    fs::path Hds() const { return Folder() / "HDS"; }

    void Sim(std::vector<std::string> args) {
        Program::Options options = Base(std::move(args));
        options.executable = KRVX_SIM_TOOL;
        Program tool(Folder(), "sim", options);
        ASSERT_EQ(tool.Wait(), std::optional<int>(0)) << tool.Stdout() << tool.Stderr();
    }
    // A -silent -format run of the player in `player`, its log in `name`.log.
    std::optional<int> Update(const fs::path& player, const std::string& name) {
        Program::Options options = Base({"-silent", "-format", "-log", name + ".log"});
        options.env["KRVX_SIMULATED_PLAYER"] = player.string();
        options.env["KRVX_SIM_TIME_SCALE"] = kTimeScale;
        Program program(Folder(), name, options);
        return program.Wait();
    }
    std::string RunLog(const std::string& name) const {
        return ReadText(Folder() / (name + ".log"));
    }

    // The FAT volume of the player's first data drive, read straight from its file.
    std::optional<sim::FatVolume> DataVolume(const fs::path& player) {
        sim::PlayerState s;
        std::string error;
        EXPECT_TRUE(sim::LoadPlayer(player, &s, &error)) << error;
        for (const sim::Drive& d : s.drives) {
            if (d.type == kDataDrive && d.tag == kFirstDataTag && !d.file.empty()) {
                const fs::path file = player / d.file;
                if (const auto offset = sim::FindFatVolumeOffset(file, d.sectorSize)) {
                    return sim::FatVolume(file, *offset);
                }
            }
        }
        return std::nullopt;
    }
    // A player in use: formatted once by the program, then given hidden licence files. A
    // serial number given is the one its chip and its USB device tell.
    void MakePlayer(const fs::path& player, const char* protocol,
                    const std::vector<StoredFile>& licences,
                    std::optional<std::string> serial = std::nullopt) {
        Sim({"create", player.string(), "--mode", "hostlink", "--protocol", protocol});
        if (serial) {
            sim::PlayerState s;
            std::string error;
            ASSERT_TRUE(sim::LoadPlayer(player, &s, &error)) << error;
            s.identity.serialNumber = *serial;
            ASSERT_TRUE(sim::SavePlayer(player, s, &error)) << error;
        }
        Sim({"firmware", Folder().string(), "--player", player.string()});
        const std::string name = "first-" + player.filename().string();
        ASSERT_EQ(Update(player, name), std::optional<int>(0)) << RunLog(name);
        std::optional<sim::FatVolume> volume = DataVolume(player);
        ASSERT_TRUE(volume);
        for (const StoredFile& f : licences) {
            ASSERT_TRUE(
                volume->Plant(f.path, f.content, plat::kFileAttrHidden | plat::kFileAttrArchive))
                << f.path;
        }
    }
    // A's -format stops after its erase (a system drive's write fails), A's licence files kept
    // in HDS/; the fault is gone again for A's next run.
    void StopAfterTheErase(const std::string& name) {
        Sim({"fault", PlayerA().string(), "--opcode", "0xC1", "--code", "0x23", "--nth", "3",
             "--device-error", "0x106"});
        const std::optional<int> stopped = Update(PlayerA(), name);
        ASSERT_TRUE(stopped);
        EXPECT_NE(*stopped, 0) << RunLog(name);
        for (const StoredFile& f : kLicencesOfA) {
            ASSERT_EQ(ReadText(Hds() / f.path), f.content) << RunLog(name);
        }
        Sim({"fault", PlayerA().string(), "--clear"});
    }
};

// A's -format stops after its erase and keeps A's licence files in HDS/; B, updated next from
// the same folder, holds a licence file of the same name. B's run must not take A's files for
// its own: they stay, A's name with them, and A's next update puts every one back.
TEST_F(HdsSaveTest, AStoppedUpdatesLicenceFilesWaitForTheirOwnPlayer) {
    // A tells its chip serial number; B's protocol tells none, so B is known by its USB device's.
    MakePlayer(PlayerA(), "5", {std::begin(kLicencesOfA), std::end(kLicencesOfA)});
    MakePlayer(PlayerB(), "4", {{"a.hds", "licence a of B"}});

    StopAfterTheErase("a-stopped");
    ASSERT_FALSE(HasFatalFailure());
    const std::string ownerOfA = ReadText(Hds() / "player.txt");
    EXPECT_EQ(ownerOfA.rfind("serial number ", 0), 0u) << ownerOfA;

    const std::optional<int> b = Update(PlayerB(), "b");
    ASSERT_TRUE(b);
    EXPECT_NE(*b, 0) << "B's save cannot join A's\n" << RunLog("b");
    EXPECT_NE(RunLog("b").find("belong to player serial number "), std::string::npos)
        << RunLog("b");
    for (const StoredFile& f : kLicencesOfA) {
        EXPECT_EQ(ReadText(Hds() / f.path), f.content) << RunLog("b");
    }
    EXPECT_EQ(ReadText(Hds() / "player.txt"), ownerOfA);
    std::optional<sim::FatVolume> volumeB = DataVolume(PlayerB());
    ASSERT_TRUE(volumeB);
    EXPECT_EQ(volumeB->ReadFile("a.hds"), std::optional<std::string>("licence a of B"))
        << "B keeps its own";
    EXPECT_EQ(volumeB->ReadFile("x.hds/y.hds"), std::nullopt);

    const std::optional<int> again = Update(PlayerA(), "a-again");
    EXPECT_EQ(again, std::optional<int>(0)) << RunLog("a-again");
    std::optional<sim::FatVolume> volumeA = DataVolume(PlayerA());
    ASSERT_TRUE(volumeA);
    for (const StoredFile& f : kLicencesOfA) {
        EXPECT_EQ(volumeA->ReadFile(f.path), std::optional<std::string>(f.content))
            << RunLog("a-again");
        EXPECT_EQ(volumeA->Attributes(f.path).value_or(0) & plat::kFileAttrHidden,
                  plat::kFileAttrHidden);
    }
    EXPECT_FALSE(fs::exists(Hds())) << "nothing left of A's save";
}

// Players of protocol 4 tell no chip serial number: their USB devices' serial numbers tell
// them apart, and B's run neither takes A's kept save for its own nor erases B. Players that
// tell neither cannot be told apart: no run erases while the kept save waits, and the log says
// what to do.
TEST_F(HdsSaveTest, PlayersThatTellNoChipSerialNumberAreToldApartByTheirUsbSerialNumbers) {
    struct Case {
        const char* what;
        std::string serialA;
        std::string serialB;
        bool told;
    };
    const Case cases[] = {
        {"two USB serial numbers", "A-0001", "B-0002", true},
        {"no serial number at all", "", "", false},
    };
    constexpr int kRefused = -13 & 0xFF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(PlayerA());
        fs::remove_all(PlayerB());
        fs::remove_all(Hds());
        MakePlayer(PlayerA(), "4", {std::begin(kLicencesOfA), std::end(kLicencesOfA)}, c.serialA);
        MakePlayer(PlayerB(), "4", {{"a.hds", "licence a of B"}}, c.serialB);
        ASSERT_FALSE(HasFatalFailure());

        StopAfterTheErase("a-stopped");
        ASSERT_FALSE(HasFatalFailure());

        EXPECT_EQ(Update(PlayerB(), "b"), std::optional<int>(kRefused)) << RunLog("b");
        const std::string hdsPath = Hds().string();
        EXPECT_NE(RunLog("b").find("Nothing is erased: put the HDS files in " + hdsPath +
                                   " back onto their player by hand, or move the folder away, "
                                   "then update again."),
                  std::string::npos)
            << RunLog("b");
        if (!c.told) {
            EXPECT_NE(RunLog("b").find("Without the player's serial number the HDS files in " +
                                       hdsPath + " cannot be told to be its own."),
                      std::string::npos)
                << RunLog("b");
        }
        for (const StoredFile& f : kLicencesOfA) {
            EXPECT_EQ(ReadText(Hds() / f.path), f.content) << RunLog("b");
        }
        std::optional<sim::FatVolume> volumeB = DataVolume(PlayerB());
        ASSERT_TRUE(volumeB);
        EXPECT_EQ(volumeB->ReadFile("a.hds"), std::optional<std::string>("licence a of B"))
            << "B is not erased";
        EXPECT_EQ(volumeB->ReadFile("x.hds/y.hds"), std::nullopt);

        const std::optional<int> again = Update(PlayerA(), "a-again");
        if (c.told) {
            EXPECT_EQ(again, std::optional<int>(0)) << RunLog("a-again");
            std::optional<sim::FatVolume> volumeA = DataVolume(PlayerA());
            ASSERT_TRUE(volumeA);
            for (const StoredFile& f : kLicencesOfA) {
                EXPECT_EQ(volumeA->ReadFile(f.path), std::optional<std::string>(f.content))
                    << RunLog("a-again");
            }
            EXPECT_FALSE(fs::exists(Hds())) << "nothing left of A's save";
        } else {
            EXPECT_EQ(again, std::optional<int>(kRefused)) << RunLog("a-again");
            for (const StoredFile& f : kLicencesOfA) {
                EXPECT_EQ(ReadText(Hds() / f.path), f.content) << "waiting for a hand";
            }
        }
    }
}

}  // namespace
