// The drive objects on their own: starting state, entries, tags, the pointer arrays, how runs of
// sectors are cut into commands and the JANUS header preset. Everything that talks to a player
// is in tests/sim/drives_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "core/config_info.h"
#include "core/drive.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/hidden_data_drive.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_logger.h"

namespace {

// The CKrDrive part alone, and a window on the members the accessors do not show.
class BareDrive : public CKrDrive {
public:
    // Shows what the base constructor leaves behind before a derived class changes it: table row
    // 255, where the three real kinds start at 0.
    BareDrive() : CKrDrive("BareDrive") {}
    void Release() override {}
    int Init(CKrScsi*, CKrUpdater*, const KrAllocationEntry*, uint16_t) override { return 0; }
    uint32_t StoredSectorSize() const { return m_sectorSize; }
};

// Reads the protected sector size of a finished drive without asking a device, which GetSectorSize
// would do. C++ allows a protected member to be named through the deriving class, here Peek; the
// resulting member pointer belongs to the base and so works on an ordinary drive. No Peek object
// is ever made.
template <typename Drive>
uint32_t StoredSectorSize(const Drive& drive) {
    struct Peek : Drive {
        static uint32_t Get(const Drive& d) { return d.*(&Peek::m_sectorSize); }
    };
    return Peek::Get(drive);
}

// Returns a copy, so a caller that wants to see a later change has to call again. The entry starts
// zeroed, and a failed read is reported without ending the calling test.
KrAllocationEntry Requested(const CKrDrive& drive) {
    KrAllocationEntry e{};
    EXPECT_EQ(drive.GetRequestedEntry(&e), 0);
    return e;
}

// Reads the entry that holds the player's side. It is kept apart from the requested one, and the
// tests below depend on the two being able to differ.
KrAllocationEntry Device(const CKrDrive& drive) {
    KrAllocationEntry e{};
    EXPECT_EQ(drive.GetDeviceEntry(&e), 0);
    return e;
}

TEST(CKrDriveTest, StartingStateOfEachKind) {
    BareDrive bare;
    EXPECT_EQ(bare.GetDriveTableRow(), 255);
    EXPECT_EQ(bare.StoredSectorSize(), 0u);
    EXPECT_EQ(bare.GetTransport(), nullptr);

    CKrDataDrive data("CKrDataDrive");
    CKrSystemDrive system(0x0409, "CKrSystemDrive");
    CKrHiddenDataDrive hidden("CKrHiddenDataDrive");
    struct Case {
        const CKrDrive* drive;
        const char* name;
        uint8_t type;
        uint32_t sectorSize;
    };
    // The sector sizes are read while this list is built, so they too belong to the state before
    // any Init.
    for (const Case& c : std::vector<Case>{
             {&data, "CKrDataDrive", kDriveTypeData, StoredSectorSize(data)},
             {&system, "CKrSystemDrive", kDriveTypeSystem, StoredSectorSize(system)},
             {&hidden, "CKrHiddenDataDrive", kDriveTypeHiddenData, StoredSectorSize(hidden)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.drive->GetName(), c.name);
        EXPECT_EQ(c.drive->GetDriveTableRow(), 0);
        EXPECT_EQ(c.sectorSize, 0u);
        // Both entries start out alike: unbound, with no tag and no size, but already carrying the
        // type of their kind.
        for (const KrAllocationEntry& e : {Requested(*c.drive), Device(*c.drive)}) {
            EXPECT_EQ(e.driveNumber, kNoDriveNumber);
            EXPECT_EQ(e.type, c.type);
            EXPECT_EQ(e.tag, 0);
            // The braces make a copy, because EXPECT_EQ takes its arguments by reference and a
            // packed field cannot be bound to one.
            EXPECT_EQ(uint64_t{e.sizeBytes}, 0u);
        }
    }
    EXPECT_EQ(system.GetImage(), nullptr);
    EXPECT_EQ(system.GetLanguageId(), 0x0409);
    // A hidden drive is built without a language and reports 0, while the system drive keeps the
    // one it was given.
    EXPECT_EQ(hidden.GetLanguageId(), 0);
}

TEST(CKrDriveTest, NullEntriesChangeNothingAndTheTagIsTheRequestedOne) {
    CKrDataDrive drive("CKrDataDrive");
    const KrAllocationEntry player{3, kDriveTypeData, 0x0A, 0x100000};
    ASSERT_EQ(drive.SetDeviceEntry(&player), 0);
    ASSERT_EQ(drive.SetRequestedEntry(&player), 0);

    // Null is accepted and answered with 0, so the return value does not tell whether an entry was
    // stored; the values set above must still be there.
    EXPECT_EQ(drive.SetDeviceEntry(nullptr), 0);
    EXPECT_EQ(drive.SetRequestedEntry(nullptr), 0);
    EXPECT_EQ(drive.GetRequestedEntry(nullptr), 0);
    EXPECT_EQ(Device(drive).driveNumber, 3);
    EXPECT_EQ(uint64_t{Requested(drive).sizeBytes}, 0x100000u);

    drive.SetTag(0x1A);
    EXPECT_EQ(drive.GetTag(), 0x1A);
    EXPECT_EQ(Requested(drive).tag, 0x1A);
    EXPECT_EQ(Device(drive).tag, 0x0A);  // the player's entry is the player's
    EXPECT_EQ(drive.GetDriveNumber(), 3);

    ASSERT_EQ(drive.SetDriveTableRow(7), 0);
    EXPECT_EQ(drive.GetDriveTableRow(), 7);
}

TEST(CKrDriveTest, InitWithoutAPlayerEntryUnbindsTheDrive) {
    // Opened once with the player's entry, then again when the player's table has none: the
    // old drive number must not survive to address whatever drive now has it.
    CKrDataDrive drive("CKrDataDrive");
    // The tag goes in before Init, because a drive without a player entry has only its requested
    // tag to identify it.
    drive.SetTag(0x0A);
    const KrAllocationEntry player{4, kDriveTypeData, 0x0A, 0x200000};
    ASSERT_EQ(drive.Init(nullptr, nullptr, &player, 0x0003), 0);
    EXPECT_EQ(drive.GetDriveNumber(), 4);
    EXPECT_EQ(drive.GetRomRevision(), 0x0003);

    // A missing player entry is no error for Init. It returns 0, and the caller has to look at the
    // drive number to see that the drive is unbound.
    ASSERT_EQ(drive.Init(nullptr, nullptr, nullptr, 0x0003), 0);
    const KrAllocationEntry e = Device(drive);
    EXPECT_EQ(e.driveNumber, kNoDriveNumber);
    EXPECT_EQ(uint64_t{e.sizeBytes}, 0u);
    EXPECT_EQ(e.tag, 0x0A);
    EXPECT_EQ(e.type, kDriveTypeData);

    drive.SetTag(0x1A);
    // The cleared entry takes over the requested tag as it is now, 0x1A, not the 0x0A it held
    // before. Number and size are reset, but the entry still says which drive it stands for.
    drive.ClearDeviceEntry();
    EXPECT_EQ(Device(drive).tag, 0x1A);
}

TEST(CKrDriveTest, WithoutATransportNothingIsSentAndTheEraseIsStillLogged) {
    CKrConfigInfo config;
    CKrUpdater updater(&config);
    krtest::RecordingLogger log;
    // The updater is passed to Init for its logger; the log is how the test sees that Erase got as
    // far as its message.
    updater.SetLogger(&log);

    CKrDataDrive drive("CKrDataDrive");
    const KrAllocationEntry player{3, kDriveTypeData, 0x0A, 0};
    ASSERT_EQ(drive.Init(nullptr, &updater, &player, 0), 0);

    // Markers that no real answer gives here: a call that fails for want of a transport must leave
    // them as they are.
    uint32_t size = 77;
    uint64_t count = 77;
    uint32_t capacity[2] = {5, 6};
    CKrByteArray sectors(512);
    // Without a transport the drive letter is 0, not an error code as in the calls that follow.
    EXPECT_EQ(drive.GetDriveLetter(), 0);
    EXPECT_EQ(drive.GetSectorSize(&size), kErrBadDeviceHandle);
    EXPECT_EQ(drive.GetSectorCount(&count), kErrBadDeviceHandle);
    EXPECT_EQ(drive.ReadCapacity(capacity), kErrBadDeviceHandle);
    EXPECT_EQ(drive.WriteSectors(&sectors, 1, 0, 512), kErrBadDeviceHandle);
    EXPECT_EQ(drive.ReadSectors(&sectors, 1, 0, 512), kErrBadDeviceHandle);
    EXPECT_EQ(drive.Erase(), kErrBadDeviceHandle);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(capacity[0], 5u);
    // The whole log is compared, so this also shows that the failed reads and writes before the
    // erase logged nothing. The 3 is the drive number from the player's entry.
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L" Erasing Logical Drive 3."});
}

TEST(CKrDataDrivePtrArrayTest, HoldsNamedDrivesAndRemoveAllKeepsTheSlots) {
    CKrDataDrivePtrArray drives(2, "CKrDataDrivePtrArray");
    ASSERT_EQ(drives.GetLastError(), 0);
    ASSERT_EQ(drives.GetCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        CKrDataDrive* d = nullptr;
        // The array creates its drives itself, so the slots are filled right after construction
        // and the caller only borrows the pointers.
        ASSERT_EQ(drives.GetAt(i, &d), 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetName(), "CKrDataDrive");
    }
    // The drives are deleted (the sanitizer build catches a leak or a second delete).
    EXPECT_EQ(drives.RemoveAll(), 2);
    EXPECT_EQ(drives.GetCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        // A non-null marker that is never dereferenced: it shows that GetAt really writes null for
        // an emptied slot and still succeeds.
        CKrDataDrive* d = reinterpret_cast<CKrDataDrive*>(1);
        ASSERT_EQ(drives.GetAt(i, &d), 0);
        EXPECT_EQ(d, nullptr);
    }
    // Emptying again meets only null slots and still returns 2, so the result is the number of
    // slots, not of drives deleted.
    EXPECT_EQ(drives.RemoveAll(), 2);
}

TEST(CKrDrivePtrArraysTest, EachArrayBuildsItsKindAndFailsCleanly) {
    CKrSystemDrivePtrArray system(3, 0x0407, "CKrSystemDrivePtrArray");
    CKrHiddenDataDrivePtrArray hidden(1, 0x0407, "CKrHiddenDataDrivePtrArray");
    ASSERT_EQ(system.GetCount(), 3u);
    ASSERT_EQ(hidden.GetCount(), 1u);
    for (uint32_t i = 0; i < system.GetCount(); ++i) {
        CKrSystemDrive* d = nullptr;
        ASSERT_EQ(system.GetAt(i, &d), 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetName(), "CKrSystemDrive");
        EXPECT_EQ(d->GetLanguageId(), 0x0407);
    }
    CKrHiddenDataDrive* h = nullptr;
    ASSERT_EQ(hidden.GetAt(0, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->GetName(), "CKrHiddenDataDrive");
    EXPECT_EQ(h->GetLanguageId(), 0);  // hidden drives take no bound images by language

    // Emptying the arrays deletes their drives rather than losing them.
    EXPECT_EQ(system.RemoveAll(), 0);
    EXPECT_EQ(system.GetCount(), 0u);

    // Armed directly before the constructor it is meant for, so that the failure hits this array.
    // The constructor cannot return an error, so callers have to ask GetLastError; the count of 0
    // keeps loops away from slots that do not exist.
    kr_testing::FailNextArrayAllocations(1);
    CKrSystemDrivePtrArray failed(2, 0, "CKrSystemDrivePtrArray");
    EXPECT_EQ(failed.GetLastError(), -1);
    EXPECT_EQ(failed.GetCount(), 0u);
    kr_testing::FailNextArrayAllocations(1);
    CKrDataDrivePtrArray failedData(2, "CKrDataDrivePtrArray");
    EXPECT_EQ(failedData.GetLastError(), -1);
    EXPECT_EQ(failedData.GetCount(), 0u);
}

// A chunk holds 0x10000 divided by the sector size, rounded down, but at least one sector. For 391
// sectors of 512 bytes that is 128 per chunk, so three whole chunks cover 384 and 7 remain, which
// makes four steps. With 3-byte sectors 21,845 fit, and the chunk is 65,535 bytes.
TEST(KrChunkPlanTest, RunsAreCutIntoWholeSectorsOfAtMost64KiB) {
    struct Case {
        uint32_t sectors, sectorSize;
        uint32_t perChunk, whole, rest, steps, chunkBytes;
    };
    for (const Case& c : std::vector<Case>{
             {391, 512, 128, 3, 7, 4, 0x10000},     // 200,000 bytes of image
             {384, 512, 128, 3, 0, 3, 0x10000},     // exactly three chunks
             {385, 512, 128, 3, 1, 4, 0x10000},     // one sector more
             {127, 512, 128, 0, 127, 1, 0x10000},   // one sector short of a chunk
             {1000, 512, 128, 7, 104, 8, 0x10000},  // the Janus example
             {0, 512, 128, 0, 0, 0, 0x10000},       // nothing to write
             {100, 2048, 32, 3, 4, 4, 0x10000},     //
             {5, 0x20000, 1, 5, 0, 5, 0x20000},     // a sector larger than a chunk goes alone
             {3, 0x10001, 1, 3, 0, 3, 0x10001},     //
             {10, 3, 21845, 0, 10, 1, 65535},       // odd sizes: whole sectors only
         }) {
        SCOPED_TRACE(testing::Message() << c.sectors << " x " << c.sectorSize);
        const KrChunkPlan p = KrChunkPlan::For(c.sectors, c.sectorSize);
        EXPECT_EQ(p.sectorsPerChunk, c.perChunk);
        EXPECT_EQ(p.wholeChunks, c.whole);
        EXPECT_EQ(p.remainder, c.rest);
        // A remainder adds one step and no remainder adds none: 384 sectors take 3 steps, 385 take
        // 4.
        EXPECT_EQ(p.Steps(), c.steps);
        EXPECT_EQ(p.ChunkBytes(), c.chunkBytes);
        // The parts must add up to the run again, so no sector is lost or sent twice; the product
        // is taken in 64 bits so that it cannot wrap.
        EXPECT_EQ(uint64_t{p.wholeChunks} * p.sectorsPerChunk + p.remainder, c.sectors);
    }
}

TEST(KrChunkPlanTest, ChunksGoInOrderAndTheFirstFailureEndsTheRun) {
    struct Chunk {
        uint32_t first, count, index;
        bool operator==(const Chunk&) const = default;
    };
    const KrChunkPlan plan = KrChunkPlan::For(300, 512);  // two whole chunks and 44 sectors
    std::vector<Chunk> seen;
    uint32_t done = 99;
    // Builds the callback for one run. The inner lambda outlives this call, so it takes failAt by
    // value, while seen is shared by reference and collects across the run. -1 matches no index
    // and gives a run without a failure.
    const auto record = [&](int failAt) {
        return [&seen, failAt](uint32_t first, uint32_t count, uint32_t index) {
            // Recorded before the result is chosen, so the failing chunk is in the list as well;
            // that is why failAt + 1 chunks are expected below.
            seen.push_back({first, count, index});
            return static_cast<int>(index) == failAt ? -57 : 0;
        };
    };
    EXPECT_EQ(plan.ForEachChunk(record(-1), &done), 0);
    EXPECT_EQ(seen, (std::vector<Chunk>{{0, 128, 0}, {128, 128, 1}, {256, 44, 2}}));
    EXPECT_EQ(done, 300u);
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        seen.clear();
        EXPECT_EQ(plan.ForEachChunk(record(failAt), &done), -57);
        EXPECT_EQ(seen.size(), static_cast<size_t>(failAt + 1)) << "nothing after the failure";
        // The failed chunk does not count as done: a failure at index 2 leaves 256 although three
        // chunks were tried.
        EXPECT_EQ(done, 128u * static_cast<uint32_t>(failAt)) << "only the chunks that went";
    }
    seen.clear();
    // done still holds 256 from the last failure, so the 0 below proves that an empty run resets
    // it as well.
    EXPECT_EQ(KrChunkPlan::For(0, 512).ForEachChunk(record(-1), &done), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(done, 0u);
}

TEST(CKrHiddenDataDriveTest, HeaderPresetBeforeAnyWrite) {
    CKrHiddenDataDrive drive("CKrHiddenDataDrive");
    const std::array<uint8_t, 32> expected{
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,
        0x19, 0x11, 0x07, 0x80, 0x79, 0x28, 0x08, 0x19, 0x00, 0x01, 0x14, 0x00, 0, 0, 0, 0};
    // Checked before Init, so these bytes come from construction alone and need neither a player
    // nor an updater.
    EXPECT_EQ(drive.GetJanusHeader(), expected);

    // The Janus drive asks for no size of its own and has no image; its version slots leave
    // the caller's version alone.
    drive.SetTag(kTagJanus);
    ASSERT_EQ(drive.Init(nullptr, nullptr, nullptr, 0x0003), 0);
    EXPECT_EQ(uint64_t{Requested(drive).sizeBytes}, 0u);
    EXPECT_EQ(drive.GetImage(), nullptr);
    CKrVersionInfo v;
    // A marker version: the getters below return 0 without filling anything, so success alone does
    // not mean that a version was read.
    v.SetMajor(7, false);
    EXPECT_EQ(drive.GetDeviceComponentVersion(&v), 0);
    EXPECT_EQ(drive.GetDeviceProductVersion(&v), 0);
    EXPECT_EQ(drive.GetImageComponentVersion(&v), 0);
    EXPECT_EQ(drive.GetImageProductVersion(&v), 0);
    EXPECT_EQ(drive.SetDeviceComponentVersion(v), 0);
    EXPECT_EQ(drive.SetDeviceProductVersion(v), 0);
    EXPECT_EQ(v.GetMajor(), 7);
}

// Images are read from the current directory: each test gets an empty one of its own.
class SystemDriveImageTest : public ::testing::Test {
protected:
    // Each value is an index into the table in the constructor below and must follow it when rows
    // are added or moved. The host row is the one with a minimum size, 1,024 KB.
    enum : uint8_t { kRowBoot = 2, kRowHost = 3, kRowNoFile = 4, kRowHidden = 5, kRowJanus = 1 };

    SystemDriveImageTest()
        : m_hostFolder(m_folder.Path()),
          m_config(std::vector<CKrDriveTableRow>{
              {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
              {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
              {"boot.qfw", L"Boot Manager", kDriveTypeSystem, kTagBootManager, 1, 0},
              {"host.qfw", L"Host Link", kDriveTypeSystem, kTagHostlink, 1, 1024},
              {"", L"Host Resource", kDriveTypeSystem, kTagHostResource, 1, 0},
              {"", L"Hidden", kDriveTypeHiddenData, 0x2B, 0, 0},
          }),
          m_updater(&m_config) {}

    // Row and tag have to be set before the drive's own Init, since the row decides which image
    // file is opened. No transport and no player entry are passed, so the result depends on the
    // image alone.
    template <typename Drive>
    int Init(Drive* drive, uint8_t row) {
        EXPECT_EQ(drive->SetDriveTableRow(row), 0);
        drive->SetTag(m_config.GetDriveTable()[row].tag);
        return drive->Init(nullptr, &m_updater, nullptr, 0x0003);
    }
    void WriteImage(const std::string& name, size_t bytes) {
        krtest::WriteFile(m_folder.Path() / name, krtest::TaggedImageOfSize(bytes));
    }

    // Members are built in this order and destroyed in reverse. The folder must exist before
    // m_hostFolder takes its path and be removed after it, and m_config must outlive m_updater,
    // which is given its address.
    krtest::ScratchFolder m_folder;
    krtest::ScopedHostFolder m_hostFolder;
    CKrConfigInfo m_config;
    CKrUpdater m_updater;
};

TEST_F(SystemDriveImageTest, RequestedSizeIsTheRowMinimumOrTheImage) {
    struct Case {
        const char* what;
        uint8_t row;
        const char* file;  // nullptr: no file is written
        size_t imageBytes;
        int result;
        uint64_t requested;
    };
    // The larger of row minimum and image size wins: 500,000 bytes are raised to 1,024 * 1,024 =
    // 1,048,576, while an image one byte above that keeps its own size. When no image can be
    // opened, nothing is requested.
    for (const Case& c : std::vector<Case>{
             {"row of 1,024 KB, smaller image", kRowHost, "host.qfw", 500000, 0, 1048576},
             {"row of 1,024 KB, larger image", kRowHost, "host.qfw", 1048577, 0, 1048577},
             {"row of 0 KB: the image's own size", kRowBoot, "boot.qfw", 200000, 0, 200000},
             {"image file missing", kRowBoot, nullptr, 0, kErrCannotOpenFirmwareFile, 0},
             {"row without an image", kRowNoFile, nullptr, 0, kErrNoImageFile, 0}}) {
        SCOPED_TRACE(c.what);
        // The folder is shared by all cases of this test, so a boot.qfw left by the case before
        // would make the missing file case succeed.
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path())) {
            std::filesystem::remove_all(entry.path());
        }
        if (c.file) {
            WriteImage(c.file, c.imageBytes);
        }
        CKrSystemDrive drive(0x0409, "CKrSystemDrive");
        EXPECT_EQ(Init(&drive, c.row), c.result);
        EXPECT_EQ(uint64_t{Requested(drive).sizeBytes}, c.requested);
        EXPECT_EQ(Requested(drive).type, kDriveTypeSystem);
    }
}

TEST_F(SystemDriveImageTest, LoadImageOpensOnlyWhatIsNotOpenYet) {
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    EXPECT_EQ(drive.LoadImage(), kErrCannotOpenFirmwareFile);  // no image object before Init

    // The file appears after the open: loading the images picks it up and sizes the drive.
    ASSERT_EQ(Init(&drive, kRowBoot), kErrCannotOpenFirmwareFile);
    // The failed Init keeps its image object, and that is what lets LoadImage try the same file
    // again later.
    ASSERT_NE(drive.GetImage(), nullptr);
    EXPECT_EQ(drive.LoadImage(), kErrCannotOpenFirmwareFile);
    WriteImage("boot.qfw", 3000);
    EXPECT_EQ(drive.LoadImage(), 0);
    EXPECT_EQ(uint64_t{Requested(drive).sizeBytes}, 3000u);

    // An open image is not read again and the size is not recomputed.
    const KrAllocationEntry player{2, kDriveTypeSystem, kTagBootManager, 7};
    // 7 is neither the old nor the new file size, so it reveals any recomputing: a second sizing
    // would put 3,000 or 9,000 here.
    ASSERT_EQ(drive.SetRequestedEntry(&player), 0);
    WriteImage("boot.qfw", 9000);
    EXPECT_EQ(drive.LoadImage(), 0);
    EXPECT_EQ(uint64_t{Requested(drive).sizeBytes}, 7u);
    EXPECT_EQ(drive.GetImage()->GetSize(), 3000u);

    drive.Release();
    EXPECT_EQ(drive.GetImage(), nullptr);
    drive.Release();  // a second release finds nothing to delete
}

TEST_F(SystemDriveImageTest, ImageVersionsWithAndWithoutAnImage) {
    CKrSystemDrive drive(0x0409, "CKrSystemDrive");
    CKrVersionInfo v;
    v.SetMajor(9, false);
    // Without an image the getters return 0 and leave the argument alone, so the preset 9 stays.
    EXPECT_EQ(drive.GetImageProductVersion(&v), 0);
    EXPECT_EQ(drive.GetImageComponentVersion(&v), 0);
    EXPECT_EQ(v.ToString(), L"009.000.000");

    krtest::WriteFile(m_folder.Path() / "boot.qfw",
                      krtest::TaggedImageOfSize(100, {1, 2, 3}, {4, 5, 6}));
    ASSERT_EQ(Init(&drive, kRowBoot), 0);
    // The first triple given to the image is the product version and the second the component
    // version; swapped getters would show up here.
    ASSERT_EQ(drive.GetImageProductVersion(&v), 0);
    EXPECT_EQ(v.ToString(), L"001.002.003");
    ASSERT_EQ(drive.GetImageComponentVersion(&v), 0);
    EXPECT_EQ(v.ToString(), L"004.005.006");
}

TEST_F(SystemDriveImageTest, HiddenDrivesNeedNoImage) {
    CKrHiddenDataDrive janus("CKrHiddenDataDrive");
    EXPECT_EQ(Init(&janus, kRowJanus), 0);
    EXPECT_EQ(janus.GetImage(), nullptr);
    CKrHiddenDataDrive other("CKrHiddenDataDrive");
    // Init succeeds although this row names no file. A system drive in the same position returns
    // kErrNoImageFile; here the error stays in the image object, where a caller has to look for
    // it.
    EXPECT_EQ(Init(&other, kRowHidden), 0);
    ASSERT_NE(other.GetImage(), nullptr);
    EXPECT_EQ(other.GetImage()->GetLastError(), kErrNoImageFile);
}

}  // namespace
