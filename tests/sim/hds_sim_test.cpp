// The HDS round trip and the second-volume content against real FAT volumes: the player's data
// volumes are FAT images that mtools reads and fsck.fat checks, the host folders are real
// folders. A locked volume cannot be reached for files, as on the player.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/hds_transfer.h"
#include "core/updater.h"
#include "plat/linux/file_access_posix.h"
#include "sim/fat_volume_files.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"

namespace fs = std::filesystem;

namespace {

// The FAT type follows from the number of clusters. 16 MiB holds 32768 sectors, too few for the
// 65525 clusters FAT32 needs. 64 MiB holds 131072, enough at one sector per cluster.
constexpr uint64_t kFat16Bytes = 16ull * 1024 * 1024;
constexpr uint64_t kFat32Bytes = 64ull * 1024 * 1024;

// The drive table of a product with two data volumes (tags 0x0A and 0x1A).
std::vector<CKrDriveTableRow> TwoDataVolumeTable() {
    std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
    // The new row has to come after the one tagged 0x0A: SimVolumeAccess walks the table once, in
    // order, and expects the tags to rise.
    table.insert(table.begin() + 1, {"", L"", kDriveTypeData, 0x1A, 0, 0});
    return table;
}

// The device side over the simulated volumes: the data volumes are counted from the drive
// table as the device counts them, and the lock of the selected volume locks its FAT view.
class SimVolumeAccess final : public CKrHdsVolumeAccess {
public:
    SimVolumeAccess(const CKrConfigInfo& config, std::vector<sim::FatVolume*> volumes)
        : m_volumes(std::move(volumes)) {
        // The expected tag moves with the count. The row tagged 0x0A raises m_count to 1, which
        // makes 0x1A the next tag looked for. A gap in the tags ends the count even if later data
        // rows follow.
        for (const auto& row : config.GetDriveTable()) {
            if (row.type == kDriveTypeData &&
                row.tag == kTagFirstDataDrive + kDataVolumeTagStep * m_count) {
                ++m_count;
            }
        }
    }
    uint8_t GetProtocolVersion() override { return 4; }
    int GetDataVolumeCount() override { return m_count; }
    int Lock() override {
        ops.push_back("Lock");
        // The failure comes before SetLocked, so the volume keeps the lock state it had. The
        // default of -1 matches no volume index, so locks succeed unless a test sets failLockOf.
        if (failLockOf == m_selected) {
            return kErrCannotLock;
        }
        m_volumes[m_selected]->SetLocked(true);
        return 0;
    }
    int Unlock() override {
        m_volumes[m_selected]->SetLocked(false);
        return 0;
    }
    int Open() override { return 0; }
    int Close() override { return 0; }
    int SelectVolume(int index) override {
        // Lock, Unlock and ReadVolumeSector index m_volumes with this value, so it must stay below
        // the number of volumes handed to the constructor.
        m_selected = index;
        return 0;
    }
    int Dismount() override { return 0; }
    // Volume 0 is D and volume 1 is E. SetUp registers the volumes with the file access under the
    // same letters, and the two must agree.
    wchar_t GetDriveLetter() override { return static_cast<wchar_t>(L'D' + m_selected); }
    int WriteRecoverImage() override { return kErrNotSupported; }
    // The selected volume's own bytes, as its sectors read over the device.
    int ReadVolumeSector(uint32_t lba, std::vector<uint8_t>* sector) override {
        constexpr size_t kSectorBytes = 512;
        const sim::FatVolume& v = *m_volumes[m_selected];
        std::ifstream in(v.Image(), std::ios::binary);
        sector->assign(kSectorBytes, 0);
        // Widened to 64 bits before the multiplication: sector 8388608 starts at 4 GiB, which a
        // 32-bit product would wrap to 0.
        in.seekg(static_cast<std::streamoff>(v.ByteOffset() + uint64_t{lba} * kSectorBytes));
        // A read past the end of the image sets the stream's fail bit, so a partial sector counts
        // as an error, not as data padded with zeros.
        return in.read(reinterpret_cast<char*>(sector->data()), kSectorBytes)
                   ? 0
                   : kErrCannotReadSector;
    }

    // The player is known by its USB device's serial number: its protocol tells none.
    std::string GetUsbSerialNumber() override { return "SIM-0001"; }

    int failLockOf = -1;
    std::vector<std::string> ops;

private:
    std::vector<sim::FatVolume*> m_volumes;
    int m_count = 0;
    int m_selected = 0;
};

// A missing file gives an empty string, just as an empty file does, so compare the result with
// non-empty content.
std::string ReadHostFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int HostFatAttributes(const fs::path& p) {
    unsigned char stored = 0;
    // getxattr returns the size of the value. A missing attribute, or one longer than the one-byte
    // buffer, gives -1, which keeps "nothing stored" apart from a stored attribute byte of 0.
    return getxattr(p.c_str(), plat::lnx::kFatAttributesXattr, &stored, 1) == 1 ? stored : -1;
}

// Runs each test on two fresh images in a folder of its own. The parameter is the FAT width, 16 or
// 32, and goes to the formatter as it is. A failed assertion in SetUp keeps the test body from
// running.
class HdsSimTest : public ::testing::TestWithParam<int> {
protected:
    HdsSimTest() : config(TwoDataVolumeTable()), engine(&config) {}

    void SetUp() override {
        std::string pattern = (fs::path(KRVX_BINARY_DIR) / "hds-sim-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer, so pattern holds the real folder
        // name afterwards. That is why root is set from it only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        work = root / "work";
        fs::create_directory(work);
        for (const char* name : {"data0.img", "data1.img"}) {
            std::string error;
            ASSERT_TRUE(sim::MakeFatImage(root / name, Bytes(), GetParam(), &error)) << error;
        }
        volume0 = std::make_unique<sim::FatVolume>(root / "data0.img");
        volume1 = std::make_unique<sim::FatVolume>(root / "data1.img");
        // Locked by the update before these steps, as the device leaves them.
        volume0->SetLocked(true);
        volume1->SetLocked(true);
        host = std::make_unique<plat::lnx::PosixFileAccess>(work, nullptr);
        files = std::make_unique<sim::SimFileAccess>(host.get());
        // These letters must match SimVolumeAccess::GetDriveLetter, since the transfer gets the
        // letter from the device and the files from here.
        files->AddVolume(L'D', volume0.get());
        files->AddVolume(L'E', volume1.get());
        device = std::make_unique<SimVolumeAccess>(
            config, std::vector<sim::FatVolume*>{volume0.get(), volume1.get()});
        engine.SetProgress(&progress);
        engine.SetLogger(&logger);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not turn into a test failure.
        fs::remove_all(root, ec);
    }

    uint64_t Bytes() const { return GetParam() == 32 ? kFat32Bytes : kFat16Bytes; }
    // Builds a new transfer for each call. A restore therefore cannot lean on members filled by
    // the save and has to find the files in the work folder, as a later update run would.
    CKrHdsTransfer Transfer() { return CKrHdsTransfer(&engine, device.get(), files.get()); }

    // Plants through mtools with the volume open, then locks it again.
    void Plant(sim::FatVolume& v, const char* path, const std::string& data, uint32_t attrs) {
        v.SetLocked(false);
        // A failed assertion leaves this helper only: the volume then stays unlocked and the
        // calling test goes on.
        ASSERT_TRUE(v.Plant(path, data, attrs)) << path;
        v.SetLocked(true);
    }
    // One file for each rule of the save. Hidden .hds files in the root are taken (a, b), a
    // visible one is not (c). A folder whose own name ends in .hds is entered (x.hds), another is
    // not, even for a hidden .hds file inside it (data).
    void PlantLicences() {
        Plant(*volume0, "a.hds", licenceA, plat::kFileAttrHidden | plat::kFileAttrArchive);
        Plant(*volume0, "b.hds", "licence b", plat::kFileAttrHidden | plat::kFileAttrReadOnly);
        Plant(*volume0, "c.hds", "visible, not licence data", plat::kFileAttrArchive);
        Plant(*volume0, "x.hds/y.hds", "licence y", plat::kFileAttrHidden);
        Plant(*volume0, "data/z.hds", "in a folder the save does not enter", plat::kFileAttrHidden);
    }
    // Makes a new, empty file system in the same image file, standing for the erase and format
    // between save and restore. The FatVolume object is kept, so settings such as FailFilesAfter
    // are not reset here.
    void Reformat(sim::FatVolume& v) {
        std::string error;
        ASSERT_TRUE(sim::MakeFatImage(v.Image(), Bytes(), GetParam(), &error)) << error;
    }
    void ExpectClean(sim::FatVolume& v) {
        std::string report;
        EXPECT_TRUE(sim::CheckFatImage(v.Image(), &report)) << report;
    }
    std::vector<std::string> Paths(sim::FatVolume& v) {
        auto paths = v.ListAll();
        // Sorted so that tests can compare whole lists without depending on the order of the
        // folder entries. A folder carries a trailing slash and so sorts just before its contents:
        // "x.hds/", then "x.hds/y.hds".
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    const std::string licenceA = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) {
            // The values run from 0 to 252. As 512 is 2 * 253 + 6, each of the ten sectors starts
            // with a different value (0, 6, 12 and so on), so swapped or repeated sectors change
            // the content.
            s += static_cast<char>(i % 253);  // more than one cluster, every byte value
        }
        return s;
    }();

    // The order of the members matters. The engine takes the address of config, and files and
    // device hold plain pointers to the volumes, so those are declared later and destroyed first.
    CKrConfigInfo config;
    CKrUpdater engine;
    krtest::RecordingProgress progress;
    krtest::RecordingLogger logger;
    fs::path root;
    fs::path work;
    std::unique_ptr<sim::FatVolume> volume0;
    std::unique_ptr<sim::FatVolume> volume1;
    std::unique_ptr<plat::lnx::PosixFileAccess> host;
    std::unique_ptr<sim::SimFileAccess> files;
    std::unique_ptr<SimVolumeAccess> device;
};

TEST_P(HdsSimTest, HdsFilesSurviveAReformatWithContentAndAttributes) {
    PlantLicences();

    // The argument chooses the direction: 0 saves from the player to the host, 1 restores from the
    // host to the player.
    ASSERT_EQ(Transfer().SaveRestoreHds(0), 0);

    // On the host: the hidden files only, owner-only, attributes kept.
    const fs::path hds = work / "HDS";
    EXPECT_EQ(ReadHostFile(hds / "a.hds"), licenceA);
    EXPECT_EQ(ReadHostFile(hds / "x.hds" / "y.hds"), "licence y");
    EXPECT_EQ(HostFatAttributes(hds / "b.hds"), plat::kFileAttrHidden | plat::kFileAttrReadOnly);
    EXPECT_FALSE(fs::exists(hds / "c.hds"));
    EXPECT_FALSE(fs::exists(hds / "data"));
    // Masking with perms::all leaves the nine read, write and execute bits. The folder must be
    // 0700 and the file below 0600, so that other users of the host cannot read the licences.
    EXPECT_EQ(fs::status(hds).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(hds / "a.hds").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(volume0->IsLocked()) << "volume 0 stays locked for the erase";

    // From here on the volume is empty, so whatever the checks below find on it can only have come
    // from the host copies.
    Reformat(*volume0);
    ASSERT_EQ(Transfer().SaveRestoreHds(1), 0);

    // The whole list is compared, so c.hds and data/z.hds, which the save left out, must not turn
    // up here.
    EXPECT_EQ(Paths(*volume0),
              (std::vector<std::string>{"a.hds", "b.hds", "x.hds/", "x.hds/y.hds"}));
    EXPECT_EQ(volume0->ReadFile("a.hds"), licenceA);
    EXPECT_EQ(volume0->ReadFile("x.hds/y.hds"), "licence y");
    EXPECT_EQ(volume0->Attributes("a.hds"), plat::kFileAttrHidden | plat::kFileAttrArchive);
    EXPECT_EQ(volume0->Attributes("b.hds"), plat::kFileAttrHidden | plat::kFileAttrReadOnly);
    // Exactly hidden: the archive attribute that systems commonly set on a newly written FAT file
    // must not remain on a file that did not have it.
    EXPECT_EQ(volume0->Attributes("x.hds/y.hds"), plat::kFileAttrHidden);
    ExpectClean(*volume0);
    EXPECT_FALSE(fs::exists(hds)) << "the host copies go once every file is back";
}

// SetOpenable blocks the file view, while ReadVolumeSector still reads the image. The transfer can
// thus tell a FAT volume it failed to open from one that holds no file system, and has to report
// an error instead of an empty save.
TEST_P(HdsSimTest, SaveOfAVolumeThatCannotBeOpenedFailsAndThePlayerKeepsItsFiles) {
    PlantLicences();
    volume0->SetOpenable(false);

    // Its sectors hold a FAT file system: what the system cannot open may hold every file.
    EXPECT_EQ(Transfer().SaveRestoreHds(0), kErrCannotReadSector);

    volume0->SetOpenable(true);
    volume0->SetLocked(false);
    EXPECT_EQ(volume0->ReadFile("a.hds"), licenceA);
    EXPECT_EQ(volume0->Attributes("b.hds"), plat::kFileAttrHidden | plat::kFileAttrReadOnly);
}

TEST_P(HdsSimTest, RestoreOntoAVolumeThatRunsFullKeepsTheHostCopiesForTheNextRestore) {
    PlantLicences();
    ASSERT_EQ(Transfer().SaveRestoreHds(0), 0);
    Reformat(*volume0);
    // One file may be written and the next one fails. With three licences saved, the restore
    // breaks off part of the way through.
    volume0->FailFilesAfter(1);

    EXPECT_EQ(Transfer().SaveRestoreHds(1), kErrCannotWriteFirmwareData);
    const fs::path hds = work / "HDS";
    // All three copies must still be there, the one that already reached the player included: the
    // host folder goes as a whole or not at all.
    EXPECT_EQ(ReadHostFile(hds / "a.hds"), licenceA);
    EXPECT_EQ(ReadHostFile(hds / "b.hds"), "licence b");
    EXPECT_EQ(ReadHostFile(hds / "x.hds" / "y.hds"), "licence y");
    EXPECT_TRUE(logger.Contains(L"    The HDS files are kept in " + hds.wstring() + L"."));

    // A later restore (the next update run) finds them and completes the job.
    volume0->FailFilesAfter(-1);
    // The volume is not formatted again in between, so this restore also has to cope with the file
    // that the first attempt left behind.
    ASSERT_EQ(Transfer().SaveRestoreHds(1), 0);
    EXPECT_EQ(Paths(*volume0),
              (std::vector<std::string>{"a.hds", "b.hds", "x.hds/", "x.hds/y.hds"}));
    EXPECT_FALSE(fs::exists(hds));
    ExpectClean(*volume0);
}

TEST_P(HdsSimTest, SecondVolumeGetsTheRecoverFolder) {
    fs::create_directories(work / "recover" / "docs");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the transfer reads it.
    std::ofstream(work / "recover" / "music.mp3") << "song";
    std::ofstream(work / "recover" / "docs" / "readme.txt") << "text";
    // A name without a dot would be missed by a listing that searches for "*.*" literally.
    std::ofstream(work / "recover" / "noext") << "plain";
    Plant(*volume0, "keep.txt", "volume 0 is not touched", plat::kFileAttrArchive);

    ASSERT_EQ(Transfer().TransferSecondDataDriveContent(), 0);

    volume1->SetLocked(false);
    // The content of the recover folder lands in the root of the volume. The name "recover" itself
    // must not appear there.
    EXPECT_EQ(Paths(*volume1),
              (std::vector<std::string>{"docs/", "docs/readme.txt", "music.mp3", "noext"}));
    EXPECT_EQ(volume1->ReadFile("docs/readme.txt"), "text");
    EXPECT_EQ(volume1->Attributes("music.mp3"), plat::kFileAttrArchive);
    ExpectClean(*volume1);
    volume0->SetLocked(false);
    EXPECT_EQ(Paths(*volume0), (std::vector<std::string>{"keep.txt"}));
    EXPECT_EQ(progress.Calls().front(), (krtest::ProgressCall{"SetStage", 73, 3}));
}

TEST_P(HdsSimTest, SecondVolumeThatRunsFullIsMinus13) {
    fs::create_directories(work / "recover");
    for (const char* name : {"1.bin", "2.bin", "3.bin"}) {
        std::ofstream(work / "recover" / name) << name;
    }
    volume1->FailFilesAfter(2);
    EXPECT_EQ(Transfer().TransferSecondDataDriveContent(), kErrCannotWriteFirmwareData);
    volume1->SetLocked(false);
    // Only the number is checked, not the names, so the test does not depend on the order in which
    // the host folder is copied.
    EXPECT_EQ(Paths(*volume1).size(), 2u);
    ExpectClean(*volume1);
}

TEST_P(HdsSimTest, SecondVolumeThatCannotBeLockedIsMinus31AndGetsNothing) {
    fs::create_directories(work / "recover");
    std::ofstream(work / "recover" / "f.bin") << "content";
    // SimVolumeAccess::Lock now refuses volume 1. The transfer has to stop there with the lock
    // error, before it writes a file.
    device->failLockOf = 1;
    EXPECT_EQ(Transfer().TransferSecondDataDriveContent(), kErrCannotLock);
    volume1->SetLocked(false);
    EXPECT_TRUE(volume1->ListAll().empty());
}

// Adds an empty file with a long name straight into the root folder of a FAT image, the way
// another system writes it: long-name entries of UTF-16 text, then the short entry. mtools
// cannot write names this long itself.
void AddLongNamedFile(const fs::path& image, const std::u16string& name, const char shortName[11],
                      uint8_t attributes) {
    // Opening for both reading and writing keeps the existing image; opening for output alone
    // would truncate it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> boot(512);
    f.read(reinterpret_cast<char*>(boot.data()), 512);
    // The bytes are widened before the shift and joined low byte first, as FAT stores its numbers,
    // whatever the byte order of the host.
    const auto le16 = [&](size_t at) { return uint32_t{boot[at]} | (uint32_t{boot[at + 1]} << 8); };
    const auto le32 = [&](size_t at) { return le16(at) | (le16(at + 2) << 16); };
    const uint32_t bps = le16(11);
    const uint32_t spc = boot[13];
    const uint32_t reserved = le16(14);
    const uint32_t fats = boot[16];
    uint64_t root = 0;
    // The 16-bit FAT size is zero on FAT32, which keeps its size in a wider field. With 4 reserved
    // sectors and 2 FATs of 32 sectors, the FAT16 root starts at sector 68, byte 34816.
    if (le16(22) != 0) {  // FAT16: the root folder follows the FATs
        root = uint64_t{reserved + fats * le16(22)} * bps;
    } else {  // FAT32: the root folder is a cluster
        // Clusters are numbered from 2, so cluster 2 lies directly behind the FATs. With 32
        // reserved sectors, 2 FATs of 1000 sectors and the root in cluster 2, it starts at sector
        // 2032, byte 1040384.
        root = (uint64_t{reserved + fats * le32(36)} + (le32(44) - 2) * spc) * bps;
    }
    std::vector<uint8_t> units;
    for (char16_t c : name) {
        units.push_back(static_cast<uint8_t>(c));
        units.push_back(static_cast<uint8_t>(c >> 8));
    }
    // A long-name entry holds 13 UTF-16 units. A name that does not fill its last entry gets one
    // zero unit, then 0xFFFF units. The 204 units of the name used below become 205, then 208,
    // which makes 16 entries.
    if (name.size() % 13 != 0) {
        units.push_back(0);
        units.push_back(0);
    }
    while (units.size() % 26 != 0) {
        units.push_back(0xFF);
    }
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        // Rotates the 8-bit sum right by one, then adds the next character. For "KA" it is 0x4B,
        // then 0xA5 + 0x41 = 0xE6. Readers drop a long name whose stored sum does not match the
        // short entry behind it.
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) +
                                   static_cast<uint8_t>(shortName[i]));
    }
    std::vector<std::vector<uint8_t>> entries;
    const size_t parts = units.size() / 26;
    // The parts go to disk in reverse, the last one first and marked with 0x40. For 16 parts the
    // first bytes are 0x50, 0x0F, 0x0E and so on down to 0x01. Counting down to 1 also keeps the
    // unsigned k from wrapping.
    for (size_t k = parts; k >= 1; --k) {
        std::vector<uint8_t> e(32, 0);
        const uint8_t* u = units.data() + (k - 1) * 26;
        e[0] = static_cast<uint8_t>(k | (k == parts ? 0x40 : 0));
        // The 26 bytes of a part are split 10, 12 and 4 around the fields that older readers
        // expect in a folder entry. Bytes 12, 26 and 27 stay zero.
        std::copy(u, u + 10, e.begin() + 1);
        e[11] = 0x0F;
        e[13] = sum;
        std::copy(u + 10, u + 22, e.begin() + 14);
        std::copy(u + 22, u + 26, e.begin() + 28);
        entries.push_back(e);
    }
    // The short entry must directly follow its long-name entries. Its start cluster and size stay
    // zero, which is how FAT describes an empty file. The short name is 11 characters padded with
    // spaces, without a dot.
    std::vector<uint8_t> last(32, 0);
    std::copy(shortName, shortName + 11, last.begin());
    last[11] = attributes;
    entries.push_back(last);
    uint64_t at = root;
    for (;; at += 32) {  // the first free slot of a fresh root folder
        uint8_t first = 0;
        f.seekg(static_cast<std::streamoff>(at));
        f.read(reinterpret_cast<char*>(&first), 1);
        // A first byte of zero marks the end of the folder. Entries in use or deleted have another
        // value and are stepped over.
        if (first == 0) {
            break;
        }
    }
    f.seekp(static_cast<std::streamoff>(at));
    for (const auto& e : entries) {
        f.write(reinterpret_cast<const char*>(e.data()), 32);
    }
}

// FAT holds names that mtools takes as wildcards and names longer than a host's 255 bytes: the
// file view lists them with their attributes and copies them as a real volume does. A licence
// file whose name no host folder can hold stops the save, so that nothing is erased.
TEST_P(HdsSimTest, NamesWithWildcardCharactersAreSavedAndRestored) {
    // Taken as a pattern, "[x].hds" would match a file called "x.hds" and miss this one.
    Plant(*volume0, "[x].hds", "licence x", plat::kFileAttrHidden);
    Plant(*volume0, "[d].hds/[y] a.hds", "licence y", plat::kFileAttrHidden);
    ASSERT_EQ(Transfer().SaveRestoreHds(0), 0);
    EXPECT_EQ(ReadHostFile(work / "HDS" / "[x].hds"), "licence x");
    EXPECT_EQ(ReadHostFile(work / "HDS" / "[d].hds" / "[y] a.hds"), "licence y");
    Reformat(*volume0);
    ASSERT_EQ(Transfer().SaveRestoreHds(1), 0);
    volume0->SetLocked(false);
    EXPECT_EQ(Paths(*volume0),
              (std::vector<std::string>{"[d].hds/", "[d].hds/[y] a.hds", "[x].hds"}));
    EXPECT_EQ(volume0->Attributes("[d].hds/[y] a.hds"), plat::kFileAttrHidden);
    ExpectClean(*volume0);
}

TEST_P(HdsSimTest, ALicenceNameLongerThanAnyHostNameIsListedWholeAndStopsTheSave) {
    if (GetParam() == 32) {
        GTEST_SKIP() << "the FAT32 root here is one 512-byte cluster, too small for the name";
    }
    Plant(*volume0, "a.hds", "licence a", plat::kFileAttrHidden);
    // Needed for List and OpenFile below. AddLongNamedFile itself writes to the image file and
    // does not go through the volume's lock.
    volume0->SetLocked(false);
    // 200 characters of three bytes each: 604 bytes, one FAT name all the same.
    const std::u16string longName = std::u16string(200, u'\u6F22') + u".hds";
    std::string longUtf8;
    for (int i = 0; i < 200; ++i) {
        longUtf8 += "\xE6\xBC\xA2";
    }
    longUtf8 += ".hds";
    AddLongNamedFile(volume0->Image(), longName, "KANJI~1 HDS",
                     plat::kFileAttrHidden | plat::kFileAttrArchive);
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(volume0->OpenRoot()->List(&entries), plat::FsResult::kOk);
    // Looks for the complete UTF-8 name. A listing that cut it to 255 bytes or fell back to the
    // short name would not match.
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const plat::DirEntry& e) { return e.name == longUtf8; });
    ASSERT_NE(found, entries.end()) << "listed by its whole name";
    EXPECT_EQ(found->kind, plat::EntryKind::kFile);
    EXPECT_EQ(found->attributes, plat::kFileAttrHidden | plat::kFileAttrArchive);
    std::unique_ptr<plat::FileReader> reader;
    EXPECT_EQ(volume0->OpenRoot()->OpenFile(longUtf8, &reader), plat::FsResult::kOk);

    // Back to the locked state in which SetUp hands the volumes to the transfer.
    volume0->SetLocked(true);
    EXPECT_EQ(Transfer().SaveRestoreHds(0), kErrCannotWriteFirmwareData);
}

// The formatter puts the volume behind a partition table: the file view finds it there and
// writes inside it, never over the table.
TEST(FatVolumeFilesTest, AVolumeBehindAPartitionTableIsFoundAndWrittenInPlace) {
    std::string pattern = (fs::path(KRVX_BINARY_DIR) / "fat-mbr-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path image = dir / "drive.img";
    constexpr uint32_t kStartSector = 2048;
    // The offset is given in sectors and the size in blocks of 1024 bytes, so this makes a 16 MiB
    // volume that starts 1 MiB into the file.
    ASSERT_EQ(sim::RunTool({"mkfs.fat", "-C", "--offset=" + std::to_string(kStartSector),
                            image.string(), "16384"},
                           {}, nullptr),
              0);
    std::vector<unsigned char> mbr(512, 0);
    mbr[0x1BE + 4] = 0x06;  // FAT16
    // The start sector is stored low byte first: 2048 is 0x800 and becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) {
        mbr[0x1BE + 8 + i] = static_cast<unsigned char>(kStartSector >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    {
        // The inner block closes the stream, so the table is in the file before
        // FindFatVolumeOffset reads it.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(mbr.data()), 512);
    }

    const auto offset = sim::FindFatVolumeOffset(image);
    // An empty optional compares unequal, so a volume that was not found stops the test here,
    // before offset is dereferenced. The expected value is 2048 * 512 = 1048576.
    ASSERT_EQ(offset, uint64_t{kStartSector} * 512);
    sim::FatVolume volume(image, *offset);
    ASSERT_TRUE(volume.Plant("x.hds/y.hds", "licence", plat::kFileAttrHidden));
    auto root = volume.OpenRoot();
    std::unique_ptr<plat::Directory> sub;
    ASSERT_EQ(root->OpenFolder("X.HDS", &sub), plat::FsResult::kOk) << "FAT ignores case";
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(sub->List(&entries), plat::FsResult::kOk);
    // A FAT subfolder also stores entries for "." and "..". One entry here means that the listing
    // leaves them out.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "y.hds");
    EXPECT_EQ(entries[0].attributes, plat::kFileAttrHidden);

    std::ifstream in(image, std::ios::binary);
    std::vector<unsigned char> first(512);
    in.read(reinterpret_cast<char*>(first.data()), 512);
    // Plant has written to the image since the table was put there. A write that ignored the
    // volume's offset would have landed on this sector.
    EXPECT_EQ(first, mbr);
    EXPECT_EQ(sim::FindFatVolumeOffset(dir / "missing.img"), std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Runs every HdsSimTest case once per FAT width, with names that end in Fat16 or Fat32.
INSTANTIATE_TEST_SUITE_P(Fat, HdsSimTest, ::testing::Values(16, 32),
                         [](const auto& param) { return "Fat" + std::to_string(param.param); });

}  // namespace
