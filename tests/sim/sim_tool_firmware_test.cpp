// krvx-sim firmware and fault: the sample firmware set a demonstration or a test updates a
// player with, and the faults a test makes a folder player fail with.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "sim/fault_file.h"
#include "sim/player_state.h"
#include "sim/sim_world.h"
#include "tests/sim/sim_tool_run.h"
#include "tests/support/fat_check.h"

namespace {

namespace fs = std::filesystem;

using krtest::ToolRun;
// Runs the firmware and fault commands as child processes and checks their exit status, their
// printed text and the files they leave. The fixture gives each test its own temporary directory
// with one path for a player and one for an image set, both filled only by the commands and saves
// of the test. Images are read back as raw bytes and their header fields decoded at fixed offsets,
// while the player description and the fault list come back through the simulator's own loaders.
// The status is asserted before the results are read, because the later steps depend on the
// folders a successful run leaves.
ToolRun SimTool(const std::vector<std::string>& args) {
    return krtest::Tool(args);
}

// The empty braces stand for the end-of-stream iterator, so the whole file is read. A file that
// does not open gives an empty vector instead of an error; Bcd then throws from at().
std::vector<uint8_t> Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A version field of an image header: four packed decimal digits, the high two first.
unsigned Bcd(const std::vector<uint8_t>& image, size_t offset) {
    // Each nibble is one decimal digit: 0x45 gives 4 * 10 + 5 = 45.
    const auto digits = [](uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); };
    // The bytes 0x45 0x67 give 45 * 100 + 67 = 4567. at() throws on an image too short to hold the
    // field, which fails the test without reading past the end.
    return digits(image.at(offset)) * 100 + digits(image.at(offset + 1));
}

std::string HeaderVersions(const std::vector<uint8_t>& image) {
    std::string text;
    // Six fields lie four bytes apart from offset 24: 24, 28 and 32 hold the product version, 36,
    // 40 and 44 the component version. Only the first two bytes of each are decoded.
    for (size_t f = 0; f < 6; ++f) {
        // A space follows the third field, nothing follows the sixth, and a dot follows the
        // others, as in "12.3.4567 12.3.4567".
        text += std::to_string(Bcd(image, 24 + 4 * f)) + (f == 2 ? " " : f == 5 ? "" : ".");
    }
    return text;  // "product component"
}

class SampleFirmwareTest : public ::testing::Test {
protected:
    std::string Player() const { return (m_dir / "player").string(); }
    std::string Firmware() const { return (m_dir / "firmware").string(); }
    sim::PlayerState Load() const {
        sim::PlayerState s;
        std::string error;
        // A function that returns a value cannot use ASSERT_TRUE, so a failed load is recorded
        // here and the caller still gets a state to go on with.
        EXPECT_TRUE(sim::LoadPlayer(Player(), &s, &error)) << error;
        return s;
    }
    // Has to stay above m_dir, which is initialised from it; members are initialised in the order
    // of their declaration.
    krtest::TempDir m_temp;
    const fs::path m_dir = m_temp.Path();
};

TEST_F(SampleFirmwareTest, EveryImageOfTheDriveTableTaggedWithOneVersion) {
    const ToolRun r = SimTool({"firmware", Firmware(), "--version", "12.3.4567"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "wrote 6 firmware images of version 12.3.4567 in " + Firmware() + "\n");

    std::set<std::string> expected;
    for (const CKrDriveTableRow& row : KrBuiltinDriveTable()) {
        // Rows without a file name need no image. The set also merges rows that share one file, so
        // it can be compared directly with the directory listing.
        if (!row.fileName.empty()) {
            expected.insert(row.fileName);
        }
    }
    std::set<std::string> written;
    std::set<std::vector<uint8_t>> bodies;
    for (const auto& e : fs::directory_iterator(Firmware())) {
        const std::string name = e.path().filename().string();
        written.insert(name);
        SCOPED_TRACE(name);
        const std::vector<uint8_t> image = Bytes(e.path());
        // The tag, the version fields and the body below are taken at fixed offsets up to 52; a
        // shorter image would put those iterators past its end.
        ASSERT_GT(image.size(), 52u);
        EXPECT_NE(image.size() % 512, 0u) << "the last sector of an image is padded";
        const std::string tag(image.begin() + 20, image.begin() + 24);
        EXPECT_EQ(tag, name.ends_with(".rsc") ? "RSRC" : "KRVX");
        EXPECT_EQ(HeaderVersions(image), "12.3.4567 12.3.4567");
        // The headers carry the same versions in every image, so only the bytes from offset 52 on
        // are compared. Equal bodies collapse into one element of the set, which makes it smaller
        // than the set of names.
        bodies.emplace(image.begin() + 52, image.end());
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(bodies.size(), written.size()) << "two images carry the same bytes";
}

TEST_F(SampleFirmwareTest, NewerThanThePlayerAndTakenByItsRom) {
    ASSERT_EQ(SimTool({"create", Player(), "--mode", "recovery"}).status, 0);
    sim::PlayerState s = Load();
    // The highest version is put in a component field and a lower one in a product field of
    // another drive. The parts compare from the left, so 3.9.1 is above 2.99.99, and the set has
    // to come out as 4.0.0, above both.
    s.drives.at(3).componentVersion = {3, 9, 1};
    s.drives.at(5).productVersion = {2, 99, 99};
    std::string error;
    ASSERT_TRUE(sim::SavePlayer(Player(), s, &error)) << error;

    const ToolRun r = SimTool({"firmware", Firmware(), "--player", Player()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("version 4.0.0"), std::string::npos) << r.output;
    EXPECT_EQ(HeaderVersions(Bytes(fs::path(Firmware()) / "player.qfw")), "4.0.0 4.0.0");

    // The ROM takes the set's own boot images, byte for byte.
    const sim::PlayerState after = Load();
    ASSERT_EQ(after.bootImages.size(), 2u);
    EXPECT_EQ(after.bootImages[0], (sim::BootImageFile{"updater.qfw", sim::Mode::Updater}));
    EXPECT_EQ(after.bootImages[1], (sim::BootImageFile{"hostlink.qfw", sim::Mode::Hostlink}));
    for (const char* name : {"updater.qfw", "hostlink.qfw"}) {
        EXPECT_EQ(Bytes(fs::path(Player()) / name), Bytes(fs::path(Firmware()) / name)) << name;
    }
    // s was saved before the command ran, so this compares the media descriptions across the run;
    // only the list of boot images may have changed.
    EXPECT_EQ(after.drives, s.drives) << "the player's media is not touched";
    EXPECT_NE(sim::SimWorld::Open(Player(), &error), nullptr) << error;

    // The set written into the player's own folder serves both.
    ASSERT_EQ(SimTool({"firmware", Player(), "--player", Player()}).status, 0);
    // The version stays 4.0.0 although the folder already holds a 4.0.0 set: it follows from the
    // versions on the player's drives, which the first run left alone.
    EXPECT_EQ(HeaderVersions(Bytes(fs::path(Player()) / "updater.qfw")), "4.0.0 4.0.0");
    EXPECT_NE(sim::SimWorld::Open(Player(), &error), nullptr) << error;
}

TEST_F(SampleFirmwareTest, BadRequestsWriteNothing) {
    ASSERT_EQ(SimTool({"create", Player()}).status, 0);
    sim::PlayerState top = Load();
    // A version field holds four decimal digits, so 9999 is its highest value and no newer major
    // version can be written.
    top.drives.at(2).componentVersion = {9999, 0, 0};
    const fs::path full = m_dir / "full";
    std::string error;
    ASSERT_TRUE(sim::SavePlayer(full, top, &error)) << error;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* mention;
    };
    const std::string fw = Firmware();
    // Status 2 stands for a command line that is refused as written, status 1 for a well-formed
    // one whose player folder cannot serve. 10000.0.0 is the first major version that no longer
    // fits four digits.
    const std::vector<Case> cases = {
        {{"firmware"}, 2, "usage:"},
        {{"firmware", fw, "--version"}, 2, "usage:"},
        {{"firmware", fw, "--version", "1.2"}, 2, "--version wants A.B.C"},
        {{"firmware", fw, "--version", "1.2.3.4"}, 2, "--version wants A.B.C"},
        {{"firmware", fw, "--version", "1..3"}, 2, "--version wants A.B.C"},
        {{"firmware", fw, "--version", "10000.0.0"}, 2, "--version wants A.B.C"},
        {{"firmware", fw, "--version", "1.-2.3"}, 2, "--version wants A.B.C"},
        {{"firmware", fw, "--player", (m_dir / "nothing").string()}, 1, "cannot read"},
        {{"firmware", fw, "--player", full.string()}, 1, "no newer one"},
        {{"firmware", fw, "--colour", "red"}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ToolRun r = SimTool(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.mention), std::string::npos) << r.output;
        // The cases share one target path, so a folder left by one case would also fail those
        // after it.
        EXPECT_FALSE(fs::exists(fw));
    }
    EXPECT_TRUE(Load().bootImages.empty());
}

TEST_F(SampleFirmwareTest, FaultCommandArmsTheNextRunsAndRefusesBadFaults) {
    ASSERT_EQ(SimTool({"create", Player()}).status, 0);
    ToolRun r = SimTool({"fault", Player(), "--opcode", "0xC1", "--code", "0x23", "--nth", "3",
                         "--device-error", "0x106"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = SimTool({"fault", Player(), "--opcode", "0x2A", "--control-error", "5", "--times", "0"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = SimTool({"fault", Player(), "--opcode", "0x12", "--delay-ms", "2500"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("has 3 faults"), std::string::npos) << r.output;
    // The three runs above are separate processes, so finding three entries in the order of the
    // runs shows that each one appended to the stored list.
    std::vector<sim::ScsiFault> faults;
    std::string error;
    ASSERT_TRUE(sim::LoadFaults(Player(), &faults, &error)) << error;
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].kind, sim::ScsiFault::Kind::CheckCondition);
    EXPECT_EQ(faults[0].opcode, 0xC1);
    EXPECT_EQ(faults[0].code, 0x23);
    EXPECT_EQ(faults[0].nthCall, 3);
    EXPECT_EQ(faults[0].sense, sim::DeviceErrorSense(0x106));
    EXPECT_EQ(faults[1].kind, sim::ScsiFault::Kind::ControlFailure);
    EXPECT_EQ(faults[1].code, -1) << "no --code matches every code";
    EXPECT_EQ(faults[1].times, 0);
    EXPECT_EQ(faults[1].sysError, 5);
    EXPECT_EQ(faults[2].kind, sim::ScsiFault::Kind::Delay);
    EXPECT_EQ(faults[2].delayMs, 2500u);

    const std::string p = Player();
    // The numeric cases sit just outside their ranges: 0x100 is one more than a one-byte opcode
    // holds, and call numbers, control errors and delays start at 1.
    const std::vector<std::pair<std::vector<std::string>, const char*>> bad = {
        {{"fault", p}, "usage:"},
        {{"fault", p, "--code", "1"}, "needs --opcode"},
        {{"fault", p, "--opcode", "0x100"}, "--opcode wants"},
        {{"fault", p, "--opcode", "0xZZ"}, "--opcode wants"},
        {{"fault", p, "--opcode", "1", "--nth", "0"}, "--nth wants"},
        {{"fault", p, "--opcode", "1", "--control-error", "0"}, "--control-error wants"},
        {{"fault", p, "--opcode", "1", "--delay-ms", "0"}, "--delay-ms wants"},
        {{"fault", p, "--opcode", "1", "--melt", "1"}, "usage:"},
        {{"fault", p, "--opcode"}, "usage:"},
        {{"fault", (m_dir / "nothing").string(), "--opcode", "1"}, "cannot read"},
    };
    for (const auto& [args, mention] : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        r = SimTool(args);
        // The list mixes malformed command lines with an unreadable folder, so only a status other
        // than zero is asked for; the text tells the cases apart.
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(mention), std::string::npos) << r.output;
    }
    ASSERT_TRUE(sim::LoadFaults(Player(), &faults, &error)) << error;
    // The same vector is passed to LoadFaults again, so three entries also show that a load
    // replaces its contents; appending would give six.
    EXPECT_EQ(faults.size(), 3u) << "a refused fault changes nothing";

    r = SimTool({"fault", Player(), "--clear"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Clearing removes the fault file itself; an empty list left on disk would fail here.
    EXPECT_FALSE(fs::exists(fs::path(Player()) / sim::kFaultFileName));
}

}  // namespace
