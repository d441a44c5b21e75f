// The recovery-class and HID recovery devices against scripted buses: how each is found on
// each OS kind, which image it takes, and the exact writes of a download.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "core/config_info.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/hid_device.h"
#include "core/recovery_dev.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/hid.h"
#include "plat/os.h"
#include "plat/registry.h"
#include "plat/services.h"
#include "plat/usb_bulk.h"
#include "sim/sim_clock.h"
#include "tests/support/image_builder.h"

namespace {

using krtest::Bytes;
using plat::InterfaceEntry;
using plat::OpenMode;
using plat::WriteOutcome;

// Short and Error leave the outcome's status at its default and show only in transferred or
// systemError; SubmitFailure and Timeout set a status of their own.
enum class Fault { None, Short, Error, SubmitFailure, Timeout };

// One device shared by the files opened on it. Only complete writes enter writes, while timeouts
// gets an entry for each attempt: after a failure at index 2 they hold 2 and 3 entries.
struct FakeDevice {
    std::vector<Bytes> writes;       // what the device took, write by write
    std::vector<uint64_t> timeouts;  // the limit each write was given
    std::map<size_t, Fault> faults;  // by write index
    plat::HidCaps caps;
    plat::HidCapsStatus capsStatus = plat::HidCapsStatus::Ok;
    int liveFiles = 0;

    WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) {
        // A failed attempt adds nothing to writes, so it is counted separately to keep the index
        // moving. After one good and one failed write the next index is 2.
        const size_t index = writes.size() + failed;
        timeouts.push_back(timeoutMs);
        WriteOutcome out;
        const Fault f = faults.count(index) ? faults[index] : Fault::None;
        if (f != Fault::None) {
            ++failed;
        }
        switch (f) {
            case Fault::SubmitFailure:
                out.status = WriteOutcome::Status::SubmitFailed;
                out.systemError = 1167;
                return out;
            case Fault::Timeout:
                plat::SleepMs(timeoutMs);  // the whole limit passes, on the scaled clock
                out.status = WriteOutcome::Status::TimedOut;
                return out;
            case Fault::Error:
                out.systemError = 31;
                return out;
            case Fault::Short:
                // One byte less than asked for with the status untouched, so the caller can notice
                // it only by comparing lengths.
                out.transferred = length - 1;
                return out;
            case Fault::None:
                break;
        }
        writes.emplace_back(data, data + length);
        out.transferred = length;
        return out;
    }
    size_t failed = 0;
};

// Serves as the handle of both buses, since a HidDeviceFile converts to the DeviceFile the
// recovery bus returns. Its lifetime drives liveFiles, so a leaked handle shows in the count.
class FakeFile final : public plat::HidDeviceFile {
public:
    explicit FakeFile(FakeDevice* d) : m_d(d) { ++m_d->liveFiles; }
    ~FakeFile() override { --m_d->liveFiles; }
    WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) override {
        return m_d->Write(data, length, timeoutMs);
    }
    // Fills in the caps even when the status is a failure, so a case can offer a usable report
    // length that must still be refused.
    plat::HidCapsStatus GetCaps(plat::HidCaps* caps, int32_t* systemError) override {
        *caps = m_d->caps;
        *systemError = m_d->capsStatus == plat::HidCapsStatus::Ok ? 0 : 87;
        return m_d->capsStatus;
    }

private:
    FakeDevice* m_d;
};

// The bus side both device kinds share: the interface set and which paths open how.
struct FakeBusState {
    bool setAvailable = true;
    std::vector<InterfaceEntry> entries;
    std::set<std::wstring> opens;      // paths that open in every mode
    std::set<std::wstring> probeOnly;  // paths whose overlapped open fails
    std::vector<std::pair<std::wstring, OpenMode>> openCalls;
    FakeDevice device;

    bool Enumerate(std::vector<InterfaceEntry>* out) {
        *out = entries;
        return setAvailable;
    }
    std::unique_ptr<FakeFile> Open(const std::wstring& path, OpenMode mode, int32_t* error) {
        // Recorded before the outcome is known, so the order of attempts can be checked, including
        // those that fail.
        openCalls.emplace_back(path, mode);
        const bool ok = opens.count(path) || (probeOnly.count(path) && !mode.overlapped);
        // Error 32 stands for a path that is present but refuses the overlapped mode, 2 for a path
        // in neither set. Tests read the code back through GetSystemLastError.
        if (!ok) {
            *error = probeOnly.count(path) ? 32 : 2;
            return nullptr;
        }
        return std::make_unique<FakeFile>(&device);
    }
};

// Both fake buses only forward to a FakeBusState they do not own, so a test can change or replace
// the state without installing the bus again.
class FakeRecoveryBus final : public plat::RecoveryBus {
public:
    explicit FakeRecoveryBus(FakeBusState* s) : m_s(s) {}
    bool EnumerateInterfaces(std::vector<InterfaceEntry>* e) override { return m_s->Enumerate(e); }
    std::unique_ptr<plat::DeviceFile> Open(const std::wstring& p, OpenMode m,
                                           int32_t* error) override {
        return m_s->Open(p, m, error);
    }

private:
    FakeBusState* m_s;
};

class FakeHidBus final : public plat::HidBus {
public:
    explicit FakeHidBus(FakeBusState* s) : m_s(s) {}
    bool EnumerateInterfaces(std::vector<InterfaceEntry>* e) override { return m_s->Enumerate(e); }
    std::unique_ptr<plat::HidDeviceFile> Open(const std::wstring& p, OpenMode m,
                                              int32_t* error) override {
        return m_s->Open(p, m, error);
    }

private:
    FakeBusState* m_s;
};

InterfaceEntry Path(const std::wstring& p) {
    return {InterfaceEntry::Status::Ok, p, 0};
}

const std::wstring kRecPathA = plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "1-1");
const std::wstring kRecPathB = plat::RecoveryInterfacePath({0xE5A7, 0x3700}, "1-2");
const std::wstring kHidPath = plat::HidInterfacePath(0xE5A7, 0x7D00, "hidraw2");

// Puts the writes back together, so the comparison with the image does not depend on where the
// blocks were cut; Lengths checks the cuts.
Bytes Joined(const std::vector<Bytes>& writes) {
    Bytes all;
    for (const Bytes& w : writes) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

std::vector<size_t> Lengths(const std::vector<Bytes>& writes) {
    std::vector<size_t> n;
    for (const Bytes& w : writes) {
        n.push_back(w.size());
    }
    return n;
}

class RecoveryHidTest : public ::testing::Test {
protected:
    RecoveryHidTest() : m_hostFolder(m_folder.Path()) {
        SetConfig(KrBuiltinDriveTable());
        m_previous = plat::InstallServices({.recovery = &m_recoveryBus, .hid = &m_hidBus});
        // Version 5.2 takes the interface road; tests that need the name road call SetOs
        // themselves.
        SetOs({5, 2});
    }
    // This body runs before the members are destroyed, so the fake buses are uninstalled while
    // they still exist. The OS version and the registry key are global as well and would otherwise
    // carry over into the next test.
    ~RecoveryHidTest() override {
        (void)plat::InstallServices(m_previous);  // returns ours
        plat::SetOsVersionForTests(std::nullopt);
        plat::CurrentRegistry().DeleteKey(plat::Hive::LocalMachine, plat::kVistaX64KeyPath);
    }

    // The updater was given a pointer to the old config, so it goes first, and the new config
    // exists before the next updater is built on it. Devices receive a pointer to the updater, so
    // they have to be created after this call.
    void SetConfig(std::vector<CKrDriveTableRow> table) {
        m_updater.reset();
        m_config = std::make_unique<CKrConfigInfo>(std::move(table));
        m_updater = std::make_unique<CKrUpdater>(m_config.get());
    }
    // Version and registry key must agree: the key is present exactly when is64Bit is set, and it
    // is removed otherwise so that a 64-bit case does not affect the next one.
    static void SetOs(plat::OsVersion v) {
        plat::SetOsVersionForTests(v);
        if (v.is64Bit) {
            plat::CurrentRegistry().CreateKey(plat::Hive::LocalMachine, plat::kVistaX64KeyPath);
        } else {
            plat::CurrentRegistry().DeleteKey(plat::Hive::LocalMachine, plat::kVistaX64KeyPath);
        }
    }
    void WriteImage(const std::string& name, const Bytes& bytes) {
        krtest::WriteFile(m_folder.Path() / name, bytes);
    }
    // A recovery device reached on the interface road (OS kind 4).
    void AttachRecovery() {
        m_rec.entries = {Path(kRecPathA)};
        m_rec.opens = {kRecPathA};
    }
    // The length includes the report id byte, so 65 leaves 64 bytes of image per report. Recorded
    // writes and faults are kept, so a test that reuses the device clears them itself.
    void AttachHid(uint16_t reportLength) {
        m_hid.entries = {Path(kHidPath)};
        m_hid.opens = {kHidPath};
        m_hid.device.caps.outputReportByteLength = reportLength;
    }
    std::unique_ptr<CKrRecoveryDev> NewRecovery() {
        return std::make_unique<CKrRecoveryDev>(m_updater.get(), "CKrRecoveryDev");
    }
    std::unique_ptr<CKrHidDevice> NewHid() {
        return std::make_unique<CKrHidDevice>(m_updater.get(), "CKrHidDevice");
    }

    // The declaration order matters: m_hostFolder is built from the path of m_folder, and the
    // updater comes after the config it points to, so it is destroyed first.
    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    std::unique_ptr<CKrConfigInfo> m_config;
    std::unique_ptr<CKrUpdater> m_updater;
    FakeBusState m_rec;
    FakeBusState m_hid;
    FakeRecoveryBus m_recoveryBus{&m_rec};
    FakeHidBus m_hidBus{&m_hid};
    plat::Services m_previous;
};

// --- recovery class ---

TEST_F(RecoveryHidTest, RecoveryBlocksCarryTheImageAndNoPadding) {
    // Sizes around the 4096-byte block. 8193 bytes go out as 4096 + 4096 + 1, and 8192 bytes must
    // not be followed by an empty write.
    struct Case {
        size_t size;
        std::vector<size_t> writes;
    };
    for (const Case& c : std::vector<Case>{
             {4095, {4095}}, {4096, {4096}}, {8192, {4096, 4096}}, {8193, {4096, 4096, 1}}}) {
        SCOPED_TRACE(c.size);
        const Bytes image = krtest::TaggedImageOfSize(c.size);
        WriteImage("updater.qfw", image);
        AttachRecovery();
        m_rec.device = FakeDevice{};
        auto dev = NewRecovery();
        ASSERT_EQ(dev->Open(), 0);
        ASSERT_EQ(dev->Download(), 0);
        EXPECT_EQ(Lengths(m_rec.device.writes), c.writes);
        EXPECT_EQ(Joined(m_rec.device.writes), image);
        EXPECT_EQ(m_rec.device.timeouts, std::vector<uint64_t>(c.writes.size(), 1000));
    }
}

TEST_F(RecoveryHidTest, RecoveryWriteOutcomes) {
    sim::ScopedScaledClock clock(1000);
    struct Case {
        Fault fault;
        int result;
        // Only a write that could not be submitted leaves a system error behind. Fault::Error puts
        // 31 into the outcome, yet GetSystemLastError is expected to stay 0.
        bool systemError;
    };
    for (const Case& c : {Case{Fault::Short, kErrCannotWriteFirmwareData, false},
                          Case{Fault::Error, kErrCannotWriteFirmwareData, false},
                          Case{Fault::SubmitFailure, kErrCannotWriteFirmwareData, true},
                          Case{Fault::Timeout, kErrDeviceWriteTimeout, false}}) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        WriteImage("updater.qfw", krtest::TaggedImageOfSize(3 * 4096));
        AttachRecovery();
        m_rec.device = FakeDevice{};
        m_rec.device.faults[1] = c.fault;  // block 2 of 3
        auto dev = NewRecovery();
        ASSERT_EQ(dev->Open(), 0);
        const uint64_t before = clock.Clock().NowMs();
        EXPECT_EQ(dev->Download(), c.result);
        EXPECT_EQ(m_rec.device.writes.size(), 1u) << "nothing after the failed block";
        // Two attempts, the good first block and the failed second one; a third entry would mean a
        // retry or a download that went on.
        EXPECT_EQ(m_rec.device.timeouts.size(), 2u);
        EXPECT_EQ(dev->GetSystemLastError() != 0, c.systemError);
        if (c.fault == Fault::Timeout) {
            EXPECT_GE(clock.Clock().NowMs() - before, 1000u);
        }
    }
}

TEST_F(RecoveryHidTest, RecoveryRoadsByOsKind) {
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(100));
    const std::wstring name3 = plat::RecoveryDeviceName(3);
    struct Case {
        const char* name;
        plat::OsVersion os;
        bool interfaceRoad;
    };
    // Versions 5.2 and 6.0, the latter with and without 64 bits, search by interface and the
    // others by device name. An unknown version is no error: 6.1 goes by name too.
    for (const Case& c :
         {Case{"2003 (4)", {5, 2, false}, true}, Case{"Vista (7)", {6, 0, false}, true},
          Case{"Vista x64 (8)", {6, 0, true}, true}, Case{"XP (3)", {5, 1, false}, false},
          Case{"2000 (2)", {5, 0, false}, false}, Case{"unknown (9)", {6, 1, false}, false}}) {
        SCOPED_TRACE(c.name);
        SetOs(c.os);
        m_rec = FakeBusState{};
        // Interface road: index 0 cannot be enumerated, index 1 has no detail, index 2 does
        // not open; index 3 does. Name road: 0-2 fail, 3 opens.
        m_rec.entries = {{InterfaceEntry::Status::EnumFailed, L"", 259},
                         {InterfaceEntry::Status::DetailFailed, L"", 122},
                         Path(kRecPathA),
                         Path(kRecPathB)};
        // Both roads have something to open, so a case on the wrong road would still pass Open and
        // is caught by the path and call checks below.
        m_rec.opens = {kRecPathB, name3};
        auto dev = NewRecovery();
        ASSERT_EQ(dev->Open(), 0);
        if (c.interfaceRoad) {
            EXPECT_EQ(dev->GetDevicePath(), kRecPathB);
            ASSERT_EQ(m_rec.openCalls.size(), 3u);  // probe A, probe B, download open of B
            EXPECT_EQ(m_rec.openCalls[0].first, kRecPathA);
            // The probe shares write access and is not overlapped; the download open is the
            // reverse, which tells the two calls on the same path apart.
            EXPECT_FALSE(m_rec.openCalls[1].second.overlapped);
            EXPECT_TRUE(m_rec.openCalls[1].second.shareWrite);
            EXPECT_EQ(m_rec.openCalls[2].first, kRecPathB);
            EXPECT_TRUE(m_rec.openCalls[2].second.overlapped);
            EXPECT_FALSE(m_rec.openCalls[2].second.shareWrite);
        } else {
            EXPECT_EQ(dev->GetDevicePath(), L"\\\\.\\KrMp3RecDevice3");
            ASSERT_EQ(m_rec.openCalls.size(), 4u);
            // The name road has no separate probe. Each name is tried in download mode at once, so
            // reaching name 3 takes four calls.
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(m_rec.openCalls[i].first, plat::RecoveryDeviceName(static_cast<int>(i)));
                EXPECT_TRUE(m_rec.openCalls[i].second.overlapped);
                EXPECT_FALSE(m_rec.openCalls[i].second.shareWrite);
            }
        }
        EXPECT_EQ(m_rec.device.liveFiles, 1) << "the probe is closed, the download handle kept";
    }
}

TEST_F(RecoveryHidTest, RecoveryNotFoundOrNotOpened) {
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(100));
    // Interface road: the probe opens, the overlapped open does not.
    m_rec.entries = {Path(kRecPathA)};
    m_rec.probeOnly = {kRecPathA};
    auto dev = NewRecovery();
    EXPECT_EQ(dev->Open(), kErrNoRecoveryDevice);
    EXPECT_EQ(dev->GetSystemLastError(), 32);
    // The probe succeeded and had a handle; it must be closed although the open after it failed.
    EXPECT_EQ(m_rec.device.liveFiles, 0);
    // An empty set, and a set that cannot be had.
    m_rec.entries.clear();
    EXPECT_EQ(NewRecovery()->Open(), kErrNoRecoveryDevice);
    m_rec.setAvailable = false;
    EXPECT_EQ(NewRecovery()->Open(), kErrNoRecoveryDevice);
    // Name road: all 100 names fail.
    SetOs({5, 1});
    // Version 5.1 goes by name, and the fresh state has no path that opens, so each name fails
    // with error 2.
    m_rec = FakeBusState{};
    auto byName = NewRecovery();
    EXPECT_EQ(byName->Open(), kErrNoRecoveryDevice);
    EXPECT_EQ(m_rec.openCalls.size(), 100u);
    EXPECT_EQ(m_rec.openCalls.back().first, L"\\\\.\\KrMp3RecDevice99");
    EXPECT_EQ(byName->GetSystemLastError(), 2);
}

TEST_F(RecoveryHidTest, BootImageChoiceAndImageErrors) {
    // The two images differ in size and content, so the bytes that arrive show which one was
    // chosen.
    const Bytes updater = krtest::TaggedImageOfSize(5000, {1, 0, 0}, {1, 0, 0}, 1);
    const Bytes hostlink = krtest::TaggedImageOfSize(6000, {2, 0, 0}, {2, 0, 0}, 2);
    WriteImage("updater.qfw", updater);
    WriteImage("hostlink.qfw", hostlink);
    // Both derived tables rely on the updater row being the last one of the built-in table;
    // another row appended there would make pop_back and back() touch the wrong one.
    std::vector<CKrDriveTableRow> noUpdater = KrBuiltinDriveTable();
    noUpdater.pop_back();
    std::vector<CKrDriveTableRow> altUpdater = KrBuiltinDriveTable();
    altUpdater.back().tag = kTagUpdaterAlt;
    struct Case {
        const char* name;
        std::vector<CKrDriveTableRow> table;
        Bytes recovery;
        Bytes hid;
    };
    const Case cases[] = {
        {"updater row", KrBuiltinDriveTable(), updater, updater},
        {"no updater row: hostlink", noUpdater, hostlink, hostlink},
        // Only the recovery class takes a 0xFE updater row.
        {"updater row tagged 0xFE", altUpdater, updater, hostlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetConfig(c.table);
        AttachRecovery();
        AttachHid(65);
        m_rec.device = FakeDevice{};
        m_hid.device.writes.clear();
        auto rec = NewRecovery();
        ASSERT_EQ(rec->Open(), 0);
        ASSERT_EQ(rec->Download(), 0);
        EXPECT_EQ(Joined(m_rec.device.writes), c.recovery);
        auto hid = NewHid();
        ASSERT_EQ(hid->Open(), 0);
        ASSERT_EQ(hid->Download(), 0);
        // Rebuilds the image from the HID reports: report 0 is the command, and the first byte of
        // each later report is its id. The resize cuts off the filler of the last report; 6000
        // bytes take 94 reports of 64, so 16 bytes go.
        Bytes got;
        for (size_t i = 1; i < m_hid.device.writes.size(); ++i) {
            got.insert(got.end(), m_hid.device.writes[i].begin() + 1, m_hid.device.writes[i].end());
        }
        got.resize(c.hid.size());
        EXPECT_EQ(got, c.hid);
    }

    // The last case left the 0xFE table in place, with which the HID device would take
    // hostlink.qfw and never meet the bad updater images below.
    SetConfig(KrBuiltinDriveTable());
    struct ImageCase {
        const char* name;
        std::optional<Bytes> image;  // nullopt: no file
        int result;
    };
    const ImageCase images[] = {
        {"missing image", std::nullopt, kErrCannotOpenFirmwareFile},
        {"text header without marker",
         krtest::TextHeadedImage({krtest::ProductLine({1, 0, 0})}, Bytes(10, 'x'), false),
         kErrCannotReadFirmwareFile},
        // Nothing to boot: refused before anything is written.
        {"empty image", Bytes{}, kErrCannotReadFirmwareFile},
        {"text header whose marker ends the file",
         krtest::TextHeadedImage({krtest::ProductLine({1, 0, 0})}, {}, true),
         kErrCannotReadFirmwareFile},
    };
    for (const ImageCase& c : images) {
        SCOPED_TRACE(c.name);
        // Takes away the image written at the start of the test, so the first case really has
        // none. Removing a file that is not there is no error.
        std::filesystem::remove(m_folder.Path() / "updater.qfw");
        if (c.image) {
            WriteImage("updater.qfw", *c.image);
        }
        m_rec.device = FakeDevice{};
        m_hid.device = FakeDevice{};
        // Has to follow the reset of m_hid.device, which wipes the report length. The recovery
        // side still has its entries from the loop above.
        AttachHid(65);
        auto rec = NewRecovery();
        // The image is already judged in Open, with the same result for both device kinds, and a
        // Download after the failed Open must write nothing.
        EXPECT_EQ(rec->Open(), c.result);
        EXPECT_NE(rec->Download(), 0);
        auto hid = NewHid();
        EXPECT_EQ(hid->Open(), c.result);
        EXPECT_NE(hid->Download(), 0);
        EXPECT_TRUE(m_rec.device.writes.empty());
        EXPECT_TRUE(m_hid.device.writes.empty());
    }
}

TEST_F(RecoveryHidTest, OpenAgainReleasesWhatTheFirstOpenHeld) {
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(100));
    AttachRecovery();
    AttachHid(65);
    auto rec = NewRecovery();
    auto hid = NewHid();
    // Opening again without a Close must not pile up handles; a count that stays at 1 shows that
    // the earlier one is released each time.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rec->Open(), 0);
        ASSERT_EQ(hid->Open(), 0);
        EXPECT_EQ(m_rec.device.liveFiles, 1);
        EXPECT_EQ(m_hid.device.liveFiles, 1);
    }
    EXPECT_EQ(rec->Close(), 0);
    EXPECT_EQ(hid->Close(), 0);
    EXPECT_EQ(m_rec.device.liveFiles, 0);
    EXPECT_EQ(m_hid.device.liveFiles, 0);
    // After Close both kinds answer with kErrNoRecoveryDevice, the HID device included.
    EXPECT_EQ(rec->Download(), kErrNoRecoveryDevice);
    EXPECT_EQ(hid->Download(), kErrNoRecoveryDevice);
}

// --- HID ---

TEST(HidRecoveryPath, CaseSensitiveTests) {
    // Each of the two ids has to be all lower case or all upper case, but they need not agree with
    // each other. A mix within one, such as pid_7E00, is refused. What follows the product id
    // plays no part in these rows.
    struct Case {
        const wchar_t* path;
        bool taken;
    };
    const Case cases[] = {
        {L"\\\\?\\hid#vid_e5a7&pid_7d00#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {L"\\\\?\\hid#vid_e5a7&pid_7e00#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {L"\\\\?\\HID#VID_E5A7&PID_7D00#7&1&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}", true},
        {L"\\\\?\\HID#VID_E5A7&PID_7E00#7&1&0&0000", true},
        // The vendor and product tests are separate: each may have its own case.
        {L"\\\\?\\hid#vid_e5a7&PID_7D00#x", true},
        {L"\\\\?\\HID#VID_E5A7&pid_7e00#x", true},
        {L"\\\\?\\Hid#Vid_E5a7&Pid_7d00#x", false},
        {L"\\\\?\\hid#vid_e5a7&pid_7E00#x", false},
        {L"\\\\?\\hid#vid_E5A7&pid_7d00#x", false},
        {L"\\\\?\\hid#vid_e5a8&pid_7d00#x", false},
        {L"\\\\?\\hid#vid_e5a7&pid_8559#x", false},
        {L"\\\\?\\usb#vid_e5a7&pid_7d00#x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKrHidDevice::IsRecoveryPath(c.path), c.taken) << std::wstring(c.path).c_str();
    }
}

TEST_F(RecoveryHidTest, HidInterfaceSearch) {
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(100));
    const std::wstring mixed = L"\\\\?\\Hid#Vid_E5a7&Pid_7d00#1#x";
    const std::wstring upper = L"\\\\?\\HID#VID_E5A7&PID_7E00#7&2&0&0000#X";
    const std::wstring lower = plat::HidInterfacePath(0xE5A7, 0x7D00, "hidraw5");
    m_hid.entries = {Path(plat::HidInterfacePath(0x046D, 0xC31C, "hidraw0")),
                     {InterfaceEntry::Status::DetailFailed, L"", 122},
                     Path(mixed),
                     Path(upper),
                     Path(lower)};
    // The foreign device and the mixed-case path would open if asked, so their absence from
    // openCalls shows that the path test comes before any open.
    m_hid.opens = {plat::HidInterfacePath(0x046D, 0xC31C, "hidraw0"), mixed, lower};
    m_hid.device.caps.outputReportByteLength = 65;
    auto dev = NewHid();
    // The mixed-case path is never tried, the upper-case one does not open: the third is taken.
    ASSERT_EQ(dev->Open(), 0);
    EXPECT_EQ(dev->GetDevicePath(), lower);
    // One failed probe of upper, one probe of lower and its overlapped open. Unlike the recovery
    // class, the HID download open shares write access.
    ASSERT_EQ(m_hid.openCalls.size(), 3u);
    EXPECT_EQ(m_hid.openCalls[0].first, upper);
    EXPECT_EQ(m_hid.openCalls[1].first, lower);
    EXPECT_FALSE(m_hid.openCalls[1].second.overlapped);
    EXPECT_TRUE(m_hid.openCalls[2].second.overlapped);
    EXPECT_TRUE(m_hid.openCalls[2].second.shareWrite);

    // With no acceptable path that opens, the search itself fails with kErrNoHidDevice. The last
    // case below finds its device but cannot open it for the download, which gives
    // kErrNoRecoveryDevice instead.
    m_hid.opens = {mixed};
    EXPECT_EQ(NewHid()->Open(), kErrNoHidDevice);
    m_hid.setAvailable = false;
    EXPECT_EQ(NewHid()->Open(), kErrNoHidDevice);
    m_hid = FakeBusState{};
    m_hid.entries = {Path(lower)};
    m_hid.probeOnly = {lower};
    auto noOpen = NewHid();
    EXPECT_EQ(noOpen->Open(), kErrNoRecoveryDevice);
    EXPECT_EQ(noOpen->GetSystemLastError(), 32);
}

TEST_F(RecoveryHidTest, HidReportBytes) {
    // An image of 0x12345 bytes: its size in both byte orders in the command report.
    const Bytes image = krtest::TaggedImageOfSize(0x12345, {1, 2, 3}, {4, 5, 6}, 7);
    WriteImage("updater.qfw", image);
    for (uint16_t length : {uint16_t{32}, uint16_t{64}}) {
        SCOPED_TRACE(length);
        AttachHid(length);
        m_hid.device.writes.clear();
        auto dev = NewHid();
        ASSERT_EQ(dev->Open(), 0);
        ASSERT_EQ(dev->Download(), 0);
        const auto& w = m_hid.device.writes;
        // Payload per report: the first byte is the id, so 32 leaves 31 and 64 leaves 63.
        const size_t p = length - 1u;
        // One command report plus the data reports, rounded up. The image has 74565 bytes, which
        // take 2406 reports of 31 bytes or 1184 of 63.
        ASSERT_EQ(w.size(), 1 + (image.size() + p - 1) / p);
        // The image size appears twice: at offset 9 as 45 23 01 00, lowest byte first, and at
        // offset 17 as 00 01 23 45, highest byte first.
        Bytes command = {0x01, 'B',  'L',  'T',  'C',  0x01, 0x00, 0x00, 0x00, 0x45, 0x23,
                         0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x23, 0x45};
        // Zeros fill the command up to 32 bytes and 0xDB the rest. At length 32 the second resize
        // adds nothing, at 64 it adds 32 bytes.
        command.resize(32, 0x00);
        command.resize(length, 0xDB);
        EXPECT_EQ(w[0], command);
        for (size_t k = 1; k < w.size(); ++k) {
            ASSERT_EQ(w[k].size(), length) << "report " << k;
            ASSERT_EQ(w[k][0], 0x02) << "report " << k;
            // Report 0 is the command, so the image starts in report 1. At length 32, report 3
            // begins at image byte 62.
            const size_t from = (k - 1) * p;
            for (size_t i = 0; i < p; ++i) {
                // The last report is filled with 0xFF past the end of the image: at length 32 it
                // holds 10 image bytes and 21 filler bytes.
                const uint8_t want = from + i < image.size() ? image[from + i] : 0xFF;
                ASSERT_EQ(w[k][1 + i], want) << "report " << k << " byte " << i + 1;
            }
        }
    }
}

TEST_F(RecoveryHidTest, HidReportCounts) {
    // A 65-byte report carries 64 image bytes. 129 bytes need three data reports, the last with
    // one image byte and 63 of filler, while 128 bytes fill two exactly and get no extra one.
    struct Case {
        size_t size;
        size_t dataReports;
        size_t lastImageBytes;
    };
    for (const Case& c : std::vector<Case>{{64, 1, 64}, {128, 2, 64}, {129, 3, 1}, {1, 1, 1}}) {
        SCOPED_TRACE(c.size);
        const Bytes image = krtest::PatternBytes(c.size, 5);  // untagged: the whole file
        WriteImage("updater.qfw", image);
        AttachHid(65);
        m_hid.device.writes.clear();
        auto dev = NewHid();
        ASSERT_EQ(dev->Open(), 0);
        ASSERT_EQ(dev->Download(), 0);
        const auto& w = m_hid.device.writes;
        ASSERT_EQ(w.size(), 1 + c.dataReports);
        const Bytes& last = w.back();
        EXPECT_EQ(Bytes(last.begin() + 1, last.begin() + 1 + c.lastImageBytes),
                  Bytes(image.end() - c.lastImageBytes, image.end()));
        EXPECT_EQ(Bytes(last.begin() + 1 + c.lastImageBytes, last.end()),
                  Bytes(64 - c.lastImageBytes, 0xFF));
    }
}

TEST_F(RecoveryHidTest, HidReportLengthTooShortOrUnknown) {
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(100));
    // The fixed part of the command takes 32 bytes, so 32 is the shortest report length accepted.
    // The two failing statuses come with a length of 65, good in itself, so only the status can
    // cause the refusal.
    struct Case {
        const char* name;
        uint16_t length;
        plat::HidCapsStatus status;
        int result;
    };
    for (const Case& c :
         {Case{"31 bytes", 31, plat::HidCapsStatus::Ok, kErrNoRecoveryDevice},
          Case{"no output report", 0, plat::HidCapsStatus::Ok, kErrNoRecoveryDevice},
          Case{"caps failed", 65, plat::HidCapsStatus::CapsFailed, kErrNoRecoveryDevice},
          Case{"no description", 65, plat::HidCapsStatus::Unavailable, kErrNoRecoveryDevice},
          Case{"32 bytes", 32, plat::HidCapsStatus::Ok, 0}}) {
        SCOPED_TRACE(c.name);
        AttachHid(c.length);
        m_hid.device.capsStatus = c.status;
        m_hid.device.writes.clear();
        auto dev = NewHid();
        EXPECT_EQ(dev->Open(), c.result);
        if (c.result != 0) {
            EXPECT_NE(dev->Download(), 0);
            EXPECT_TRUE(m_hid.device.writes.empty());
        } else {
            ASSERT_EQ(dev->Download(), 0);
            ASSERT_FALSE(m_hid.device.writes.empty());
            EXPECT_EQ(m_hid.device.writes[0].size(), 32u);  // no 0xDB filler at all
            EXPECT_EQ(m_hid.device.writes[0][31], 0x00);
        }
    }
}

TEST_F(RecoveryHidTest, HidWriteOutcomes) {
    sim::ScopedScaledClock clock(1000);
    // 192 bytes make three data reports, four writes with the command. Index 2 is the second data
    // report, so that failure falls in the middle of the image.
    WriteImage("updater.qfw", krtest::TaggedImageOfSize(64 * 3));
    struct Case {
        size_t failing;  // 0: the command report
        Fault fault;
        int result;
    };
    for (const Case& c : {Case{0, Fault::Timeout, kErrDeviceWriteTimeout},
                          Case{0, Fault::SubmitFailure, kErrCannotWriteFirmwareData},
                          Case{2, Fault::Short, kErrCannotWriteFirmwareData},
                          Case{2, Fault::Error, kErrCannotWriteFirmwareData},
                          Case{2, Fault::SubmitFailure, kErrCannotWriteFirmwareData},
                          Case{2, Fault::Timeout, kErrDeviceWriteTimeout}}) {
        SCOPED_TRACE(testing::Message() << c.failing << "/" << static_cast<int>(c.fault));
        AttachHid(65);
        // Clears the failed count along with the writes, as both go into the index that selects
        // the fault. It also wipes the length set by AttachHid, which is why the next line sets it
        // again.
        m_hid.device = FakeDevice{};
        m_hid.device.caps.outputReportByteLength = 65;
        m_hid.device.faults[c.failing] = c.fault;
        auto dev = NewHid();
        ASSERT_EQ(dev->Open(), 0);
        EXPECT_EQ(dev->Download(), c.result);
        // One limit is recorded per attempt, so a failure at index 2 leaves 3 entries and one at
        // the command report leaves 1.
        EXPECT_EQ(m_hid.device.timeouts.size(), c.failing + 1) << "nothing after the failure";
        // The command report and the data reports have the same limit of 1000 ms.
        EXPECT_EQ(m_hid.device.timeouts.back(), 1000u);
    }
}

}  // namespace
