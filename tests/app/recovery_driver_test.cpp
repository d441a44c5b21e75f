/*
 * Checks how the recovery drivers, here udev rules bound into the program as resources, are
 * verified, staged and installed. A set is three consecutive ids: rule, manifest and checksum
 * list, starting at 160 or 163. The fixture points the installer at a rules folder of its own and
 * counts reloads, so the system's rules stay untouched. Tests then follow the path from
 * GetDriverFile through WriteDriverFile to KrInstallDriverPackage, and most confirm that a refused
 * step leaves the folders as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/recovery_driver.h"
#include "core/globals.h"
#include "core/hid_device.h"
#include "plat/hid.h"
#include "plat/resources.h"
#include "plat/usb_bulk.h"
#include "tests/support/fat_check.h"
#include "tests/support/recording_logger.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty vector, so a comparison with real
// content fails instead of throwing.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of an existing file.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Returns a copy of the resource's bytes, or an empty vector when the id is not bound; tests that
// rely on the content have to rule out the empty case themselves.
std::vector<uint8_t> Bound(uint16_t id) {
    auto bytes = plat::CurrentResources().Find(kKrDriverResourceType, id, kKrDriverResourceLang);
    return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The (vendor, product) pairs a rule grants in one subsystem, as its lines spell them.
std::set<std::pair<uint16_t, uint16_t>> Granted(const std::string& rule,
                                                const std::string& subsystem) {
    std::set<std::pair<uint16_t, uint16_t>> ids;
    std::istringstream lines(rule);
    std::string line;
    // Finds key=="…" in the current line and reads the four hex digits after it. For
    // ATTR{idVendor}=="e5a7" the key has 14 characters and ==" has 3, so the digits start 17 past
    // the match and give 0xE5A7. The line is captured by reference, so one lambda serves every
    // pass of the loop.
    const auto value = [&line](const std::string& key) -> std::optional<uint16_t> {
        const size_t at = line.find(key + "==\"");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<uint16_t>(std::stoul(line.substr(at + key.size() + 3, 4), nullptr, 16));
    };
    while (std::getline(lines, line)) {
        // Comments in the rule may mention ids too; they grant nothing and must not count.
        if (line.starts_with("#") ||
            line.find("SUBSYSTEM==\"" + subsystem + "\"") == std::string::npos) {
            continue;
        }
        // A usb rule matches the USB device itself, which has the ids as its own attributes. A
        // hidraw node has them only on a parent device, and udev looks at parents with ATTRS.
        const auto vendor = value(subsystem == "usb" ? "ATTR{idVendor}" : "ATTRS{idVendor}");
        const auto product = value(subsystem == "usb" ? "ATTR{idProduct}" : "ATTRS{idProduct}");
        // The uaccess tag is what gives the user at the desktop access, so a line that names ids
        // without it is not a grant.
        if (vendor && product && line.find("TAG+=\"uaccess\"") != std::string::npos) {
            ids.emplace(*vendor, *product);
        }
    }
    return ids;
}

// Every device the program takes for a player in recovery mode is one the installed rule opens
// to the user at the desktop, and the rule opens nothing else: the recovery-class ids of the
// program's table and every HID product the HID road accepts.
TEST(DriverRuleTest, TheRuleGrantsExactlyTheIdsTheProgramAccepts) {
    std::set<std::pair<uint16_t, uint16_t>> recovery;
    for (const plat::UsbId& id : plat::DefaultRecoveryUsbIds()) {
        recovery.emplace(id.vendor, id.product);
    }
    std::set<std::pair<uint16_t, uint16_t>> hid;
    // The counter is wider than a product id on purpose: a uint16_t would wrap from 0xFFFF to 0
    // and the loop would never end.
    for (uint32_t product = 0; product <= 0xFFFF; ++product) {
        // Only this vendor is swept. A hidraw grant for any other vendor would still fail the
        // test, as the rule's set would then hold a pair that this one lacks.
        const uint16_t vendor = 0xE5A7;
        if (CKrHidDevice::IsRecoveryPath(
                plat::HidInterfacePath(vendor, static_cast<uint16_t>(product), "7&1&0"))) {
            hid.emplace(vendor, static_cast<uint16_t>(product));
        }
    }
    // Without this, a path check that accepts nothing would match a rule that grants nothing.
    ASSERT_FALSE(hid.empty());
    for (uint16_t id : {uint16_t{160}, uint16_t{163}}) {
        SCOPED_TRACE(id);
        const std::string rule = Text(Bound(id));
        EXPECT_EQ(Granted(rule, "usb"), recovery) << rule;
        EXPECT_EQ(Granted(rule, "hidraw"), hid) << rule;
        for (const auto& [vendor, product] : Granted(rule, "hidraw")) {
            // Asks again with another instance part in the path, so acceptance has to follow from
            // the ids and not from "7&1&0".
            EXPECT_TRUE(CKrHidDevice::IsRecoveryPath(plat::HidInterfacePath(vendor, product, "x")));
        }
    }
}

// A rules folder, a temporary folder and a current directory of the test's own, and a reload
// that counts.
class DriverTest : public ::testing::Test {
protected:
    // The current directory matters because GetDriverFile looks there for a copy of a driver file;
    // an empty one keeps stray files out of the tests.
    void SetUp() override {
        fs::create_directory(Rules());
        fs::create_directory(Temp());
        fs::create_directory(Cwd());
        m_oldCwd = fs::current_path();
        fs::current_path(Cwd());
        for (const char* name : {"TEMP", "TMPDIR"}) {
            const char* value = std::getenv(name);
            m_savedEnv.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("TEMP", Temp().c_str(), 1);
        // The reload callback holds this, so TearDown has to put the previous target back before
        // the fixture is destroyed.
        m_previous = KrSetDriverTarget(KrDriverTarget{Rules(), [this] { ++m_reloads; }});
    }
    // Takes back the process-wide state, namely the install target, the current directory and the
    // environment, so that no later test inherits it.
    void TearDown() override {
        (void)KrSetDriverTarget(m_previous);
        fs::current_path(m_oldCwd);
        for (const auto& [name, value] : m_savedEnv) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    fs::path Rules() const { return m_dir.Path() / "rules.d"; }
    fs::path Temp() const { return m_dir.Path() / "tmp"; }
    fs::path Cwd() const { return m_dir.Path() / "cwd"; }
    // Counts direct entries only, files and folders alike. The folder has to exist, since the
    // iterator throws otherwise.
    static size_t Entries(const fs::path& folder) {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
    }

    krtest::TempDir m_dir;
    int m_reloads = 0;

private:
    fs::path m_oldCwd;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnv;
    KrDriverTarget m_previous;
};

TEST(DriverPackageTest, TheBoundFilesAreTheOnesTheProgramHasChecksumsFor) {
    for (const KrDriverFileEntry& entry : kKrDriverFiles) {
        SCOPED_TRACE(entry.id);
        const auto bytes = Bound(entry.id);
        // An id that is not bound would give empty bytes, and this says so more clearly than a
        // checksum mismatch.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(KrSha256Hex(bytes), entry.sha256);
    }
    // Each set's checksum list holds its rule and its manifest; the manifest names both.
    for (uint16_t first : {160, 163}) {
        const std::string rule = KrFindDriverFile(first)->tempName;
        const std::string manifestName = KrFindDriverFile(first + 1)->tempName;
        const std::string catalog = Text(Bound(first + 2));
        // The list uses the sha256sum layout: the hex digest, two spaces, the name and a line
        // feed.
        EXPECT_NE(catalog.find(KrSha256Hex(Bound(first)) + "  " + rule + "\n"), std::string::npos);
        EXPECT_NE(catalog.find(KrSha256Hex(Bound(first + 1)) + "  " + manifestName + "\n"),
                  std::string::npos);
        const std::string manifest = Text(Bound(first + 1));
        EXPECT_NE(manifest.find("Rule=" + rule + "\n"), std::string::npos);
        EXPECT_NE(manifest.find("Catalog=" + std::string(KrFindDriverFile(first + 2)->tempName)),
                  std::string::npos);
    }
    // The rule opens the boot ROM's recovery device and the HID recovery device.
    const std::string rule = Text(Bound(160));
    EXPECT_NE(rule.find("ATTR{idVendor}==\"e5a7\", ATTR{idProduct}==\"3700\""), std::string::npos);
    EXPECT_NE(rule.find("ATTRS{idVendor}==\"e5a7\", ATTRS{idProduct}==\"7d00\""),
              std::string::npos);
    // The well-known SHA-256 of empty input tests the hash function itself, independently of the
    // program's own table.
    EXPECT_EQ(KrSha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DriverTest, EachOsKindChecksAndInstallsItsOwnSet) {
    struct Case {
        int osKind;
        const char* installed;
        uint16_t ruleId;
    };
    const Case cases[] = {
        {kOsWin2000, "70-krmp3rec.rules", 160},    {kOsWinXp, "70-krmp3rec.rules", 160},
        {kOsVista32, "70-krmp3rec.rules", 160},    {kOsWin52, "70-krmp3recx64.rules", 163},
        {kOsVista64, "70-krmp3recx64.rules", 163},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osKind);
        // The rule from the previous case would make the check report 1 and the install refuse, so
        // each case begins with an empty folder.
        fs::remove_all(Rules());
        fs::create_directory(Rules());
        m_reloads = 0;
        krtest::RecordingLogger log;
        EXPECT_EQ(CheckRecoveryDrivers(c.osKind, &log), 0);
        EXPECT_EQ(InstallRecoveryDrivers(c.osKind, 1), 0);
        EXPECT_EQ(m_reloads, 1);
        EXPECT_EQ(Entries(Rules()), 1u) << "the rule only, no leftovers of the copy";
        EXPECT_EQ(ReadFile(Rules() / c.installed), Bound(c.ruleId));
        struct stat st {};
        ASSERT_EQ(stat((Rules() / c.installed).c_str(), &st), 0);
        // Users other than the owner can read the installed rule, unlike a file from
        // WriteDriverFile, which is created with 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(CheckRecoveryDrivers(c.osKind, &log), 1);
        // One line per check, in order: the first before the install, the second after it. The two
        // spaces before "installed" belong to the text.
        EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{
                                   L"The Player Recovery Device Class drivers are NOT installed.",
                                   L"The Player Recovery Device Class drivers are  installed."}));
        EXPECT_EQ(Entries(Temp()), 0u) << "the temporary folder is removed";
    }
}

TEST_F(DriverTest, AnInstalledRuleIsNeverReplaced) {
    const std::vector<uint8_t> theirs = {'m', 'i', 'n', 'e', '\n'};
    WriteFile(Rules() / "70-krmp3recx64.rules", theirs);
    // The check goes by the file's name and not its content, so a foreign rule counts as
    // installed. Passing no logger is allowed.
    EXPECT_EQ(CheckRecoveryDrivers(kOsWin52, nullptr), 1);
    // The existing file stops the install with -11, and as nothing changed there is no reload.
    EXPECT_EQ(InstallRecoveryDrivers(kOsWin52, 1), -11);
    EXPECT_EQ(ReadFile(Rules() / "70-krmp3recx64.rules"), theirs);
    EXPECT_EQ(m_reloads, 0);
    EXPECT_EQ(Entries(Rules()), 1u);
    EXPECT_EQ(Entries(Temp()), 0u);
}

TEST_F(DriverTest, AMissingOrUnwritableRulesFolderInstallsNothing) {
    fs::remove_all(Rules());
    krtest::RecordingLogger log;
    EXPECT_EQ(CheckRecoveryDrivers(kOsWin52, &log), 0);
    EXPECT_TRUE(log.Contains(L"The Player Recovery Device Class drivers are NOT installed."));
    // No rules folder gives -1, and the installer does not create one. A folder that exists but
    // takes no file gives -11, as the /proc case below shows.
    EXPECT_EQ(InstallRecoveryDrivers(kOsWin52, 1), -1);
    EXPECT_FALSE(fs::exists(Rules()));

    WriteFile(Rules(), {'x'});  // a file where the folder should be
    EXPECT_EQ(CheckRecoveryDrivers(kOsWin52, nullptr), 0);
    EXPECT_EQ(InstallRecoveryDrivers(kOsWin52, 1), -1);

    // A folder that can be read but not written, even by root.
    (void)KrSetDriverTarget(KrDriverTarget{"/proc", [this] { ++m_reloads; }});
    // The target now points at /proc. TearDown still restores the right one, because it uses
    // m_previous from SetUp.
    EXPECT_EQ(CheckRecoveryDrivers(kOsWin52, nullptr), 0);
    EXPECT_EQ(InstallRecoveryDrivers(kOsWin52, 1), -11);
    EXPECT_EQ(m_reloads, 0);
    EXPECT_EQ(Entries(Temp()), 0u);
}

TEST_F(DriverTest, NoTemporaryFolderInstallsNothing) {
    // The files are staged in a temporary folder first, so without a place for it the install ends
    // with -11 before the rules folder is touched.
    setenv("TEMP", (m_dir.Path() / "missing").c_str(), 1);
    EXPECT_EQ(InstallRecoveryDrivers(kOsWinXp, 1), -11);
    EXPECT_EQ(Entries(Rules()), 0u);
    EXPECT_EQ(m_reloads, 0);
}

TEST_F(DriverTest, OnlyAnExactCopyInTheCurrentDirectoryIsTaken) {
    const std::vector<uint8_t> ours = Bound(160);
    std::vector<uint8_t> changed = ours;
    // The added RUN line leaves the original bytes intact at the front, so comparing only the
    // beginning would accept this file.
    changed.insert(changed.end(), {'R', 'U', 'N', '+', '=', '"', '/', 'x', '"', '\n'});
    std::vector<uint8_t> shorter(ours.begin(), ours.end() - 1);
    struct Case {
        const char* name;
        // No value means there is no file at all, while an empty vector means a file of zero
        // bytes.
        std::optional<std::vector<uint8_t>> file;  // krmp3rec.sys in the current directory
        int useExternal;
        int fromFile;
    };
    const Case cases[] = {
        {"no file", std::nullopt, 1, 0},
        {"the same bytes", ours, 1, 1},
        {"the same bytes, external files off", ours, 0, 0},
        {"a changed rule", changed, 1, 0},
        {"a shorter file", shorter, 1, 0},
        {"an empty file", std::vector<uint8_t>{}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Cwd() / "krmp3rec.sys");
        if (c.file) {
            WriteFile(Cwd() / "krmp3rec.sys", *c.file);
        }
        // Starts at -1, a value neither outcome uses, so the check below also proves that the call
        // sets it.
        int fromFile = -1;
        const auto bytes = GetDriverFile(160, c.useExternal, &fromFile);
        ASSERT_TRUE(bytes.has_value());
        // The bytes are the bound ones in every case: a copy that differs is passed over and the
        // resource is used, so only fromFile tells the source.
        EXPECT_EQ(*bytes, ours);
        EXPECT_EQ(fromFile, c.fromFile);
    }

    // Installing with a foreign rule beside the program still installs ours.
    WriteFile(Cwd() / "krmp3rec.sys", changed);
    ASSERT_EQ(InstallRecoveryDrivers(kOsWinXp, 1), 0);
    EXPECT_EQ(ReadFile(Rules() / "70-krmp3rec.rules"), ours);
}

TEST_F(DriverTest, ALinkInTheCurrentDirectoryIsNotFollowed) {
    // The link's target has exactly the right content, so being a link is the only thing that can
    // rule it out. The call still succeeds with the bound copy.
    WriteFile(m_dir.Path() / "elsewhere", Bound(160));
    fs::create_symlink(m_dir.Path() / "elsewhere", Cwd() / "krmp3rec.sys");
    int fromFile = -1;
    ASSERT_TRUE(GetDriverFile(160, 1, &fromFile).has_value());
    EXPECT_EQ(fromFile, 0);
}

TEST_F(DriverTest, AnIdOutsideThePackageHasNoFile) {
    int fromFile = -1;
    // The package covers ids 160 to 165; 159 and 166 are the nearest on either side. The flag ends
    // at 0 even though no file is returned.
    EXPECT_FALSE(GetDriverFile(159, 1, &fromFile).has_value());
    EXPECT_FALSE(GetDriverFile(166, 1, &fromFile).has_value());
    EXPECT_EQ(fromFile, 0);
}

// WriteDriverFile returns 1 when it made the file and 0 when it did not. It never opens something
// that is already there, whether a file or a link.
TEST_F(DriverTest, WriteDriverFileMakesANewOwnerOnlyFileOrNothing) {
    const std::vector<uint8_t> data = {1, 2, 3};
    EXPECT_EQ(WriteDriverFile(data, m_dir.Path() / "new"), 1);
    EXPECT_EQ(ReadFile(m_dir.Path() / "new"), data);
    struct stat st {};
    ASSERT_EQ(stat((m_dir.Path() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<uint8_t> theirs = {9};
    WriteFile(m_dir.Path() / "existing", theirs);
    EXPECT_EQ(WriteDriverFile(data, m_dir.Path() / "existing"), 0);
    EXPECT_EQ(ReadFile(m_dir.Path() / "existing"), theirs);

    WriteFile(m_dir.Path() / "target", theirs);
    fs::create_symlink(m_dir.Path() / "target", m_dir.Path() / "link");
    EXPECT_EQ(WriteDriverFile(data, m_dir.Path() / "link"), 0);
    EXPECT_EQ(ReadFile(m_dir.Path() / "target"), theirs);
    // A dangling link is the subtle case: its target does not exist, so an ordinary create would
    // follow the link and make "nowhere".
    fs::create_symlink(m_dir.Path() / "nowhere", m_dir.Path() / "dangling");
    EXPECT_EQ(WriteDriverFile(data, m_dir.Path() / "dangling"), 0);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "nowhere"));

    // A missing parent folder is not created.
    EXPECT_EQ(WriteDriverFile(data, m_dir.Path() / "missing" / "file"), 0);
}

TEST_F(DriverTest, TheSystemSideInstallsOnlyWhatItsChecksumListVouchesFor) {
    const fs::path source = m_dir.Path() / "package";
    fs::create_directory(source);
    auto write = [&](const std::string& name, const std::string& text) {
        WriteFile(source / name, std::vector<uint8_t>(text.begin(), text.end()));
    };
    const std::string rule = "SUBSYSTEM==\"usb\"\n";
    const std::string sum = KrSha256Hex(std::vector<uint8_t>(rule.begin(), rule.end()));
    write("r.sys", rule);
    // The list names r.sys alone. That is why the case with Rule=r.cat fails although the file
    // r.cat exists.
    write("r.cat", sum + "  r.sys\n");
    struct Case {
        const char* name;
        std::string manifest;
        bool installed;
    };
    const Case cases[] = {
        {"a sound package", "Rule=r.sys\nCatalog=r.cat\nInstallAs=70-x.rules\n", true},
        {"CR LF lines and comments",
         "# c\r\nRule=r.sys\r\nCatalog=r.cat\r\nInstallAs=70-y.rules\r\n", true},
        {"a name outside the folder", "Rule=r.sys\nCatalog=r.cat\nInstallAs=../70-x.rules\n",
         false},
        {"not a rules file", "Rule=r.sys\nCatalog=r.cat\nInstallAs=70-x.sh\n", false},
        {"no catalog", "Rule=r.sys\nInstallAs=70-z.rules\n", false},
        {"a rule the catalog does not list", "Rule=r.cat\nCatalog=r.cat\nInstallAs=70-z.rules\n",
         false},
        {"a missing rule", "Rule=q.sys\nCatalog=r.cat\nInstallAs=70-z.rules\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("m.inf", c.manifest);
        m_reloads = 0;
        // Each case overwrites the same manifest, and KrInstallDriverPackage reads the rule, the
        // list and the target name from it. The refused cases use names not yet in the rules
        // folder, so an existing file cannot be the cause.
        EXPECT_EQ(KrInstallDriverPackage(source / "m.inf", source, KrCurrentDriverTarget()),
                  c.installed);
        EXPECT_EQ(m_reloads, c.installed ? 1 : 0);
    }
    EXPECT_EQ(ReadFile(Rules() / "70-x.rules"), std::vector<uint8_t>(rule.begin(), rule.end()));
    // Just 70-x.rules and 70-y.rules, from the two accepted cases.
    EXPECT_EQ(Entries(Rules()), 2u);
    // This is where "../70-x.rules" would have landed, one level above the rules folder.
    EXPECT_FALSE(fs::exists(m_dir.Path() / "70-x.rules"));

    // The list still holds the digest of the shorter text, so the changed rule no longer matches
    // it. The new name 70-w.rules keeps the earlier installs from causing the refusal.
    write("r.sys", rule + "RUN+=\"/bin/sh\"\n");  // changed after the list was made
    write("m.inf", "Rule=r.sys\nCatalog=r.cat\nInstallAs=70-w.rules\n");
    EXPECT_FALSE(KrInstallDriverPackage(source / "m.inf", source, KrCurrentDriverTarget()));
    EXPECT_FALSE(fs::exists(Rules() / "70-w.rules"));
}

}  // namespace
