// Template 106: the main dialog's small layout: the versions, the step bar, the status line,
// START and Close. The two labels reach up to the version fields, so that "Upgrade Firmware
// Version" fits on its one line in the fonts of this platform.
#include "app/dialog_templates.h"
#include "app/updater_dlg.h"

const ui::DialogTemplate& KrSmallTemplate() {
    using K = ui::ControlKind;
    constexpr uint32_t kValue = ui::kStyleReadOnly | ui::kStyleCentre;
    static const ui::DialogTemplate t{
        kIddSmall,
        L"Firmware Download",
        244,
        79,
        {L"MS Shell Dlg", 8},
        true,
        {
            {kIdcCurrentFwLabel,
             K::Static,
             {7, 16, 98, 8},
             L"Current Firmware Version",
             kIdsCurrentFwVersion,
             0},
            {kIdcCurrentFwVersion, K::Edit, {108, 14, 55, 14}, L"", 0, kValue},
            {kIdcUpgradeFwLabel,
             K::Static,
             {7, 33, 98, 8},
             L"Upgrade Firmware Version",
             kIdsUpgradeFwVersion,
             0},
            {kIdcUpgradeFwVersion, K::Edit, {108, 31, 56, 14}, L"", 0, kValue},
            {kIdcStepBar, K::Progress, {7, 53, 68, 9}, L"", 0, 0},
            {kIdcStatus, K::Edit, {90, 51, 140, 12}, L"", 0, kValue},
            {kIdcStart,
             K::PushButton,
             {179, 13, 50, 14},
             L"&Start",
             kIdsStart,
             ui::kStyleDefaultButton | ui::kStyleDisabled},
            {kIdcClose, K::PushButton, {180, 31, 50, 14}, L"&Close", kIdsClose, 0},
        },
    };
    return t;
}
