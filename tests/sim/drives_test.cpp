// The logical drives against the simulated player: per-drive commands, a firmware image written
// in chunks and read back, the versions stored on the player, the Janus fill and header, and
// what happens when the player reports a sector size of 0 or has no entry for a drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/drive.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/hidden_data_drive.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"
#include "tests/support/request_hold.h"

namespace {

using krtest::Bytes;
using krtest::ProgressCall;

// The drive table of these tests and the player's drives that go with it.
enum : uint8_t {
    // The values are positions in TestDriveTable(): Bind indexes that table with them, and the
    // error record and the progress calls are expected to name them. A row added in the middle has
    // to be added in both places.
    kRowData = 0,
    kRowJanus = 1,
    kRowBoot = 2,    // "boot.qfw", no minimum size
    kRowHost = 3,    // "host.qfw", at least 1,024 KB
    kRowNoFile = 4,  // a system row without an image
    kRowHidden = 5,  // a hidden data drive that is not the Janus drive, without an image
};
// These are the player's own drive numbers, the ones that appear in byte 2 of a command. They
// equal the rows here, and they also equal the positions in TestPlayer's drive list, which the
// test of a zero sector size relies on when it indexes that list with kNumJanus.
enum : uint8_t {
    kNumData = 0,
    kNumJanus = 1,
    kNumBoot = 2,
    kNumHost = 3,
    kNumNoFile = 4,
    kNumHidden = 5,
};
// It has to differ from kTagJanus: a hidden data drive with another tag takes the path of a system
// drive, which the last test shows. The log prints it in lower case, as 0x2b.
constexpr uint8_t kTagHidden = 0x2B;

// Each call builds a new table. The fixture hands one to its configuration and Bind takes the tag
// from another, so the rows must not depend on anything that changes between calls.
std::vector<CKrDriveTableRow> TestDriveTable() {
    return {
        {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
        {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
        {"boot.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
        {"host.qfw", L"Host Link", kDriveTypeSystem, kTagHostlink, 1, 1024},
        {"", L"Host Resource", kDriveTypeSystem, kTagHostResource, 1, 0},
        {"", L"Hidden", kDriveTypeHiddenData, kTagHidden, 0, 0},
    };
}

// The two parameters are what the tests vary. A bootSectorSize of 0 stands for a player that
// reports no usable geometry, and janusBytes sets the Janus sector count, by default 512,000 / 512
// = 1000. Types and tags repeat those of TestDriveTable(), because a drive is matched to its entry
// by both.
sim::PlayerState TestPlayer(uint32_t bootSectorSize = 512, uint64_t janusBytes = 1000 * 512) {
    sim::PlayerState s;
    s.drives = {
        {kNumData, kDriveTypeData, kTagFirstDataDrive, 8ull << 20, 512, {}, {}, ""},
        {kNumJanus, kDriveTypeHiddenData, kTagJanus, janusBytes, 512, {}, {}, ""},
        {kNumBoot, kDriveTypeSystem, kTagBootManager, 1ull << 20, bootSectorSize, {}, {}, ""},
        {kNumHost, kDriveTypeSystem, kTagHostlink, 2ull << 20, 2048, {}, {}, ""},
        {kNumNoFile, kDriveTypeSystem, kTagHostResource, 64 << 10, 512, {}, {}, ""},
        {kNumHidden, kDriveTypeHiddenData, kTagHidden, 64 << 10, 512, {}, {}, ""},
    };
    // 64 MiB is more than the default drives take together, which is under 12 MiB. The size is not
    // raised with janusBytes, so the test with more than 2^32 Janus sectors goes far beyond it.
    s.mediaSizeBytes = 64ull << 20;
    return s;
}

// One simulated player on a bus of its own, found by a transport of an engine that logs and
// reports progress into recorders.
struct Rig {
    // The comma expression plugs the player in before the bus is installed as the services in use,
    // so the bus already holds the player when FindVolume runs in the body. The initialisers run
    // in the order the members are declared, not in the order written here.
    Rig(CKrConfigInfo* config, sim::PlayerState state)
        : player(std::make_shared<sim::SimPlayer>(std::move(state))),
          backend((bus.Plug(player), bus.AsServices())),
          updater(config),
          transport(&updater) {
        updater.SetLogger(&log);
        updater.SetProgress(&progress);
        found = transport.FindVolume(0, 0);
        // Finding the volume leaves its own traces, so the recorders are emptied after it. Tests
        // can then compare whole logs and index the first command as their own.
        player->ClearCommandLog();
        log.Clear();
        progress.Clear();
    }

    // Reads the player's present state, so a change made through Update is seen by the next Bind.
    // An unknown number marks the test as failed and yields a zeroed entry, but the caller carries
    // on.
    KrAllocationEntry EntryOf(uint8_t number) const {
        for (const sim::Drive& d : player->State().drives) {
            if (d.number == number) {
                return KrAllocationEntry{d.number, d.type, d.tag, d.sizeBytes};
            }
        }
        ADD_FAILURE() << "no drive " << int{number};
        return {};
    }

    // Gives a drive its row and tag, as the device does when it is built, and binds it to the
    // player's drive.
    template <typename Drive>
    int Bind(Drive* drive, uint8_t row, uint8_t number) {
        // The image file has to be in the folder before Bind is called, which is why the tests
        // write it first. The result of Init is returned for the test to judge, while a refused
        // row is only noted as a failure here.
        EXPECT_EQ(drive->SetDriveTableRow(row), 0);
        drive->SetTag(TestDriveTable()[row].tag);
        // The entry is a local, so its address is good only for the length of the Init call.
        const KrAllocationEntry entry = EntryOf(number);
        return drive->Init(&transport, &updater, &entry, 0x0003);
    }

    // The drives' own log lines, without the transport's lines about each command.
    std::vector<std::wstring> DriveLines() const {
        std::vector<std::wstring> out;
        for (const std::wstring& l : log.Lines()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Four leading spaces mark a transport line; the drives' own "   FAIL" has three
            // and stays in.
            if (l.rfind(L"    ", 0) != 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    // Keeps the order in which the player received the commands. Refused commands are in the log
    // too: a write whose third chunk is refused gives three records here, not two.
    std::vector<sim::CommandRecord> Commands(uint8_t opcode, uint8_t code) const {
        std::vector<sim::CommandRecord> out;
        for (const sim::CommandRecord& c : player->CommandLog()) {
            if (c.opcode() == opcode && c.code() == code) {
                out.push_back(c);
            }
        }
        return out;
    }

    // Copies the whole drive straight from the simulated store, without sending a command, so it
    // adds nothing to the command log. The number must be that of a drive the player has.
    Bytes DriveBytes(uint8_t number) { return player->Store(number)->ReadAll(); }

    // The order of the members matters. The bus must exist before the services that point into it,
    // and the recorders before the updater that is given their addresses. Destruction runs the
    // other way, so the transport and updater go while their recorders still live.
    std::shared_ptr<sim::SimPlayer> player;
    sim::MscBus bus;
    plat::ScopedServices backend;
    krtest::RecordingLogger log;
    krtest::RecordingProgress progress;
    CKrUpdater updater;
    CKrScsi_Nt transport;
    // Holds what FindVolume returned. Each test that builds a Rig asserts that it is 0 before
    // using the drives, since without a volume later failures would say nothing about them.
    int found = -1;
};

// Shifts the value up by one byte for each byte read, so {0x00, 0x80} with a width of 2 gives 128.
// The width may be 8 at most, or the high bytes fall out. A command that is too short throws from
// at() instead of reading past its end.
uint64_t BigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v = (v << 8) | bytes.at(offset + i);
    }
    return v;
}

// (start sector, sector count, data bytes) of every sector write the player received.
struct SectorRun {
    uint64_t start;
    uint32_t count;
    uint32_t bytes;
    // All three fields are compared, so a run with the right sectors but the wrong amount of data
    // still differs.
    bool operator==(const SectorRun&) const = default;
};
// Lets a failed comparison print its runs as numbers; GoogleTest would otherwise show raw bytes.
std::ostream& operator<<(std::ostream& os, const SectorRun& r) {
    return os << "{" << r.start << ", " << r.count << ", " << r.bytes << "}";
}

// In these commands the start sector stands in bytes 3 to 10 and the count in bytes 11 to 14, high
// byte first. The data length comes from the transfer itself and not from the command, so a
// disagreement between the two shows up.
std::vector<SectorRun> Runs(const std::vector<sim::CommandRecord>& commands) {
    std::vector<SectorRun> out;
    for (const sim::CommandRecord& c : commands) {
        out.push_back(
            {BigEndian(c.cdb, 3, 8), static_cast<uint32_t>(BigEndian(c.cdb, 11, 4)), c.dataLength});
    }
    return out;
}

// Gives the calls of a write that succeeds: the stage announced once with its number of steps,
// then one step for each chunk. Two steps make three calls, and 0 steps leave the announcement
// alone. Failed writes spell out their calls, because fewer steps are taken than were announced.
std::vector<ProgressCall> StageThenSteps(int stage, int steps, int row) {
    std::vector<ProgressCall> calls{{"SetIndexedStage", stage, steps, row}};
    calls.insert(calls.end(), static_cast<size_t>(steps), ProgressCall{"StepStage", 1});
    return calls;
}

class DrivesTest : public ::testing::Test {
protected:
    // The host folder is set from m_folder's path, so m_folder must be declared before it. Drives
    // then look for their image files in a folder that belongs to this test alone.
    DrivesTest() : m_hostFolder(m_folder.Path()), m_config(TestDriveTable()) {}

    // The name must be one that TestDriveTable() gives to a row, or no drive will look for the
    // file. Loops write the same name again and count on the new image taking the place of the old
    // one.
    void WriteImage(const std::string& name, const Bytes& image) {
        krtest::WriteFile(m_folder.Path() / name, image);
    }

    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    CKrConfigInfo m_config;
};

// ---------------------------------------------------------------------------------------------
// Per-drive commands

TEST_F(DrivesTest, EraseIsLoggedFirstAndResetsTheDrive) {
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    // Sixteen zero bytes are put into the store directly. Without them the check for 0xFF
    // everywhere could pass on a drive that no erase had touched.
    ASSERT_TRUE(rig.player->Store(kNumHost)->Write(100, Bytes(16, 0x00).data(), 16));

    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    WriteImage("host.qfw", krtest::TaggedImageOfSize(1000));
    ASSERT_EQ(rig.Bind(&drive, kRowHost, kNumHost), 0);
    EXPECT_EQ(drive.Erase(), 0);
    EXPECT_EQ(rig.DriveLines(), std::vector<std::wstring>{L" Erasing Logical Drive 3."});
    const auto erases = rig.Commands(0xC1, 0x2F);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].cdb[2], kNumHost);
    const Bytes bytes = rig.DriveBytes(kNumHost);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; }));

    // A refused erase is logged the same way and its error comes back unchanged.
    rig.log.Clear();
    // The same opcode and code that the first erase was seen to send above, so the fault catches
    // the next erase.
    sim::ScsiFault fault;
    fault.opcode = 0xC1;
    fault.code = 0x2F;
    rig.player->AddFault(fault);
    EXPECT_EQ(drive.Erase(), kErrScsiCommandFailed);
    EXPECT_EQ(rig.DriveLines(), std::vector<std::wstring>{L" Erasing Logical Drive 3."});
}

TEST_F(DrivesTest, SectorGeometryAndCapacityComeFromThePlayer) {
    Rig rig(&m_config, TestPlayer(2048));
    ASSERT_EQ(rig.found, 0);
    CKrDataDrive data("CKrDataDrive");
    ASSERT_EQ(rig.Bind(&data, kRowData, kNumData), 0);
    CKrSystemDrive boot(0x0409, "CKrSystemDrive");
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(100));
    ASSERT_EQ(rig.Bind(&boot, kRowBoot, kNumBoot), 0);

    uint32_t size = 0;
    uint64_t count = 0;
    ASSERT_EQ(boot.GetSectorSize(&size), 0);
    ASSERT_EQ(boot.GetSectorCount(&count), 0);
    EXPECT_EQ(size, 2048u);
    // 1 MiB in sectors of 2,048 bytes is 512 sectors. The size differs from the usual 512 bytes so
    // that a value assumed instead of asked for would be noticed.
    EXPECT_EQ(count, (1u << 20) / 2048);
    const auto queries = rig.Commands(0xC0, 0x12);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].cdb[2], kNumBoot);
    // Byte 3 chooses what the query returns: 0 asks for the sector size and 4 for the sector
    // count. Two queries in all means that each getter sends one.
    EXPECT_EQ(queries[0].cdb[3], 0);
    EXPECT_EQ(queries[1].cdb[3], 4);

    uint32_t capacity[2] = {0, 0};
    ASSERT_EQ(data.ReadCapacity(capacity), 0);
    // The first value is the address of the last sector, not the number of sectors: 8 MiB / 512 =
    // 16384, less one is 16383.
    EXPECT_EQ(capacity[0], (8u << 20) / 512 - 1);
    EXPECT_EQ(capacity[1], 512u);

    // The data drive reaches the volume's sectors through the transport.
    EXPECT_EQ(data.GetDriveLetter(), rig.bus.LetterOf(rig.player));
    EXPECT_NE(data.GetDriveLetter(), 0);
    // 1,024 bytes are the two sectors of 512 bytes that are written and read back below.
    CKrByteArray out(1024), in(1024);
    for (uint32_t i = 0; i < out.GetCount(); ++i) {
        ASSERT_EQ(out.SetAt(i, static_cast<uint8_t>(i * 7)), 0);
    }
    ASSERT_EQ(data.WriteSectors(&out, 2, 5, 512), 0);
    ASSERT_EQ(data.ReadSectors(&in, 2, 5, 512), 0);
    EXPECT_EQ(in.IsEqual(&out), 1);

    // A drive without a transport has to answer with an empty letter and an error code, not follow
    // the null pointer.
    data.SetTransport(nullptr);
    EXPECT_EQ(data.GetDriveLetter(), 0);
    EXPECT_EQ(data.ReadCapacity(capacity), kErrBadDeviceHandle);
}

TEST_F(DrivesTest, ACommandThatCannotBeBuiltIsNotSent) {
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive boot(0x0409, "CKrSystemDrive");
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(100));
    ASSERT_EQ(rig.Bind(&boot, kRowBoot, kNumBoot), 0);
    uint32_t size = 0;
    // Armed only after Bind, and directly before the call under test, because the next array
    // allocation of any kind uses it up. For the same reason it is armed again before the erase.
    kr_testing::FailNextArrayAllocations(1);  // the command's own buffer
    EXPECT_EQ(boot.GetSectorSize(&size), kErrNoMemory);
    kr_testing::FailNextArrayAllocations(1);
    EXPECT_EQ(boot.Erase(), kErrNoMemory);
    EXPECT_TRUE(rig.player->CommandLog().empty());
}

// ---------------------------------------------------------------------------------------------
// Firmware written in chunks and verified

TEST_F(DrivesTest, ChunkingOverSectorSizesAndImageSizes) {
    // A chunk is 0x10000 bytes at most, or a single sector where the sector is larger. For each
    // case the image is written, compared with the drive's bytes and verified, and log lines,
    // progress calls and commands must all agree on the same chunks.
    struct Case {
        uint32_t sectorSize;
        size_t imageBytes;
        const wchar_t* sectors;       // as the log lines count them
        std::vector<SectorRun> runs;  // what each sector command carries
    };
    // The sector count is rounded up and then cut into chunks. 200,000 bytes in sectors of 512
    // need 391 sectors, which is three chunks of 128 and a rest of 7, and 7 * 512 = 3584 bytes.
    // One byte over a chunk, 0x10001, costs a whole further sector and a second command.
    const std::vector<Case> cases = {
        // 512-byte sectors: 128 to a chunk.
        {512, 0xFFFF, L"0x80(128)", {{0, 128, 0x10000}}},
        {512, 0x10000, L"0x80(128)", {{0, 128, 0x10000}}},
        {512, 0x10001, L"0x81(129)", {{0, 128, 0x10000}, {128, 1, 512}}},
        {512,
         200000,
         L"0x187(391)",
         {{0, 128, 0x10000}, {128, 128, 0x10000}, {256, 128, 0x10000}, {384, 7, 3584}}},
        // 2,048-byte sectors: 32 to a chunk.
        {2048, 0xFFFF, L"0x20(32)", {{0, 32, 0x10000}}},
        {2048, 0x10000, L"0x20(32)", {{0, 32, 0x10000}}},
        {2048, 0x10001, L"0x21(33)", {{0, 32, 0x10000}, {32, 1, 2048}}},
        // Sectors larger than a chunk go one at a time.
        {0x20000, 0x1FFFF, L"0x1(1)", {{0, 1, 0x20000}}},
        {0x20000, 0x20000, L"0x1(1)", {{0, 1, 0x20000}}},
        {0x20000, 0x20001, L"0x2(2)", {{0, 1, 0x20000}, {1, 1, 0x20000}}},
        // Nothing to write.
        {512, 0, L"0x0(0)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.imageBytes << " bytes in sectors of " << c.sectorSize);
        const Bytes image = c.imageBytes == 0 ? Bytes{} : krtest::TaggedImageOfSize(c.imageBytes);
        WriteImage("boot.qfw", image);
        // A new player for each case, since the sector size is fixed when its state is built.
        Rig rig(&m_config, TestPlayer(c.sectorSize));
        ASSERT_EQ(rig.found, 0);
        CKrSystemDrive drive(0x0409, "CKrSystemDrive");
        ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
        // Gives the drive a known content, so that the bytes behind the image can be compared too.
        // The logs are cleared after it, so that the erase line and its command do not count as
        // part of the write.
        ASSERT_EQ(drive.Erase(), 0);
        rig.player->ClearCommandLog();
        rig.log.Clear();

        // A value that no case expects, so that the empty image shows Write setting the count to 0
        // and not just leaving it alone.
        uint32_t steps = 99;
        ASSERT_EQ(drive.Write(&steps), 0);
        EXPECT_EQ(steps, c.runs.size());
        EXPECT_EQ(Runs(rig.Commands(0xC1, 0x23)), c.runs);
        EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
                  StageThenSteps(40, static_cast<int>(c.runs.size()), kRowBoot));
        const std::wstring sectorText = c.sectors;
        EXPECT_EQ(
            rig.DriveLines(),
            (std::vector<std::wstring>{L" Writing boot.qfw to Logical Drive 2, tag: 0x50, type 1. ",
                                       L"  (PASS) Wrote " + sectorText + L" sectors."}));

        // The drive holds the image, 0xFF to the end of its last sector, and the erase value
        // after it.
        Bytes expected = image;
        // One resize covers both the padding of the last sector and the erased rest, as both are
        // 0xFF. For 0x10001 bytes in sectors of 512, the last sector holds one byte of the image
        // and 511 of padding.
        expected.resize(1u << 20, 0xFF);
        EXPECT_EQ(rig.DriveBytes(kNumBoot), expected);

        rig.progress.Clear();
        rig.log.Clear();
        EXPECT_EQ(drive.Verify(), 0);
        // Unlike a write, a verify announces no stage of its own: only the steps are expected.
        EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
                  std::vector<ProgressCall>(c.runs.size(), ProgressCall{"StepStage", 1}));
        EXPECT_EQ(rig.DriveLines(),
                  (std::vector<std::wstring>{
                      L" Verifying boot.qfw on Logical Drive 2, tag: 0x50, type 1. ",
                      L"  (PASS) Verified " + sectorText + L" sectors."}));
        EXPECT_EQ(Runs(rig.Commands(0xC0, 0x13)).size(), c.runs.size());
    }
}

TEST_F(DrivesTest, VersionsAreStoredBeforeTheImageInTheirOrder) {
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(5000, {1, 2, 3}, {4, 5, 6}));
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
    uint32_t steps = 0;
    ASSERT_EQ(drive.Write(&steps), 0);

    const std::vector<sim::CommandRecord> log = rig.player->CommandLog();
    ASSERT_GE(log.size(), 4u);
    // Byte 3 tells the versions apart, 8 for the product and 7 for the component. From byte 4 on,
    // each part takes two bytes, high byte first, so 1, 2, 3 becomes 0, 1, 0, 2, 0, 3.
    const std::vector<uint8_t> product{0xC1, 0x20, kNumBoot, 8, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> component{0xC1, 0x20, kNumBoot, 7, 0, 4, 0, 5,
                                         0,    6,    0,        0, 0, 0, 0, 0};
    EXPECT_EQ(log[0].cdb, product);
    EXPECT_EQ(log[1].cdb, component);
    EXPECT_EQ(log[2].code(), 0x12);  // the sector size
    EXPECT_EQ(log[2].cdb[3], 0);
    EXPECT_EQ(log[3].code(), 0x23);

    // The player keeps them, and the drive reads them back as plain numbers.
    CKrVersionInfo p, m;
    ASSERT_EQ(drive.GetDeviceProductVersion(&p), 0);
    ASSERT_EQ(drive.GetDeviceComponentVersion(&m), 0);
    EXPECT_EQ(p.ToString(), L"001.002.003");
    EXPECT_EQ(m.ToString(), L"004.005.006");
    // Read from the image file this time, not from the player. The same text on both sides shows
    // that the versions went through the command and back unchanged.
    CKrVersionInfo ip, im;
    ASSERT_EQ(drive.GetImageProductVersion(&ip), 0);
    ASSERT_EQ(drive.GetImageComponentVersion(&im), 0);
    EXPECT_EQ(ip.ToString(), L"001.002.003");
    EXPECT_EQ(im.ToString(), L"004.005.006");
}

TEST_F(DrivesTest, AFailureBeforeTheFirstSectorWritesNothing) {
    // Refused: the product version (first), the component version, the sector size query.
    struct Case {
        const char* what;
        uint8_t opcode, code;
        // Counts only commands with this opcode and code. Both versions are sent with 0xC1 0x20,
        // so the first call is the product version and the second the component version.
        int nthCall;
        // Includes the refused command itself. The sector size query comes after both versions,
        // hence 3 for the last case.
        size_t commandsSent;
    };
    for (const Case& c : std::vector<Case>{{"product version", 0xC1, 0x20, 1, 1},
                                           {"component version", 0xC1, 0x20, 2, 2},
                                           {"sector size", 0xC0, 0x12, 1, 3}}) {
        SCOPED_TRACE(c.what);
        WriteImage("boot.qfw", krtest::TaggedImageOfSize(5000));
        Rig rig(&m_config, TestPlayer());
        ASSERT_EQ(rig.found, 0);
        CKrSystemDrive drive(0x0409, "CKrSystemDrive");
        ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
        sim::ScsiFault fault;
        fault.opcode = c.opcode;
        fault.code = c.code;
        fault.nthCall = c.nthCall;
        rig.player->AddFault(fault);

        uint32_t steps = 0;
        EXPECT_EQ(drive.Write(&steps), kErrScsiCommandFailed);
        EXPECT_EQ(rig.player->CommandLog().size(), c.commandsSent);
        EXPECT_EQ(rig.DriveLines(),
                  (std::vector<std::wstring>{
                      L" Writing boot.qfw to Logical Drive 2, tag: 0x50, type 1. ", L"   FAIL"}));
        // The stage is announced with its number of chunks, which cannot be known before the
        // sector size is, so a failure this early reports no progress.
        EXPECT_TRUE(rig.progress.CallsWithoutIdleSteps().empty());
        EXPECT_EQ(KrEngineErrors(&rig.updater)->GetDriveTableRow(), kRowBoot);
    }
}

TEST_F(DrivesTest, AFailedChunkEndsTheWriteAndIsCounted) {
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(200000));
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
    sim::ScsiFault fault;
    fault.opcode = 0xC1;
    fault.code = 0x23;
    // 200,000 bytes make four chunks, so the fault hits one in the middle. The two before it
    // carried 2 * 128 = 256 sectors, the number the log line must give.
    fault.nthCall = 3;
    fault.sense = sim::DeviceErrorSense(sim::kDevErrSectorOutOfBounds);
    rig.player->AddFault(fault);

    uint32_t steps = 0;
    EXPECT_EQ(drive.Write(&steps), kErrScsiCommandFailed);
    EXPECT_EQ(rig.Commands(0xC1, 0x23).size(), 3u);  // no fourth chunk
    EXPECT_EQ(rig.DriveLines().back(), L"  (FAIL) Wrote 0x100(256) of 0x187(391) sectors.");
    EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
              (std::vector<ProgressCall>{
                  {"SetIndexedStage", 40, 4, kRowBoot}, {"StepStage", 1}, {"StepStage", 1}}));
    // The transport recorded the device's answer; the record also names the drive's row.
    const CKrError& record = *KrEngineErrors(&rig.updater);
    EXPECT_EQ(record.GetErrorCode(), kErrScsiCommandFailed);
    EXPECT_EQ(record.GetClassName(), "CKrScsi_Nt");
    EXPECT_EQ(record.GetDriveTableRow(), kRowBoot);
}

// The store is changed after a good write, so the read commands themselves succeed and only the
// comparison can fail. The sectors reported as verified are those of the whole chunks before the
// one that differs.
TEST_F(DrivesTest, AByteChangedOnThePlayerFailsTheVerify) {
    struct Case {
        const char* where;
        uint64_t offset;
        const wchar_t* failLine;
        size_t reads;  // the chunks read: none after the one that differs
    };
    // Sectors 256 to 383 are the third chunk, and the last one starts at sector 384. Offset 200005
    // lies behind the 200,000 bytes of the image but inside its last sector, which ends at 391 *
    // 512 = 200192, so the padding is compared as well.
    for (const Case& c : std::vector<Case>{
             {"first chunk", 1000, L"  (FAIL) Verified 0x0(0) of 0x187(391) sectors.", 1},
             {"third chunk", 256 * 512 + 3, L"  (FAIL) Verified 0x100(256) of 0x187(391) sectors.",
              3},
             {"last, shorter chunk", 384 * 512,
              L"  (FAIL) Verified 0x180(384) of 0x187(391) sectors.", 4},
             {"padding behind the image", 200005,
              L"  (FAIL) Verified 0x180(384) of 0x187(391) sectors.", 4}}) {
        SCOPED_TRACE(c.where);
        WriteImage("boot.qfw", krtest::TaggedImageOfSize(200000));
        Rig rig(&m_config, TestPlayer());
        ASSERT_EQ(rig.found, 0);
        CKrSystemDrive drive(0x0409, "CKrSystemDrive");
        ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
        uint32_t steps = 0;
        ASSERT_EQ(drive.Write(&steps), 0);
        // The mask is applied by XOR, so a mask other than 0 is certain to change the byte,
        // whatever the image holds there.
        ASSERT_TRUE(rig.player->Store(kNumBoot)->Corrupt(c.offset, 0x01));
        rig.log.Clear();
        rig.progress.Clear();
        rig.player->ClearCommandLog();

        EXPECT_EQ(drive.Verify(), kErrVerifyFailed);
        EXPECT_EQ(rig.DriveLines().back(), c.failLine);
        EXPECT_EQ(rig.Commands(0xC0, 0x13).size(), c.reads);
        EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
                  std::vector<ProgressCall>(c.reads - 1, ProgressCall{"StepStage", 1}))
            << "one step for every chunk that matched";
        const CKrError& record = *KrEngineErrors(&rig.updater);
        EXPECT_EQ(record.GetErrorCode(), kErrVerifyFailed);
        // The drive is named here and not the transport, because the device answered every read
        // and it was the drive that found the difference. In the test of a failed chunk it is the
        // other way round.
        EXPECT_EQ(record.GetClassName(), "CKrSystemDrive");
        EXPECT_EQ(record.GetDriveTableRow(), kRowBoot);
        EXPECT_EQ(drive.GetLastError(), 0);  // the drive's own fields are cleared again
    }
}

TEST_F(DrivesTest, TheNextVerifyReadGoesTheMomentTheOneBeforeMatchesWithoutWaitingForItsCaller) {
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(200000));
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
    uint32_t steps = 0;
    ASSERT_EQ(drive.Write(&steps), 0);
    rig.player->ClearCommandLog();

    krtest::NthRequestTold devices(&rig.bus, kVendorRead, kCmdReadLogicalDriveSector, 2);
    // Takes the place of the Rig's services until the end of the test, so that block device
    // requests pass through the watcher. It is declared after the watcher and therefore goes
    // before it.
    plat::ScopedServices spied({.volumes = &rig.bus, .blockDevices = &devices});
    // The text is the transport's own line for a sector read, with its four leading spaces, and 2
    // picks the same read that the watcher looks for. 200,000 bytes give four reads in all.
    krtest::LogHeldUntilBegun log(&devices, L"    Sending Vendor-Specific SCSI Read cmd: 0x13", 2);
    rig.updater.SetLogger(&log);
    EXPECT_EQ(drive.Verify(), 0);
    // The local logger is destroyed before the Rig, so the updater must be given back a logger
    // that outlives it.
    rig.updater.SetLogger(&rig.log);
    EXPECT_TRUE(log.heldUntilBegun) << "the second read waited for its caller";
    EXPECT_EQ(rig.Commands(0xC0, 0x13).size(), 4u);
    EXPECT_EQ(log.Count(), 4) << "each read is still told once";
}

TEST_F(DrivesTest, AVerifyOfADriveWrittenEarlierAsksForTheSectorSize) {
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(70000));
    Rig rig(&m_config, TestPlayer(2048));
    ASSERT_EQ(rig.found, 0);
    {
        // The writer is gone at the end of this block, and with it whatever it learned about the
        // sector size. The drive below is bound anew and has written nothing itself.
        CKrSystemDrive writer(0x0409, "CKrSystemDrive");
        ASSERT_EQ(rig.Bind(&writer, kRowBoot, kNumBoot), 0);
        uint32_t steps = 0;
        ASSERT_EQ(writer.Write(&steps), 0);
    }
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
    rig.player->ClearCommandLog();
    EXPECT_EQ(drive.Verify(), 0);
    const std::vector<sim::CommandRecord> log = rig.player->CommandLog();
    ASSERT_EQ(log.size(), 3u);  // the sector size, then 35 sectors in two reads
    EXPECT_EQ(log[0].code(), 0x12);
    EXPECT_EQ(Runs(rig.Commands(0xC0, 0x13)),
              (std::vector<SectorRun>{{0, 32, 0x10000}, {32, 3, 3 * 2048}}));
}

// ---------------------------------------------------------------------------------------------
// A sector size of 0 and a drive the player's table does not hold

TEST_F(DrivesTest, ASectorSizeOfZeroIsAnErrorNotADivision) {
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(5000));
    Rig rig(&m_config, TestPlayer(0));
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);

    uint32_t steps = 0;
    EXPECT_EQ(drive.Write(&steps), kErrBadDiskGeometry);
    EXPECT_EQ(rig.DriveLines().back(), L"   FAIL");
    EXPECT_TRUE(rig.Commands(0xC1, 0x23).empty());
    EXPECT_EQ(KrEngineErrors(&rig.updater)->GetErrorCode(), kErrBadDiskGeometry);
    EXPECT_EQ(KrEngineErrors(&rig.updater)->GetDriveTableRow(), kRowBoot);

    EXPECT_EQ(drive.Verify(), kErrBadDiskGeometry);
    EXPECT_TRUE(rig.Commands(0xC0, 0x13).empty());

    // Changes the player while it is attached. The list is indexed by drive number, which works
    // because TestPlayer lists the drives in the order of their numbers.
    rig.player->Update([](sim::PlayerState& s) { s.drives[kNumJanus].sectorSize = 0; });
    CKrHiddenDataDrive janus("CKrHiddenDataDrive");
    ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
    rig.log.Clear();
    EXPECT_EQ(janus.Write(&steps), kErrBadDiskGeometry);
    EXPECT_EQ(
        rig.DriveLines(),
        (std::vector<std::wstring>{L" Writing JANUS header info to Logical Drive 1.", L"   FAIL"}));
    EXPECT_TRUE(rig.Commands(0xC1, 0x23).empty());
}

TEST_F(DrivesTest, ADriveWithoutAnEntryInTheTableIsRefused) {
    // The drive was bound to number 2; the table read again holds no entry of its type and tag
    // any more, while number 2 still exists on the player. Nothing may reach drive 2.
    WriteImage("boot.qfw", krtest::TaggedImageOfSize(5000));
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
    // Taken before any call, so that the comparison in the loop shows that neither the erase nor
    // the writes changed the drive.
    const Bytes before = rig.DriveBytes(kNumBoot);

    using Unbind = void (*)(CKrSystemDrive*, CKrScsi*, CKrUpdater*);
    struct Case {
        const char* how;
        Unbind unbind;
    };
    for (const Case& c : std::vector<Case>{
             {"opened again without an entry",
              [](CKrSystemDrive*d, CKrScsi*t, CKrUpdater*u) {
                  // Opening without an entry is no error in itself; the refusal comes with each
                  // later call that needs a drive number.
                  ASSERT_EQ(d->Init(t, u, nullptr, 0x0003), 0);
              }},
             {"entry cleared after the table was read again",
              [](CKrSystemDrive*d, CKrScsi*, CKrUpdater*) { d->ClearDeviceEntry(); }}}) {
        SCOPED_TRACE(c.how);
        // The first case leaves the drive without an entry, so it is bound again for the second,
        // which must start from a bound drive.
        ASSERT_EQ(rig.Bind(&drive, kRowBoot, kNumBoot), 0);
        c.unbind(&drive, &rig.transport, &rig.updater);
        rig.player->ClearCommandLog();
        EXPECT_EQ(drive.GetDriveNumber(), kNoDriveNumber);

        uint32_t steps = 0, size = 0;
        uint64_t count = 0;
        CKrVersionInfo v;
        // A full sector of buffer, so that the refusals below cannot be put down to a bad
        // argument.
        CKrByteArray sector(512);
        EXPECT_EQ(drive.Erase(), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.Write(&steps), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.Verify(), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.GetSectorSize(&size), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.GetSectorCount(&count), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.GetDeviceProductVersion(&v), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.SetDeviceProductVersion(v), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.WriteSectors(0, 1, &sector), kErrDriveNotInAllocationTable);
        EXPECT_EQ(drive.ReadSectors(0, 1, &sector), kErrDriveNotInAllocationTable);
        // An empty log shows that the drives refuse before sending, not that the player turned the
        // command down.
        EXPECT_TRUE(rig.player->CommandLog().empty());
        EXPECT_EQ(rig.DriveBytes(kNumBoot), before);
        EXPECT_EQ(KrEngineErrors(&rig.updater)->GetErrorCode(), kErrDriveNotInAllocationTable);
    }
}

// ---------------------------------------------------------------------------------------------
// The Janus drive

std::array<uint8_t, 32> JanusHeader(uint32_t sectors) {
    // Sixteen zero bytes, twelve fixed ones, then the sector count in four bytes, low byte first:
    // 1000 is 0x3E8 and gives E8 03 00 00. The multi-byte numbers in the commands go the other
    // way, high byte first.
    return {0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0x19,
            0x11,
            0x07,
            0x80,
            0x79,
            0x28,
            0x08,
            0x19,
            0x00,
            0x01,
            0x14,
            0x00,
            static_cast<uint8_t>(sectors),
            static_cast<uint8_t>(sectors >> 8),
            static_cast<uint8_t>(sectors >> 16),
            static_cast<uint8_t>(sectors >> 24)};
}

TEST_F(DrivesTest, JanusDriveIsFilledAndGivenItsHeader) {
    struct Case {
        uint32_t sectors;
        std::vector<SectorRun> runs;
    };
    // 1000 sectors of 512 bytes are seven chunks of 128, which reach sector 896, and a last one of
    // 104. The other cases lie just below, at and just above one chunk.
    std::vector<SectorRun> thousand;
    for (uint64_t i = 0; i < 7; ++i) {
        thousand.push_back({i * 128, 128, 0x10000});
    }
    thousand.push_back({896, 104, 104 * 512});
    for (const Case& c : std::vector<Case>{{1000, thousand},
                                           {100, {{0, 100, 100 * 512}}},
                                           {128, {{0, 128, 0x10000}}},
                                           {129, {{0, 128, 0x10000}, {128, 1, 512}}}}) {
        SCOPED_TRACE(c.sectors);
        Rig rig(&m_config, TestPlayer(512, uint64_t{c.sectors} * 512));
        ASSERT_EQ(rig.found, 0);
        CKrHiddenDataDrive janus("CKrHiddenDataDrive");
        ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
        // The content of this drive is made up by the drive itself, so there is no image object at
        // all. A hidden drive with another tag does have one, even without a file.
        EXPECT_EQ(janus.GetImage(), nullptr);
        KrAllocationEntry requested{};
        ASSERT_EQ(janus.GetRequestedEntry(&requested), 0);
        EXPECT_EQ(uint64_t{requested.sizeBytes}, 0u);  // the player sizes the Janus drive itself

        uint32_t steps = 0;
        ASSERT_EQ(janus.Write(&steps), 0);
        EXPECT_EQ(steps, c.runs.size());
        EXPECT_EQ(Runs(rig.Commands(0xC1, 0x23)), c.runs);
        EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
                  StageThenSteps(18, static_cast<int>(c.runs.size()), kRowJanus));
        // No result line follows a successful fill.
        EXPECT_EQ(rig.DriveLines(),
                  std::vector<std::wstring>{L" Writing JANUS header info to Logical Drive 1."});

        const Bytes bytes = rig.DriveBytes(kNumJanus);
        ASSERT_EQ(bytes.size(), size_t{c.sectors} * 512);
        const std::array<uint8_t, 32> header = JanusHeader(c.sectors);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
        // The header takes the first 32 bytes of the first sector, and the fill covers the rest of
        // that sector as well as all the others.
        EXPECT_TRUE(
            std::all_of(bytes.begin() + 32, bytes.end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(janus.GetJanusHeader(), header);

        // The count the drive wrote is what it asks for when bound again.
        ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
        ASSERT_EQ(janus.GetRequestedEntry(&requested), 0);
        // Despite the name of the field, the value is the number of sectors as it stands in the
        // header: 1000 for the first case, not 512,000.
        EXPECT_EQ(uint64_t{requested.sizeBytes}, c.sectors);
    }
}

TEST_F(DrivesTest, JanusDriveOfNoSectorsWritesNothing) {
    Rig rig(&m_config, TestPlayer(512, 0));
    ASSERT_EQ(rig.found, 0);
    CKrHiddenDataDrive janus("CKrHiddenDataDrive");
    ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
    // Neither 99 may survive: the player has to report the 0, and Write has to set its own count.
    uint64_t count = 99;
    ASSERT_EQ(janus.GetSectorCount(&count), 0);
    ASSERT_EQ(count, 0u) << "the player reports the empty drive";
    uint32_t steps = 99;
    ASSERT_EQ(janus.Write(&steps), 0);
    EXPECT_EQ(steps, 0u);
    EXPECT_TRUE(rig.Commands(0xC1, 0x23).empty());
    // The stage is still announced, with 0 steps, although nothing is written.
    EXPECT_EQ(rig.progress.CallsWithoutIdleSteps(),
              (std::vector<ProgressCall>{{"SetIndexedStage", 18, 0, kRowJanus}}));
}

TEST_F(DrivesTest, JanusDriveCountsOnlyTheLow32BitsOfItsSectorCount) {
    // The player's size is 2^41 + 2560 bytes, which fits in 64 bits. Cut to 32 bits, the count of
    // 2^32 + 5 becomes 5, so one chunk of 2,560 bytes is written and the header says 5.
    const uint64_t sectors = (uint64_t{1} << 32) + 5;
    Rig rig(&m_config, TestPlayer(512, sectors * 512));
    ASSERT_EQ(rig.found, 0);
    CKrHiddenDataDrive janus("CKrHiddenDataDrive");
    ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
    uint32_t steps = 0;
    ASSERT_EQ(janus.Write(&steps), 0);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(Runs(rig.Commands(0xC1, 0x23)), (std::vector<SectorRun>{{0, 5, 5 * 512}}));
    EXPECT_EQ(janus.GetJanusHeader(), JanusHeader(5));
}

TEST_F(DrivesTest, JanusFailuresAreLoggedAndReturned) {
    struct Case {
        const char* what;
        uint8_t opcode, code;
        // The sector size and the sector count are asked for with the same command, in this order,
        // so the number of the call tells them apart. Of the eight chunks that 1000 sectors take,
        // the eighth is the last, with 7 * 128 = 896 sectors done before it.
        int nthCall;
        std::vector<std::wstring> lines;
        // Counts the refused chunk too, so it is one more than the chunks that were stored.
        size_t sectorWrites;
    };
    for (const Case& c :
         std::vector<Case>{{"sector size",
                            0xC0,
                            0x12,
                            1,
                            {L" Writing JANUS header info to Logical Drive 1.", L"   FAIL"},
                            0},
                           {"sector count",
                            0xC0,
                            0x12,
                            2,
                            {L" Writing JANUS header info to Logical Drive 1.", L"   FAIL"},
                            0},
                           {"third chunk",
                            0xC1,
                            0x23,
                            3,
                            {L" Writing JANUS header info to Logical Drive 1.",
                             L"  (FAIL) Wrote 0x100(256) of 0x3e8(1000) sectors."},
                            3},
                           {"last chunk",
                            0xC1,
                            0x23,
                            8,
                            {L" Writing JANUS header info to Logical Drive 1.",
                             L"  (FAIL) Wrote 0x380(896) of 0x3e8(1000) sectors."},
                            8}}) {
        SCOPED_TRACE(c.what);
        Rig rig(&m_config, TestPlayer());
        ASSERT_EQ(rig.found, 0);
        CKrHiddenDataDrive janus("CKrHiddenDataDrive");
        ASSERT_EQ(rig.Bind(&janus, kRowJanus, kNumJanus), 0);
        sim::ScsiFault fault;
        fault.opcode = c.opcode;
        fault.code = c.code;
        fault.nthCall = c.nthCall;
        rig.player->AddFault(fault);
        uint32_t steps = 0;
        EXPECT_EQ(janus.Write(&steps), kErrScsiCommandFailed);
        EXPECT_EQ(rig.DriveLines(), c.lines);
        EXPECT_EQ(rig.Commands(0xC1, 0x23).size(), c.sectorWrites);
        EXPECT_EQ(KrEngineErrors(&rig.updater)->GetDriveTableRow(), kRowJanus);
    }
}

TEST_F(DrivesTest, HiddenDriveWithAnotherTagIsWrittenAsASystemDriveWithoutVersions) {
    Rig rig(&m_config, TestPlayer());
    ASSERT_EQ(rig.found, 0);
    CKrHiddenDataDrive hidden("CKrHiddenDataDrive");
    EXPECT_EQ(rig.Bind(&hidden, kRowHidden, kNumHidden), 0);  // no image file is no error
    ASSERT_NE(hidden.GetImage(), nullptr);
    uint32_t steps = 99;
    ASSERT_EQ(hidden.Write(&steps), 0);
    EXPECT_EQ(steps, 0u);
    // The row has no file name, so the first line has two spaces in a row where the name would be.
    // The second line reports a pass, as writing no sectors is a success.
    EXPECT_EQ(rig.DriveLines(),
              (std::vector<std::wstring>{L" Writing  to Logical Drive 5, tag: 0x2b, type 2. ",
                                         L"  (PASS) Wrote 0x0(0) sectors."}));
    const std::vector<sim::CommandRecord> log = rig.player->CommandLog();
    ASSERT_EQ(log.size(), 1u);  // the sector size only: no versions, no sectors
    EXPECT_EQ(log[0].code(), 0x12);
}

}  // namespace
