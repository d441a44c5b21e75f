// The main dialog's details of the player against the simulated player, driving the real
// window offscreen: the advanced layout's three groups filled by a scan and cleared when the
// player goes, what a protocol-4 player and failing queries leave, the FAT32 offer, the data
// drive re-read after an update, the detail dump line by line in each layout and in a second
// language, the versions, and "Show Details" with the version dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/detail_strings.h"
#include "app/fw_version_dlg.h"
#include "core/config_info.h"
#include "core/error_codes.h"
#include "plat/block_device.h"
#include "plat/event.h"
#include "plat/file_access.h"
#include "plat/services.h"
#include "sim/fat_volume_files.h"
#include "tests/gui/dialog_run_rig.h"
#include "tests/gui/held_scan.h"
#include "tests/support/spy_block_devices.h"
#include "tests/support/test_access.h"
#include "ui/threads.h"

namespace {

using krtest::DialogRunOptions;
using krtest::DialogRunRig;
using Lines = std::vector<std::wstring>;

// A hostlink player that answers every detail query (protocol 5), with values of its own.
DialogRunOptions DetailedPlayer(const std::wstring& commandLine = L"") {
    DialogRunOptions options;
    options.commandLine = commandLine;
    // The last argument is the chip number that the dialog later shows as "37A0".
    options.engine.state = krtest::EnginePlayer(sim::Mode::Hostlink, {8ull << 20}, 0x37A0);
    sim::Identity& id = options.engine.state.identity;
    id.protocolVersion = 5;
    id.romRevision = 0x00A3;
    id.externalRamSize = 32;
    id.internalRamSize = 8;
    // The length is given because the third byte is zero: built from the literal alone, the string
    // would end after two bytes. The dialog shows the four bytes as "12AB007F".
    id.serialNumber = std::string("\x12\xAB\x00\x7F", 4);
    id.mediaType = 0;
    id.chipSelectCount = 2;
    id.nandManufacturerId = 0x2C;
    // The dialog writes this from the last byte backwards: 0xEC, then 0xD5, then 0x14, 0xB6, 0x74
    // and 0x42 as one group, which gives "ec.d5.14b67442". The first two bytes do not appear in
    // the text.
    id.nandId = {0x2C, 0x00, 0x42, 0x74, 0xB6, 0x14, 0xD5, 0xEC};
    id.nandPageSize = 4096;
    // The odd byte separates two results: the media counts as over 256 MiB, while its capacity,
    // counted in whole megabytes, still reads "256(MB)".
    options.engine.state.mediaSizeBytes = 0x10000000 + 1;  // just above 256 MiB
    return options;
}

// Writes the player once with a format, so that its data drive holds a FAT volume.
void FormatDataDrive(DialogRunRig& run) {
    // A failed assertion here leaves this helper only, and the calling test goes on with its own
    // checks. Callers run it before they open the window, so that the first scan already meets the
    // formatted drive.
    CKrUpdater& engine = run.rig.Updater();
    ASSERT_EQ(engine.PrepareDeviceForUpdate(1), 0);
    ASSERT_EQ(engine.UpdateDevice(0x0F), 0);
    // The player is let go and the log emptied, so that the window's scan finds the player by
    // itself and the tests see no lines of this preparation.
    engine.CloseAllDevices();
    run.rig.ClearLogs();
}

// Asks the simulated volume itself, not the dialog, so that expected values do not come from the
// code under test. A missing volume is recorded as a failure and leaves the returned space as it
// was built; a fatal assertion cannot be used in a function that returns a value.
plat::VolumeSpace SpaceOfDataDrive(DialogRunRig& run) {
    plat::VolumeSpace space;
    sim::FatVolume* volume = run.rig.World().DataVolume(0);
    EXPECT_NE(volume, nullptr);
    if (volume != nullptr) {
        EXPECT_EQ(volume->QuerySpace(&space), plat::FsResult::kOk);
    }
    return space;
}

// Uses the program's own rounding and wording, so a comparison with it checks which number of
// bytes was shown, not the format. The format is checked against literal texts such as L"1811(MB)"
// in FatThirtyTwoIsOfferedFrom256MB.
std::wstring Mb(uint64_t bytes) {
    return KrMegabytesText(KrWholeMegabytes(bytes));
}

// A control's id and the text it is expected to show.
struct Shown {
    int id;
    std::wstring text;
};

// The checks are not fatal and print the control's id, so one run reports each control that
// differs.
void ExpectShown(CKrUpdaterDlg& dialog, const std::vector<Shown>& shown) {
    for (const Shown& s : shown) {
        EXPECT_EQ(dialog.GetDlgItem(s.id).GetText(), s.text) << s.id;
    }
}

void ExpectEnabled(CKrUpdaterDlg& dialog, const std::vector<int>& ids, bool enabled) {
    for (int id : ids) {
        EXPECT_EQ(dialog.GetDlgItem(id).IsEnabled(), enabled) << id;
    }
}

// The mode label is not in this list, so tests that care about it name it themselves.
const std::vector<int> kDeviceLabels = {kIdcChipIdLabel, kIdcRomRevLabel, kIdcExternalRamLabel,
                                        kIdcVirtualRamLabel, kIdcSerialLabel};
// These six labels are hidden as well as disabled when there is nothing to show, so tests check
// their visibility too. The media type's label is left out because it goes its own way: a
// protocol-4 player has it enabled while these stay hidden.
const std::vector<int> kMediaLabels = {kIdcChipSelectsLabel, kIdcManufacturerLabel,
                                       kIdcCellTypeLabel,    kIdcNandIdLabel,
                                       kIdcCapacityLabel,    kIdcPageSizeLabel};
const std::vector<int> kDataLabels = {kIdcFreeSpaceLabel, kIdcFileSystemLabel, kIdcSectorSizeLabel,
                                      kIdcSectorCountLabel};

// The lines the dump writes after its title and before the options, for these details and
// the English labels.
Lines PlayerLines(const CKrDetailStrings& d) {
    // The indexes follow the order of the dump, so a detail moved in CKrDetailStrings changes
    // these lines. The blanks after the colons differ from label to label and are part of what is
    // compared: index 4 gives " Chip ID:37A0", index 8 gives " Serial#:  12AB007F".
    return {
        L" Version:" + d[0],         L" Base SDK: " + d[1],
        L" USB VID_PID:  " + d[2],   L" Bound Resources:" + d[3],
        L" Chip ID:" + d[4],         L" ROM Revision:" + d[5],
        L" External RAM:" + d[6],    L" Virtual RAM:" + d[7],
        L" Serial#:  " + d[8],       L" Mode:" + d[9],
        L" Type:  " + d[10],         L" Chip Selects Enabled:  " + d[11],
        L" Manufacturer:  " + d[12], L" Cell Type:  " + d[13],
        L" NAND ID:  " + d[14],      L" Capacity:  " + d[15],
        L" Page Size:  " + d[16],
    };
}
// The drive's name and size share the first line, so six details make five lines; with the title a
// data drive dump is six lines long, a number the tests below rely on.
Lines DataDriveLines(const CKrDetailStrings& d) {
    return {
        L" " + d[17] + L"  " + d[18], L" Free Space:  " + d[19],   L" File System:  " + d[20],
        L" Sector Size:  " + d[21],   L" Sector Count:  " + d[22],
    };
}
// The first list is taken by value and extended, so the caller's list stays as it is and calls can
// be nested.
Lines Concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Marks where a dump begins in the log. The dump's other lines start with a blank and this one
// does not, which is how DumpIn tells them apart.
const std::wstring kDumpTitle = L"Dumping Updater/Device details.";

// The log lines from the dump's title on, up to (not including) the first line that is no
// part of it.
Lines DumpIn(const Lines& log) {
    // Stays empty when the log holds no title, which is how a test shows that nothing was dumped.
    Lines out;
    bool in = false;
    for (const std::wstring& line : log) {
        if (line == kDumpTitle) {
            in = true;
            // A title met while already inside a dump is taken as well, so dumps that follow each
            // other directly come back as one list.
            out.push_back(line);
        } else if (in && !line.empty() && line[0] == L' ') {
            out.push_back(line);
        } else if (in) {
            // Reading ends at the first empty line or line without a leading blank; a dump that
            // comes later in the log is not looked at.
            break;
        }
    }
    return out;
}

// --- a scan fills the groups ---

TEST(DialogDetails, AScanShowsThePlayersDetailsInTheAdvancedLayout) {
    DialogRunRig run(DetailedPlayer());
    // Without a file system on the data drive its size would read "0(MB)", and the free space
    // would have no real value to compare with.
    FormatDataDrive(run);
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());

    const wchar_t letter = run.rig.World().LetterOf(0);
    const std::wstring drive{letter, L':'};
    const plat::VolumeSpace space = SpaceOfDataDrive(run);
    // The sector count expected after a scan is the drive's size divided by its sector size, in
    // upper-case hex. After an update the dialog works it out differently, as
    // AnUpdateRereadsTheDataDriveAndDumpsIt shows.
    const sim::Drive data = *run.rig.Player().DataDriveOfLun(0);
    const std::wstring sectors = plat::WFormat(L"0x%X", data.sizeBytes / data.sectorSize);
    const std::vector<Shown> shown = {
        {kIdcChipIdValue, L"37A0"},
        {kIdcRomRevValue, L"0xA3"},
        {kIdcExternalRamValue, L"32(MB)"},
        {kIdcVirtualRamValue, L"8(MB)"},
        {kIdcSerialValue, L"12AB007F"},
        {kIdcModeValue, L"MSC"},
        {kIdcMediaTypeValue, L"NAND"},
        {kIdcChipSelectsValue, L"2"},
        {kIdcManufacturerValue, L"Micron"},
        {kIdcCellTypeValue, L"MLC<2>"},
        {kIdcNandIdValue, L"ec.d5.14b67442"},
        {kIdcCapacityValue, L"256(MB)"},
        {kIdcPageSizeValue, L"4096"},
        {kIdcDataDriveName, drive},
        {kIdcDataDriveSize, Mb(space.TotalBytes())},
        {kIdcFreeSpaceValue, Mb(space.FreeBytes())},
        {kIdcFileSystemValue, L"FAT"},
        {kIdcSectorSizeValue, L"512"},
        {kIdcSectorCountValue, sectors},
        // The labels the media group sets itself.
        {kIdcChipSelectsLabel, L"Chip Selects Enabled:"},
        {kIdcManufacturerLabel, L"Manufacturer:"},
        {kIdcCellTypeLabel, L"Cell Type:"},
        {kIdcNandIdLabel, L"NAND ID:"},
        {kIdcCapacityLabel, L"Capacity:"},
        {kIdcPageSizeLabel, L"Page Size:"},
    };
    ExpectShown(dialog, shown);
    ExpectEnabled(dialog, kDeviceLabels, true);
    ExpectEnabled(dialog, kMediaLabels, true);
    ExpectEnabled(dialog, kDataLabels, true);
    ExpectEnabled(dialog, {kIdcModeLabel, kIdcMediaTypeLabel}, true);
    // Enabled and visible are separate states, and these labels lose both when the player goes.
    for (int id : kMediaLabels) {
        EXPECT_TRUE(dialog.GetDlgItem(id).IsVisible()) << id;
    }
    // Every value is kept as text too.
    const CKrDetailStrings& d = dialog.m_details;
    // The texts live apart from the controls: the dump reads them, and they outlast the clearing
    // of the groups, so they are checked on their own.
    const std::vector<std::pair<KrDetail, std::wstring>> kept = {
        {kDetailChipId, L"37A0"},
        {kDetailRomRevision, L"0xA3"},
        {kDetailExternalRam, L"32(MB)"},
        {kDetailVirtualRam, L"8(MB)"},
        {kDetailSerial, L"12AB007F"},
        {kDetailMode, L"MSC"},
        {kDetailMediaType, L"NAND"},
        {kDetailChipSelects, L"2"},
        {kDetailManufacturer, L"Micron"},
        {kDetailCellType, L"MLC<2>"},
        {kDetailNandId, L"ec.d5.14b67442"},
        {kDetailCapacity, L"256(MB)"},
        {kDetailPageSize, L"4096"},
        {kDetailDriveName, drive},
        {kDetailDriveSize, Mb(space.TotalBytes())},
        {kDetailFreeSpace, Mb(space.FreeBytes())},
        {kDetailFileSystem, L"FAT"},
        {kDetailSectorSize, L"512"},
        {kDetailSectorCount, sectors},
    };
    for (const auto& [index, text] : kept) {
        EXPECT_EQ(d[index], text) << index;
    }
    // A drive of a few MB is offered no FAT32, whatever the media's size.
    EXPECT_EQ(dialog.m_mediaOver256MB, 1);
    // The list has two entries without FAT32 and three with it. The media flag is set here, but
    // the drive's size is known and decides alone.
    EXPECT_EQ(dialog.m_fileSystemBox.GetCount(), 2);
}

TEST(DialogDetails, TheGroupsAreClearedWhenThePlayerGoesAndTheTextsStay) {
    DialogRunRig run(DetailedPlayer());
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    // A copy, since the dialog goes on changing its own texts while the player comes and goes.
    const CKrDetailStrings before = dialog.m_details;
    // Makes sure that the scan had filled the texts; two empty sets would also compare equal
    // further down.
    ASSERT_EQ(before[kDetailChipId], L"37A0");

    // From here the scan worker has to notice the change by itself; the test waits for the status
    // line that asks for a player.
    run.rig.Player().SetPluggedIn(false);
    ASSERT_TRUE(run.WaitForIdleStatus(kStageConnectDevice));
    for (int id : {kIdcChipIdValue, kIdcRomRevValue, kIdcModeValue, kIdcExternalRamValue,
                   kIdcVirtualRamValue, kIdcSerialValue, kIdcMediaTypeValue, kIdcChipSelectsValue,
                   kIdcManufacturerValue, kIdcCellTypeValue, kIdcNandIdValue, kIdcCapacityValue,
                   kIdcPageSizeValue, kIdcDataDriveName, kIdcDataDriveSize, kIdcFreeSpaceValue,
                   kIdcFileSystemValue, kIdcSectorSizeValue, kIdcSectorCountValue}) {
        EXPECT_EQ(dialog.GetDlgItem(id).GetText(), L"") << id;
    }
    ExpectEnabled(dialog, kDeviceLabels, false);
    ExpectEnabled(dialog, kMediaLabels, false);
    ExpectEnabled(dialog, kDataLabels, false);
    ExpectEnabled(dialog, {kIdcMediaTypeLabel}, false);
    for (int id : kMediaLabels) {
        EXPECT_FALSE(dialog.GetDlgItem(id).IsVisible()) << id;
    }
    // The texts keep the last player's values for the log, except the mode, which follows it.
    for (size_t i = 0; i < CKrDetailStrings::kCount; ++i) {
        // The mode's text is the one that does not keep the value it had with the player, so it is
        // left out of the comparison.
        if (i != kDetailMode) {
            EXPECT_EQ(dialog.m_details[i], before[i]) << i;
        }
    }

    // The same window must fill again when the player returns, and the hidden media labels must
    // come back.
    run.rig.Player().SetPluggedIn(true);
    ASSERT_TRUE(run.WaitForReady());
    EXPECT_EQ(dialog.GetDlgItem(kIdcChipIdValue).GetText(), L"37A0");
    EXPECT_TRUE(dialog.GetDlgItem(kIdcCapacityLabel).IsVisible());
}

TEST(DialogDetails, AProtocol4PlayerShowsItsChipAndMediaTypeOnly) {
    DialogRunOptions options = DetailedPlayer();
    // The other values stay set in the simulated player, so the empty fields below come from the
    // protocol version and not from missing data.
    options.engine.state.identity.protocolVersion = 4;
    DialogRunRig run(options);
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    ExpectShown(dialog, {{kIdcChipIdValue, L"37A0"},
                         {kIdcRomRevValue, L"0xA3"},
                         {kIdcExternalRamValue, L""},
                         {kIdcSerialValue, L""},
                         {kIdcMediaTypeValue, L"NAND"},
                         {kIdcChipSelectsValue, L""},
                         {kIdcNandIdValue, L""}});
    ExpectEnabled(dialog, {kIdcChipIdLabel, kIdcRomRevLabel, kIdcMediaTypeLabel}, true);
    ExpectEnabled(dialog, {kIdcExternalRamLabel, kIdcVirtualRamLabel, kIdcSerialLabel}, false);
    for (int id : kMediaLabels) {
        EXPECT_FALSE(dialog.GetDlgItem(id).IsVisible()) << id;
    }
    for (KrDetail i :
         {kDetailExternalRam, kDetailVirtualRam, kDetailSerial, kDetailChipSelects,
          kDetailManufacturer, kDetailNandId, kDetailCellType, kDetailCapacity, kDetailPageSize}) {
        EXPECT_EQ(dialog.m_details[i], L"") << i;
    }
    EXPECT_EQ(dialog.m_details[kDetailMediaType], L"NAND");
    // The simulated media is one byte over 256 MiB, so a capacity that had been read would have
    // set this to 1.
    EXPECT_EQ(dialog.m_mediaOver256MB, 0) << "its capacity was never read";
}

// --- the details functions on a player found by the test ---

// The window after its first scan, with the scan worker gone and the player found again by the
// test, so that each details function can be called on its own.
struct FoundPlayer {
    // The order matters: the first scan has to finish before its worker is ended, and the worker
    // has to be gone before the test finds the player itself, or both would use the engine at
    // once. The checks are not fatal because a constructor cannot hold fatal assertions.
    explicit FoundPlayer(DialogRunOptions options, int layout = kIddAdvanced)
        : run(std::move(options)) {
        dialog = &run.Open(layout);
        EXPECT_TRUE(run.WaitForReady());
        // Pumping afterwards serves the calls that the worker had already posted to the UI thread;
        // left in the queue, they could change the controls in the middle of a test.
        dialog->EndScanWorker(false);
        (void)ui::PumpMessages();
        // Leaves the engine with a player found, which the details functions need when a test
        // calls them directly.
        EXPECT_EQ(run.rig.Updater().FindDevice(0), 0);
    }
    DialogRunRig run;
    // Not owned; set in the constructor's body once run has opened the window, and used only while
    // run exists.
    CKrUpdaterDlg* dialog = nullptr;
};

TEST(DialogDetails, AFailedNandIdStillShowsAnIdOfZerosAndStopsThere) {
    FoundPlayer p(DetailedPlayer());
    CKrUpdaterDlg& dialog = *p.dialog;
    // Both the controls and the texts are emptied first, so that an empty capacity below is the
    // result of this call and not something the first scan left.
    dialog.ClearDetails();
    dialog.ClearDetailStrings();
    // The NAND id is the fourth media query (type, chip selects, maker, id).
    p.run.rig.Player().AddFault({.opcode = 0xC0, .code = 0x02, .nthCall = 4});
    // The failed id counts as all zeros and is still shown: "0.0.0000" has one digit for each of
    // its six bytes, and the cell type worked out from it is SLC. Capacity and page size come
    // after the id and are not reached.
    dialog.ShowMediaType();
    ExpectShown(dialog, {{kIdcMediaTypeValue, L"NAND"},
                         {kIdcChipSelectsValue, L"2"},
                         {kIdcManufacturerValue, L"Micron"},
                         {kIdcNandIdValue, L"0.0.0000"},
                         {kIdcCellTypeValue, L"SLC"},
                         {kIdcCapacityValue, L""},
                         {kIdcPageSizeValue, L""}});
    // The capacity label is hidden by ClearDetails and would be shown again together with its
    // value.
    EXPECT_FALSE(dialog.GetDlgItem(kIdcCapacityLabel).IsVisible());
    EXPECT_EQ(dialog.m_details[kDetailNandId], L"0.0.0000");
    EXPECT_EQ(dialog.m_details[kDetailCapacity], L"");
}

TEST(DialogDetails, AFailedMediaTypeEmptiesItAndAnUnknownTypeSaysSo) {
    FoundPlayer p(DetailedPlayer());
    CKrUpdaterDlg& dialog = *p.dialog;
    ASSERT_EQ(dialog.GetDlgItem(kIdcMediaTypeValue).GetText(), L"NAND");
    // The fault is used up by the next call of ShowMediaType; the second call below gets its
    // answer again.
    p.run.rig.Player().AddFault({.opcode = 0xC0, .code = 0x02});
    dialog.ShowMediaType();
    EXPECT_EQ(dialog.GetDlgItem(kIdcMediaTypeValue).GetText(), L"");
    EXPECT_FALSE(dialog.GetDlgItem(kIdcMediaTypeLabel).IsEnabled());
    EXPECT_EQ(dialog.m_details[kDetailMediaType], L"NAND") << "the text keeps its last value";

    // Changes the type while the player stays attached. 5 is no type the dialog has a name for,
    // yet the query succeeds, so the label is enabled and this time the kept text changes too.
    p.run.rig.Player().Update([](sim::PlayerState& s) { s.identity.mediaType = 5; });
    dialog.ShowMediaType();
    EXPECT_EQ(dialog.GetDlgItem(kIdcMediaTypeValue).GetText(), L"Unknown");
    EXPECT_TRUE(dialog.GetDlgItem(kIdcMediaTypeLabel).IsEnabled());
    EXPECT_EQ(dialog.m_details[kDetailMediaType], L"Unknown");
}

TEST(DialogDetails, TheNandMediaAbove256MiBDecidesOnlyForADriveOfUnknownSize) {
    struct Case {
        uint64_t capacity;
        int over;
    };
    // The limit itself is not over: 0x10000000 bytes are exactly 256 MiB and give 0, one byte more
    // gives 1.
    for (const Case& c : {Case{0x10000000, 0}, Case{0x10000001, 1}}) {
        DialogRunOptions options = DetailedPlayer();
        options.engine.state.mediaSizeBytes = c.capacity;
        FoundPlayer p(options);
        EXPECT_EQ(p.dialog->m_mediaOver256MB, c.over) << c.capacity;
        // The data drive of the factory player holds no file system: its size is unknown.
        p.dialog->ShowDataDriveDetails();
        // "0(MB)" stands for the unknown size. The media flag then decides about FAT32: two
        // entries with flag 0, three with flag 1.
        EXPECT_EQ(p.dialog->m_details[kDetailDriveSize], L"0(MB)");
        EXPECT_EQ(p.dialog->m_fileSystemBox.GetCount(), 2 + c.over) << c.capacity;
    }
}

// A player's data volume of a size of the test's choosing.
class SizedVolumes final : public plat::FileAccess {
public:
    // The wrapped access is not owned and has to outlive this object.
    explicit SizedVolumes(plat::FileAccess* inner) : m_inner(inner) {}
    // Opening folders and volumes goes through to the wrapped access, so the rest of the engine's
    // file work is as it was; only the answer about a volume's space is replaced.
    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        return m_inner->OpenHostBase(base);
    }
    std::wstring HostBasePath() const override { return m_inner->HostBasePath(); }
    plat::FsResult OpenVolume(wchar_t letter, std::unique_ptr<plat::VolumeFiles>* v) override {
        return m_inner->OpenVolume(letter, v);
    }
    // The drive letter is ignored: whichever volume is asked for, the answer is the same space,
    // and it succeeds.
    plat::FsResult QueryVolume(wchar_t, plat::VolumeSpace* out) override {
        *out = space;
        return plat::FsResult::kOk;
    }
    // Filled in by the test before the details are read.
    plat::VolumeSpace space;

private:
    plat::FileAccess* m_inner;
};

TEST(DialogDetails, FatThirtyTwoIsOfferedFrom256MB) {
    struct Case {
        uint64_t totalBytes;
        bool offered;
        std::wstring size;
    };
    // Sizes on both sides of the limit. One byte under 256 MiB makes 65535 whole clusters of 4096
    // bytes, which is 255 whole megabytes; exactly 256 MiB makes 65536 clusters and is the first
    // size offered FAT32. The last case shows rounding down: 1811.98 becomes 1811.
    const Case cases[] = {
        {255ull << 20, false, L"255(MB)"},
        {(256ull << 20) - 1, false, L"255(MB)"},
        {256ull << 20, true, L"256(MB)"},
        {1900000000ull, true, L"1811(MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalBytes);
        FoundPlayer p(DetailedPlayer());
        CKrUpdaterDlg& dialog = *p.dialog;
        p.run.rig.Config().SetFileSystem(2);  // the configuration asks for FAT32
        // Takes the access in use before it is replaced below. It is declared before the scoped
        // services, so they are put back before this object is destroyed.
        SizedVolumes sized(&plat::CurrentFileAccess());
        // Sectors of 512 bytes and 8 of them to a cluster make the 4096 by which the size is
        // divided. The last number is the count of free clusters.
        sized.space = {L"FAT32", 512, 8, static_cast<uint32_t>(c.totalBytes / 4096), 1000};
        const plat::ScopedServices files(plat::Services{.files = &sized});
        dialog.ShowDataDriveDetails();
        // The media of this player is over 256 MiB in each case, yet the two smaller drives are
        // not offered FAT32: a known drive size outweighs the media flag. The check is fatal
        // because the selection below depends on the entry being there.
        ASSERT_EQ(dialog.m_fileSystemBox.GetCount(), c.offered ? 3 : 2);
        // Without the entry the configuration's choice has nothing to select.
        EXPECT_EQ(dialog.m_fileSystemBox.GetCurSel(), c.offered ? 2 : ui::kCbErr);
        // Free space is rounded down like the total: 1000 clusters are 4096000 bytes, about 3.9
        // megabytes, shown as 3.
        EXPECT_EQ(dialog.m_details[kDetailDriveSize], c.size);
        EXPECT_EQ(dialog.GetDlgItem(kIdcDataDriveSize).GetText(), c.size);
        EXPECT_EQ(dialog.m_details[kDetailFreeSpace], L"3(MB)");  // 1000 clusters of 4 KiB
    }
}

TEST(DialogDetails, APlayerWithoutADataDriveChangesNothing) {
    FoundPlayer p(DetailedPlayer());
    CKrUpdaterDlg& dialog = *p.dialog;
    // Texts, shown size and list length are all noted first, because "changes nothing" covers the
    // kept texts as well as the controls.
    const CKrDetailStrings before = dialog.m_details;
    const std::wstring shownSize = dialog.GetDlgItem(kIdcDataDriveSize).GetText();
    const int entries = dialog.m_fileSystemBox.GetCount();
    for (int16_t mode : {kModeMtp, kModeRecovery, kModeHid}) {
        // Only the engine's idea of the mode changes; the simulated player stays attached with its
        // data drive. The call must therefore stop on the mode alone.
        krtest::TestAccess::SetMode(p.run.rig.Updater(), mode);
        dialog.ShowDataDriveDetails();
        for (size_t i = 0; i < CKrDetailStrings::kCount; ++i) {
            EXPECT_EQ(dialog.m_details[i], before[i]) << "mode " << mode << ", " << i;
        }
        EXPECT_EQ(dialog.GetDlgItem(kIdcDataDriveSize).GetText(), shownSize);
        EXPECT_EQ(dialog.m_fileSystemBox.GetCount(), entries);
    }
    // Gives the engine back the mode that the player really has before the rig is taken down.
    krtest::TestAccess::SetMode(p.run.rig.Updater(), kModeHostlinkMsc);
}

TEST(DialogDetails, TheStandardLayoutKeepsTheTextsWithoutTheGroups) {
    // This layout lacks the three groups, so the values can be seen only in the kept texts, which
    // the scan must fill all the same for the dump.
    FoundPlayer p(DetailedPlayer(), kIddStandard);
    const CKrDetailStrings& d = p.dialog->m_details;
    EXPECT_EQ(d[kDetailChipId], L"37A0");
    EXPECT_EQ(d[kDetailNandId], L"ec.d5.14b67442");
    EXPECT_EQ(d[kDetailMediaType], L"NAND");
    EXPECT_EQ(d[kDetailSectorSize], L"512");
    EXPECT_EQ(d[kDetailMode], L"MSC");
}

// --- after an update ---

TEST(DialogDetails, AnUpdateRereadsTheDataDriveAndDumpsIt) {
    // "-format" makes START format the data drive, and "-log" makes it write the dumps that are
    // compared at the end.
    DialogRunRig run(DetailedPlayer(L"-format -log"));
    FormatDataDrive(run);
    sim::FatVolume* volume = run.rig.World().DataVolume(0);
    ASSERT_NE(volume, nullptr);
    // Takes 3 MiB of the volume, so that the free space after the format differs from the one read
    // by the scan. Without the file a dialog that never read the drive again could go unnoticed.
    ASSERT_TRUE(volume->Plant("song.txt", std::string(3 << 20, 's'), plat::kFileAttrArchive));
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    const std::wstring countBefore = dialog.m_details[kDetailSectorCount];
    const std::wstring freeBefore = dialog.m_details[kDetailFreeSpace];
    const std::wstring drive = dialog.m_details[kDetailDriveName];
    // The update overwrites the dialog's texts, and the first dump is written before that, so it
    // has to be compared with this copy.
    const CKrDetailStrings atStart = dialog.m_details;
    // Leaves out what the scan logged, so that the titles counted below come from START alone.
    run.rig.ClearLogs();

    // The click returns when the update has ended, so the final status can be checked without
    // waiting.
    dialog.Click(kIdcStart);
    ASSERT_EQ(run.Status(), run.StatusText(kStageComplete)) << run.LogText();
    ASSERT_EQ(dialog.m_updateFlags, 0x03);
    // The reset at the end sends the player away for a moment.
    ASSERT_TRUE(krtest::PumpUntil([&] { return run.rig.World().DataVolume(0) != nullptr; }));

    const plat::VolumeSpace space = SpaceOfDataDrive(run);
    // With no clusters the expected sizes would all be zero, and a drive that was not read could
    // match them.
    ASSERT_GT(space.totalClusters, 0u);
    const CKrDetailStrings& d = dialog.m_details;
    EXPECT_EQ(d[kDetailDriveName], drive) << "the letter it had before its reset";
    EXPECT_EQ(d[kDetailFileSystem], L"FAT");
    EXPECT_EQ(d[kDetailDriveSize], Mb(space.TotalBytes()));
    EXPECT_EQ(d[kDetailFreeSpace], Mb(space.FreeBytes()));
    EXPECT_EQ(d[kDetailSectorSize], L"512");
    // Sectors of the clusters, written in lower case: not the count the player gave.
    EXPECT_EQ(d[kDetailSectorCount],
              plat::WFormat(L"0x%x", space.totalClusters * space.sectorsPerCluster));
    // The scan counted the whole drive, while this count covers the clusters only; a FAT volume
    // also has sectors outside its clusters, such as its boot sector and tables.
    EXPECT_NE(d[kDetailSectorCount], countBefore);
    EXPECT_NE(d[kDetailFreeSpace], freeBefore) << "the format removed the song";
    // The controls must have been given the new texts as well, even though they are disabled.
    ExpectShown(dialog, {{kIdcFileSystemValue, L"FAT"},
                         {kIdcSectorCountValue, d[kDetailSectorCount]},
                         {kIdcFreeSpaceValue, d[kDetailFreeSpace]}});
    // Every detail label and value is disabled afterwards.
    ExpectEnabled(dialog, kDeviceLabels, false);
    ExpectEnabled(dialog, kMediaLabels, false);
    ExpectEnabled(dialog, kDataLabels, false);
    ExpectEnabled(dialog,
                  {kIdcModeLabel, kIdcMediaTypeLabel, kIdcChipIdValue, kIdcModeValue,
                   kIdcNandIdValue, kIdcDataDriveName, kIdcDataDriveSize, kIdcSectorCountValue},
                  false);

    // Two dumps: the full one at START, the data drive's after the update.
    const Lines log = run.rig.Lines();
    // Positions are collected instead of using DumpIn, because two separate dumps with other lines
    // between them are needed.
    std::vector<size_t> titles;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == kDumpTitle) {
            titles.push_back(i);
        }
    }
    ASSERT_EQ(titles.size(), 2u) << run.LogText();
    // Six lines are the title and the five of the data drive. They are compared with the texts as
    // they are after the update.
    const Lines after(log.begin() + static_cast<long>(titles[1]),
                      log.begin() + static_cast<long>(titles[1]) + 6);
    EXPECT_EQ(after, Concat({kDumpTitle}, DataDriveLines(d)));
    // Runs to the end of the log, since lines of the update follow the first dump; only as many
    // lines as expected are compared.
    const Lines full(log.begin() + static_cast<long>(titles[0]), log.end());
    const Lines expected = Concat(Concat(Concat({kDumpTitle}, PlayerLines(atStart)),
                                         {L" &Format Data Area: Yes", L" Full Media Erase: No"}),
                                  DataDriveLines(atStart));
    // Checked fatally first, because the range built on the next line would otherwise reach past
    // the end of the log.
    ASSERT_GE(full.size(), expected.size());
    EXPECT_EQ(Lines(full.begin(), full.begin() + static_cast<long>(expected.size())), expected);
}

TEST(DialogDetails, WithoutADriveLetterAfterTheUpdateNothingIsReadOrDumped) {
    FoundPlayer p(DetailedPlayer(L"-log"));
    CKrUpdaterDlg& dialog = *p.dialog;
    const CKrDetailStrings before = dialog.m_details;
    p.run.rig.Updater().CloseAllDevices();  // no player, so no letter
    p.run.rig.ClearLogs();
    // Called directly, without an update before it, to reach the case where the engine has no
    // letter to give.
    dialog.ShowDataDriveDetailsAfterUpdate();
    for (size_t i = 0; i < CKrDetailStrings::kCount; ++i) {
        EXPECT_EQ(dialog.m_details[i], before[i]) << i;
    }
    // Only dump lines are ruled out; other lines in the log would not fail the test.
    EXPECT_TRUE(DumpIn(p.run.rig.Lines()).empty());
    // The labels are disabled even when there was no drive to read.
    ExpectEnabled(dialog, kDataLabels, false);
}

// --- the dump ---

TEST(DialogDump, TheFullDumpLineByLineInEachLayout) {
    struct Case {
        int layout;
        std::wstring commandLine;
        Lines options;  // lines 19-21
    };
    // The number of option lines depends on the layout: the full media erase has a line in the
    // advanced layout only. There "-erasemedia" turns the format line to Yes as well, although
    // "-format" was not given.
    const Case cases[] = {
        {kIddStandard, L"-log", {L" &Format Data Area: No"}},
        {kIddStandard, L"-format -log", {L" &Format Data Area: Yes"}},
        // The small layout has no box: the configuration's default counts.
        {kIddSmall, L"-format -log", {L" &Format Data Area: No"}},
        {kIddAdvanced,
         L"-erasemedia -log",
         {L" &Format Data Area: Yes", L" Full Media Erase: Yes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.commandLine) + " in " + std::to_string(c.layout));
        FoundPlayer p(DetailedPlayer(c.commandLine), c.layout);
        // Drops the lines of the scan, because the whole log is compared with the dump below, and
        // one extra line would fail it.
        p.run.rig.ClearLogs();
        p.dialog->DumpDetails(true);
        const CKrDetailStrings& d = p.dialog->m_details;
        EXPECT_EQ(p.run.rig.Lines(), Concat(Concat(Concat({kDumpTitle}, PlayerLines(d)), c.options),
                                            DataDriveLines(d)));
        // What the lines carry is what the scan read.
        EXPECT_EQ(d[kDetailChipId], L"37A0");
        // This player was not formatted first, so its data drive has no file system and its size
        // reads as zero.
        EXPECT_EQ(d[kDetailDriveSize], L"0(MB)");
    }
}

TEST(DialogDump, TheDataDrivesDumpAndNoDumpWithoutTheLog) {
    {
        FoundPlayer p(DetailedPlayer(L"-log"));
        p.run.rig.ClearLogs();
        // With false the title is followed directly by the data drive, with no player or option
        // lines.
        p.dialog->DumpDetails(false);
        EXPECT_EQ(p.run.rig.Lines(), Concat({kDumpTitle}, DataDriveLines(p.dialog->m_details)));
    }
    {
        // The same calls without "-log" on the command line: neither kind of dump may write a
        // line, not even the title.
        FoundPlayer p(DetailedPlayer());
        p.run.rig.ClearLogs();
        p.dialog->DumpDetails(true);
        p.dialog->DumpDetails(false);
        EXPECT_TRUE(p.run.rig.Lines().empty());
    }
}

TEST(DialogDump, EmptyTextsLeaveTheLabelAndItsBlanks) {
    FoundPlayer p(DetailedPlayer(L"-log"), kIddStandard);
    p.dialog->ClearDetailStrings();
    p.run.rig.ClearLogs();
    p.dialog->DumpDetails(false);
    // The first line is three blanks: one before the empty name and two between it and the empty
    // size. Lines are not skipped when their value is empty.
    EXPECT_EQ(p.run.rig.Lines(), (Lines{kDumpTitle, L"   ", L" Free Space:  ", L" File System:  ",
                                        L" Sector Size:  ", L" Sector Count:  "}));
}

// --- the texts in another language ---

// Swaps the rig's string service for one in `langId`, as a user of that language has it.
void UseLanguage(DialogRunRig& run, uint16_t langId) {
    // The app owns the service, and this assignment destroys the one before it. The configuration,
    // the engine and the message box hold plain pointers, so each is given the new one before
    // anything asks for a text.
    run.app.m_resource = std::make_unique<CKrResource>(&run.rig.Config(), langId,
                                                       KrEngineErrors(&run.rig.Updater()));
    run.rig.Config().SetResource(run.app.m_resource.get());
    run.rig.Updater().SetResource(run.app.m_resource.get());
    (void)CKrMessageBox::SetResource(run.app.m_resource.get());
}

TEST(DialogDump, TheLabelsAreTheInterfacesLanguage) {
    constexpr uint16_t kJapanese = 0x0411;
    DialogRunRig run(DetailedPlayer(L"-log english"));
    // Done before the window is opened, so that its labels are set from the new service from the
    // start.
    UseLanguage(run, kJapanese);
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    EXPECT_EQ(dialog.GetDlgItem(kIdcChipSelectsLabel).GetText(), run.Text(kIdsChipSelects));
    EXPECT_EQ(dialog.GetDlgItem(kIdcNandIdLabel).GetText(), L"NAND ID:");
    // With the worker gone, neither the log nor the kept texts change between the dump and the
    // comparison.
    dialog.EndScanWorker(false);
    run.rig.ClearLogs();
    dialog.DumpDetails(false);
    const CKrDetailStrings& d = dialog.m_details;
    const Lines lines = run.rig.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], L" " + run.Text(kIdsFreeSpace) + L"  " + d[kDetailFreeSpace]);
    EXPECT_EQ(lines[5], L" " + run.Text(kIdsSectorCount) + L"  " + d[kDetailSectorCount]);
    // Guards the checks above: if the service still gave the English text, they would pass without
    // showing anything about the language.
    EXPECT_NE(run.Text(kIdsFreeSpace), L"Free Space:") << "the Japanese table has its own";
}

// --- the versions ---

TEST(DialogVersions, ThePlayersAndTheImagesProductVersions) {
    DialogRunOptions options = DetailedPlayer();
    DialogRunRig run(options);
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForReady());
    // The player's version is its player drive's; the files' is the player image's header's.
    const std::wstring upgrade = dialog.GetDlgItem(kIdcUpgradeFwVersion).GetText();
    // The revision is read from the image that the rig wrote, while 1 and 2 are the numbers
    // expected in front of it.
    const krtest::ImageVersion file = run.rig.ImageVersionOf("player.qfw");
    EXPECT_EQ(upgrade, plat::WFormat(L"%03d.%03d.%03d", 1, 2, file.revision));
    // Checks the form only: three groups of three digits and two dots are 3 * 3 + 2 = 11
    // characters.
    EXPECT_EQ(dialog.GetDlgItem(kIdcCurrentFwVersion).GetText().size(), 11u);
}

TEST(DialogVersions, MissingImagesAreReportedAndTheTextsStay) {
    FoundPlayer p(DetailedPlayer());
    CKrUpdaterDlg& dialog = *p.dialog;
    const std::wstring before = dialog.GetDlgItem(kIdcUpgradeFwVersion).GetText();
    // Removed after the scan has shown the version, so there is an earlier text that the failure
    // must leave alone.
    std::filesystem::remove(p.run.rig.Folder() / "player.qfw");
    krtest::TestAccess::SetMode(p.run.rig.Updater(),
                                kModeLimitedMsc);  // the upgrade version is read alone
    // The files are read again, not taken from what the scan read.
    ASSERT_EQ(p.run.rig.Updater().LoadUpgradeVersions(nullptr, nullptr),
              kErrCannotOpenFirmwareFile);
    // The error is passed back to the caller and also told to the user, in a single box, as the
    // count below shows.
    EXPECT_EQ(dialog.ShowVersions(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(dialog.GetDlgItem(kIdcUpgradeFwVersion).GetText(), before);
    EXPECT_EQ(p.run.BoxMessages().size(), 1u);
    // Puts back the mode of the attached player before the rig is taken down.
    krtest::TestAccess::SetMode(p.run.rig.Updater(), kModeHostlinkMsc);
}

// --- Show Details ---

// The texts of the version dialog's edits, read while it is open; then it is closed.
struct VersionDialogTexts {
    // One entry for each row, from the top. Both lists stay empty if the dialog never opens or has
    // another number of edits, so tests check a size before they use an index.
    std::vector<std::wstring> current;
    std::vector<std::wstring> upgrade;
};
// Has to be called before the dialog is opened, since opening it blocks until it is closed. The
// texts are written from the callback, so they must live until then.
void ReadVersionDialogWhenItOpens(VersionDialogTexts* texts) {
    krtest::WhenModalOpens([texts](QWidget* window) {
        // The edits from the top: the five current versions, then for each upgrade row its
        // version and, to its right, its image.
        auto edits = window->findChildren<QLineEdit*>();
        // The order of the children says nothing sure about their place on screen, so they are
        // sorted by it. Dividing by 8 puts edits whose tops differ by a few pixels in one row:
        // tops of 40 and 43 both give 5, and the left one comes first.
        std::sort(edits.begin(), edits.end(), [](QLineEdit* a, QLineEdit* b) {
            const QPoint pa = a->geometry().topLeft();
            const QPoint pb = b->geometry().topLeft();
            return pa.y() / 8 != pb.y() / 8 ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        if (edits.size() == 3 * kFwVersionRows) {
            for (int k = 0; k < kFwVersionRows; ++k) {
                texts->current.push_back(edits[k]->text().toStdWString());
                // Upgrade rows take two edits each, after the current ones. With five rows, row 1
                // has its version at 5 + 2 = 7 and its image at 8.
                texts->upgrade.push_back(edits[kFwVersionRows + 2 * k]->text().toStdWString());
            }
        } else {
            ADD_FAILURE() << edits.size() << " edits";
        }
        // Closed even when the number of edits is wrong; otherwise the dialog's own loop would not
        // end and the test would hang.
        window->close();
    });
}

TEST(DialogShowDetails, ListsThePlayersAndTheImagesVersions) {
    DialogRunRig run(DetailedPlayer());
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    ASSERT_TRUE(run.WaitForReady());
    VersionDialogTexts texts;
    ReadVersionDialogWhenItOpens(&texts);
    dialog.Click(kIdcShowVersionDetails);
    // Shows that the dialog did open and was read, and makes the index below valid.
    ASSERT_EQ(texts.upgrade.size(), static_cast<size_t>(kFwVersionRows));
    const krtest::ImageVersion hostlink = run.rig.ImageVersionOf("hostlink.qfw");
    EXPECT_EQ(texts.upgrade[1], plat::WFormat(L"%03d.%03d.%03d", 4, 5, hostlink.revision));
    // "0.0.0" is what a row shows when no player was read, as the next test expects.
    EXPECT_NE(texts.current[1], L"0.0.0") << "the player's own";
    // The details are read from the player on demand, so afterwards the devices must be closed and
    // the button usable again.
    EXPECT_TRUE(run.NoDeviceOpen());
    EXPECT_TRUE(dialog.GetDlgItem(kIdcShowVersionDetails).IsEnabled());
}

TEST(DialogShowDetails, WithoutAPlayerTheImagesVersionsAlone) {
    DialogRunRig run(DetailedPlayer());
    CKrUpdaterDlg& dialog = run.Open(kIddAdvanced);
    ASSERT_TRUE(run.WaitForReady());
    // Ended before the player is unplugged, so that no scan reacts to its going and the missing
    // player is met by OnShowDetails itself.
    dialog.EndScanWorker(false);
    run.rig.Player().SetPluggedIn(false);
    VersionDialogTexts texts;
    ReadVersionDialogWhenItOpens(&texts);
    dialog.OnShowDetails();
    ASSERT_EQ(texts.current.size(), static_cast<size_t>(kFwVersionRows));
    for (const std::wstring& t : texts.current) {
        EXPECT_EQ(t, L"0.0.0");
    }
    // The images do not depend on a player, so their versions are still listed.
    EXPECT_NE(texts.upgrade[0], L"0.0.0");
    EXPECT_TRUE(run.BoxMessages().empty()) << "a missing player is only logged";
}

// "Show Details" waits for the scan to let go of the engine, serving the UI thread's calls: a
// signal's Close served there ends the scan and the window, and the details, asked of a window
// that has gone, are neither read nor shown.
TEST(DialogShowDetails, ASignalWhileItWaitsForTheScanClosesTheWindowAndShowsNothing) {
    DialogRunRig run(DetailedPlayer());
    // Declared before the scoped services that install it, so it is still there when they are put
    // back.
    krtest::HeldUntilClosing devices(&plat::CurrentBlockDevices());
    const plat::ScopedServices installed({.blockDevices = &devices});
    // Locals are destroyed in reverse order, so this goes first, while the held devices are still
    // installed.
    const krtest::CloseWindowFirst closeFirst{run};
    CKrUpdaterDlg& dialog = run.Open(kIddStandard);
    // The stop event belongs to the dialog, so it can be handed over only after the window has
    // been opened.
    devices.Watch(dialog.m_stopEvent);
    // Waits until the scan is really held inside a device call; before that OnShowDetails might
    // find the engine free and have nothing to wait for.
    ASSERT_TRUE(krtest::PumpUntil([&] { return devices.held.IsSet(); }));
    // Any window that opens modal meanwhile is noted and closed, so that the test goes on.
    bool shown = false;
    // A timer also fires inside the loop of a modal window, so it can close a version dialog that
    // OnShowDetails would otherwise sit in for ever.
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, [&shown] {
        if (QWidget* window = QApplication::activeModalWidget()) {
            shown = true;
            window->close();
        }
    });
    look.start();
    // Posted, not called: it stays in the queue until OnShowDetails serves the UI thread's calls
    // during its wait, which is the moment under test.
    ui::Post([&dialog] { dialog.CloseOnSignal(); });  // as the program delivers a signal
    dialog.OnShowDetails();
    // Stopped before the result is read, so that the windows noted are those that opened during
    // the call.
    look.stop();
    // The window and the scan thread must both be gone by the time OnShowDetails returns; nothing
    // is pumped in between that could finish the closing later.
    EXPECT_FALSE(dialog.HasWindow());
    EXPECT_FALSE(dialog.m_scanThread);
    EXPECT_FALSE(shown) << "the versions were shown after the window closed";
}

}  // namespace
