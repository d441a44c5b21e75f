// The media operations of an update against the simulated player, each read from the
// player's command log and the host's volume calls: the locks, the system-drive writes and
// their verification, the Janus drive, the data-volume formats, the two initialisations on
// their worker thread (polled on the scaled clock, bounded when the player never answers),
// the unlock, the chip reset and the forced recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/event.h"
#include "plat/text.h"
#include "plat/thread.h"
#include "sim/msc_volume_files.h"
#include "tests/sim/usb_msc_rig.h"
#include "tests/support/spy_block_devices.h"
#include "tests/support/unseen_mutex.h"

namespace {

using krtest::MscRig;
using krtest::ProgressCall;

template <typename Array>
auto* At(Array* array, uint32_t i) {
    return *array->ElementAt(i);
}

uint8_t NumberOf(const sim::PlayerState& state, uint8_t tag) {
    for (const sim::Drive& d : state.drives) {
        if (d.tag == tag) {
            return d.number;
        }
    }
    ADD_FAILURE() << "no drive tagged " << int{tag};
    return 0;
}

// Only the lock state changes of the host's volume calls.
std::vector<std::string> Locks(MscRig& rig) {
    std::vector<std::string> out;
    for (const std::string& call : rig.HostTrace()) {
        if (call.rfind("Lock", 0) == 0 || call.rfind("Unlock", 0) == 0 ||
            call.rfind("Dismount", 0) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

std::string On(const char* call, wchar_t letter) {
    return std::string(call) + " " + static_cast<char>(letter) + ":";
}

// ---------------------------------------------------------------------------------------------
// Locking

TEST(UsbMscMediaLock, EveryVolumeIsProvedLockableAndVolumeZeroStaysLocked) {
    MscRig rig(krtest::TwoDataVolumeTable(),
               krtest::PlayerWithDataVolumes({16ull << 20, 8ull << 20}));
    ASSERT_EQ(rig.OpenDevice(), 0);
    const wchar_t d = rig.Letter(0);
    const wchar_t e = rig.Letter(1);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    EXPECT_EQ(Locks(rig), (std::vector<std::string>{On("Lock", d), On("Unlock", d), On("Lock", e),
                                                    On("Unlock", e), On("Lock", d)}));
    EXPECT_TRUE(rig.bus.IsLocked(d));
    EXPECT_FALSE(rig.bus.IsLocked(e));
    EXPECT_TRUE(rig.device->GetTransport()->IsOpen());
    EXPECT_EQ(rig.device->GetTransport()->GetDriveLetter(), d);
    EXPECT_EQ(rig.Progress(), (std::vector<ProgressCall>{{"SetStage", 2, 1},
                                                         {"StepStage", 1},
                                                         {"SetStage", 3, 3},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1}}));
}

TEST(UsbMscMediaLock, ADataDriveThatBreaksTheTagRuleIsPassedOver) {
    std::vector<CKrDriveTableRow> table = krtest::TwoDataVolumeTable();
    table[table.size() - 2].tag = 0x1B;  // the player's LUN 1 is still there
    MscRig rig(table, krtest::PlayerWithDataVolumes({16ull << 20, 8ull << 20}));
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->GetDataVolumeCount(), 2);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    const wchar_t d = rig.Letter(0);
    EXPECT_EQ(Locks(rig),
              (std::vector<std::string>{On("Lock", d), On("Unlock", d), On("Lock", d)}));
    // Open, volume 0, the final lock; volume 1 takes no step.
    EXPECT_EQ(rig.Progress(), (std::vector<ProgressCall>{{"SetStage", 2, 1},
                                                         {"StepStage", 1},
                                                         {"SetStage", 3, 3},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1}}));
}

TEST(UsbMscMediaLock, ALockIsRetriedForASecondThenRefused) {
    struct Case {
        int failures;
        int result;
    };
    for (const Case& c : {Case{9, 0}, Case{10, kErrCannotLock}}) {
        SCOPED_TRACE(c.failures);
        MscRig rig;
        ASSERT_EQ(rig.OpenDevice(), 0);
        rig.bus.FailHostCall(sim::HostCall::Lock, rig.Letter(), c.failures, EBUSY);
        const uint64_t start = plat::CurrentClock().NowMs();
        EXPECT_EQ(rig.device->LockDrives(), c.result);
        EXPECT_GE(plat::CurrentClock().NowMs() - start, 900u) << "the retries wait on the clock";
    }
}

// ---------------------------------------------------------------------------------------------
// System drives and the Janus drive

TEST(UsbMscMediaSystem, EveryDriveIsErasedAndWrittenBeforeAnyIsVerified) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->WriteSystemDrives(), 0);

    const sim::PlayerState state = rig.player->State();
    // In order: the table read again, then per drive its erase and its writes, then the
    // versions read back, then the read-back of every drive.
    std::vector<uint8_t> erased;
    size_t lastWrite = 0;
    size_t firstVerify = SIZE_MAX;
    const auto log = rig.player->CommandLog();
    ASSERT_FALSE(log.empty());
    size_t firstVendor = 0;
    while (firstVendor < log.size() && log[firstVendor].opcode() != 0xC0 &&
           log[firstVendor].opcode() != 0xC1) {
        ++firstVendor;
    }
    EXPECT_EQ(log.at(firstVendor).code(), 0x05) << "the entries are assigned first";
    for (size_t i = 0; i < log.size(); ++i) {
        const sim::CommandRecord& c = log[i];
        if (c.opcode() == 0xC1 && c.code() == 0x2F) {
            erased.push_back(c.cdb[2]);
        } else if (c.opcode() == 0xC1 && c.code() == 0x23) {
            lastWrite = i;
        } else if (c.opcode() == 0xC0 && c.code() == 0x13 && firstVerify == SIZE_MAX) {
            firstVerify = i;
        }
    }
    std::vector<uint8_t> expected;
    for (uint8_t tag : {0x50, 0x01, 0x06, 0x00, 0x02, 0x12, 0x22, 0x16, 0x26}) {
        expected.push_back(NumberOf(state, tag));
    }
    EXPECT_EQ(erased, expected);
    EXPECT_LT(lastWrite, firstVerify);

    // What the player holds is the image; its versions were stored.
    const krtest::Bytes image = krtest::ReadFile(rig.folder.Path() / "player.qfw");
    const uint8_t player = NumberOf(state, kTagPlayer);
    krtest::Bytes stored(image.size());
    ASSERT_TRUE(rig.player->Store(player)->Read(0, stored.data(), stored.size()));
    EXPECT_EQ(stored, image);
    CKrVersionInfoPtrArray* current = nullptr;
    ASSERT_EQ(rig.device->GetCurrentComponentVersions(&current), 0);
    std::unique_ptr<CKrVersionInfoPtrArray> own(current);
    EXPECT_EQ(At(current, 3)->ToString(), L"004.005.004") << "read again after the write";

    // The stages: one step for the table, an indexed erase stage per drive, the verify stage
    // with the steps the writes took.
    const auto calls = rig.Progress();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), (ProgressCall{"StepStage", 1}));
    EXPECT_EQ(calls.at(1), (ProgressCall{"SetIndexedStage", 29, 1, 2}));
    int verifySteps = -1;
    for (const ProgressCall& c : calls) {
        if (c.method == "SetStage" && c.a == 6) {
            verifySteps = c.b;
        }
    }
    EXPECT_EQ(verifySteps, 9) << "each image is one chunk";
}

TEST(UsbMscMediaSystem, AFailedWriteStopsBeforeAnyVerification) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x23;
    f.nthCall = 3;  // the write of the third drive (one chunk each)
    rig.player->AddFault(f);
    EXPECT_EQ(rig.device->WriteSystemDrives(), kErrScsiCommandFailed);
    EXPECT_EQ(rig.Commands(0xC0, 0x13).size(), 0u);
    EXPECT_EQ(rig.Commands(0xC1, 0x2F).size(), 3u) << "no drive after the failing one";

    const sim::PlayerState state = rig.player->State();
    const krtest::Bytes boot = krtest::ReadFile(rig.folder.Path() / "bootmanager.qfw");
    krtest::Bytes stored(boot.size());
    ASSERT_TRUE(
        rig.player->Store(NumberOf(state, kTagBootManager))->Read(0, stored.data(), stored.size()));
    EXPECT_EQ(stored, boot) << "drives written before keep their new image";
}

TEST(UsbMscMediaSystem, ADriveWithoutAnEntryAfterReallocationIsRefused) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    const uint8_t stale = NumberOf(rig.player->State(), 0x26);
    // The player's table loses the last drive; its number now belongs to nobody it had.
    rig.player->Update([](sim::PlayerState& s) { s.drives.pop_back(); });
    EXPECT_EQ(rig.device->WriteSystemDrives(), kErrDriveNotInAllocationTable);
    for (const sim::CommandRecord& c : rig.Commands(0xC1, 0x2F)) {
        EXPECT_NE(c.cdb[2], stale);
    }
    EXPECT_EQ(rig.Commands(0xC1, 0x2F).size(), 8u);
}

TEST(UsbMscMediaJanus, OnlyTheJanusDriveIsErasedAndWritten) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->WriteJanusDrive(), 0);
    const uint8_t janus = NumberOf(rig.player->State(), kTagJanus);
    const auto erases = rig.Commands(0xC1, 0x2F);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].cdb[2], janus);
    EXPECT_FALSE(rig.Commands(0xC1, 0x23).empty());
    for (const sim::CommandRecord& c : rig.Commands(0xC1, 0x23)) {
        EXPECT_EQ(c.cdb[2], janus);
    }
    const auto calls = rig.Progress();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (ProgressCall{"SetIndexedStage", 7, 1, 1}));
    EXPECT_EQ(calls[1], (ProgressCall{"StepStage", 1}));
    uint8_t header[4] = {};
    ASSERT_TRUE(rig.player->Store(janus)->Read(0, header, 4));
    EXPECT_NE(std::vector<uint8_t>(header, header + 4), std::vector<uint8_t>(4, 0xFF))
        << "sector 0 carries the header";
}

TEST(UsbMscMediaJanus, WithoutAJanusDriveNothingIsAnnounced) {
    std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
    table[1].tag = 0x2B;
    sim::PlayerState state = sim::PlayerState::Factory(16ull << 20);
    state.drives[1].tag = 0x2B;
    MscRig rig(table, state);
    ASSERT_EQ(rig.OpenDevice(), 0);
    EXPECT_EQ(rig.device->WriteJanusDrive(), 0);
    EXPECT_TRUE(rig.Progress().empty());
    EXPECT_TRUE(rig.Commands(0xC1, 0x2F).empty());
}

// ---------------------------------------------------------------------------------------------
// Data volumes

class UsbMscMediaFormat : public ::testing::Test {
protected:
    UsbMscMediaFormat()
        : rig(krtest::TwoDataVolumeTable(),
              krtest::PlayerWithDataVolumes({16ull << 20, 16ull << 20})),
          files(&rig.bus, nullptr, rig.folder.Path()) {
        rig.config.SetFileSystem(kFileSystemFat16);
    }

    bool Formatted(int lun) {
        std::string report;
        const bool ok = files.Check(rig.Letter(lun), &report);
        if (!ok) {
            ADD_FAILURE() << report;
        }
        return ok;
    }

    std::vector<std::wstring> FormatLines() {
        std::vector<std::wstring> out;
        for (const std::wstring& l : rig.log.Lines()) {
            if (l.rfind(L" Formatting", 0) == 0 || l == L"  PASS" || l == L"  FAIL" ||
                l.rfind(L" Volume", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    MscRig rig;
    sim::MscVolumeFiles files;
};

TEST_F(UsbMscMediaFormat, EveryVolumeGetsAFileSystemFsckAccepts) {
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    rig.Clear();
    ASSERT_EQ(rig.device->FormatDataDrives(), 0);
    const wchar_t d = rig.Letter(0);
    const wchar_t e = rig.Letter(1);
    EXPECT_EQ(FormatLines(),
              (std::vector<std::wstring>{
                  plat::WFormat(L" Formatting Volume %c, Data Drive[0] on Logical Drive 0, "
                                L"tag: 0x0a",
                                d),
                  L"  PASS",
                  plat::WFormat(L" Formatting Volume %c, Data Drive[1] on Logical Drive 11, "
                                L"tag: 0x1a",
                                e),
                  L"  PASS"}));
    EXPECT_TRUE(Formatted(0));
    EXPECT_TRUE(Formatted(1));
    // Volume 0 was locked since LockDrives; volume 1 is locked for its own format.
    const auto locks = Locks(rig);
    ASSERT_FALSE(locks.empty());
    EXPECT_EQ(locks.front(), On("Unlock", d)) << "volume 0 is let go before volume 1";
    EXPECT_NE(std::find(locks.begin(), locks.end(), On("Lock", e)), locks.end());
    const auto calls = rig.Progress();
    EXPECT_EQ(calls.at(0), (ProgressCall{"SetStage", 51, 2}));
}

TEST_F(UsbMscMediaFormat, AFailedFormatIsReportedAndTheNextVolumeStillFormatted) {
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    sim::ScsiFault f;
    f.opcode = 0x25;  // READ CAPACITY of volume 0
    f.lun = 0;
    rig.player->AddFault(f);
    rig.Clear();
    EXPECT_EQ(rig.device->FormatDataDrives(), kErrScsiCommandFailed);
    const auto lines = FormatLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], L"  FAIL");
    EXPECT_EQ(lines[3], L"  PASS");
    EXPECT_TRUE(Formatted(1));
}

// The format finds the disk of its volume by the player's answers: a protocol read of the volume
// or an INQUIRY of its disk that fails there is the transport's failure, never a player that is
// not connected; a disk that answers, but not as the player, is one.
TEST_F(UsbMscMediaFormat, AFailedProtocolReadDuringTheFormatIsReportedAsWhatItWas) {
    sim::ScsiFault protocol;
    protocol.opcode = 0xC0;
    protocol.code = 0x00;  // the protocol version
    // The walk's INQUIRY of volume 0 goes first, then the one of the disk that holds it.
    sim::ScsiFault disk;
    disk.opcode = 0x12;
    disk.nthCall = 2;
    struct Case {
        const char* name;
        sim::ScsiFault fault;
        sim::ScsiFault::Kind kind;
        int error;
    };
    const uint32_t noAnswer = CKrScsiInquiry("CKrScsiInquiry").GetTimeoutSeconds() * 1000 + 1;
    for (const Case& c : std::vector<Case>{
             {"protocol read, device error", protocol, sim::ScsiFault::Kind::CheckCondition,
              kErrScsiCommandFailed},
             {"protocol read, control call", protocol, sim::ScsiFault::Kind::ControlFailure,
              kErrDeviceIoControlFailed},
             {"disk INQUIRY, device error", disk, sim::ScsiFault::Kind::CheckCondition,
              kErrScsiCommandFailed},
             {"disk INQUIRY, control call", disk, sim::ScsiFault::Kind::ControlFailure,
              kErrDeviceIoControlFailed},
             {"disk INQUIRY, time-out", disk, sim::ScsiFault::Kind::Delay,
              kErrDeviceIoControlFailed},
             {"disk INQUIRY, no player's answer", disk, sim::ScsiFault::Kind::ShortReply,
              kErrDeviceNotConnected},
         }) {
        SCOPED_TRACE(c.name);
        rig.device.reset();
        ASSERT_EQ(rig.OpenDevice(), 0);
        ASSERT_EQ(rig.device->LockDrives(), 0);
        rig.Clear();
        sim::ScsiFault f = c.fault;
        f.kind = c.kind;
        f.lun = 0;
        f.delayMs = noAnswer;
        rig.player->AddFault(f);
        EXPECT_EQ(rig.device->FormatDataDrives(), c.error);
        ASSERT_FALSE(FormatLines().empty());
        EXPECT_EQ(FormatLines()[1], L"  FAIL");
        if (c.fault.opcode == disk.opcode) {
            const auto log = rig.bus.HostLog();
            EXPECT_NE(std::find_if(log.begin(), log.end(),
                                   [](const sim::HostCallRecord& r) {
                                       return r.call == sim::HostCall::Open && r.physicalDrive >= 0;
                                   }),
                      log.end())
                << "the failing INQUIRY is the disk's, opened by then";
        }
        rig.player->ClearFaults();
    }
}

TEST_F(UsbMscMediaFormat, AVolumeThatCannotBeLockedIsNotFormatted) {
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    const wchar_t e = rig.Letter(1);
    rig.bus.FailHostCall(sim::HostCall::Lock, e, CKrScsi::kLockAttempts, EBUSY);
    rig.Clear();
    EXPECT_EQ(rig.device->FormatDataDrives(), kErrCannotLock);
    const auto lines = FormatLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], L"  PASS");
    EXPECT_EQ(lines[2], L" Volume 1 cannot be locked; it is not formatted.");
    EXPECT_TRUE(Formatted(0));
    std::string report;
    EXPECT_FALSE(files.Check(e, &report)) << "nothing was written to volume 1";
    const uint8_t second = NumberOf(rig.player->State(), krtest::kSecondDataTag);
    for (const sim::CommandRecord& c : rig.Commands(0xC1, 0x2F)) {
        EXPECT_NE(c.cdb[2], second) << "not even erased";
    }
}

// ---------------------------------------------------------------------------------------------
// The two initialisations

// Block devices that keep one vendor command in the player until Release (or the end of the
// test), as a player that does not answer; everything else passes straight through.
class HeldCommand : public krtest::SpyBlockDevices {
public:
    HeldCommand(plat::BlockDevices* inner, uint8_t opcode, uint8_t code)
        : krtest::SpyBlockDevices(inner), m_opcode(opcode), m_code(code) {}
    // Lets the command go and waits until no call is inside any more.
    ~HeldCommand() override {
        Release();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_inside == 0; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        const bool held =
            request.cdbLength > 1 && request.cdb[0] == m_opcode && request.cdb[1] == m_code;
        if (held) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_inside;
            m_cv.wait(lock, [this] { return m_released; });
        }
        const plat::SysResult r = krtest::SpyBlockDevices::PassThrough(handle, request, reply);
        if (held) {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_inside;
            m_cv.notify_all();  // under the lock: the destructor cannot finish before this
        }
        return r;
    }

private:
    const uint8_t m_opcode;
    const uint8_t m_code;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    int m_inside = 0;
};

TEST(UsbMscMediaInit, OlderPlayersAreNotAsked) {
    MscRig rig;
    rig.player->Update([](sim::PlayerState& s) { s.identity.protocolVersion = 3; });
    ASSERT_EQ(rig.OpenDevice(), 0);
    EXPECT_EQ(rig.device->InitializeJanus(), 0);
    EXPECT_EQ(rig.device->InitializeDataStore(), 0);
    EXPECT_TRUE(rig.Progress().empty());
    EXPECT_TRUE(rig.VendorTrace().empty());
}

TEST(UsbMscMediaInit, TheCommandRunsOnAWorkerPolledOnceASecond) {
    // A slower clock than usual keeps the half second of margin either way (100 ms of real
    // time) clear of scheduling delays on a loaded machine.
    constexpr double kTimeScale = 5;
    MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20), kTimeScale);
    rig.player->SetJanusInitDelay(2500);
    rig.player->SetDataStoreInitDelay(0);
    rig.player->Update([](sim::PlayerState& s) { s.janusStatus = true; });
    ASSERT_EQ(rig.OpenDevice(), 0);

    ASSERT_EQ(rig.device->InitializeJanus(), 0);
    // Once before the worker starts and once before each of the three waits.
    EXPECT_EQ(rig.Progress(), (std::vector<ProgressCall>{{"SetStage", 74, 10},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1},
                                                         {"StepStage", 1}}));
    EXPECT_EQ(rig.VendorTrace(), (std::vector<std::string>{"C1 41"}));
    EXPECT_EQ(rig.Commands(0xC1, 0x41).at(0).timeoutSeconds, 600u);
    EXPECT_FALSE(rig.player->State().janusStatus);

    rig.Clear();
    ASSERT_EQ(rig.device->InitializeDataStore(), 0);
    const auto store = rig.Commands(0xC1, 0x43);
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store[0].cdb[2], 0) << "store 0";
}

TEST(UsbMscMediaInit, AFailingCommandIsTheResult) {
    MscRig rig;
    rig.player->SetDataStoreInitDelay(0);
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x43;
    rig.player->AddFault(f);
    EXPECT_EQ(rig.device->InitializeDataStore(), kErrScsiCommandFailed);
}

TEST(UsbMscMediaInit, AWorkerThatCannotStartIsAnErrorAndSendsNothing) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    plat::SetThreadStartFailureForTests(true);
    const int janus = rig.device->InitializeJanus();
    const int store = rig.device->InitializeDataStore();
    plat::SetThreadStartFailureForTests(false);
    EXPECT_EQ(janus, kErrNoMemory);
    EXPECT_EQ(store, kErrNoMemory);
    EXPECT_TRUE(rig.VendorTrace().empty());
}

TEST(UsbMscMediaInit, TheCommandsOwnTimeOutEndsAnInitialisation) {
    // Ten minutes in 1.2 seconds, with the bound's minute still 120 ms away: clear of the
    // scheduling delays of a loaded machine.
    constexpr double kTimeScale = 500;
    MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20), kTimeScale);
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault late;
    late.kind = sim::ScsiFault::Kind::Delay;
    late.opcode = 0xC1;
    late.code = 0x41;
    late.delayMs = 700 * 1000;  // beyond the command's 600 s
    rig.player->AddFault(late);
    rig.updater.SetProgress(nullptr);

    const uint64_t start = plat::CurrentClock().NowMs();
    EXPECT_EQ(rig.device->InitializeJanus(), kErrDeviceIoControlFailed);
    const uint64_t waited = plat::CurrentClock().NowMs() - start;
    EXPECT_GE(waited, 600u * 1000);
    EXPECT_LT(waited, CKrUsbMscDev::kInitPollLimitMs) << "ended by the command, not the bound";
}

TEST(UsbMscMediaInit, TheDeviceWaitsForAHangingWorkerBeforeItGoes) {
    constexpr double kTimeScale = 20000;
    MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20), kTimeScale);
    ASSERT_EQ(rig.OpenDevice(), 0);
    // The command hangs in the player until a helper lets it go a while after the device is
    // told to go; only then does the player log it.
    HeldCommand hang(&rig.bus, 0xC1, 0x41);
    plat::ScopedServices use({.volumes = &rig.bus, .blockDevices = &hang});
    rig.updater.SetProgress(nullptr);
    EXPECT_EQ(rig.device->InitializeJanus(), kErrDeviceWriteTimeout);
    constexpr uint64_t kLetGoAfterMs = 1000 * 1000;  // 50 ms of real time
    std::thread releaser([&hang] {
        plat::SleepMs(kLetGoAfterMs);
        hang.Release();
    });
    rig.device.reset();  // joins the worker before the transport is deleted
    releaser.join();
    EXPECT_EQ(rig.Commands(0xC1, 0x41).size(), 1u) << "the device went before its worker";
}

TEST(UsbMscMediaInit, APlayerThatNeverAnswersIsGivenUpAfterTheCommandsTimeOut) {
    // A fast clock: eleven minutes of polling pass in 130 ms, as much again of margin for the
    // bound.
    constexpr double kTimeScale = 5000;
    MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20), kTimeScale);
    ASSERT_EQ(rig.OpenDevice(), 0);
    // The worker hangs in the player until the test lets it go, far beyond the command's own
    // time-out however slowly the machine runs.
    HeldCommand hang(&rig.bus, 0xC1, 0x41);
    plat::ScopedServices use({.volumes = &rig.bus, .blockDevices = &hang});
    rig.updater.SetProgress(nullptr);  // thousands of polls need no record

    const uint64_t start = plat::CurrentClock().NowMs();
    EXPECT_EQ(rig.device->InitializeJanus(), kErrDeviceWriteTimeout);
    const uint64_t waited = plat::CurrentClock().NowMs() - start;
    EXPECT_GE(waited, CKrUsbMscDev::kInitPollLimitMs);
    EXPECT_LT(waited, 2 * CKrUsbMscDev::kInitPollLimitMs);
    EXPECT_TRUE(rig.log.Contains(L"  The player did not finish the initialisation."));
    // While the worker still hangs, no second one is started on the same transport.
    EXPECT_EQ(rig.device->InitializeDataStore(), kErrDeviceWriteTimeout);
    EXPECT_EQ(rig.Commands(0xC1, 0x43).size(), 0u);
    // Anything else that reaches the player waits for the worker first: the chip reset goes
    // out only after the hanging command has ended.
    hang.Release();
    ASSERT_EQ(rig.device->ChipReset(), 0);
    EXPECT_EQ(rig.VendorTrace(), (std::vector<std::string>{"C1 41", "C1 31"}));
}

// Counts the calls each thread makes; its lock is hidden from ThreadSanitizer like those of the
// other doubles, so that only the core's own synchronisation orders the threads.
class PerThreadCalls {
public:
    void Count() {
        krtest::UnseenLock lock(m_mutex);
        ++m_calls[std::this_thread::get_id()];
    }
    // Calls made by `thread`, and by every other thread.
    int On(std::thread::id thread) const {
        krtest::UnseenLock lock(m_mutex);
        const auto it = m_calls.find(thread);
        return it == m_calls.end() ? 0 : it->second;
    }
    int Elsewhere(std::thread::id thread) const {
        krtest::UnseenLock lock(m_mutex);
        int n = 0;
        for (const auto& [id, calls] : m_calls) {
            n += id == thread ? 0 : calls;
        }
        return n;
    }

private:
    mutable krtest::UnseenMutex m_mutex;
    std::map<std::thread::id, int> m_calls;
};

// Counts the calls per thread and sets `elsewhere` at the first call from a thread other than
// `engine`'s.
class ThreadCountingProgress final : public CKrProgress {
public:
    explicit ThreadCountingProgress(std::thread::id engine) : m_engine(engine) {}
    void SetTotalSteps(int) override { Count(); }
    void SetStage(int, int) override { Count(); }
    int StepStage(int) override {
        Count();
        return 1;
    }
    void StepTotal() override { Count(); }
    void ShowDeviceMode() override { Count(); }
    PerThreadCalls calls;
    plat::Event elsewhere{true, false};

private:
    void Count() {
        calls.Count();
        if (std::this_thread::get_id() != m_engine) {
            elsewhere.Set();
        }
    }
    const std::thread::id m_engine;
};

class ThreadCountingLogger final : public CKrBaseToLogger {
public:
    int Log(std::wstring) override {
        calls.Count();
        return 0;
    }
    PerThreadCalls calls;
};

// The worker that sends an initialisation command logs it and steps the stage while it waits,
// and the engine's thread steps the stage on every poll meanwhile: the progress and the log are
// called from two threads at once, with a slow command and with one that never ends. (The
// ThreadSanitizer build runs this to check the core on its own synchronisation.)
TEST(UsbMscMediaInit, TheProgressAndTheLogAreCalledFromTheWorkerAndTheEngineAtOnce) {
    const std::thread::id engine = std::this_thread::get_id();
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "a command that never ends" : "a slow command");
        // The slow command is answered once the worker has been seen stepping, which it does
        // long before the engine's bound of 660 s (13 s of real time here) would end it. The
        // hanging one outlasts a bound of 130 ms.
        const double timeScale = hangs ? 5000 : 50;
        MscRig rig(KrBuiltinDriveTable(), sim::PlayerState::Factory(16ull << 20), timeScale);
        rig.player->SetJanusInitDelay(0);
        ASSERT_EQ(rig.OpenDevice(), 0);
        ThreadCountingProgress progress(engine);
        ThreadCountingLogger logger;
        rig.updater.SetProgress(&progress);
        rig.updater.SetLogger(&logger);
        {
            HeldCommand held(&rig.bus, 0xC1, 0x41);
            plat::ScopedServices use({.volumes = &rig.bus, .blockDevices = &held});
            std::thread answer;
            if (!hangs) {
                // Waits for the worker's step itself, however long a loaded machine takes to
                // get there; a worker that never steps lets the engine's bound end the wait.
                answer = std::thread([&] {
                    (void)progress.elsewhere.Wait(plat::kInfinite);  // set: no time-out
                    held.Release();
                });
            }
            EXPECT_EQ(rig.device->InitializeJanus(), hangs ? kErrDeviceWriteTimeout : 0);
            progress.elsewhere.Set();  // the answer is not waited for any more
            if (hangs) {
                // The worker still waits in the player while the engine's thread goes on.
                EXPECT_EQ(rig.device->InitializeDataStore(), kErrDeviceWriteTimeout);
                EXPECT_GE(logger.calls.On(engine), 1) << "the engine says it gave up";
                held.Release();
            } else {
                answer.join();
            }
            rig.device.reset();  // joins the worker
        }
        EXPECT_GE(progress.calls.On(engine), 2);
        EXPECT_GE(progress.calls.Elsewhere(engine), 1) << "the worker steps while it waits";
        EXPECT_GE(logger.calls.Elsewhere(engine), 1) << "the worker logs what it sends";
        rig.updater.SetProgress(nullptr);
        rig.updater.SetLogger(nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Unlock, chip reset, forced recovery

TEST(UsbMscMediaEnd, UnlockClosesAndTheDrivesLoseTheTransport) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    rig.Clear();
    ASSERT_EQ(rig.device->UnlockDrives(), 0);
    EXPECT_EQ(Locks(rig), (std::vector<std::string>{On("Unlock", rig.Letter())}));
    EXPECT_FALSE(rig.device->GetTransport()->IsOpen());
    EXPECT_EQ(At(rig.device->GetSystemDrives(), 0)->GetTransport(), nullptr);
    EXPECT_EQ(At(rig.device->GetDataDrives(), 0)->GetTransport(), nullptr);
    EXPECT_EQ(At(rig.device->GetHiddenDrives(), 0)->GetTransport(), rig.device->GetTransport());
    EXPECT_EQ(rig.Progress(),
              (std::vector<ProgressCall>{
                  {"SetStage", 68, 1}, {"StepStage", 1}, {"SetStage", 69, 1}, {"StepStage", 1}}));
}

TEST(UsbMscMediaEnd, AFailedUnlockKeepsTheHandleOpen) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    rig.bus.FailHostCall(sim::HostCall::Unlock, rig.Letter(), CKrScsi::kLockAttempts, EIO);
    EXPECT_EQ(rig.device->UnlockDrives(), kErrCannotUnlock);
    EXPECT_TRUE(rig.device->GetTransport()->IsOpen());
    EXPECT_NE(At(rig.device->GetSystemDrives(), 0)->GetTransport(), nullptr);
}

TEST(UsbMscMediaEnd, ChipResetRestartsThePlayer) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x31;
    rig.player->AddFault(f);
    ASSERT_EQ(rig.device->GetTransport()->Open(), 0);
    const plat::DevHandle open = rig.device->GetTransport()->GetHandle();
    EXPECT_EQ(rig.device->ChipReset(), kErrScsiCommandFailed);
    EXPECT_EQ(rig.device->GetTransport()->GetHandle(), open);

    // Time stands still until the player's absence is checked, however busy the machine.
    sim::ScopedTimeHold hold(rig.clock.Clock());
    ASSERT_EQ(rig.device->ChipReset(), 0);
    EXPECT_TRUE(rig.log.Contains(L"Sending the ChipReset(0x31) command)."));
    EXPECT_EQ(rig.device->GetTransport()->GetHandle(), plat::kInvalidHandle);
    EXPECT_FALSE(rig.player->IsMscAttached());
    EXPECT_EQ(rig.bus.OpenHandleCount(), 0);
}

TEST(UsbMscMediaEnd, ForcedRecoveryErasesTheBootManagerThenResets) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    const uint8_t boot = NumberOf(rig.player->State(), kTagBootManager);
    ASSERT_EQ(rig.device->EraseBootManagerAndChipReset(), 0);
    EXPECT_EQ(rig.VendorTrace(), (std::vector<std::string>{"C1 2F", "C1 31"}));
    EXPECT_EQ(rig.Commands(0xC1, 0x2F).at(0).cdb[2], boot);
    EXPECT_EQ(rig.device->GetTransport()->GetHandle(), plat::kInvalidHandle);
}

TEST(UsbMscMediaEnd, AForcedRecoveryWhoseEraseFailsSendsNoReset) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    sim::ScsiFault f;
    f.opcode = 0xC1;
    f.code = 0x2F;
    rig.player->AddFault(f);
    EXPECT_EQ(rig.device->EraseBootManagerAndChipReset(), kErrScsiCommandFailed);
    EXPECT_EQ(rig.Commands(0xC1, 0x31).size(), 0u);
    EXPECT_EQ(rig.device->GetTransport()->GetHandle(), plat::kInvalidHandle);
    EXPECT_EQ(rig.bus.OpenHandleCount(), 0) << "the handle is closed, not leaked";
    EXPECT_TRUE(rig.player->IsMscAttached());
}

// ---------------------------------------------------------------------------------------------
// An erase of the whole media, as the update run strings the operations together

TEST(UsbMscMediaSequence, AMediaEraseKeepingTheJanusDriveReallocatesAndRewrites) {
    MscRig rig;
    ASSERT_EQ(rig.OpenDevice(), 0);
    ASSERT_EQ(rig.device->LockDrives(), 0);
    ASSERT_EQ(rig.device->EraseLogicalMedia(1), 0);
    ASSERT_EQ(rig.device->SetAllocationTable(), 0);
    rig.Clear();
    ASSERT_EQ(rig.device->WriteSystemDrives(), 0);
    ASSERT_EQ(rig.device->WriteJanusDrive(), 0);

    // After the re-allocation every drive works with the number the player gave it now.
    const sim::PlayerState state = rig.player->State();
    const auto erases = rig.Commands(0xC1, 0x2F);
    ASSERT_EQ(erases.size(), 10u);
    EXPECT_EQ(erases[0].cdb[2], NumberOf(state, kTagBootManager));
    EXPECT_EQ(erases[9].cdb[2], NumberOf(state, kTagJanus));
    EXPECT_EQ(rig.VendorTrace().front(), "C0 05");
    const krtest::Bytes image = krtest::ReadFile(rig.folder.Path() / "hostlink.qfw");
    krtest::Bytes stored(image.size());
    ASSERT_TRUE(
        rig.player->Store(NumberOf(state, kTagHostlink))->Read(0, stored.data(), stored.size()));
    EXPECT_EQ(stored, image);
}

}  // namespace
