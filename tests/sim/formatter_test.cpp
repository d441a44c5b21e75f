// The formatter against the simulated mass-storage player: the volume is partitioned and
// formatted through the transport on the physical drive, and fsck.fat and mtools read what
// arrived on the player's disk.
#include "core/formatter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/services.h"
#include "plat/text.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "tests/support/fat_check.h"
#include "tests/support/image_builder.h"
#include "tests/support/needs_root.h"
#include "tests/support/recording_progress.h"
#include "tests/support/spy_block_devices.h"
#include "tests/support/test_access.h"

namespace {

constexpr char kLabel[] = "MORVANE";
constexpr uint32_t kLabelLength = 7;
constexpr uint8_t kFirstDataTag = 0x0A;
constexpr uint8_t kSecondDataTag = 0x1A;

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A player whose data volumes have these sizes (in sectors).
sim::PlayerState PlayerWithVolumes(const std::vector<uint64_t>& sectors, uint32_t sectorSize) {
    sim::PlayerState state = sim::PlayerState::Factory();
    std::vector<sim::Drive> drives;
    uint8_t number = 0;
    for (const sim::Drive& d : state.drives) {
        if (d.type != 0) {
            drives.push_back(d);
            number = std::max<uint8_t>(number, static_cast<uint8_t>(d.number + 1));
        }
    }
    for (size_t i = 0; i < sectors.size(); ++i) {
        sim::Drive d;
        d.number = number++;
        d.type = 0;
        d.tag = static_cast<uint8_t>(kFirstDataTag + 0x10 * i);
        d.sizeBytes = sectors[i] * sectorSize;
        d.sectorSize = sectorSize;
        drives.push_back(d);
    }
    state.drives = drives;
    return state;
}

class FormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = plat::InstallServices({.clock = &m_clock});
        m_updater.SetProgress(&m_progress);
        krtest::TestAccess::SetMode(m_updater, kModeHostlinkMsc);
    }
    void TearDown() override { (void)plat::InstallServices(m_previous); }

    std::shared_ptr<sim::SimPlayer> Plug(const std::vector<uint64_t>& sectors,
                                         uint32_t sectorSize = 512) {
        auto player = std::make_shared<sim::SimPlayer>(PlayerWithVolumes(sectors, sectorSize));
        m_bus.Plug(player);
        return player;
    }

    // Selects and locks volume `index`, as the mass-storage device has done before it formats.
    void SelectVolume(int index) {
        ASSERT_EQ(m_transport.FindVolume(index, 0), 0);
        ASSERT_EQ(m_transport.Open(), 0);
        ASSERT_EQ(m_transport.Lock(0), 0);
        m_progress.Clear();
    }

    int Format(int mediaUninitialized = 1, uint8_t volumeIndex = 0) {
        CKrFormatter formatter(&m_updater, nullptr, &m_transport);
        return formatter.Format(mediaUninitialized, kLabel, kLabelLength, volumeIndex);
    }

    sim::DriveStore* Disk(const std::shared_ptr<sim::SimPlayer>& player, int lun = 0) {
        return m_bus.DiskStore(m_bus.LetterOf(player, lun));
    }

    // The formatted disk as an image file the checkers can read.
    std::filesystem::path DumpDisk(sim::DriveStore* store, uint32_t sectorSize) {
        const auto image = m_dir.Path() / "disk.img";
        const bool ok = krtest::DumpFormattedDisk(
            [store](uint64_t offset, uint8_t* out, uint64_t length) {
                return store->Read(offset, out, length);
            },
            store->Size(), sectorSize, image);
        EXPECT_TRUE(ok);
        return image;
    }

    std::vector<uint8_t> Sector(sim::DriveStore* store, uint64_t lba, uint32_t sectorSize = 512) {
        std::vector<uint8_t> out(sectorSize);
        EXPECT_TRUE(store->Read(lba * sectorSize, out.data(), sectorSize));
        return out;
    }

    // Steps taken, without the idle passes the transport makes while a request runs.
    int Steps() const {
        int n = 0;
        for (const auto& call : m_progress.CallsWithoutIdleSteps()) {
            n += call.method == "StepStage" ? call.a : 0;
        }
        return n;
    }

    std::vector<krtest::ProgressCall> Stages() const {
        std::vector<krtest::ProgressCall> out;
        for (const auto& c : m_progress.Calls()) {
            if (c.method == "SetStage" || c.method == "SetIndexedStage") {
                out.push_back(c);
            }
        }
        return out;
    }

    plat::ScaledClock m_clock{1000};
    plat::Services m_previous;
    sim::MscBus m_bus;
    krtest::SpyBlockDevices m_spy{&m_bus};
    plat::ScopedServices m_backend{plat::Services{.volumes = &m_bus, .blockDevices = &m_spy}};
    CKrConfigInfo m_config;
    CKrUpdater m_updater{&m_config};
    krtest::RecordingProgress m_progress;
    CKrScsi_Nt m_transport{&m_updater};
    krtest::TempDir m_dir;
};

TEST_F(FormatterTest, Fat16OnTheWholeDiskAtAbsoluteSectors) {
    m_config.SetFileSystem(kFileSystemAuto);
    auto player = Plug({1000000});
    SelectVolume(0);
    m_spy.ResetCounters();
    ASSERT_EQ(Format(), 0);

    sim::DriveStore* disk = Disk(player);
    const auto mbr = Sector(disk, 0);
    EXPECT_EQ(mbr[446 + 4], 0x06);
    EXPECT_EQ(Le32(&mbr[446 + 8]), 50u);
    const auto bs = Sector(disk, 50);  // the boot sector at the partition's first sector
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bs[54]), 8), "FAT16   ");
    EXPECT_EQ(Sector(disk, 49), std::vector<uint8_t>(512, 0));  // the first track is zeroed
    const auto fat1 = Sector(disk, 51);
    const auto fat2 = Sector(disk, 113);
    for (const auto& fat : {fat1, fat2}) {
        EXPECT_EQ(std::vector<uint8_t>(fat.begin(), fat.begin() + 5),
                  (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x00}));
    }
    const auto root = Sector(disk, 175);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 12),
              std::string("MORVANE    \x08", 12));

    // 8 stages; the two steps of READ CAPACITY and the layout come first.
    const std::vector<krtest::ProgressCall> stages = {
        {"SetStage", 53, 2},           {"SetStage", 54, 2}, {"SetStage", 54, 2},
        {"SetStage", 52, 2},           {"SetStage", 55, 2}, {"SetIndexedStage", 56, 2, 1},
        {"SetIndexedStage", 56, 2, 2}, {"SetStage", 67, 2}};
    EXPECT_EQ(Stages(), stages);
    const auto calls = m_progress.CallsWithoutIdleSteps();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (krtest::ProgressCall{"StepStage", 1}));
    EXPECT_EQ(calls[1], (krtest::ProgressCall{"StepStage", 1}));
    EXPECT_EQ(Steps(), 2 + 2 * 6);  // every group written and read back

    // Only the metadata went out: MBR and first track, boot sector, two FATs, root directory.
    EXPECT_EQ(m_spy.BytesWritten(), (50 + 1 + 2 * 62 + 64) * 512ull);
    // The partition table was rewritten through the transport on the disk of the volume.
    const auto layout = m_bus.LastLayout(m_bus.LetterOf(player));
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->entries[0].hiddenSectors, 50u);
}

TEST_F(FormatterTest, Fat32ReservedAreaAndFifteenStages) {
    auto player = Plug({1000000});  // FAT32 is the configuration's choice from 256 MiB
    SelectVolume(0);
    ASSERT_EQ(Format(), 0);
    sim::DriveStore* disk = Disk(player);
    const auto bs = Sector(disk, 50);
    EXPECT_EQ(Sector(disk, 56), bs);  // backup boot sector at volume sector 6
    EXPECT_EQ(Sector(disk, 57), Sector(disk, 51));
    EXPECT_EQ(Le32(&Sector(disk, 51)[0]), 0x41615252u);
    const auto fat = Sector(disk, 50 + 32);
    EXPECT_EQ(std::vector<uint8_t>(fat.begin(), fat.begin() + 12),
              (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                    0xFF, 0x0F}));
    EXPECT_EQ(Stages().size(), 15u);
}

// What the checkers say about volumes formatted through the player, over the sizes that
// matter: small, the windows where the layout had to be mended, and beyond 8 GiB.
TEST_F(FormatterTest, CheckersAcceptFormattedVolumes) {
    if (!krtest::FatToolsAvailable()) {
        GTEST_SKIP() << "dosfstools and mtools are not installed (scripts/setup)";
    }
    struct Case {
        const char* what;
        uint64_t sectors;
        uint32_t sectorSize;
        uint8_t fileSystem;
        const char* entries;
        bool mtools;
    };
    const std::vector<Case> cases = {
        {"FAT16 small", 20000, 512, kFileSystemAuto, "16 bit", true},
        {"FAT16 whose cluster was halved", 261500, 512, kFileSystemAuto, "16 bit", true},
        {"FAT16 with a trailing sector", 999999, 512, kFileSystemAuto, "16 bit", true},
        {"FAT16 of 2048-byte sectors", 600000, 2048, kFileSystemAuto, "16 bit", true},
        {"FAT32 chosen from 256 MiB", 1000000, 512, kFileSystemFat32, "32 bit", true},
        {"FAT32 below 65,525 clusters (kept)", 4194304, 512, kFileSystemAuto, "32 bit", false},
        {"FAT32 just below the classic geometry's end", 16515071, 512, kFileSystemAuto, "32 bit",
         true},
        {"FAT32 at 255 heads and 63 sectors", 16515072, 512, kFileSystemAuto, "32 bit", true},
        {"FAT32 above 8 GiB", 31000000, 512, kFileSystemAuto, "32 bit", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::MscBus bus;
        plat::ScopedServices backend(bus.AsServices());
        auto player =
            std::make_shared<sim::SimPlayer>(PlayerWithVolumes({c.sectors}, c.sectorSize));
        bus.Plug(player);
        CKrScsi_Nt transport(&m_updater);
        ASSERT_EQ(transport.FindVolume(0, 0), 0);
        ASSERT_EQ(transport.Open(), 0);
        ASSERT_EQ(transport.Lock(0), 0);
        m_config.SetFileSystem(c.fileSystem);
        CKrFormatter formatter(&m_updater, nullptr, &transport);
        ASSERT_EQ(formatter.Format(1, kLabel, kLabelLength, 0), 0);
        (void)transport.Unlock(0);  // the caller's unlock; nothing depends on it here
        (void)transport.Close();

        sim::DriveStore* disk = bus.DiskStore(bus.LetterOf(player));
        ASSERT_NE(disk, nullptr);
        const auto image = DumpDisk(disk, c.sectorSize);
        const auto fsck = krtest::FsckPartition(image, c.sectorSize, m_dir.Path() / "part.img");
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        EXPECT_NE(fsck.output.find(std::string("2 FATs, ") + c.entries + " entries"),
                  std::string::npos)
            << fsck.output;
        EXPECT_EQ(fsck.output.find("label"), std::string::npos) << fsck.output;
        if (!c.mtools) {
            continue;
        }
        const auto label = krtest::MtoolsLabel(image, c.sectorSize);
        EXPECT_NE(label.output.find("Volume label is MORVANE"), std::string::npos) << label.output;
        const auto dir = krtest::MtoolsDir(image, c.sectorSize);
        EXPECT_EQ(dir.exitCode, 0) << dir.output;
        const std::string content(70000, 'k');  // more than one cluster of most layouts
        ASSERT_TRUE(krtest::WriteHostFile(m_dir.Path() / "in.bin", content));
        const auto in =
            krtest::MtoolsCopyIn(image, c.sectorSize, m_dir.Path() / "in.bin", "IN.BIN");
        ASSERT_EQ(in.exitCode, 0) << in.output;
        const auto out =
            krtest::MtoolsCopyOut(image, c.sectorSize, "IN.BIN", m_dir.Path() / "out.bin");
        ASSERT_EQ(out.exitCode, 0) << out.output;
        EXPECT_EQ(krtest::ReadHostFile(m_dir.Path() / "out.bin"), content);
        const auto again = krtest::FsckPartition(image, c.sectorSize, m_dir.Path() / "part.img");
        EXPECT_EQ(again.exitCode, 0) << again.output;
    }
}

TEST_F(FormatterTest, SectorChangedBeforeReadBackEndsTheFormat) {
    auto player = Plug({1000000});
    SelectVolume(0);
    sim::DriveStore* disk = Disk(player);
    // The player changes one byte of the first FAT copy once it has stored it.
    const uint64_t fatOffset = (50 + 32) * 512ull + 100;
    uint64_t writesAfterCorruption = 0;
    bool corrupted = false;
    m_spy.afterWrite = [&](plat::DevHandle, uint64_t offset, uint32_t length) {
        if (corrupted) {
            ++writesAfterCorruption;
        } else if (offset <= fatOffset && fatOffset < offset + length) {
            ASSERT_TRUE(disk->Corrupt(fatOffset));
            corrupted = true;
        }
    };
    EXPECT_EQ(Format(), -57);
    EXPECT_TRUE(corrupted);
    EXPECT_EQ(writesAfterCorruption, 0u);  // nothing after the group that failed
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), -57);
}

TEST_F(FormatterTest, FailuresBeforeAnyWrite) {
    struct Case {
        const char* what;
        uint64_t sectors;
        std::function<void(sim::MscBus&, sim::SimPlayer&, wchar_t)> fault;
        int rc;
    };
    const std::vector<Case> cases = {
        {"READ CAPACITY fails", 1000000,
         [](sim::MscBus&, sim::SimPlayer& p, wchar_t) {
             sim::ScsiFault f;
             f.opcode = 0x25;
             f.sense = sim::StandardSense(0x02, 0x3A);
             p.AddFault(f);
         },
         -23},
        // The reply ends before the block length: no sector size came.
        {"READ CAPACITY cut short before the sector size", 1000000,
         [](sim::MscBus&, sim::SimPlayer& p, wchar_t) {
             sim::ScsiFault f;
             f.kind = sim::ScsiFault::Kind::ShortReply;
             f.opcode = 0x25;
             f.replyLength = 4;
             p.AddFault(f);
         },
         kErrBadRequest},
        {"a volume too small for a layout", 4000, nullptr, -34},
        {"the partition table cannot be written", 1000000,
         [](sim::MscBus& bus, sim::SimPlayer&, wchar_t) {
             bus.FailHostCall(sim::HostCall::SetLayout, 0, 1, 5);
         },
         -25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::MscBus bus;
        krtest::SpyBlockDevices spy(&bus);
        plat::ScopedServices backend(plat::Services{.volumes = &bus, .blockDevices = &spy});
        auto player = std::make_shared<sim::SimPlayer>(PlayerWithVolumes({c.sectors}, 512));
        bus.Plug(player);
        CKrScsi_Nt transport(&m_updater);
        ASSERT_EQ(transport.FindVolume(0, 0), 0);
        ASSERT_EQ(transport.Open(), 0);
        ASSERT_EQ(transport.Lock(0), 0);
        if (c.fault) {
            c.fault(bus, *player, bus.LetterOf(player));
        }
        CKrFormatter formatter(&m_updater, nullptr, &transport);
        EXPECT_EQ(formatter.Format(1, kLabel, kLabelLength, 0), c.rc);
        EXPECT_EQ(spy.BytesWritten(), 0u);
    }
}

TEST_F(FormatterTest, FailedReleaseOfTheFormatLockCountsOnlyForInitialisedMedia) {
    for (int mediaUninitialized : {1, 0}) {
        SCOPED_TRACE(mediaUninitialized);
        sim::MscBus bus;
        plat::ScopedServices backend(bus.AsServices());
        auto player = std::make_shared<sim::SimPlayer>(PlayerWithVolumes({1000000}, 512));
        bus.Plug(player);
        CKrScsi_Nt transport(&m_updater);
        ASSERT_EQ(transport.FindVolume(0, 0), 0);
        ASSERT_EQ(transport.Open(), 0);
        ASSERT_EQ(transport.Lock(0), 0);
        bus.FailHostCall(sim::HostCall::Dismount, 0, 100, 16);  // EBUSY on every try
        CKrFormatter formatter(&m_updater, nullptr, &transport);
        EXPECT_EQ(formatter.Format(mediaUninitialized, kLabel, kLabelLength, 0),
                  mediaUninitialized ? 0 : -40);
    }
}

// The disk written is the one that holds the selected volume: a player whose volume the search
// passes over is never touched, although it is the first disk that answers as a player.
TEST_F(FormatterTest, FormatsTheDiskOfTheSelectedVolumeOnly) {
    auto skipped = Plug({1000000});
    auto selected = Plug({1000000});
    skipped->SetType9Flag(0, false);  // its volume fails the media test: not a candidate
    SelectVolume(0);
    ASSERT_EQ(m_transport.GetDriveLetter(), m_bus.LetterOf(selected));
    ASSERT_EQ(Format(), 0);
    EXPECT_EQ(Sector(Disk(selected), 0)[510], 0x55);
    const auto untouched = Sector(Disk(skipped), 0);
    EXPECT_NE(untouched[510], 0x55);
}

// The image is named as it came from the command line: a file of the host's base folder.
class WriteImageTest : public FormatterTest {
protected:
    int WriteImage(const std::filesystem::path& file) { return WriteImageNamed(file.filename()); }
    int WriteImageNamed(const std::filesystem::path& name) {
        const std::wstring text = name.wstring();
        m_config.SetRecoverImageFile(&text);
        CKrFormatter formatter(&m_updater, nullptr, &m_transport);
        return formatter.WriteImage();
    }

    krtest::ScopedHostFolder m_hostFolder{m_dir.Path()};
};

TEST_F(WriteImageTest, WholeSectorsOfTheFileGoOntoTheSecondVolume) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 1);
    }
    const auto file = m_dir.Path() / "second.img";
    ASSERT_TRUE(krtest::WriteHostFile(file, bytes));
    m_spy.ResetCounters();
    ASSERT_EQ(WriteImage(file), 0);

    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 73, 8}};
    EXPECT_EQ(Stages(), stages);
    EXPECT_EQ(Steps(), 8);  // 3 chunks of 128 sectors and one of 6
    EXPECT_EQ(m_spy.BytesWritten(), 390 * 512u);
    sim::DriveStore* second = Disk(player, 1);
    std::vector<uint8_t> stored(200000);
    ASSERT_TRUE(second->Read(0, stored.data(), stored.size()));
    EXPECT_EQ(0, std::memcmp(stored.data(), bytes.data(), 390 * 512));
    // The last 320 bytes are not a whole sector: the volume keeps what it had there.
    for (size_t i = 390 * 512; i < stored.size(); ++i) {
        ASSERT_EQ(stored[i], second->Fill()) << i;
    }
    // The first volume is not touched.
    EXPECT_EQ(Sector(Disk(player, 0), 0), std::vector<uint8_t>(512, Disk(player, 0)->Fill()));
}

TEST_F(WriteImageTest, MissingFileIsReportedWithItsName) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    const auto file = m_dir.Path() / "no such image.img";
    m_spy.ResetCounters();
    EXPECT_EQ(WriteImage(file), -11);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), -11);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetFileName(), L"no such image.img");
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetDriveTableRow(), CKrError::kNoRow);
    EXPECT_EQ(m_spy.BytesWritten(), 0u);
    // The target was locked before the file was looked at.
    EXPECT_TRUE(m_bus.IsLocked(m_bus.LetterOf(player, 1)));
}

// Only a regular file of the folder that fits the volume is written; anything else is refused
// with the file's name before a sector is written. A FIFO would wait for a writer for ever;
// sectors past the volume's end are not the volume's.
struct RefusedImage {
    const char* what;
    std::string name;
    // Makes it in the host folder `dir`; false when this system cannot.
    std::function<bool(const std::filesystem::path& dir)> make;
};

class RefusedImageTest : public WriteImageTest,
                         public ::testing::WithParamInterface<RefusedImage> {};

TEST_P(RefusedImageTest, IsRefusedWithItsNameAndNothingWritten) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    if (!GetParam().make(m_dir.Path())) {
        // Only a device node needs a right (CAP_MKNOD) that a test run may lack: root's.
        ASSERT_EQ(errno, EPERM);
        KRTEST_SKIP_UNLESS_ROOT();
        GTEST_SKIP() << "cannot make " << GetParam().what << " here";
    }
    m_spy.ResetCounters();
    EXPECT_EQ(WriteImageNamed(GetParam().name), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetErrorCode(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(KrEngineErrors(&m_updater)->GetFileName(), plat::FromUtf8(GetParam().name));
    EXPECT_EQ(m_spy.BytesWritten(), 0u);
}

namespace fs = std::filesystem;

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedImageTest,
    ::testing::Values(
        RefusedImage{"Fifo", "fifo.img",
                     [](const fs::path& d) { return mkfifo((d / "fifo.img").c_str(), 0600) == 0; }},
        RefusedImage{"Link", "link.img",
                     [](const fs::path& d) {
                         fs::create_directories(d / "outside");
                         if (!krtest::WriteHostFile(d / "outside" / "real.img",
                                                    std::string(4096, 'x'))) {
                             return false;
                         }
                         fs::create_symlink(d / "outside" / "real.img", d / "link.img");
                         return true;
                     }},
        RefusedImage{"Folder", "folder.img",
                     [](const fs::path& d) { return fs::create_directory(d / "folder.img"); }},
        RefusedImage{"Device", "null.img",
                     [](const fs::path& d) {
                         return mknod((d / "null.img").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                     }},
        RefusedImage{"OneSectorLargerThanTheVolume", "large.img",
                     [](const fs::path& d) {
                         { std::ofstream f(d / "large.img", std::ios::binary); }
                         fs::resize_file(d / "large.img", 40001ull * 512);  // sparse
                         return true;
                     }},
        RefusedImage{"APath", "outside/real.img",
                     [](const fs::path& d) {
                         fs::create_directories(d / "outside");
                         return krtest::WriteHostFile(d / "outside" / "real.img",
                                                      std::string(4096, 'x'));
                     }}),
    [](const ::testing::TestParamInfo<RefusedImage>& kind) { return kind.param.what; });

TEST_F(WriteImageTest, AFileThatFillsTheVolumeExactlyIsWritten) {
    auto player = Plug({20000, 400});
    SelectVolume(1);
    const auto file = m_dir.Path() / "full.img";
    ASSERT_TRUE(krtest::WriteHostFile(file, std::string(400 * 512, 'y')));
    m_spy.ResetCounters();
    EXPECT_EQ(WriteImage(file), 0);
    EXPECT_EQ(m_spy.BytesWritten(), 400 * 512u);
}

TEST_F(WriteImageTest, ChangedSectorEndsTheCopy) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    const auto file = m_dir.Path() / "second.img";
    ASSERT_TRUE(krtest::WriteHostFile(file, std::string(300 * 512, 'x')));
    sim::DriveStore* second = Disk(player, 1);
    int writes = 0;
    m_spy.afterWrite = [&](plat::DevHandle, uint64_t offset, uint32_t) {
        if (++writes == 2) {
            ASSERT_TRUE(second->Corrupt(offset + 5));
        }
    };
    EXPECT_EQ(WriteImage(file), -57);
    EXPECT_EQ(writes, 2);
}

}  // namespace

namespace {

// A capacity that names no sector size writes nothing: a reply that ends before the block
// length, or a device that says 0.
TEST_F(WriteImageTest, ACapacityCutShortBeforeTheSectorSizeWritesNothing) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    sim::ScsiFault f;
    f.kind = sim::ScsiFault::Kind::ShortReply;
    f.opcode = 0x25;
    f.replyLength = 4;
    player->AddFault(f);
    const auto file = m_dir.Path() / "second.img";
    ASSERT_TRUE(krtest::WriteHostFile(file, std::string(4096, 'x')));
    m_spy.ResetCounters();
    EXPECT_EQ(WriteImage(file), kErrBadRequest);
    EXPECT_EQ(m_spy.BytesWritten(), 0u);
}

TEST_F(WriteImageTest, ACapacityWithASectorSizeOf0WritesNothing) {
    auto player = Plug({20000, 40000});
    SelectVolume(1);
    m_spy.afterPassThrough = [](const plat::ScsiRequest& request, plat::ScsiReply*) {
        if (request.cdb[0] == 0x25 && request.data && request.dataLength >= 8) {
            std::memset(request.data + 4, 0, 4);  // all eight bytes, the block length 0
        }
    };
    const auto file = m_dir.Path() / "second.img";
    ASSERT_TRUE(krtest::WriteHostFile(file, std::string(4096, 'x')));
    m_spy.ResetCounters();
    EXPECT_EQ(WriteImage(file), kErrBadDiskGeometry);
    EXPECT_EQ(m_spy.BytesWritten(), 0u);
    m_spy.afterPassThrough = nullptr;
}

}  // namespace
