// The legacy (ASPI and vwin32) transport against the simulated player on a Windows 9x-style
// system: the library load, finding the player on its host adapter and its letter both ways,
// the request and register blocks as bytes, pending requests, sense, the DOS IOCTL fallback,
// and what a wrong answer of the system gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/scsi_9x.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/services.h"
#include "sim/sim_world.h"
#include "tests/sim/usb_msc_rig.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::SimAspiLibrary;
using sim::SimWorld;

// Knows the text of a single device error, 0x106, so a message seen in the engine's record shows
// that the code was decoded from sense data and looked up here. Other codes get the text
// "undefined" together with the non-zero result -65.
class FakeResource : public CKrBaseToResource {
public:
    int GetDeviceErrorString(int code, std::wstring* text, int) override {
        *text = code == 0x106 ? L"sector out of bounds" : L"undefined";
        return code == 0x106 ? 0 : -65;
    }
    // Fails with -28 for every id and leaves the output string untouched.
    int LoadString(int, std::wstring*) override { return -28; }
};

// A world with the player in `mode`, installed, and an engine whose transport is built on it.
class Legacy : public ::testing::Test {
protected:
    // The world is installed before a transport is built, because the transport loads the library
    // in its constructor. The default player has one data volume of 8 << 20 bytes, that is 8 MiB.
    // EXPECT is used since a fatal assertion returns from its function, which a constructor does
    // not allow.
    explicit Legacy(sim::PlayerState state = krtest::PlayerWithDataVolumes({8ull << 20})) {
        std::string error;
        world = SimWorld::Make(std::move(state), {}, &error);
        EXPECT_TRUE(world) << error;
        world->Install();
        updater.SetLogger(&logger);
        updater.SetProgress(&progress);
        updater.SetResource(&resource);
    }

    // The load happens during construction, so changes to the simulated library that should affect
    // it must come before this call. The check is not fatal: a transport is returned even when its
    // load failed.
    std::unique_ptr<CKrScsi_9x> Transport() {
        auto t = std::make_unique<CKrScsi_9x>(&updater);
        EXPECT_EQ(t->GetLastError(), 0);
        return t;
    }

    // The SC_EXEC_SCSI_CMD blocks received, in order.
    std::vector<Bytes> ExecBlocks() {
        // The library also records adapter inquiries and disk information requests. With those
        // filtered out, index 0 is the first SCSI command and not simply the first request.
        std::vector<Bytes> out;
        for (const Bytes& b : world->Aspi().Requests()) {
            if (b.at(plat::kSrbCmd) == plat::kScExecScsiCmd) {
                out.push_back(b);
            }
        }
        return out;
    }

    void SetPlayer(const std::function<void(sim::PlayerState&)>& change) {
        world->Player().Update(change);
    }

    std::unique_ptr<SimWorld> world;
    CKrConfigInfo config;
    krtest::RecordingLogger logger;
    krtest::RecordingProgress progress;
    FakeResource resource;
    // Declared last, so it is destroyed first, while the configuration, logger, progress and
    // resource objects it was given by address still exist. Keep the order when adding members.
    CKrUpdater updater{&config};
};

class LegacyTwoVolumes : public Legacy {
protected:
    // The volumes become logical units 0 and 1, each with its own drive letter, so a mix-up
    // between units shows as a wrong letter.
    LegacyTwoVolumes() : Legacy(krtest::PlayerWithDataVolumes({8ull << 20, 4ull << 20})) {}
};

// --- the library ------------------------------------------------------------------------------

struct LoadCase {
    const char* name;
    // Applied to a fresh library before the transport is constructed.
    std::function<void(SimAspiLibrary&)> setup;
    // What GetLastError() gives right after construction; 0 means the library can be used.
    int lastError;
};

// A missing library gives -19, either missing entry point -20, and unusable support information
// -21. Of the support value only the low word counts: its high byte is the status, its low byte
// the adapter count. So 0xABCD01FF reads as status 0x01 with 255 adapters and passes, while 0x0200
// has status 0x02 and is refused.
TEST_F(Legacy, TheLibraryLoadAndItsEntryPointsGiveTheirCodes) {
    const LoadCase cases[] = {
        {"ready", [](SimAspiLibrary&) {}, 0},
        {"no library", [](SimAspiLibrary& a) { a.SetLibraryPresent(false); }, -19},
        {"no support information",
         [](SimAspiLibrary& a) { a.RemoveEntryPoint("GetASPI32SupportInfo"); }, -20},
        {"no send", [](SimAspiLibrary& a) { a.RemoveEntryPoint("SendASPI32Command"); }, -20},
        {"no adapters", [](SimAspiLibrary& a) { a.SetSupportInfo(0xE800); }, -21},
        {"status beyond SS_COMP", [](SimAspiLibrary& a) { a.SetSupportInfo(0x0200); }, -21},
        {"high word ignored", [](SimAspiLibrary& a) { a.SetSupportInfo(0xABCD01FF); }, 0},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own library on the same player, so a removed entry point does not
        // carry over. It is declared before the installation and the transport and therefore
        // outlives both.
        SimAspiLibrary library(world->PlayerHandle());
        c.setup(library);
        const plat::ScopedServices installed({.aspi = &library});
        CKrScsi_9x transport(&updater);
        EXPECT_EQ(transport.GetLastError(), c.lastError);
    }
}

// Two transports alive together must share one module handle. The third is built after both are
// gone, so a count still at 1 shows that the module is not released along with its last user.
TEST_F(Legacy, TheLibraryIsLoadedOncePerProcess) {
    {
        CKrScsi_9x first(&updater);
        CKrScsi_9x second(&updater);
        EXPECT_EQ(first.m_aspiModule, second.m_aspiModule);
    }
    CKrScsi_9x third(&updater);
    EXPECT_EQ(world->Aspi().LoadCount(), 1);
}

TEST_F(Legacy, WithoutTheSupportEntryTheSearchIsRefused) {
    world->Aspi().RemoveEntryPoint("GetASPI32SupportInfo");
    CKrScsi_9x transport(&updater);
    // Construction already failed with -20 for the missing entry; the search reports -21 instead
    // and stops before any request reaches the library.
    EXPECT_EQ(transport.FindVolume(0, 0), -21);
    EXPECT_TRUE(world->Aspi().Requests().empty());
}

// --- finding the player -----------------------------------------------------------------------

TEST_F(Legacy, FindsThePlayerOnItsAdapterAndItsLetterInTheDriveMap) {
    // One successful search fills in the letter, the host adapter, the logical unit and the
    // protocol version together. Later commands are addressed from the adapter and unit left in
    // these members.
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    EXPECT_EQ(t->m_driveLetter, world->LetterOf(0));
    EXPECT_EQ(t->m_hostAdapter, SimAspiLibrary::kPlayerAdapter);
    EXPECT_EQ(t->m_lun, 0);
    EXPECT_EQ(t->m_protocolVersion, 4);
    EXPECT_EQ(world->Vwin32().OpenHandleCount(), 0) << "the probe closes the device";
    // The system's own adapter was asked first and had nothing.
    const auto blocks = ExecBlocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front()[plat::kSrbHaId], SimAspiLibrary::kSystemAdapter);
}

// The second argument of FindVolume selects the set of identification strings: 0 for the player
// mode, 1 for the updater mode. Both searches use the same transport, so a search that found
// nothing must not spoil the next one.
TEST_F(Legacy, FindsThePlayerInUpdaterModeByTheUpdaterStrings) {
    SetPlayer([](sim::PlayerState& s) { s.mode = sim::Mode::Updater; });
    auto t = Transport();
    EXPECT_EQ(t->FindVolume(0, 0), -22) << "player-mode strings do not match";
    EXPECT_EQ(t->FindVolume(0, 1), 0);
    EXPECT_EQ(t->m_driveLetter, world->LetterOf(0));
}

// The volume index is used directly as the logical unit number. The search goes from adapter 0 to
// adapter 1 and asks both for unit 1.
TEST_F(LegacyTwoVolumes, IndexOneAddressesLogicalUnitOneOfEachAdapterInTurn) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(1, 0), 0);
    EXPECT_EQ(t->m_lun, 1);
    EXPECT_EQ(t->m_driveLetter, world->LetterOf(1));
    const auto blocks = ExecBlocks();
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0][plat::kSrbHaId], 0);
    EXPECT_EQ(blocks[1][plat::kSrbHaId], 1);
    // This covers every command of the search, including those sent after the match: none may fall
    // back to unit 0.
    for (const Bytes& b : blocks) {
        EXPECT_EQ(b[plat::kSrbExecLun], 1);
        EXPECT_EQ(b[plat::kSrbExecTarget], 0);
    }
}

TEST_F(Legacy, ALimitedPlayerIsReportedWithoutALetter) {
    SetPlayer([](sim::PlayerState& s) {
        s.mode = sim::Mode::Limited;
        s.identity.protocolVersion = 2;
    });
    auto t = Transport();
    // Opened beforehand so that the invalid handle checked below shows the search closing the
    // device, rather than a device that was not open in the first place.
    ASSERT_EQ(t->Open(), 0);
    // -68 is a result of its own, unlike the -22 for a player that was not found: the letter is
    // cleared, but the adapter is kept.
    EXPECT_EQ(t->FindVolume(0, 0), -68);
    EXPECT_EQ(t->m_driveLetter, 0);
    EXPECT_EQ(t->m_handle, plat::kInvalidHandle);
    EXPECT_EQ(t->m_hostAdapter, SimAspiLibrary::kPlayerAdapter) << "commands still reach it";
}

// The identification strings still match here, yet the player counts as not found. Unlike the
// limited player, it also leaves no adapter behind, so the transport has nothing to address.
TEST_F(Legacy, APlayerWithoutMediaInformationIsPassedOver) {
    world->Player().SetType9Flag(0, false);
    auto t = Transport();
    EXPECT_EQ(t->FindVolume(0, 0), -22);
    EXPECT_EQ(t->m_hostAdapter, CKrScsi_9x::kNoHostAdapter);
    EXPECT_EQ(t->m_driveLetter, 0);
}

// --- what the system may answer wrongly -------------------------------------------------------

struct BadAnswer {
    const char* name;
    // Runs on a newly made and installed world, before the transport is built.
    std::function<void(SimWorld&)> setup;
    int result;
    // False also requires that the letter is 0 after the search, so a failure may not leave a
    // half-found drive behind.
    bool letterFound;  // the player's letter was found anyway
};

// The search gets the Int 13h unit of the player from the library, looks for a drive map showing
// that unit, and turns to the registry when there is none. The codes tell where it ended: -22 no
// player, -23 a failed request, -56 a unit below 0x80, where hard disk numbers begin, -17 no
// registry key, -18 no usable letter in the registry.
TEST_F(Legacy, WrongAnswersOfTheSystemGiveTheirCodes) {
    // The Int 13h unit no drive map names: only the registry can tell the letter.
    auto unmapped = [](SimWorld& w) { w.Aspi().SetInt13Drive(0, 0x9A); };
    const BadAnswer cases[] = {
        {"no adapters counted", [](SimWorld& w) { w.Aspi().SetReportedAdapterCount(0); }, -22,
         false},
        {"more adapters counted than there are",
         [](SimWorld& w) { w.Aspi().SetReportedAdapterCount(255); }, 0, true},
        {"adapter inquiry fails",
         [](SimWorld& w) { w.Aspi().FailRequests(plat::kScHaInquiry, plat::kSsErr); }, -23, false},
        {"disk information fails",
         [](SimWorld& w) { w.Aspi().FailRequests(plat::kScGetDiskInfo, plat::kSsNoDevice); }, -23,
         false},
        {"a drive number below 0x80", [](SimWorld& w) { w.Aspi().SetInt13Drive(0, 0x7F); }, -56,
         false},
        {"more adapters counted than there are, none of them the player",
         [](SimWorld& w) {
             // With the real player passed over, the search runs on through adapter numbers that
             // do not exist. These must count as empty and end in -22, not as failed requests,
             // which would give -23.
             w.Aspi().SetReportedAdapterCount(255);
             w.Player().SetType9Flag(0, false);
         },
         -22, false},
        {"a unit no drive map names: the registry", unmapped, 0, true},
        {"the player's drive map names another unit: the registry",
         [](SimWorld& w) {
             // The map can be read but shows 0x85, so the comparison by unit fails although the
             // drive is there.
             w.Vwin32().SetPlayerDriveMap(0, {plat::kDriveMapProtectedModeRemovable, 0x85});
         },
         0, true},
        {"no drive map at all: the registry", [](SimWorld& w) { w.Vwin32().FailOpen(ENOENT, 100); },
         0, true},
        {"a unit no drive map names, no registry key",
         [unmapped](SimWorld& w) {
             // The unit has to be unmapped first; otherwise the drive map would give the letter
             // and the registry would not be consulted.
             unmapped(w);
             w.SetDeviceTreeHook([](const std::string& key) {
                 plat::CurrentRegistry().DeleteKey(plat::Hive::LocalMachine, key);
             });
         },
         -17, false},
        {"a unit no drive map names, SCSILUN not '0'",
         [unmapped](SimWorld& w) {
             // Again the drive map is ruled out first. The stored unit is then the text "1" while
             // the search asks for unit 0, so the entry is not accepted.
             unmapped(w);
             w.SetDeviceTreeHook([](const std::string& key) {
                 plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, key + "\\krvx&lun_0",
                                                  "SCSILUN", {'1', 0});
             });
         },
         -18, false},
        {"a unit no drive map names, an empty letter value",
         [unmapped](SimWorld& w) {
             unmapped(w);
             w.SetDeviceTreeHook([](const std::string& key) {
                 // The value exists but holds no bytes, which must count as no letter.
                 plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, key + "\\krvx&lun_0",
                                                  "CurrentDriveLetterAssignment", {});
             });
         },
         -18, false},
        {"a unit no drive map names, the letter of a fixed drive",
         [unmapped](SimWorld& w) {
             unmapped(w);
             // C is a letter in use, so the entry looks plausible; it is turned down because the
             // drive behind it is not removable.
             w.Msc().AddFixedDrive(L'C');
             w.SetDeviceTreeHook([](const std::string& key) {
                 plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, key + "\\krvx&lun_0",
                                                  "CurrentDriveLetterAssignment", {'C', 0});
             });
         },
         -18, false},
    };
    for (const BadAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The old world is destroyed before the next one is made, so two worlds do not exist side
        // by side. The updater of the fixture is kept through all cases.
        world.reset();
        world = SimWorld::Make(krtest::PlayerWithDataVolumes({8ull << 20}), {}, &error);
        ASSERT_TRUE(world) << error;
        world->Install();
        c.setup(*world);
        auto t = Transport();
        EXPECT_EQ(t->FindVolume(0, 0), c.result);
        EXPECT_EQ(t->m_driveLetter, c.letterFound ? world->LetterOf(0) : 0);
        EXPECT_EQ(world->Vwin32().OpenHandleCount(), 0);
    }
}

// A failed request block brings no sense data and so no device text. The message planted
// beforehand must be cleared, or the new code -23 would be reported with the text of an older
// error.
TEST_F(Legacy, ARequestBlockFailureLeavesNoEarlierMessageInTheRecord) {
    (void)KrEngineErrors(&updater)->CaptureWithMessage(&updater, L"an earlier device error");
    world->Aspi().FailRequests(plat::kScHaInquiry, plat::kSsErr);
    auto t = Transport();
    EXPECT_EQ(t->FindVolume(0, 0), -23);
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -23);
    // The status byte of the request block is stored where a system error number would otherwise
    // stand.
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), plat::kSsErr);
    EXPECT_EQ(KrEngineErrors(&updater)->GetMessage(), L"");
    EXPECT_EQ(KrEngineErrors(&updater)->GetClassName(), "CKrScsi_9x");
}

// The registry keeps units of devices seen before; with several letters for the unit, the one
// present now is the removable drive the BIOS does not know.
TEST_F(Legacy, AmongSeveralRegistryLettersTheUnmappedRemovableOneIsChosen) {
    // The foreign disk has a letter that is really in use, so checking that the letter exists is
    // not enough to rule it out.
    const wchar_t stale = world->Msc().AddForeignDisk({});
    world->Aspi().SetInt13Drive(0, 0x9A);
    world->SetDeviceTreeHook([stale](const std::string& key) {
        // Unit "0" is also the player's unit, which makes both registry entries candidates for the
        // same search.
        plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, key + "\\0000", "SCSILUN",
                                         {'0', 0});
        plat::CurrentRegistry().SetValue(plat::Hive::LocalMachine, key + "\\0000",
                                         "CurrentDriveLetterAssignment",
                                         {static_cast<uint8_t>(stale), 0});
    });
    // Both are removable; only the player's drive map shows no Int 13h unit.
    world->Vwin32().SetDriveMap(stale, {plat::kDriveMapProtectedModeRemovable, 0x82});
    // The unit 0xFF stands for no Int 13h unit. The other disk shows 0x82, is therefore known to
    // the BIOS, and drops out.
    world->Vwin32().SetPlayerDriveMap(0, {plat::kDriveMapProtectedModeRemovable, 0xFF});
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    EXPECT_EQ(t->m_driveLetter, world->LetterOf(0));

    // When neither qualifies, there is no letter.
    world->Vwin32().SetPlayerDriveMap(0, {0x03, 0xFF});
    EXPECT_EQ(t->FindVolume(0, 0), -18);
    // The letter found by the first search must not survive the failed second one.
    EXPECT_EQ(t->m_driveLetter, 0);
}

TEST_F(LegacyTwoVolumes, TheRegistryGivesTheLetterOfTheUnitAskedFor) {
    // Unit 0 keeps its own mapping, so taking the first letter that can be found would give the
    // wrong volume.
    world->Aspi().SetInt13Drive(1, 0x9B);  // LUN 1 has no drive map entry
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(1, 0), 0);
    EXPECT_EQ(t->m_driveLetter, world->LetterOf(1)) << "never LUN 0's letter";
}

// The name is the vendor padded to 8 characters, the product padded to 16 and one revision
// character, 25 in all. "AB" gets 6 underscores, and "C D" becomes "C_D" plus 13. A zero revision
// adds nothing and leaves 24 characters.
TEST(LegacyRegistryName, PadsVendorAndProductAndTurnsBlanksToUnderscores) {
    struct Case {
        std::string vendor, product;
        // A single character: of the revision "1.00" only the "1" enters the name.
        char revision;
        const char* name;
    };
    const Case cases[] = {
        {"Morvane", "Orvix", '1', "Morvane_Orvix___________1"},
        {"_Generic", "MSC Recovery    ", '0', "_GenericMSC_Recovery____0"},
        {"AB", "C D", 'x', "AB______C_D_____________x"},
        {"Morvane", "Orvix", '\0', "Morvane_Orvix___________"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKrScsi_9x::RegistryDeviceName(c.vendor, c.product, c.revision), c.name);
    }
    // The simulated system names the device from its INQUIRY fields the same way.
    EXPECT_EQ(SimWorld::ScsiDeviceTreeName({"Morvane", "Orvix", "1.00"}),
              "Morvane_Orvix___________1");
}

// --- the request block ------------------------------------------------------------------------

TEST_F(Legacy, ADataInRequestBlockAsBytes) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    // Drops the requests of the search, so that the block count below covers the one command under
    // test.
    world->Aspi().ClearRequests();
    uint8_t version = 0;
    ASSERT_EQ(t->GetProtocolVersion(&version), 0);
    EXPECT_EQ(version, 4);

    const auto blocks = ExecBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    // The whole block is compared, so bytes not set below must be zero; a stray value in a
    // reserved field fails the test.
    Bytes expected(plat::kSrbExecSize, 0);
    expected[0] = 0x02;   // SC_EXEC_SCSI_CMD
    expected[2] = 0x01;   // the player's adapter
    // 0x08 for the direction plus 0x40 for the notification.
    expected[3] = 0x48;   // data in, event notification
    expected[9] = 0x00;   // LUN 0, target 0 at byte 8
    expected[12] = 0x02;  // 2 reply bytes, little-endian
    expected[20] = 14;    // sense length
    expected[21] = 16;    // CDB length
    expected[48] = 0xC0;  // the vendor read CDB
    EXPECT_EQ(blocks[0], expected);
}

TEST_F(Legacy, ADataOutRequestBlockAsBytesWithItsData) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    world->Aspi().ClearRequests();
    CKrByteArray sector(512, "CKrByteArray");
    for (uint32_t i = 0; i < 512; ++i) {
        // The factor 7 is odd, so the low byte runs through all 256 values before it repeats;
        // index 37 gives 259, stored as 3. Shifted or swapped data therefore does not compare
        // equal.
        sector.Data()[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(t->WriteSectors(&sector, 1, 0x0102, 512), 0);

    const auto blocks = ExecBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    Bytes expected(plat::kSrbExecSize, 0);
    expected[0] = 0x02;
    expected[2] = 0x01;
    expected[3] = 0x50;  // data out, event notification
    expected[12] = 0x00;
    // The block is little-endian: 512 is 0x0200, stored as 0x00, 0x02.
    expected[13] = 0x02;  // 512 bytes
    expected[20] = 14;
    expected[21] = 10;
    // Inside the CDB the order is big-endian, unlike in the block around it. Sector 0x0102 fills
    // bytes 2 to 5 as 0, 0, 1, 2, and the count of one sector fills bytes 7 and 8 as 0, 1.
    const uint8_t cdb[10] = {0x2A, 0, 0, 0, 0x01, 0x02, 0, 0, 0x01, 0};
    std::copy(std::begin(cdb), std::end(cdb), expected.begin() + 48);
    EXPECT_EQ(blocks[0], expected);
    const auto out = world->Aspi().DataOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Bytes(sector.Data(), sector.Data() + 512));

    CKrByteArray back(512, "CKrByteArray");
    // Reading the same sector back shows that the data reached the simulated medium and not just
    // the request.
    ASSERT_EQ(t->ReadSectors(&back, 1, 0x0102, 512), 0);
    EXPECT_FALSE(back.IsNotEqual(&sector));
}

// --- completion -------------------------------------------------------------------------------

TEST_F(Legacy, RequestsCompletedAtOnceOrPendingFirstGiveTheSameReply) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    uint8_t inquiry[2][kInquiryDataSize] = {};
    for (const auto completion : {sim::AspiCompletion::AtOnce, sim::AspiCompletion::PendingFirst}) {
        world->Aspi().SetCompletion(completion);
        world->Aspi().ClearRequests();
        CKrScsiInquiry command("CKrScsiInquiry");
        ASSERT_EQ(t->SendDdiApiCommand(&command), 0);
        // The comparison serves as the index: 0 for the request completed at once, 1 for the one
        // that was pending.
        ASSERT_EQ(command.GetInquiryData(inquiry[completion == sim::AspiCompletion::PendingFirst]),
                  0);
        EXPECT_EQ(world->Aspi().PendingCount(),
                  completion == sim::AspiCompletion::PendingFirst ? 1 : 0);
    }
    EXPECT_EQ(std::memcmp(inquiry[0], inquiry[1], kInquiryDataSize), 0);
    // Two empty buffers would also compare equal, so the vendor name at byte 8 of the inquiry data
    // proves that a reply arrived.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry[0] + 8), 7), "Morvane");
}

TEST_F(Legacy, APendingRequestKeepsTheProgressAliveUntilItEnds) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    world->Aspi().SetCompletion(sim::AspiCompletion::PendingFirst);
    // A minute of the device's own time: long beside the pump's slice even when a loaded
    // machine holds this thread off the processor for a while.
    world->Player().SetCommandLatency(60 * 1000);
    // Forgets the calls made during the search; those counted below come from the wait alone.
    progress.Clear();
    uint8_t version = 0;
    ASSERT_EQ(t->GetProtocolVersion(&version), 0);
    EXPECT_EQ(version, 4);
    EXPECT_GT(progress.Count("StepStage"), 0);
    // The first argument is the number of steps to advance. With 0 the display is kept alive while
    // the bar stays where it is.
    for (const krtest::ProgressCall& c : progress.Calls()) {
        EXPECT_EQ(c.a, 0) << "the pump never counts a step";
    }
}

TEST_F(Legacy, ARequestThatNeverEndsIsGivenUpAtItsTimeOut) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    world->Aspi().SetCompletion(sim::AspiCompletion::PendingFirst);
    sim::ScsiFault slow;
    slow.kind = sim::ScsiFault::Kind::Delay;
    slow.opcode = kVendorRead;
    // Added only after the search, which therefore runs undisturbed. The delay is 200 s against a
    // limit of 120 s, so the reply cannot arrive in time.
    slow.delayMs = 200 * 1000;  // beyond the command's 120 s
    world->Player().AddFault(slow);
    const uint64_t start = plat::CurrentClock().NowMs();
    uint8_t version = 0;
    EXPECT_EQ(t->GetProtocolVersion(&version), -25);
    // Only a lower bound is checked, as the wait may notice the time-out somewhat late.
    EXPECT_GE(plat::CurrentClock().NowMs() - start, 120u * 1000);
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -25);
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), ETIMEDOUT);
    // The world ends with the request still in the device: its memory is the library's too.
}

// Both ways of completion must deliver the sense data, so a pending request may not lose it on the
// way.
TEST_F(Legacy, SenseOfAFailedCommandIsKeptAndNamesTheDeviceError) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    for (const auto completion : {sim::AspiCompletion::AtOnce, sim::AspiCompletion::PendingFirst}) {
        world->Aspi().SetCompletion(completion);
        sim::ScsiFault fault;
        fault.opcode = kVendorRead;
        fault.sense = sim::DeviceErrorSense(0x106);
        world->Player().AddFault(fault);
        // A marker value: it must still be there after the failure, which shows that the output is
        // written only on success.
        uint8_t version = 0x55;
        EXPECT_EQ(t->GetProtocolVersion(&version), -23);
        EXPECT_EQ(version, 0x55) << "no reply taken";
        ASSERT_NE(t->GetSense(), nullptr);
        // The same 14 bytes that the request block announces as its sense length.
        EXPECT_EQ(t->GetSense()->GetCount(), 14u);
        uint16_t code = 0;
        EXPECT_TRUE(t->GetSenseDeviceErrorCode(&code));
        EXPECT_EQ(code, 0x106);
        EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -23);
        EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), plat::kSsErr);
        EXPECT_EQ(KrEngineErrors(&updater)->GetMessage(), L"sector out of bounds");
        // GetLastError() keeps the result of the library load; a failed command does not change
        // it.
        EXPECT_EQ(t->GetLastError(), 0);
        // Faults are cleared so that the second round runs with just the one it adds itself.
        world->Player().ClearFaults();
    }
    EXPECT_TRUE(logger.Lines().empty()) << "nothing is logged";
}

TEST_F(Legacy, AUnitThatIsGoneEndsTheRequestWithItsStatus) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    // The transport is turned to a unit the player does not have. The result is -23, as for a
    // command failing with sense; only the stored status tells the two apart.
    t->m_lun = 5;
    uint8_t version = 0;
    EXPECT_EQ(t->GetProtocolVersion(&version), -23);
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), plat::kSsNoDevice);
}

// --- DOS IOCTLs -------------------------------------------------------------------------------

struct IoctlCase {
    const char* name;
    std::function<int(CKrScsi_9x&)> call;
    // The low byte of ECX; the category stands in the byte above it.
    uint8_t minor;
    // 4 for the locks taken for formatting, 0 for the other calls.
    uint32_t edx;
};

TEST_F(Legacy, EachDosIoctlTriesTheFat32FormFirstAndThenTheOlderOne) {
    // The argument picks the level: 0 gives the logical minor codes 0x4A and 0x6A, 1 the physical
    // ones 0x4B and 0x6B.
    const IoctlCase cases[] = {
        {"lock", [](CKrScsi_9x& t) { return t.Lock(0); }, 0x4A, 0},
        {"physical lock", [](CKrScsi_9x& t) { return t.Lock(1); }, 0x4B, 0},
        {"lock for format", [](CKrScsi_9x& t) { return t.LockForFormat(0); }, 0x4A, 4},
        {"physical lock for format", [](CKrScsi_9x& t) { return t.LockForFormat(1); }, 0x4B, 4},
        {"unlock", [](CKrScsi_9x& t) { return t.Unlock(0); }, 0x6A, 0},
        {"physical unlock", [](CKrScsi_9x& t) { return t.ReleaseFormatLock(1); }, 0x6B, 0},
    };
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    const wchar_t letter = t->m_driveLetter;
    ASSERT_EQ(t->Open(), 0);
    ASSERT_EQ(t->Lock(0), 0);  // every unlock below has a lock to end
    ASSERT_EQ(t->Lock(0), 0);
    // Refusing the first form makes the second try visible. A first try that succeeded would leave
    // only one call in the record.
    world->Vwin32().RefuseCategory(plat::kIoctlCategoryFat32);
    for (const IoctlCase& c : cases) {
        SCOPED_TRACE(c.name);
        world->Vwin32().ClearCalls();
        EXPECT_EQ(c.call(*t), 0);
        const auto calls = world->Vwin32().Calls();
        ASSERT_EQ(calls.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            Bytes expected(plat::kDiocRegistersSize, 0);
            // Drive numbers start at 1 for A, so a player at E would give 5.
            expected[0] = static_cast<uint8_t>(letter - L'A' + 1);  // EBX: the drive, level 0
            expected[4] = static_cast<uint8_t>(c.edx);              // EDX: the permissions
            expected[8] = c.minor;                                  // ECX: category, minor
            // For a plain lock, ECX is 0x484A on the first try and 0x084A on the second.
            expected[9] = i == 0 ? 0x48 : 0x08;
            expected[12] = 0x0D;  // EAX 0x440D
            expected[13] = 0x44;
            EXPECT_EQ(calls[i].registers, expected) << "try " << i;
            EXPECT_EQ(calls[i].memorySize, 0u);
        }
        // A set carry flag is the refusal that leads to the second try; a clear one ends the call
        // with success.
        EXPECT_TRUE(calls[0].carry);
        EXPECT_FALSE(calls[1].carry);
    }
}

TEST_F(Legacy, LocksFailWhenNeitherFormIsKnownAndEndWithTheirUnlock) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    const wchar_t letter = t->m_driveLetter;
    EXPECT_EQ(t->Unlock(0), -32) << "nothing to unlock";
    ASSERT_EQ(t->Lock(0), 0) << "the closed device is opened for the call";
    EXPECT_TRUE(world->Vwin32().IsLocked(letter));
    ASSERT_EQ(t->Unlock(0), 0);
    EXPECT_FALSE(world->Vwin32().IsLocked(letter));
    world->Vwin32().RefuseCategory(plat::kIoctlCategoryFat32);
    world->Vwin32().RefuseCategory(plat::kIoctlCategoryDisk);
    // With both categories refused there is no form left to try: locks end in -31, unlocks in -32.
    EXPECT_EQ(t->Lock(0), -31);
    EXPECT_EQ(t->LockForFormat(1), -31);
    EXPECT_EQ(t->Unlock(0), -32);
    // Dismounting still succeeds while both categories are refused, so its result does not depend
    // on them.
    EXPECT_EQ(t->Dismount(), 0);
    EXPECT_EQ(t->Close(), 0);
    EXPECT_EQ(world->Vwin32().OpenHandleCount(), 0);
}

TEST_F(Legacy, TheGeometryComesFromTheDeviceParametersOfTheOlderFormOnly) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    world->Vwin32().ClearCalls();
    plat::DiskGeometry g;
    ASSERT_EQ(t->GetDriveGeometry(&g), 0);
    const auto calls = world->Vwin32().Calls();
    // A single call means that the FAT32 form is not tried first, unlike for the locks.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].registers[8], 0x60);
    EXPECT_EQ(calls[0].registers[9], 0x08);
    // With the carry set beforehand, a call that leaves the flags alone reads as a failure. The
    // lock calls send this byte as 0.
    EXPECT_EQ(calls[0].registers[24], 0x01) << "the carry preset";
    EXPECT_GT(calls[0].memorySize, 28u);
    const auto drive = world->Player().DataDriveOfLun(0);
    ASSERT_TRUE(drive);
    EXPECT_EQ(g.bytesPerSector, drive->sectorSize);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.cylinders, 1);  // 8 MiB is less than one cylinder of 255 x 63 sectors

    world->Vwin32().RefuseCategory(plat::kIoctlCategoryDisk);
    // There is no second form to turn to here, so one refused category is enough for -25, and the
    // DOS error code is kept as the system error.
    EXPECT_EQ(t->GetDriveGeometry(&g), -25);
    EXPECT_EQ(KrEngineErrors(&updater)->GetErrorCode(), -25);
    EXPECT_EQ(KrEngineErrors(&updater)->GetSystemError(), plat::kDosErrInvalidFunction);
}

TEST_F(Legacy, TheDriveMapAsksWithItsAllocationLength) {
    auto t = Transport();
    ASSERT_EQ(t->FindVolume(0, 0), 0);
    ASSERT_EQ(t->Open(), 0);
    world->Vwin32().ClearCalls();
    uint8_t map[plat::kDriveMapInfoSize] = {};
    ASSERT_EQ(t->GetDriveMap(t->m_driveLetter, map), 0);
    // The unit number in the map is what the search compares with the one the library reports for
    // the player.
    EXPECT_EQ(map[plat::kDriveMapInt13Unit], sim::kFirstPlayerInt13Unit);
    EXPECT_EQ(map[plat::kDriveMapFlags], plat::kDriveMapProtectedModeRemovable);
    const auto calls = world->Vwin32().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].registers[8], 0x6F);
    EXPECT_EQ(calls[0].memorySize, 16u);
    EXPECT_EQ(t->GetDriveMap(L'Z', map), -55) << "a letter not in use";
}

TEST_F(Legacy, TheDeviceThatCannotBeOpenedGivesMinus24) {
    // Without a count only the next attempt to open fails, which lets the second Open() below
    // succeed.
    world->Vwin32().FailOpen(ENOENT);
    auto t = Transport();
    EXPECT_EQ(t->Open(), -24);
    EXPECT_EQ(t->GetSystemLastError(), ENOENT);
    // A failed attempt leaves the transport usable: the same object can open the device
    // afterwards.
    EXPECT_EQ(t->Open(), 0);
    EXPECT_EQ(t->Close(), 0);
    EXPECT_EQ(t->m_handle, plat::kInvalidHandle);
}

}  // namespace
