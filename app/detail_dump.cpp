// The detail dump: with the "log" option, what the dialog knows about the program, the player
// and the chosen options goes into the log when START is pressed, and the data drive's lines
// once more after the update. The labels are those the advanced layout shows beside the values,
// in the interface's language.
#include <string>

#include "app/cmd_line.h"
#include "app/detail_strings.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "plat/text.h"

namespace {

constexpr const wchar_t* kDumpTitle = L"Dumping Updater/Device details.";
constexpr const wchar_t* kYes = L": Yes";
constexpr const wchar_t* kNo = L": No";

// One line of the dump: a format of the label and the value.
struct DumpLine {
    const wchar_t* format;
    int labelId;           // 0: the fixed label below
    const wchar_t* label;  // the label when labelId is 0
    KrDetail value;
};

// The lines about the program, the player and its media (the full dump only).
constexpr DumpLine kProgramAndPlayerLines[] = {
    {L" %s%s", kIdsVersionLabel, nullptr, kDetailVersion},
    {L" %s %s", kIdsBaseSdk, nullptr, kDetailBaseSdk},
    {nullptr, 0, nullptr, kDetailUsbId},  // " USB VID_PID:  %s"
    {L" %s%s", kIdsBoundResources, nullptr, kDetailBoundResources},
    {L" %s%s", kIdsChipId, nullptr, kDetailChipId},
    {L" %s%s", kIdsRomRevision, nullptr, kDetailRomRevision},
    {L" %s%s", kIdsExternalRam, nullptr, kDetailExternalRam},
    {L" %s%s", kIdsVirtualRam, nullptr, kDetailVirtualRam},
    {L" %s  %s", kIdsSerial, nullptr, kDetailSerial},
    {L" %s%s", kIdsMode, nullptr, kDetailMode},
    {L" %s  %s", kIdsMediaType, nullptr, kDetailMediaType},
    {L" %s  %s", kIdsChipSelects, nullptr, kDetailChipSelects},
    {L" %s  %s", kIdsManufacturer, nullptr, kDetailManufacturer},
    {L" %s  %s", kIdsCellType, nullptr, kDetailCellType},
    {L" %s  %s", 0, kKrNandIdLabel, kDetailNandId},
    {L" %s  %s", kIdsCapacity, nullptr, kDetailCapacity},
    {L" %s  %s", kIdsPageSize, nullptr, kDetailPageSize},
};

// The data drive's lines after its name and size (both dumps).
constexpr DumpLine kDataDriveLines[] = {
    {L" %s  %s", kIdsFreeSpace, nullptr, kDetailFreeSpace},
    {L" %s  %s", kIdsFileSystem, nullptr, kDetailFileSystem},
    {L" %s  %s", kIdsSectorSize, nullptr, kDetailSectorSize},
    {L" %s  %s", kIdsSectorCount, nullptr, kDetailSectorCount},
};

}  // namespace

void CKrUpdaterDlg::DumpDetails(bool full) {
    const CKrCmdLineProcessor* options = Options();
    if (options == nullptr || options->m_log == 0) {
        return;  // nothing is loaded or written without the log
    }
    const auto label = [this](const DumpLine& line) {
        return line.labelId != 0 ? LoadText(line.labelId) : std::wstring(line.label);
    };
    const auto write = [this](const std::wstring& line) {
        m_engine->Log(line);  // a log file that is not open keeps nothing, which is all it can do
    };
    const auto yesNo = [](bool on) { return std::wstring(on ? kYes : kNo); };

    write(kDumpTitle);
    if (full) {
        for (const DumpLine& line : kProgramAndPlayerLines) {
            if (line.format == nullptr) {
                write(plat::WFormat(L" USB VID_PID:  %s", m_details[line.value]));
            } else {
                write(plat::WFormat(line.format, label(line), m_details[line.value]));
            }
        }
        // The format option as the user sees it: the box and its text, or without a box the
        // configuration's default.
        if (m_small != 0) {
            const int formatDefault =
                Config() != nullptr ? Config()->GetFormatDataAreaDefault() : 0;
            write(plat::WFormat(L" %s", LoadText(kIdsFormatDataArea) + yesNo(formatDefault != 0)));
        } else {
            write(plat::WFormat(L" %s", m_formatCheck.GetText() +
                                            yesNo(m_formatCheck.GetCheck() != ui::kUnchecked)));
        }
        if (m_advanced != 0) {
            write(plat::WFormat(L" %s", m_fullEraseCheck.GetText() +
                                            yesNo(m_fullEraseCheck.GetCheck() != ui::kUnchecked)));
            if (m_languageBox.IsEnabled()) {
                const int selected = m_languageBox.GetCurSel();
                const std::wstring entry =
                    selected != ui::kCbErr ? m_languageBox.GetLBText(selected) : std::wstring();
                write(plat::WFormat(L" %s", LoadText(kIdsLanguage) + L": " + entry));
            }
        }
    }
    write(plat::WFormat(L" %s  %s", m_details[kDetailDriveName], m_details[kDetailDriveSize]));
    for (const DumpLine& line : kDataDriveLines) {
        write(plat::WFormat(line.format, label(line), m_details[line.value]));
    }
}
