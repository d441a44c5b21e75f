// The pass-through transport against the simulated player: finding the player's volume per
// mode, the command road with its failures, sense texts, locking, sector access, layout and the
// physical drive of a volume.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/services.h"
#include "plat/thread.h"
#include "sim/msc_bus.h"
#include "sim/sim_clock.h"
#include "sim/sim_world.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"
#include "tests/support/spy_block_devices.h"

namespace {

using sim::MscBus;
using sim::PlayerState;
using sim::ScsiFault;
using sim::SimPlayer;

// Stands in for the string resources with one known device code, 0x106. Other codes still get a
// text, but with result -65, so the sense table below can exercise both the known and the
// undefined path. That table compares these texts letter for letter, so change both places
// together.
class FakeResource : public CKrBaseToResource {
public:
    int GetDeviceErrorString(int code, std::wstring* text, int) override {
        if (code == 0x106) {
            *text = L"Device reported - drive error, sector out of bonds";
            return 0;
        }
        *text = L"Device reported an undefined sense code";
        return -65;
    }
    // Fails for each id and leaves the output untouched, so no expected text in these tests can
    // come from a string table.
    int LoadString(int, std::wstring*) override { return -28; }
};

// Builds the starting state of an 8 MiB player. Limited mode also drops the protocol version to 2,
// the value FindVolume answers with -68; the other modes keep the factory's version.
PlayerState InMode(sim::Mode mode) {
    PlayerState s = PlayerState::Factory(8ull * 1024 * 1024);
    s.mode = mode;
    if (mode == sim::Mode::Limited) {
        s.identity.protocolVersion = 2;
    }
    return s;
}

// Gives each test a bus of its own, installed as the platform services for the life of the
// fixture. Members are built in the order they are declared, so the bus exists before `backend`
// publishes it.
class TransportTest : public ::testing::Test {
protected:
    TransportTest() : backend(bus.AsServices()), updater(&config) {
        updater.SetLogger(&logger);
        updater.SetProgress(&progress);
        updater.SetResource(&resource);
    }

    // Puts a new player on the fixture's bus and hands it back, so that a test can inject faults
    // and read its command log while the transport talks to it through the bus.
    std::shared_ptr<SimPlayer> Plug(sim::Mode mode = sim::Mode::Hostlink) {
        auto p = std::make_shared<SimPlayer>(InMode(mode));
        bus.Plug(p);
        return p;
    }

    sim::ScopedWorldClock clock{1000.0};  // held where a check must fall inside a restart
    MscBus bus;
    plat::ScopedServices backend;
    CKrConfigInfo config;
    krtest::RecordingLogger logger;
    krtest::RecordingProgress progress;
    FakeResource resource;
    // Declared last because it is given the addresses of the logger, progress and resource above.
    // Being destroyed first, it never outlives them.
    CKrUpdater updater;
};

// --- finding the volume ---------------------------------------------------------------------

struct FindCase {
    const char* name;
    // Sets up the bus; returns the letter FindVolume must give (0 for none).
    std::function<wchar_t(MscBus&)> setup;
    // This and the mode are plain ints so that rows can pass values wider than 16 bits, such as
    // 0x10001.
    int index;
    int updaterMode;
    // The expected return code. With 0 and with -68 the row also expects the player's letter; with
    // the other codes it expects letter 0.
    int result;
};

// Does for a given bus what Plug does for the fixture's. The change is applied to the state before
// the player is built from it, so the player has the altered identity from its first INQUIRY.
std::shared_ptr<SimPlayer> PlugInto(MscBus& bus, sim::Mode mode,
                                    std::function<void(PlayerState&)> change = nullptr) {
    PlayerState s = InMode(mode);
    if (change) {
        change(s);
    }
    auto p = std::make_shared<SimPlayer>(s);
    bus.Plug(p);
    return p;
}

// Players plugged by the table stay alive for the test's run.
std::vector<std::shared_ptr<SimPlayer>> g_keep;

// Builds the table of searches. Each setup runs on an empty bus, and the order of plugging
// matters: the rows with two players count on the second one getting the later letter.
std::vector<FindCase> FindCases() {
    return {
        {"one player",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 0, 0},
        {"fixed drive, foreign disk and a wrong product are passed over",
         [](MscBus& b) {
             // Four candidates that must not stop the search stand before the player: a fixed
             // drive, a disk of another make, one that shares the vendor but not the product, and
             // one whose INQUIRY fails.
             b.AddFixedDrive(L'C');
             sim::ForeignDisk stick;
             (void)b.AddForeignDisk(stick);
             sim::ForeignDisk sameVendor;
             sameVendor.inquiry = {"Morvane", "Tablet", "0001"};
             (void)b.AddForeignDisk(sameVendor);
             sim::ForeignDisk failing;
             failing.inquiryFails = true;
             (void)b.AddForeignDisk(failing);
             auto p = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 0, 0},
        {"a matching disk that is not a block device is passed over",
         [](MscBus& b) {
             sim::ForeignDisk cdrom;
             cdrom.inquiry = {"Morvane", "Orvix", "0001"};
             // Vendor and product both match here, so the peripheral type alone can rule the disk
             // out. In SCSI, 5 is a CD/DVD device and 0 a direct access block device.
             cdrom.peripheralType = 5;
             (void)b.AddForeignDisk(cdrom);
             auto p = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 0, 0},
        {"longer product in other case matches",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Hostlink, [](PlayerState& s) {
                 // Tests two rules at once: letter case is ignored in vendor and product, and the
                 // product has only to begin with the expected name, so "orvixPLUS" passes for
                 // "Orvix".
                 s.identity.playerInquiry = {"MORVANE", "orvixPLUS", "0001"};
             });
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 0, 0},
        {"two players: index 1 is the second letter",
         [](MscBus& b) {
             auto p1 = PlugInto(b, sim::Mode::Hostlink);
             auto p2 = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p1);
             g_keep.push_back(p2);
             return b.LetterOf(p2);
         },
         1, 0, 0},
        {"a player failing the media test gives its place to the next",
         [](MscBus& b) {
             auto p1 = PlugInto(b, sim::Mode::Hostlink);
             // Makes the first player fail the media test. The index counts players that pass, so
             // index 0 now means the second one.
             p1->SetType9Flag(0, false);
             auto p2 = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p1);
             g_keep.push_back(p2);
             return b.LetterOf(p2);
         },
         0, 0, 0},
        {"protocol 2 is reported with its letter",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Limited);
             g_keep.push_back(p);
             // The search fails with -68, yet the letter is still set. This is the one failure in
             // the table that leaves a drive letter behind.
             return b.LetterOf(p);
         },
         0, 0, -68},
        {"updater mode strings",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Updater);
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 1, 0},
        {"updater mode is not the player",
         [](MscBus& b) {
             g_keep.push_back(PlugInto(b, sim::Mode::Updater));
             return wchar_t{0};
         },
         0, 0, -22},
        {"player mode is not the updater",
         [](MscBus& b) {
             g_keep.push_back(PlugInto(b, sim::Mode::Hostlink));
             return wchar_t{0};
         },
         0, 1, -22},
        {"the mode is tested as 16 bits: 0x10000 asks for the player",
         [](MscBus& b) {
             // The low 16 bits of 0x10000 are 0, which selects player mode; a test of the whole
             // int against zero would look for an updater and give -22.
             auto p = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p);
             return b.LetterOf(p);
         },
         0, 0x10000, 0},
        {"the index is compared as 16 bits",
         [](MscBus& b) {
             auto p1 = PlugInto(b, sim::Mode::Hostlink);
             auto p2 = PlugInto(b, sim::Mode::Hostlink);
             g_keep.push_back(p1);
             g_keep.push_back(p2);
             // Cut to 16 bits, index 0x10001 is 1, hence the second player. Compared at full width
             // it would lie beyond both players and give -22.
             return b.LetterOf(p2);
         },
         0x10001, 0, 0},
        {"index beyond the players",
         [](MscBus& b) {
             g_keep.push_back(PlugInto(b, sim::Mode::Hostlink));
             return wchar_t{0};
         },
         1, 0, -22},
        {"a volume that cannot be opened is passed over",
         [](MscBus& b) {
             auto p1 = PlugInto(b, sim::Mode::Hostlink);
             auto p2 = PlugInto(b, sim::Mode::Hostlink);
             // One failed open is enough to lose the first player its place. The search neither
             // gives up nor counts that volume, so index 0 falls to the second player.
             b.FailHostCall(sim::HostCall::Open, b.LetterOf(p1), 1, EACCES);
             g_keep.push_back(p1);
             g_keep.push_back(p2);
             return b.LetterOf(p2);
         },
         0, 0, 0},
        {"nothing plugged in", [](MscBus&) { return wchar_t{0}; }, 0, 0, -22},
        // A version that cannot be read is no version: the player is not taken as one that
        // keeps no licence files.
        {"a protocol version the player refuses fails the search with its code",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Hostlink);
             // The player answers INQUIRY and is recognised, but its version query ends in a SCSI
             // error. The search returns that command's -23 rather than -22 for no player found,
             // and leaves no letter.
             p->AddFault({.opcode = 0xC0, .code = 0x00, .times = 0});
             g_keep.push_back(p);
             return wchar_t{0};
         },
         0, 0, -23},
        {"a protocol version whose request fails gives the transport's code",
         [](MscBus& b) {
             auto p = PlugInto(b, sim::Mode::Hostlink);
             // The same query fails here in the control call itself, before there is a SCSI
             // status, which is why the code is -25 and not -23.
             p->AddFault({.kind = sim::ScsiFault::Kind::ControlFailure,
                          .opcode = 0xC0,
                          .code = 0x00,
                          .times = 0});
             g_keep.push_back(p);
             return wchar_t{0};
         },
         0, 0, -25},
    };
}

// Runs each row on a bus of its own and checks three results: the code, the letter, and that the
// search left no handle open, whether it succeeded or failed.
TEST_F(TransportTest, FindVolumeSelectsTheIndexedPlayer) {
    for (const FindCase& c : FindCases()) {
        SCOPED_TRACE(c.name);
        MscBus local;
        // Puts the row's bus in place of the fixture's until the end of the iteration. It must
        // stand before the search, which would otherwise look at the fixture's empty bus.
        plat::ScopedServices use(local.AsServices());
        const wchar_t expected = c.setup(local);
        CKrScsi_Nt t(&updater);
        EXPECT_EQ(t.FindVolume(c.index, c.updaterMode), c.result);
        EXPECT_EQ(t.GetDriveLetter(), expected);
        EXPECT_FALSE(t.IsOpen());
        EXPECT_EQ(local.OpenHandleCount(), 0);
        // Lets go of the row's players, so that none is carried over into the next row.
        g_keep.clear();
    }
}

TEST_F(TransportTest, FindVolumeReadsTheProtocolVersionOfTheSelectedPlayerOnly) {
    auto p1 = Plug();
    auto p2 = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(1, 0), 0);
    // The first player is passed by without being asked for its version, so a fault in that query
    // on a player that was not chosen cannot spoil the search.
    EXPECT_EQ(p1->CountCommands(0xC0, 0x00), 0);
    EXPECT_EQ(p2->CountCommands(0xC0, 0x00), 1);
    EXPECT_EQ(p2->CountCommands(0xC0, 0x02), 1);
    // Plug uses Hostlink mode by default, so this is the factory's version, read during the search
    // and kept by the transport afterwards.
    EXPECT_EQ(t.GetProtocolVersionByte(), 4);
}

// FindVolume closes its handle but keeps the letter. The first command then opens the volume by
// itself, and the handle stays open until Close.
TEST_F(TransportTest, CommandsCanFollowFindVolumeWithoutOpen) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
    ASSERT_EQ(t.SendDdiApiCommand(&chip), 0);
    uint16_t id = 0;
    EXPECT_EQ(chip.GetChipMajorRevId(&id), 0);
    EXPECT_EQ(id, p->State().identity.chipId);
    EXPECT_TRUE(t.IsOpen());
    EXPECT_EQ(t.Close(), 0);
    EXPECT_EQ(bus.OpenHandleCount(), 0);
}

// --- the command road -----------------------------------------------------------------------

TEST_F(TransportTest, CommandBlockReachesTheDeviceAsBuilt) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    // Drops the INQUIRY and version queries of the search, so that the erase is entry 0 and the
    // size check of 1 holds.
    p->ClearCommandLog();
    CKrEraseLogicalMedia erase("CKrEraseLogicalMedia");
    erase.SetPreserveJanus(1);
    ASSERT_EQ(t.SendDdiApiCommand(&erase), 0);
    const auto log = p->CommandLog();
    ASSERT_EQ(log.size(), 1u);
    // The block is 16 bytes long. The two numbers in the log line can be seen in it: command 0x07
    // in byte 1 and type 0x01 in byte 2.
    EXPECT_EQ(log[0].cdb,
              (std::vector<uint8_t>{0xC1, 0x07, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log[0].direction, plat::DataDirection::None);
    // The time-out travels with the request to the device. An erase gets 600 seconds, while the
    // two queries below get 120.
    EXPECT_EQ(log[0].timeoutSeconds, 600u);
    EXPECT_TRUE(logger.Contains(
        L"    Sending Vendor-Specific SCSI Write cmd: 0x07(7), type: 0x01(1), timeout: 600 "
        L"seconds."));

    CKrGetLogicalMediaInfo info(1, 0, "CKrGetLogicalMediaInfo");
    ASSERT_EQ(t.SendDdiApiCommand(&info), 0);
    EXPECT_TRUE(logger.Contains(
        L"    Sending Vendor-Specific SCSI Read cmd: 0x02(2), type: 0x01(1), timeout: 120 "
        L"seconds."));
    EXPECT_EQ(p->CommandLog().back().direction, plat::DataDirection::In);
    EXPECT_EQ(p->CommandLog().back().dataLength, 8u);

    // A standard SCSI command takes the same road, but its log line differs: it names the opcode,
    // 0x25 or 37, and has no type.
    CKrReadCapacity capacity("CKrReadCapacity");
    ASSERT_EQ(t.SendDdiApiCommand(&capacity), 0);
    EXPECT_TRUE(logger.Contains(L"    Sending Formal SCSI cmd: 0x25(37), timeout: 120 seconds."));
    uint32_t cap[2] = {};
    ASSERT_EQ(capacity.GetCapacity(cap), 0);
    // READ CAPACITY reports the address of the last block, not the number of blocks: 8 MiB / 512
    // is 16384 blocks, so 16383 is expected.
    EXPECT_EQ(cap[0], 8u * 1024 * 1024 / 512 - 1);
    EXPECT_EQ(cap[1], 512u);
}

// One injected sense reply and its expected traces. The log line prints two-digit upper-case hex,
// while the message prints lower-case hex with 0x and no padding, so the two strings are not
// interchangeable.
struct SenseCase {
    const char* name;
    std::vector<uint8_t> sense;
    std::wstring logLine;
    std::wstring message;
    // Tells whether a device code may be taken from the sense data. It can be true without a text
    // for that code, as with 0x886.
    bool hasCode;
};

TEST_F(TransportTest, ScsiStatusIsRecordedWithItsSenseText) {
    // A device code lies in bytes 12 and 13, high byte first, so 0x886 appears as 08 86. The
    // resource has no text for it, so the message is the fallback text, a line break and the raw
    // bytes.
    std::vector<uint8_t> unknown = sim::DeviceErrorSense(0x886);
    std::vector<uint8_t> otherKey = sim::DeviceErrorSense(0x106);
    // The low four bits of 0x29 are still 9, so a check that masked the byte would accept it. The
    // transport must not: no code is given and the message is just the bytes.
    otherKey[2] = 0x29;
    const std::vector<SenseCase> cases = {
        {"device code with a text", sim::DeviceErrorSense(0x106),
         L"     SCSI SENSE ERROR! data: 70 00 09 00 00 00 00 0A 00 00 00 00 01 06 00 00 00 00",
         L"Device reported - drive error, sector out of bonds", true},
        {"device code without a text", unknown,
         L"     SCSI SENSE ERROR! data: 70 00 09 00 00 00 00 0A 00 00 00 00 08 86 00 00 00 00",
         L"Device reported an undefined sense code\n0x70, 0x0, 0x9, 0x0, 0x0, 0x0, 0x0, 0xa, "
         L"0x0, 0x0, 0x0, 0x0, 0x8, 0x86, 0x0, 0x0, 0x0, 0x0",
         true},
        {"the whole key byte must be 9", otherKey,
         L"     SCSI SENSE ERROR! data: 70 00 29 00 00 00 00 0A 00 00 00 00 01 06 00 00 00 00",
         L"0x70, 0x0, 0x29, 0x0, 0x0, 0x0, 0x0, 0xa, 0x0, 0x0, 0x0, 0x0, 0x1, 0x6, 0x0, 0x0, "
         L"0x0, 0x0",
         false},
        // Five bytes: the code's bytes were never sent, so they are not read.
        {"too short for a device code",
         {0x70, 0x00, 0x09, 0x00, 0x00},
         L"     SCSI SENSE ERROR! data: 70 00 09 00 00",
         L"0x70, 0x0, 0x9, 0x0, 0x0",
         false},
        {"no sense bytes", {}, L"     SCSI SENSE ERROR! data:", L"", false},
    };
    for (const SenseCase& c : cases) {
        SCOPED_TRACE(c.name);
        MscBus local;
        plat::ScopedServices use(local.AsServices());
        auto p = std::make_shared<SimPlayer>(InMode(sim::Mode::Hostlink));
        local.Plug(p);
        CKrScsi_Nt t(&updater);
        ASSERT_EQ(t.FindVolume(0, 0), 0);
        ScsiFault f;
        f.opcode = 0xC0;
        f.code = 0x30;
        f.sense = c.sense;
        p->AddFault(f);
        // Cleared after the search and before the command, so that the log line and the error
        // record checked below can come only from the failing command.
        logger.Clear();
        KrEngineErrors(&updater)->Clear();
        CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
        EXPECT_EQ(t.SendDdiApiCommand(&chip), -23);
        EXPECT_TRUE(logger.Contains(c.logLine));
        EXPECT_EQ(KrEngineErrors(&updater)->GetClassName(), "CKrScsi_Nt");
        EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -23);
        EXPECT_EQ(KrEngineErrors(&updater)->GetMessage(), c.message);
        EXPECT_EQ(t.GetSenseText(), c.message);
        uint16_t code = 0;
        EXPECT_EQ(t.GetSenseDeviceErrorCode(&code), c.hasCode);
        // The failure goes to the caller as the return value and to the engine's error record; the
        // transport's own last error stays 0.
        EXPECT_EQ(t.GetLastError(), 0);
        EXPECT_EQ(chip.GetResponse(), nullptr);  // no reply taken
        // A later success keeps the sense of the failure.
        CKrGetChipMajorRevId again("CKrGetChipMajorRevId");
        // The fault applied once, so this command gets through. Sense text must therefore be read
        // together with a return code, since it may belong to an earlier command.
        EXPECT_EQ(t.SendDdiApiCommand(&again), 0);
        EXPECT_EQ(t.GetSenseText(), c.message);
    }
}

// Covers a request that never gets a SCSI status. It returns -25, and the system error is kept in
// the engine's record, while the transport's own two error fields read 0.
TEST_F(TransportTest, ControlCallFailureIsRecordedWithTheSystemError) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ScsiFault f;
    f.kind = ScsiFault::Kind::ControlFailure;
    f.opcode = 0xC0;
    f.code = 0x37;
    f.sysError = ENODEV;
    p->AddFault(f);
    CKrGetROMRevId rom("CKrGetROMRevId");
    EXPECT_EQ(t.SendDdiApiCommand(&rom), -25);
    // ENODEV is 19, which the log shows as hex 13 and as decimal.
    EXPECT_TRUE(logger.Contains(L"     FAILED! error: 0x00000013(19)"));
    EXPECT_EQ(KrEngineErrors(&updater)->GetClassName(), "CKrScsi_Nt");
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -25);
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), ENODEV);
    EXPECT_EQ(t.GetLastError(), 0);
    EXPECT_EQ(t.GetSystemLastError(), 0);
}

// The reply holds only the bytes the device sent; one too short for its command fails that
// command's reading of it, never reads as zeros.
TEST_F(TransportTest, ShortReplyHoldsOnlyWhatCame) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ScsiFault f;
    f.kind = ScsiFault::Kind::ShortReply;
    f.opcode = 0x25;
    // The full reply is 8 bytes, block address and block length, so 4 bytes bring the first value
    // and nothing of the second.
    f.replyLength = 4;
    p->AddFault(f);
    CKrReadCapacity capacity("CKrReadCapacity");
    // A short reply is still a success for the transport. The shortage shows up later, when the
    // command object is asked to decode what came.
    ASSERT_EQ(t.SendDdiApiCommand(&capacity), 0);
    ASSERT_NE(capacity.GetResponse(), nullptr);
    EXPECT_EQ(capacity.GetResponse()->GetCount(), 4u);
    // Starts at 1 so that a decoder filling in zeros for the missing bytes would be noticed.
    uint32_t cap[2] = {1, 1};
    EXPECT_EQ(capacity.GetCapacity(cap), kErrBadRequest);
    EXPECT_EQ(cap[1], 1u) << "no block length was sent";

    // A protocol version without its byte is no version: the search fails.
    p->AddFault({.kind = ScsiFault::Kind::ShortReply, .opcode = 0xC0, .code = 0x00});
    CKrScsi_Nt other(&updater);
    EXPECT_EQ(other.FindVolume(0, 0), kErrBadIndex);
    EXPECT_EQ(other.GetDriveLetter(), 0);
}

// Most devices send 36 bytes of INQUIRY data however many are asked for: that is enough.
TEST_F(TransportTest, AStandardLengthInquiryFindsThePlayer) {
    auto p = Plug();
    p->AddFault(
        {.kind = ScsiFault::Kind::ShortReply, .opcode = 0x12, .times = 0, .replyLength = 36});
    CKrScsi_Nt t(&updater);
    EXPECT_EQ(t.FindVolume(0, 0), 0);
    // Removes the 36-byte fault, so the second search meets only the 35-byte one. One byte less
    // than the standard length and the device is no longer taken for a player.
    p->ClearFaults();
    p->AddFault(
        {.kind = ScsiFault::Kind::ShortReply, .opcode = 0x12, .times = 0, .replyLength = 35});
    EXPECT_EQ(t.FindVolume(0, 0), kErrDeviceNotConnected);
}

TEST_F(TransportTest, NthCallFailsOnlyThere) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ScsiFault f;
    f.opcode = 0xC0;
    f.code = 0x30;
    // Lets the first matching command through, fails the second and leaves the third alone. This
    // also shows that a failed command does not spoil the transport for the next one.
    f.nthCall = 2;
    p->AddFault(f);
    const int expected[] = {0, -23, 0};
    for (int e : expected) {
        CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
        EXPECT_EQ(t.SendDdiApiCommand(&chip), e);
    }
}

// A progress that lets a test wait, in real time, for the first StepStage, and tells on
// which threads it was stepped.
class SteppedProgress : public krtest::RecordingProgress {
public:
    // Records the step in the base class first, then the thread under the lock, and wakes the
    // waiting command last, so a woken waiter finds the thread id already in the set.
    int StepStage(int steps) override {
        const int r = krtest::RecordingProgress::StepStage(steps);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.insert(std::this_thread::get_id());
        }
        m_cv.notify_all();
        return r;
    }
    // Returns true at once if a step has already been made, because the set is never emptied. The
    // predicate also covers a step that comes before the wait begins, and wake-ups without a
    // cause.
    bool WaitForAStep(std::chrono::nanoseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return !m_threads.empty(); });
    }
    // Hands out a copy made under the lock, so the caller can compare it while steps may still
    // arrive.
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex. It serves two purposes: the ids for the thread check and, by not being
    // empty, the sign that a step was made.
    std::set<std::thread::id> m_threads;
};

// Block devices whose commands stay in the device until the progress has been stepped (or a
// real-time limit far beyond any scheduling delay has passed): a command is slow for as long
// as the caller takes to show it is alive, whatever the load of the machine.
class CommandsWaitingForAStep : public krtest::SpyBlockDevices {
public:
    CommandsWaitingForAStep(plat::BlockDevices* inner, SteppedProgress* progress)
        : krtest::SpyBlockDevices(inner), m_progress(progress) {}
    // Holds the command back until the progress moves, then passes it on. If this ran on the
    // caller's own thread no step could ever come: the wait would run out and m_sawStep would stay
    // false.
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        if (m_progress->WaitForAStep(kLongestRealWait)) {
            m_sawStep = true;
        }
        return krtest::SpyBlockDevices::PassThrough(handle, request, reply);
    }
    bool SawStep() const { return m_sawStep; }

private:
    // Measured in real time, not on the simulated clock. It bounds how long a failing run takes; a
    // passing run goes on as soon as the first step arrives.
    static constexpr std::chrono::seconds kLongestRealWait{10};
    SteppedProgress* m_progress;
    // Atomic because it is set on the thread that runs the command and read on the test's thread.
    std::atomic<bool> m_sawStep{false};
};

// The search is done before the waiting devices are installed, so only the status command is held
// back. The caller has to step the progress while it waits for the worker.
TEST_F(TransportTest, SlowCommandKeepsTheProgressAliveOnTheCallingThread) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    SteppedProgress stepped;
    updater.SetProgress(&stepped);
    CommandsWaitingForAStep devices(&bus, &stepped);
    plat::ScopedServices slow({.volumes = &bus, .blockDevices = &devices});
    CKrGetJanusStatus janus("CKrGetJanusStatus");
    EXPECT_EQ(t.SendDdiApiCommand(&janus), 0);
    EXPECT_TRUE(devices.SawStep()) << "the caller kept still while the command ran";
    // The set must hold the caller's id and no other, so a step made by the worker thread fails
    // the test even if the caller stepped too.
    EXPECT_EQ(stepped.Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_GE(stepped.Count("StepStage"), 1);
    EXPECT_EQ(stepped.CallsWithoutIdleSteps(), std::vector<krtest::ProgressCall>{});
    // No command may be left marked as running once the call has returned.
    EXPECT_EQ(t.InFlight(), nullptr);
}

// The device would take 200 simulated seconds, but the command allows 120. The transport must give
// up with -25 and ETIMEDOUT, and not before the 120 seconds have passed on the simulated clock.
TEST_F(TransportTest, CommandSlowerThanItsTimeOutFailsTheControlCall) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ScsiFault f;
    f.kind = ScsiFault::Kind::Delay;
    f.opcode = 0xC0;
    f.code = 0x40;
    f.delayMs = 200 * 1000;  // beyond the 120 s a query may take
    p->AddFault(f);
    const uint64_t start = plat::CurrentClock().NowMs();
    CKrGetJanusStatus janus("CKrGetJanusStatus");
    EXPECT_EQ(t.SendDdiApiCommand(&janus), -25);
    EXPECT_GE(plat::CurrentClock().NowMs() - start, 120u * 1000);
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), ETIMEDOUT);
}

TEST_F(TransportTest, WorkerThatCannotStartIsAFailureNotAHang) {
    Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    // Another transport holds the idle worker the search left, so that a new one is needed.
    CKrScsi_Nt holder(&updater);
    // The search lets its worker go idle, and this transport takes it up. The command below then
    // cannot fall back on an idle worker and has to start a thread.
    ASSERT_EQ(holder.FindVolume(0, 0), 0);
    CKrGetChipMajorRevId chip("CKrGetChipMajorRevId");
    ASSERT_EQ(holder.SendDdiApiCommand(&chip), 0);
    plat::SetThreadStartFailureForTests(true);
    CKrGetJanusStatus janus("CKrGetJanusStatus");
    const int rc = t.SendDdiApiCommand(&janus);
    // The switch is global, so it is turned off before anything is checked. An ASSERT placed
    // between the two calls could return early and leave it on for the tests that follow.
    plat::SetThreadStartFailureForTests(false);
    EXPECT_EQ(rc, -25);
    EXPECT_EQ(t.InFlight(), nullptr);
}

// No volume has the letter Q. Here the system error stays in the transport and the engine's record
// is not touched, the reverse of a failing control call. A command sent without a handle tries the
// same open and passes on its -24.
TEST_F(TransportTest, OpenFailureIsBadHandleWithoutRecord) {
    CKrScsi_Nt t(&updater);
    t.SetDriveLetter(L'Q');
    EXPECT_EQ(t.Open(), -24);
    EXPECT_NE(t.GetSystemLastError(), 0);
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), 0);
    CKrGetJanusStatus janus("CKrGetJanusStatus");
    EXPECT_EQ(t.SendDdiApiCommand(&janus), -24);
}

// Follows a restart through its stages: the reset is accepted, the old handle stops working, the
// player is absent, and then it returns in updater mode under another letter.
TEST_F(TransportTest, ResetMakesTheDeviceVanishAndReturnWithANewLetter) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    const wchar_t before = t.GetDriveLetter();
    {
        // Time stands still until the player's absence is checked: the restart's few scaled
        // milliseconds cannot run out first on a busy machine.
        sim::ScopedTimeHold hold(clock.Clock());
        CKrResetToUpdater reset(0, "CKrResetToUpdater");
        ASSERT_EQ(t.SendDdiApiCommand(&reset), 0);
        CKrGetJanusStatus janus("CKrGetJanusStatus");
        EXPECT_EQ(t.SendDdiApiCommand(&janus), -25);  // gone from the bus
        // The old handle belongs to a device that has left the bus. It has to be given up before
        // searching again, and the bus must count no open handle afterwards.
        t.AbandonHandle();
        EXPECT_EQ(bus.OpenHandleCount(), 0);
        EXPECT_EQ(t.FindVolume(0, 1), -22);
    }
    // Must stand outside the block above: while time is held, the delay for coming back would not
    // run out.
    plat::SleepMs(SimPlayer::kReenumerationDelayMs);
    ASSERT_EQ(t.FindVolume(0, 1), 0);
    EXPECT_NE(t.GetDriveLetter(), before);
    EXPECT_EQ(p->State().mode, sim::Mode::Updater);
}

// --- locking --------------------------------------------------------------------------------

struct LockCase {
    const char* name;
    sim::HostCall call;
    // How many calls in a row the bus refuses before it lets one through.
    int failures;
    int result;
};

// Checks the retry rule for lock, unlock and dismount by three measures: the result, the number of
// calls that reached the host, and the simulated time spent between them.
TEST_F(TransportTest, VolumeCallsAreRetriedTenTimesOnTheScaledClock) {
    const LockCase cases[] = {
        {"lock after nine failures", sim::HostCall::Lock, 9, 0},
        {"lock failing ten times", sim::HostCall::Lock, 10, -31},
        {"unlock failing ten times", sim::HostCall::Unlock, 10, -32},
        {"dismount after one failure", sim::HostCall::Dismount, 1, 0},
        {"dismount failing ten times", sim::HostCall::Dismount, 10, -40},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        MscBus local;
        plat::ScopedServices use(local.AsServices());
        auto p = std::make_shared<SimPlayer>(InMode(sim::Mode::Hostlink));
        local.Plug(p);
        CKrScsi_Nt t(&updater);
        ASSERT_EQ(t.FindVolume(0, 0), 0);
        ASSERT_EQ(t.Open(), 0);
        // Unlocking a handle that holds no lock makes no attempt at all, so the lock must be taken
        // before the unlock faults are installed.
        if (c.call == sim::HostCall::Unlock) {
            ASSERT_EQ(t.Lock(0), 0);
        }
        local.FailHostCall(c.call, t.GetDriveLetter(), c.failures, EBUSY);
        local.ClearHostLog();
        logger.Clear();
        KrEngineErrors(&updater)->Clear();
        const uint64_t start = plat::CurrentClock().NowMs();
        int rc = 0;
        switch (c.call) {
            case sim::HostCall::Lock:
                rc = t.Lock(0);
                break;
            case sim::HostCall::Unlock:
                rc = t.Unlock(0);
                break;
            default:
                rc = t.Dismount();
                break;
        }
        const uint64_t elapsed = plat::CurrentClock().NowMs() - start;
        EXPECT_EQ(rc, c.result);
        // Nine failures take ten attempts, the last one succeeding; ten failures also stop at ten;
        // one failure takes two.
        const int attempts = std::min(c.failures + 1, CKrScsi::kLockAttempts);
        EXPECT_EQ(static_cast<int>(local.HostLog().size()), attempts);
        // A pause follows each failed attempt, the tenth included: ten failures cost ten pauses,
        // although no further attempt is made.
        const int pauses = std::min(c.failures, CKrScsi::kLockAttempts);
        EXPECT_GE(elapsed, pauses * CKrScsi::kLockRetryPauseMs);
        // Lock failures are silent: the caller learns of them from the return code, with nothing
        // logged or recorded.
        EXPECT_TRUE(logger.Lines().empty());
        EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), 0);
    }
}

// Two transports share one volume. The lock belongs to the handle that took it, so the other is
// refused until that handle is closed, and each handle unlocks just what it holds itself.
TEST_F(TransportTest, LockIsPerVolumeAndOnlyALockedHandleIsUnlocked) {
    Plug();
    CKrScsi_Nt a(&updater);
    CKrScsi_Nt b(&updater);
    ASSERT_EQ(a.FindVolume(0, 0), 0);
    ASSERT_EQ(b.FindVolume(0, 0), 0);
    ASSERT_EQ(a.Open(), 0);
    ASSERT_EQ(b.Open(), 0);
    // A handle never locked holds nothing to release: no attempt, no second of retries.
    bus.ClearHostLog();
    EXPECT_EQ(b.Unlock(0), 0);
    EXPECT_EQ(bus.HostLog().size(), 0u);
    ASSERT_EQ(a.Lock(0), 0);
    EXPECT_TRUE(bus.IsLocked(a.GetDriveLetter()));
    EXPECT_EQ(b.Lock(0), -31);  // held by the other handle
    EXPECT_EQ(a.Close(), 0);    // closing lets go of the lock
    EXPECT_FALSE(bus.IsLocked(a.GetDriveLetter()));
    EXPECT_EQ(b.Lock(0), 0);
    // Releasing the format lock dismounts the volume, counted once below. The same handle can then
    // take a format lock again without being reopened.
    EXPECT_EQ(b.ReleaseFormatLock(0), 0);
    EXPECT_EQ(bus.DismountCount(b.GetDriveLetter()), 1);
    EXPECT_EQ(b.LockForFormat(0), 0);
    EXPECT_EQ(b.Unlock(0), 0);
    EXPECT_FALSE(bus.IsLocked(b.GetDriveLetter()));
    bus.ClearHostLog();
    EXPECT_EQ(b.Unlock(0), 0) << "released already";
    EXPECT_EQ(bus.HostLog().size(), 0u);
}

// The volume counts as busy while a file on it is open. Once the file is closed, the same handle
// can take the lock.
TEST_F(TransportTest, LockIsRefusedWhileAFileIsOpen) {
    Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ASSERT_EQ(t.Open(), 0);
    bus.SetFileOpen(t.GetDriveLetter(), true);
    EXPECT_EQ(t.Lock(0), -31);
    bus.SetFileOpen(t.GetDriveLetter(), false);
    EXPECT_EQ(t.Lock(0), 0);
}

// --- sectors --------------------------------------------------------------------------------

class SectorTest : public TransportTest {
protected:
    // Finds and opens the volume for each sector test, because these tests work on an open handle.
    // The letter is kept for setting faults and for looking into the disk's store directly.
    void SetUp() override {
        // A data drive larger than 4 GiB costs nothing: only written chunks take memory.
        PlayerState s = PlayerState::Factory(6ull * 1024 * 1024 * 1024);
        player = std::make_shared<SimPlayer>(s);
        bus.Plug(player);
        ASSERT_EQ(t.FindVolume(0, 0), 0);
        ASSERT_EQ(t.Open(), 0);
        letter = t.GetDriveLetter();
    }
    // Writes seed, seed + 7, seed + 14 and so on, cut to a byte; seed 3 gives 3, 10, 17. The
    // pattern repeats after 256 bytes, so a piece resumed at a wrong place, say 100 bytes off,
    // does not compare equal.
    static void Fill(CKrByteArray& a, uint8_t seed) {
        for (uint32_t i = 0; i < a.GetCount(); ++i) {
            (void)a.SetAt(i, static_cast<uint8_t>(seed + i * 7));
        }
    }
    std::shared_ptr<SimPlayer> player;
    CKrScsi_Nt t{&updater};
    wchar_t letter = 0;
};

TEST_F(SectorTest, OffsetsBeyondFourGigabytesReachTheirPlace) {
    // As a byte offset this is 0x120000000. Kept in 32 bits it would wrap to 0x20000000, which is
    // 512 MiB and still inside the disk, so the write would succeed in the wrong place.
    const uint32_t lba = 0x00900000;  // 4.5 GiB at 512 bytes
    CKrByteArray data(1024);
    Fill(data, 3);
    ASSERT_EQ(t.WriteSectors(&data, 2, lba, 512), 0);
    uint8_t stored[1024];
    // Looks into the disk itself. Reading back through the transport alone would not show an error
    // made alike in both directions.
    ASSERT_TRUE(bus.DiskStore(letter)->Read(uint64_t{lba} * 512, stored, sizeof stored));
    EXPECT_EQ(std::memcmp(stored, data.Data(), sizeof stored), 0);
    CKrByteArray back(1024);
    ASSERT_EQ(t.ReadSectors(&back, 2, lba, 512), 0);
    EXPECT_EQ(back.IsEqual(&data), 1);
}

TEST_F(SectorTest, ShortWritesAreCarriedOnToTheEnd) {
    // With at most 100 bytes per transfer, 4096 bytes need at least 41 writes, the last of 96
    // bytes. The limit is lifted before reading back, so only the write loop is under test.
    bus.LimitTransfer(letter, 100);
    CKrByteArray data(4096);
    Fill(data, 11);
    ASSERT_EQ(t.WriteSectors(&data, 8, 16, 512), 0);
    bus.LimitTransfer(letter, std::nullopt);
    CKrByteArray back(4096);
    ASSERT_EQ(t.ReadSectors(&back, 8, 16, 512), 0);
    EXPECT_EQ(back.IsEqual(&data), 1);
}

TEST_F(SectorTest, WriteWithoutProgressAndFailingIoAreRecorded) {
    struct Row {
        const char* name;
        std::function<void()> fault;
        bool write;
        int result;
    };
    // Each row sets one fault and names the direction it hits: writes end in -37 and reads in -36.
    // With a limit of 0, a write reports no error yet moves nothing, and must end as a failure
    // instead of being repeated for ever.
    const Row rows[] = {
        {"no progress", [&] { bus.LimitTransfer(letter, 0); }, true, -37},
        {"write error", [&] { bus.FailHostCall(sim::HostCall::Write, letter, 1, EIO); }, true, -37},
        {"read error", [&] { bus.FailHostCall(sim::HostCall::Read, letter, 1, EIO); }, false, -36},
        // Inside the device, a READ(10) that brings no bytes (or fewer than asked) is a failed
        // read, never the end of the device.
        {"read of no bytes",
         [&] {
             player->AddFault(
                 {.kind = ScsiFault::Kind::ShortReply, .opcode = 0x28, .replyLength = 0});
         },
         false, -36},
        {"read cut short",
         [&] {
             player->AddFault(
                 {.kind = ScsiFault::Kind::ShortReply, .opcode = 0x28, .replyLength = 100});
         },
         false, -36},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.fault();
        KrEngineErrors(&updater)->Clear();
        CKrByteArray data(512);
        Fill(data, 1);
        const int rc = r.write ? t.WriteSectors(&data, 1, 0, 512) : t.ReadSectors(&data, 1, 0, 512);
        // Lifts the zero limit of the first row, which would otherwise still hold in the rows
        // after it.
        bus.LimitTransfer(letter, std::nullopt);
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), r.result);
        EXPECT_EQ(KrEngineErrors(&updater)->GetClassName(), "CKrScsi_Nt");
        // A system error is expected even where the host call reported none, as in the write that
        // moved no bytes.
        EXPECT_NE(KrEngineErrors(&updater)->GetSystemError(), 0);
        EXPECT_EQ(t.GetLastError(), 0);
    }
}

TEST_F(SectorTest, ReadAtTheEndLeavesZerosAndCommandSectorsUseReadWrite10) {
    // 6 GiB / 512 is 12582912 sectors, so the last is 12582911. Reading two from there asks for
    // one sector on the device and one past its end.
    const uint32_t lastLba = static_cast<uint32_t>(6ull * 1024 * 1024 * 1024 / 512 - 1);
    CKrByteArray back(1024);
    // Fills the buffer with other values first: byte 512 starts as 9, so the zero found there
    // later must have been put there by the read.
    Fill(back, 9);
    ASSERT_EQ(t.ReadSectors(&back, 2, lastLba, 512), 0);
    EXPECT_EQ(back.Data()[0], 0xFF);    // erased flash
    EXPECT_EQ(back.Data()[512], 0x00);  // beyond the device

    player->ClearCommandLog();
    CKrByteArray data(1024);
    Fill(data, 5);
    // Naming the base class bypasses the override, so the sectors travel as SCSI commands:
    // WRITE(10) is 0x2A and READ(10) is 0x28, with one command for both sectors.
    ASSERT_EQ(t.CKrScsi::WriteSectors(&data, 2, 40, 512), 0);
    CKrByteArray read(1024);
    ASSERT_EQ(t.CKrScsi::ReadSectors(&read, 2, 40, 512), 0);
    EXPECT_EQ(read.IsEqual(&data), 1);
    ASSERT_EQ(player->CommandLog().size(), 2u);
    EXPECT_EQ(player->CommandLog()[0].opcode(), 0x2A);
    EXPECT_EQ(player->CommandLog()[1].opcode(), 0x28);
}

// --- layout and the physical drive ----------------------------------------------------------

TEST_F(TransportTest, DriveLayoutHasThePartitionOfTheGeometry) {
    Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ASSERT_EQ(t.FindPhysicalDrive(0, 0), 0);
    plat::DiskGeometry g;
    ASSERT_EQ(t.GetDriveGeometry(&g), 0);
    EXPECT_EQ(g.bytesPerSector, 512u);
    // Lays out one partition starting at sector 63, which is byte 32256. It runs to the end of the
    // geometry, so its length is the whole disk less those 63 sectors.
    ASSERT_EQ(t.SetDriveLayout(&g, 63), 0);
    const auto layout = bus.LastLayout(t.GetDriveLetter());
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->partitionCount, 4u);
    EXPECT_EQ(layout->signature, 0u);
    const plat::PartitionInfo& e = layout->entries[0];
    EXPECT_EQ(e.startingOffset, 63 * 512);
    EXPECT_EQ(e.partitionLength,
              g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack * 512 - 63 * 512);
    EXPECT_EQ(e.hiddenSectors, 63u);
    EXPECT_EQ(e.partitionType, 6);
    EXPECT_EQ(e.recognizedPartition, 1);
    EXPECT_EQ(e.rewritePartition, 1);
    // The three unused entries have type 0 but are still marked for rewriting, so an old table's
    // entries do not remain. Numbers count from 1, so entry 1 is partition 2.
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(layout->entries[i].partitionNumber, i + 1);
        EXPECT_EQ(layout->entries[i].partitionType, 0);
        EXPECT_EQ(layout->entries[i].rewritePartition, 1);
    }

    // These calls go through the physical drive, which has no letter, so the faults are set on
    // letter 0. Both give -25, like other failed control calls.
    bus.FailHostCall(sim::HostCall::SetLayout, 0, 1, EIO);
    EXPECT_EQ(t.SetDriveLayout(&g, 63), -25);
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -25);
    bus.FailHostCall(sim::HostCall::Geometry, 0, 1, EIO);
    EXPECT_EQ(t.GetDriveGeometry(&g), -25);
}

TEST_F(TransportTest, PhysicalDriveIsTheDiskOfTheSelectedVolume) {
    // The first player fails the media test, so volume 0 is the second player: its disk is
    // the one to format, not the first disk that answers the INQUIRY.
    auto p1 = Plug();
    p1->SetType9Flag(0, false);
    auto p2 = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    EXPECT_EQ(t.GetDriveLetter(), bus.LetterOf(p2));
    bus.ClearHostLog();
    ASSERT_EQ(t.FindPhysicalDrive(0, 0), 0);
    EXPECT_TRUE(t.IsOpen());
    const auto log = bus.HostLog();
    ASSERT_FALSE(log.empty());
    // The log was cleared after the volume search, so its last entry comes from FindPhysicalDrive
    // and shows which disk was opened.
    EXPECT_EQ(log.back().physicalDrive, bus.PhysicalDriveOf(p2));
    // Writes through the physical drive land on that disk.
    CKrByteArray data(512);
    (void)data.SetAt(0, 0x5A);
    ASSERT_EQ(t.WriteSectors(&data, 1, 0, 512), 0);
    uint8_t b = 0;
    ASSERT_TRUE(bus.DiskStore(bus.LetterOf(p2))->Read(0, &b, 1));
    EXPECT_EQ(b, 0x5A);
    ASSERT_TRUE(bus.DiskStore(bus.LetterOf(p1))->Read(0, &b, 1));
    // Still erased flash, so the write did not touch the first player's disk.
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(t.GetDriveLetter(), bus.LetterOf(p2));  // the selection is kept

    // A failed search for a drive also gives up the handle of the previous one, so later writes
    // cannot reach the old disk by mistake.
    EXPECT_EQ(t.FindPhysicalDrive(2, 0), -22);
    EXPECT_FALSE(t.IsOpen());
}

TEST_F(TransportTest, VolumeHandleAddressesPartitionOne) {
    auto p = Plug();
    CKrScsi_Nt t(&updater);
    ASSERT_EQ(t.FindVolume(0, 0), 0);
    ASSERT_EQ(t.FindPhysicalDrive(0, 0), 0);
    plat::DiskGeometry g;
    ASSERT_EQ(t.GetDriveGeometry(&g), 0);
    ASSERT_EQ(t.SetDriveLayout(&g, 32), 0);
    // The handle still addresses the whole disk. It has to be closed so that Open can take the
    // volume by its letter.
    ASSERT_EQ(t.Close(), 0);
    ASSERT_EQ(t.Open(), 0);  // the volume again, now behind the partition table
    CKrByteArray data(512);
    (void)data.SetAt(0, 0xA5);
    ASSERT_EQ(t.WriteSectors(&data, 1, 0, 512), 0);
    uint8_t b = 0;
    // Sector 0 of the volume is sector 32 of the disk, the start of the partition, so the byte is
    // found at offset 16384 and not at 0.
    ASSERT_TRUE(bus.DiskStore(t.GetDriveLetter())->Read(32 * 512, &b, 1));
    EXPECT_EQ(b, 0xA5);
}

}  // namespace
