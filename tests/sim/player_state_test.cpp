/*
 * Checks how the simulated player's state is built, stored and read back, and how the simulator's
 * clock is chosen and scaled. A PlayerState is turned into JSON, kept as player.json in a folder,
 * and checked field by field when it is read again; a failed read must leave the caller's state
 * alone and explain itself in the error text. The factory state is also compared with the engine's
 * own configuration, since the two have to agree. The clock tests change the environment and the
 * process clock, both shared by the whole process, and put them back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "sim/player_state.h"
#include "sim/sim_clock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for each test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "krvx-player-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            // A constructor that throws gets no destructor call, which is right here because there
            // is no folder to remove.
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempFolder() {
        // With an error code the removal reports failure instead of throwing, as an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(PlayerStateTest, ModeNamesRoundTrip) {
    using sim::Mode;
    // Going there and back also catches two modes that share one name. A new mode must be added to
    // this list by hand.
    for (Mode m : {Mode::None, Mode::Recovery, Mode::Mtp, Mode::Hostlink, Mode::Limited,
                   Mode::Updater, Mode::Hid}) {
        const auto back = sim::ModeFromName(sim::ModeName(m));
        ASSERT_TRUE(back.has_value()) << sim::ModeName(m);
        EXPECT_EQ(*back, m);
    }
    // Names must match exactly: capitals are refused, and so is the empty name, rather than being
    // read as some default mode.
    EXPECT_FALSE(sim::ModeFromName("HOSTLINK").has_value());
    EXPECT_FALSE(sim::ModeFromName("").has_value());
}

TEST(PlayerStateTest, TheFactoryPlayerHasADriveForEveryRowThatIsWrittenToIt) {
    const sim::PlayerState s = sim::PlayerState::Factory(32ull * 1024 * 1024);
    CKrConfigInfo cfg;
    for (const CKrDriveTableRow& row : cfg.GetDriveTable()) {
        if (row.tag == kTagUpdater) {
            continue;  // downloaded in recovery mode, never stored on a drive
        }
        SCOPED_TRACE("tag " + std::to_string(row.tag));
        // Counted instead of stopping at the first hit, so that a tag used by two drives fails as
        // well as a missing one.
        int matches = 0;
        for (const sim::Drive& d : s.drives) {
            if (d.tag == row.tag) {
                ++matches;
                EXPECT_EQ(d.type, row.type);
            }
        }
        EXPECT_EQ(matches, 1);
    }
    uint64_t total = 0;
    for (size_t i = 0; i < s.drives.size(); ++i) {
        // In the factory state a drive's number is also its index in the list.
        EXPECT_EQ(s.drives[i].number, i);
        EXPECT_GT(s.drives[i].sizeBytes, 0u);
        total += s.drives[i].sizeBytes;
    }
    EXPECT_EQ(s.drives[0].sizeBytes, 32ull * 1024 * 1024);
    // The drives must fit on the medium together, so the sum is compared and not each size.
    EXPECT_LE(total, s.mediaSizeBytes);
    EXPECT_EQ(s.mode, sim::Mode::Hostlink);
    EXPECT_EQ(s.identity.playerInquiry.vendor, "Morvane");
    EXPECT_EQ(s.identity.playerInquiry.product, "Orvix");
    // The engine looks for the player by these ids. If the two sides drift apart, the simulated
    // player is no longer found.
    EXPECT_EQ(s.identity.usbVendorId, cfg.GetUsbVendorId());
    EXPECT_EQ(s.identity.mtpProductId, cfg.GetUsbProductId());
    EXPECT_EQ(s.identity.mtpManufacturer, "Morvane");
}

// A state in which every field differs from its default, so that a field that is not saved or
// not read back shows.
sim::PlayerState Unusual() {
    sim::PlayerState s = sim::PlayerState::Factory(8ull * 1024 * 1024);
    s.mode = sim::Mode::Hid;
    auto& id = s.identity;
    // The trailing blank is deliberate: texts must come back without being trimmed.
    id.playerInquiry = {"MORVANE ", "Orvix Player", "0102"};
    id.updaterInquiry = {"_Generic", "MSC Recovery    ", "0200"};
    id.usbVendorId = 0x1234;
    id.mtpProductId = 0x1111;
    id.mscProductId = 0x2222;
    id.recoveryProductId = 0x3333;
    id.hidProductId = 0x7E00;
    id.mtpManufacturer = "MORVANE  ";
    id.chipId = 0x3780;
    id.romRevision = 0x00FF;
    id.protocolVersion = 2;
    // The quotation marks have to be escaped in JSON and restored on reading.
    id.serialNumber = "S/N \"7\"";
    id.mediaType = 3;
    id.nandPageSize = 4096;
    id.nandManufacturerId = 0x98;
    id.nandId = {0x98, 0xD7};
    id.chipSelectCount = 2;
    id.internalRamSize = 1;
    // The largest 32-bit value, which would turn into -1 if it passed through a signed 32-bit
    // number.
    id.externalRamSize = 0xFFFFFFFF;
    id.updaterVersion = {0xFFFF, 2, 3};
    // 48 bits long, so it shows any step that cuts a size to 32 bits.
    s.mediaSizeBytes = 0xFFFFFFFFFFFFull;
    s.hiddenDriveBytes = 3 * 512;
    // Relies on the factory state having at least three drives.
    s.drives[2].componentVersion = {1, 2, 30};
    s.drives[2].productVersion = {4, 5, 6};
    s.drives[2].file = "drive-2.img";
    s.drives[0].sectorSize = 4096;
    // A size of 1 << 40 bytes is again beyond 32 bits, and the sector size of 2048 differs from
    // both 512 and the 4096 used above.
    s.drives.push_back({11, 1, 0xFF, 1ull << 40, 2048, {}, {}, "updater.img"});
    s.janusStatus = true;
    s.driveLetterIndex = 5;
    s.bootCount = 17;
    // One image for each of two start modes. Recovery would not do, since reading refuses a boot
    // image that starts it.
    s.bootImages = {{"hostlink.sb", sim::Mode::Hostlink}, {"updater.sb", sim::Mode::Updater}};
    return s;
}

TEST(PlayerStateTest, EveryFieldSurvivesSaveAndLoad) {
    TempFolder dir;
    const sim::PlayerState s = Unusual();
    std::string error;
    ASSERT_TRUE(sim::SavePlayer(dir.Path(), s, &error)) << error;
    sim::PlayerState back;
    // The state names image files such as drive-2.img that do not exist in this folder, so loading
    // must not depend on them.
    ASSERT_TRUE(sim::LoadPlayer(dir.Path(), &back, &error)) << error;
    EXPECT_TRUE(back == s);
    // A second comparison by another route: a field that operator== overlooks but the JSON
    // contains still shows here.
    EXPECT_EQ(sim::ToJson(back), sim::ToJson(s));

    // Saving again replaces the description in one step and leaves nothing else behind.
    sim::PlayerState changed = s;
    changed.mode = sim::Mode::Recovery;
    ASSERT_TRUE(sim::SavePlayer(dir.Path(), changed, &error)) << error;
    ASSERT_TRUE(sim::LoadPlayer(dir.Path(), &back, &error)) << error;
    EXPECT_EQ(back.mode, sim::Mode::Recovery);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        names.push_back(e.path().filename().string());
    }
    // Compares the complete listing, so a leftover temporary file would fail the test.
    EXPECT_EQ(names, std::vector<std::string>{"player.json"});
}

TEST(PlayerStateTest, SaveCreatesTheFolderAndReportsWhatItCannotWrite) {
    TempFolder dir;
    std::string error;
    // Two levels are missing, so creating only the last folder would not be enough.
    EXPECT_TRUE(sim::SavePlayer(dir.Path() / "a" / "b", sim::PlayerState::Factory(), &error));
    EXPECT_TRUE(fs::exists(dir.Path() / "a" / "b" / "player.json"));

    // The temporary stream closes at the end of this statement, so the file exists before the
    // save. A plain file where a folder is needed makes the save fail whatever the user's
    // permissions.
    std::ofstream(dir.Path() / "file") << "x";
    EXPECT_FALSE(sim::SavePlayer(dir.Path() / "file", sim::PlayerState::Factory(), &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST(PlayerStateTest, LoadReportsAMissingOrUnreadableDescription) {
    TempFolder dir;
    sim::PlayerState s;
    // A mark that differs from the usual value, to show that neither failed load touches the
    // state.
    s.bootCount = 99;
    std::string error;
    EXPECT_FALSE(sim::LoadPlayer(dir.Path() / "nowhere", &s, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    std::ofstream(dir.Path() / "player.json") << "{ not json";
    // Cleared so that the message of the first failure cannot satisfy the second check.
    error.clear();
    EXPECT_FALSE(sim::LoadPlayer(dir.Path(), &s, &error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    EXPECT_EQ(s.bootCount, 99u);
}

TEST(PlayerStateTest, BadDescriptionsAreRefusedWithTheFieldNamed) {
    const json good = sim::ToJson(sim::PlayerState::Factory());
    struct Case {
        const char* what;
        // Makes a single change to a good description, so the refusal can have no other cause.
        std::function<void(json&)> spoil;
        const char* mention;  // a word the message must contain
    };
    // Numbers lie just outside their range or would look valid if cut short: tag 0x10A reduced to
    // one byte is 0x0A, an ordinary tag of 10. The NUL case gives the length 3 explicitly, because
    // a string made from the bare literal would end after the "a".
    const std::vector<Case> cases = {
        {"not an object", [](json& j) { j = json::array(); }, "object"},
        {"no mode", [](json& j) { j.erase("mode"); }, "mode"},
        {"mode not a text", [](json& j) { j["mode"] = 3; }, "mode"},
        {"unknown mode", [](json& j) { j["mode"] = "sleeping"; }, "sleeping"},
        {"no identity", [](json& j) { j.erase("identity"); }, "identity"},
        {"identity not an object", [](json& j) { j["identity"] = 5; }, "identity"},
        {"vendor id too large", [](json& j) { j["identity"]["usbVendorId"] = 65536; },
         "usbVendorId"},
        {"negative chip id", [](json& j) { j["identity"]["chipId"] = -1; }, "chipId"},
        {"protocol not a number", [](json& j) { j["identity"]["protocolVersion"] = "4"; },
         "protocolVersion"},
        {"fractional page size", [](json& j) { j["identity"]["nandPageSize"] = 2048.5; },
         "nandPageSize"},
        {"NAND id byte too large",
         [](json& j) {
             // 256 is the first value that no longer fits in a byte; cut short it would read as 0.
             j["identity"]["nandId"] = {1, 256};
         },
         "nandId"},
        {"serial not a text", [](json& j) { j["identity"]["serialNumber"] = 7; }, "serialNumber"},
        {"inquiry vendor not a text", [](json& j) { j["identity"]["playerInquiry"]["vendor"] = 1; },
         "vendor"},
        {"updater version short",
         [](json& j) {
             // Two numbers where three are needed.
             j["identity"]["updaterVersion"] = {1, 2};
         },
         "updaterVersion"},
        {"updater version too large",
         [](json& j) {
             // 70000 is over the 16-bit limit of 65535 and would become 4464 if cut short. The
             // message has to name the part at fault, not just the version.
             j["identity"]["updaterVersion"] = {1, 2, 70000};
         },
         "revision"},
        {"no drives", [](json& j) { j.erase("drives"); }, "drives"},
        {"drives not a list", [](json& j) { j["drives"] = json::object(); }, "drives"},
        {"drive not an object", [](json& j) { j["drives"][0] = 1; }, "drive"},
        {"drive without a tag", [](json& j) { j["drives"][0].erase("tag"); }, "tag"},
        {"tag too large", [](json& j) { j["drives"][0]["tag"] = 0x10A; }, "tag"},
        {"negative size", [](json& j) { j["drives"][0]["size"] = -512; }, "size"},
        {"drive number too large", [](json& j) { j["drives"][1]["number"] = 256; }, "number"},
        {"file in another folder", [](json& j) { j["drives"][0]["file"] = "../outside.img"; },
         "outside"},
        {"absolute file", [](json& j) { j["drives"][0]["file"] = "/etc/passwd"; }, "passwd"},
        {"file named ..", [](json& j) { j["drives"][0]["file"] = ".."; }, "drive file"},
        {"file over the description", [](json& j) { j["drives"][0]["file"] = "player.json"; },
         "drive file"},
        {"file with a NUL", [](json& j) { j["drives"][0]["file"] = std::string("a\0b", 3); },
         "drive file"},
        {"media size negative", [](json& j) { j["mediaSize"] = -1; }, "mediaSize"},
        {"janus status a number", [](json& j) { j["janusStatus"] = 1; }, "janusStatus"},
        {"boot count too large", [](json& j) { j["bootCount"] = 1ll << 40; }, "bootCount"},
        {"boot images not a list", [](json& j) { j["bootImages"] = "updater.sb"; }, "bootImages"},
        {"boot image not an object", [](json& j) { j["bootImages"] = {1}; }, "boot image"},
        {"boot image without a file",
         [](json& j) { j["bootImages"] = json::array({json::object()}); }, "boot image file"},
        {"boot image in another folder",
         [](json& j) {
             // The braces nest as a list holding one object with one key and its value. With a
             // pair of braces fewer, nlohmann would build something else.
             j["bootImages"] = json::array({{{"file", "../u.sb"}}});
         },
         "u.sb"},
        {"boot image that starts recovery",
         [](json& j) {
             // Recovery is a valid mode name, but not one a boot image may start. The message must
             // mention hostlink, a mode that is accepted.
             j["bootImages"] = json::array({{{"file", "u.sb"}, {"startsAs", "recovery"}}});
         },
         "hostlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json j = good;
        c.spoil(j);
        // Starts from unusual values, so that even a single field written before the refusal
        // shows. A default state could hide it.
        sim::PlayerState s = Unusual();
        std::string error;
        EXPECT_FALSE(sim::FromJson(j, &s, &error));
        EXPECT_NE(error.find(c.mention), std::string::npos) << error;
        EXPECT_TRUE(s == Unusual());  // nothing half-read
    }
}

TEST(PlayerStateTest, MissingOptionalFieldsTakeTheirDefaults) {
    // The identity object itself is required, as the test above shows, but every field inside it
    // may be absent. The drive gives only its number, type, tag and size.
    json j = {{"mode", "updater"},
              {"identity", json::object()},
              {"drives", {{{"number", 0}, {"type", 0}, {"tag", 10}, {"size", 4096}}}}};
    sim::PlayerState s;
    std::string error;
    ASSERT_TRUE(sim::FromJson(j, &s, &error)) << error;
    EXPECT_EQ(s.mode, sim::Mode::Updater);
    // The defaults are those of a plain Identity, not the factory player's values.
    EXPECT_TRUE(s.identity == sim::Identity{});
    ASSERT_EQ(s.drives.size(), 1u);
    EXPECT_EQ(s.drives[0].sectorSize, 512u);
    EXPECT_EQ(s.drives[0].file, "");
    EXPECT_FALSE(s.janusStatus);
}

TEST(SimClockTest, TimeScaleFromTheEnvironment) {
    const char* saved = std::getenv("KRVX_SIM_TIME_SCALE");
    // Copied at once, because changing the variable may invalidate the text getenv points to.
    // Afterwards the pointer only tells whether the variable was set, which an empty copy could
    // not.
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* env;
        double scale;
    };
    // Anything that is not wholly a finite number above zero falls back to 1000: "10x" has text
    // after the number, and 1e400 is too large for a double. Fractions are accepted, so 0.5 is
    // kept.
    const std::vector<Case> cases = {
        {nullptr, 1000.0}, {"", 1000.0},    {"500", 500.0},  {"0.5", 0.5},
        {"1", 1.0},        {"0", 1000.0},   {"-5", 1000.0},  {"abc", 1000.0},
        {"10x", 1000.0},   {"inf", 1000.0}, {"nan", 1000.0}, {"1e400", 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) {
            setenv("KRVX_SIM_TIME_SCALE", c.env, 1);
        } else {
            unsetenv("KRVX_SIM_TIME_SCALE");
        }
        // EXPECT and not ASSERT: a failed case must not leave the test before the variable is
        // restored below.
        EXPECT_EQ(sim::TimeScaleFromEnvironment(), c.scale);
    }
    if (saved) {
        setenv("KRVX_SIM_TIME_SCALE", keep.c_str(), 1);
    } else {
        unsetenv("KRVX_SIM_TIME_SCALE");
    }
}

TEST(SimClockTest, TheScopedClockIsTheProcessClockForItsLifetime) {
    // The clock is recognised by its address, which shows that the very same object returns after
    // the scope.
    plat::Clock* before = &plat::CurrentClock();
    {
        sim::ScopedScaledClock scoped(2000.0);
        EXPECT_EQ(&plat::CurrentClock(), &scoped.Clock());
        EXPECT_EQ(scoped.Clock().Scale(), 2000.0);
        const uint64_t start = plat::CurrentClock().NowMs();
        plat::SleepMs(4000);  // two real milliseconds
        // Only the lower bound is checked. At a scale of 2000 each extra real millisecond adds
        // 2000 to the clock, so an upper bound would fail on a busy machine.
        EXPECT_GE(plat::CurrentClock().NowMs() - start, 4000u);
    }
    EXPECT_EQ(&plat::CurrentClock(), before);
}

}  // namespace
