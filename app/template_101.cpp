// Template 101: the main dialog's advanced layout: the standard layout's controls at their own
// places, and the program's, the player's, its media's and its data area's details, the
// file-system and language boxes and the full media erase.
#include "app/dialog_templates.h"
#include "app/updater_dlg.h"

// Returns a reference to one template that lives until the program ends. Controls are appended
// group by group, each with its own absolute rectangle, so moving a group box does not move what
// stands inside it; the members' coordinates must be changed with it.
const ui::DialogTemplate& KrAdvancedTemplate() {
    using K = ui::ControlKind;
    // The lambda runs once, on the first call; C++ makes other threads that arrive meanwhile wait
    // until the template is complete.
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate d{
            kIddAdvanced, L"Firmware Download", 323, 382, {L"MS Shell Dlg", 8}, true, {}};
        // Holds d by reference, so it is usable only inside this lambda, before d is returned. The
        // argument order is that of the control's fields, which are filled by position.
        auto add = [&d](int id, K kind, ui::DluRect rect, const wchar_t* text, int textId,
                        uint32_t style) {
            d.controls.push_back({id, kind, rect, text, textId, style});
        };
        // Style of the edits that only display something: the two firmware versions and the status
        // line.
        constexpr uint32_t kValue = ui::kStyleReadOnly | ui::kStyleCentre;
        // Right-aligned values line up on their right edges, so x and width must change together:
        // in the updater group 94 + 47, 97 + 44, 88 + 53 and 120 + 21 all give 141.
        constexpr uint32_t kRight = ui::kStyleRight;
        // The standard layout's controls.
        add(kIdcVersionGroup, K::GroupBox, {15, 69, 131, 84}, L"Version", kIdsVersionGroup, 0);
        add(kIdcCurrentFwLabel, K::Static, {19, 79, 123, 10}, L"Current Firmware Version",
            kIdsCurrentFwVersion, 0);
        add(kIdcCurrentFwVersion, K::Edit, {17, 89, 123, 12}, L"", 0, kValue);
        add(kIdcUpgradeFwLabel, K::Static, {18, 108, 123, 10}, L"Upgrade Firmware Version",
            kIdsUpgradeFwVersion, 0);
        add(kIdcUpgradeFwVersion, K::Edit, {18, 119, 123, 12}, L"", 0, kValue);
        // The & marks the access key. D here, F, S and C in the literals below are all different;
        // a new key should not repeat one of them.
        add(kIdcShowVersionDetails, K::PushButton, {34, 136, 91, 12}, L"Show &Details",
            kIdsShowDetails, 0);
        add(kIdcDownloadOptionGroup, K::GroupBox, {14, 239, 294, 55}, L"Download Option",
            kIdsDownloadOption, 0);
        add(kIdcFormatDataArea, K::CheckBox, {19, 249, 116, 12}, L"&Format Data Area",
            kIdsFormatDataArea, 0);
        // The step bar ends at x 14 + 92 = 106, which leaves a gap of 10 before the status line at
        // 116. The overall bar below spans nearly the whole width of both.
        add(kIdcStepBar, K::Progress, {14, 300, 92, 9}, L"", 0, 0);
        add(kIdcStatus, K::Edit, {116, 298, 192, 12}, L"", 0, kValue);
        add(kIdcOverallBar, K::Progress, {14, 316, 293, 9}, L"", 0, 0);
        // Starts hidden, so the warning takes up its row but is not seen until code shows it.
        add(kIdcDoNotDisconnect, K::Static, {13, 333, 293, 13},
            L"Do NOT disconnect device during update.", kIdsDoNotDisconnect,
            ui::kStyleCentre | ui::kStyleHidden);
        // Start is disabled at first and Close carries the default-button style, so a freshly
        // opened dialog offers only the harmless choice by default.
        add(kIdcStart, K::PushButton, {183, 355, 50, 14}, L"&Start", kIdsStart, ui::kStyleDisabled);
        add(kIdcClose, K::PushButton, {259, 355, 50, 14}, L"&Close", kIdsClose,
            ui::kStyleDefaultButton);

        // Updater information.
        add(kIdcUpdaterInfoGroup, K::GroupBox, {15, 5, 131, 60}, L"Updater Information",
            kIdsUpdaterInfo, 0);
        add(kIdcVersionLabel, K::Static, {19, 16, 60, 8}, L"Version:", kIdsVersionLabel, 0);
        add(kIdcVersionValue, K::Static, {94, 17, 47, 8}, L"", 0, kRight);
        add(kIdcBaseSdkLabel, K::Static, {19, 28, 60, 8}, L"Base SDK:", kIdsBaseSdk, 0);
        add(kIdcBaseSdkValue, K::Static, {97, 28, 44, 8}, L"", 0, kRight);
        // Text id 0: this label has no string-table entry and keeps its literal in every language,
        // unlike its neighbours.
        add(kIdcUsbIdLabel, K::Static, {20, 41, 56, 8}, L"USB Vid_Pid:", 0, 0);
        add(kIdcUsbIdValue, K::Static, {88, 41, 53, 8}, L"", 0, kRight);
        add(kIdcBoundResourcesLabel, K::Static, {19, 53, 95, 8}, L"Bound Resources:",
            kIdsBoundResources, 0);
        add(kIdcBoundResourcesValue, K::Static, {120, 53, 21, 8}, L"", 0, kRight);

        // Device details.
        add(kIdcDeviceGroup, K::GroupBox, {152, 5, 157, 112}, L"Device Details", kIdsDeviceDetails,
            0);
        // The labels come first and the values after them, matched by y alone: Chip ID stands at
        // 16 in both lists, External RAM at 41. A row that is moved needs both entries changed.
        add(kIdcChipIdLabel, K::Static, {156, 16, 75, 8}, L"Chip ID:", kIdsChipId, 0);
        add(kIdcRomRevLabel, K::Static, {156, 28, 75, 8}, L"ROM Revision:", kIdsRomRevision, 0);
        add(kIdcExternalRamLabel, K::Static, {156, 41, 100, 8}, L"External RAM:", kIdsExternalRam,
            0);
        add(kIdcVirtualRamLabel, K::Static, {156, 53, 100, 8}, L"Virtual RAM:", kIdsVirtualRam, 0);
        add(kIdcSerialLabel, K::Static, {157, 68, 50, 8}, L"Serial#:", kIdsSerial, 0);
        add(kIdcModeLabel, K::Static, {156, 93, 53, 8}, L"Mode:", kIdsMode, 0);
        add(kIdcModeValue, K::Static, {262, 95, 42, 8}, L"", 0, kRight);
        add(kIdcChipIdValue, K::Static, {262, 16, 42, 8}, L"", 0, 0);
        add(kIdcRomRevValue, K::Static, {264, 28, 40, 8}, L"", 0, 0);
        add(kIdcExternalRamValue, K::Static, {275, 41, 31, 8}, L"", 0, 0);
        add(kIdcVirtualRamValue, K::Static, {275, 53, 31, 8}, L"", 0, 0);
        // The serial number gets a line of its own below its label, 148 units wide where the other
        // values of this group have 31 to 42.
        add(kIdcSerialValue, K::Static, {157, 79, 148, 11}, L"", 0, 0);

        // Media details; the labels below the type get their texts when a NAND is shown.
        add(kIdcMediaGroup, K::GroupBox, {151, 123, 157, 114}, L"Media Details", kIdsMediaDetails,
            0);
        add(kIdcMediaTypeLabel, K::Static, {156, 137, 58, 8}, L"Type:", kIdsMediaType, 0);
        add(kIdcMediaTypeValue, K::Static, {257, 137, 47, 8}, L"", 0, 0);
        // These six labels have neither a literal nor a text id, so they stay blank until code
        // sets them. Each value must start right of its label: the widest label ends at 156 + 108
        // = 264, its value starts at 275.
        add(kIdcChipSelectsLabel, K::Static, {156, 152, 108, 8}, L"", 0, 0);
        add(kIdcManufacturerLabel, K::Static, {156, 167, 78, 8}, L"", 0, 0);
        add(kIdcCellTypeLabel, K::Static, {156, 181, 75, 8}, L"", 0, 0);
        add(kIdcNandIdLabel, K::Static, {156, 194, 33, 8}, L"", 0, 0);
        add(kIdcCapacityLabel, K::Static, {155, 207, 59, 8}, L"", 0, 0);
        add(kIdcPageSizeLabel, K::Static, {156, 220, 75, 8}, L"", 0, 0);
        add(kIdcChipSelectsValue, K::Static, {275, 152, 30, 8}, L"", 0, 0);
        add(kIdcManufacturerValue, K::Static, {257, 167, 48, 8}, L"", 0, 0);
        add(kIdcCellTypeValue, K::Static, {263, 181, 41, 8}, L"", 0, 0);
        add(kIdcNandIdValue, K::Static, {237, 194, 67, 8}, L"", 0, 0);
        add(kIdcCapacityValue, K::Static, {253, 207, 51, 8}, L"", 0, 0);
        add(kIdcPageSizeValue, K::Static, {267, 220, 37, 8}, L"", 0, 0);

        // Data area details.
        add(kIdcDataAreaGroup, K::GroupBox, {15, 155, 132, 82}, L"Data Area Details",
            kIdsDataAreaDetails, 0);
        // The drive's name and size share the first row without labels, the name at the left and
        // the size ending at 87 + 56 = 143.
        add(kIdcDataDriveName, K::Static, {21, 167, 23, 8}, L"", 0, 0);
        add(kIdcDataDriveSize, K::Static, {87, 167, 56, 8}, L"", 0, 0);
        add(kIdcFreeSpaceLabel, K::Static, {21, 181, 71, 8}, L"Free Space:", kIdsFreeSpace, 0);
        add(kIdcFileSystemLabel, K::Static, {21, 194, 66, 8}, L"File System:", kIdsFileSystem, 0);
        add(kIdcSectorSizeLabel, K::Static, {21, 207, 66, 8}, L"Sector Size:", kIdsSectorSize, 0);
        add(kIdcSectorCountLabel, K::Static, {21, 220, 68, 8}, L"Sector Count:", kIdsSectorCount,
            0);
        add(kIdcFreeSpaceValue, K::Static, {95, 181, 47, 8}, L"", 0, 0);
        add(kIdcFileSystemValue, K::Static, {120, 194, 22, 8}, L"", 0, 0);
        add(kIdcSectorSizeValue, K::Static, {115, 207, 28, 8}, L"", 0, 0);
        add(kIdcSectorCountValue, K::Static, {98, 220, 45, 8}, L"", 0, 0);

        // The download options.
        add(kIdcFileSystemBoxLabel, K::Static, {169, 249, 76, 8}, L"File System:", kIdsFileSystem,
            0);
        add(kIdcFileSystemBox, K::DropDownList, {248, 247, 55, 50}, L"", 0, 0);
        add(kIdcLanguageLabel, K::Static, {169, 263, 100, 8}, L"Language", kIdsLanguage, 0);
        // In a Windows dialog template a drop-down list's height includes its opened list. That is
        // why 275 + 50 = 325 may pass the group's bottom edge at 239 + 55 = 294.
        add(kIdcLanguageBox, K::DropDownList, {169, 275, 134, 50}, L"", 0, 0);
        add(kIdcFullMediaErase, K::CheckBox, {19, 273, 142, 10}, L"Full Media Erase",
            kIdsFullMediaErase, 0);
        // Starts disabled and without any text; code has to supply both before it is of use.
        add(kIdcDownloadDetails, K::PushButton, {14, 355, 90, 14}, L"", 0, ui::kStyleDisabled);
        return d;
    }();
    return t;
}
