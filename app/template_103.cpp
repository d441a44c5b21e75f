// Template 103: the firmware version details, five rows of a current and an upgrade group.
#include "app/dialog_templates.h"
#include "app/fw_version_dlg.h"

// Builds the template once, on the first call: three fixed controls, then five controls for each
// row, so five rows give 3 + 5 * 5 = 28.
const ui::DialogTemplate& KrFwVersionTemplate() {
    using ui::ControlKind;
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate d{103, L"Firmware Version Details", 407, 273, {L"MS Shell Dlg", 8}, true,
                             {}};
        // This assignment replaces the whole list, so it has to come before the loop that appends
        // the rows.
        d.controls = {
            {kIdcCurrentGroup,
             ControlKind::GroupBox,
             {7, 6, 131, 100},
             L"Current Version",
             3148,
             0},
            {kIdcUpgradeGroup,
             ControlKind::GroupBox,
             {7, 113, 393, 101},
             L"Upgrade Version",
             3151,
             0},
            {ui::kIdOk,
             ControlKind::PushButton,
             {350, 251, 50, 14},
             L"OK",
             3155,
             ui::kStyleDefaultButton},
        };
        // Per row: the label and version edit of the current group, the label, version edit
        // and image edit of the upgrade group (y of each, and the labels' sizes).
        struct Row {
            int currentLabelY, currentLabelCx, currentEditY;
            int upgradeLabelY, upgradeLabelCx, upgradeEditY;
        };
        // More initialisers than kFwVersionRows would not compile, but fewer would leave zeroed
        // rows, drawn at y 0 with labels of no width. The spacing is uneven, hence a table instead
        // of a formula.
        static constexpr Row kRows[kFwVersionRows] = {
            {24, 63, 23, 131, 63, 131}, {38, 63, 37, 146, 63, 146}, {51, 63, 51, 160, 63, 161},
            {66, 63, 65, 176, 63, 176}, {80, 65, 80, 191, 65, 191},
        };
        const uint32_t readOnly = ui::kStyleReadOnly;
        // k picks the table row and the entry of all five id arrays, so each array needs at least
        // kFwVersionRows entries.
        for (int k = 0; k < kFwVersionRows; ++k) {
            const Row& r = kRows[k];
            // For k = 0 the label is at y 24 and its edit at 23. Labels start at x 14, so the
            // widest, 65, ends at 79, just short of the edit at 80.
            d.controls.push_back({kIdcCurrentLabel[k],
                                  ControlKind::Static,
                                  {14, r.currentLabelY, r.currentLabelCx, 13},
                                  L"",
                                  0,
                                  0});
            d.controls.push_back({kIdcCurrentVersion[k],
                                  ControlKind::Edit,
                                  {80, r.currentEditY, 51, 12},
                                  L"",
                                  0,
                                  readOnly | ui::kStyleCentre});
            d.controls.push_back({kIdcUpgradeLabel[k],
                                  ControlKind::Static,
                                  {14, r.upgradeLabelY, r.upgradeLabelCx, 12},
                                  L"",
                                  0,
                                  0});
            d.controls.push_back({kIdcUpgradeVersion[k],
                                  ControlKind::Edit,
                                  {80, r.upgradeEditY, 51, 12},
                                  L"",
                                  0,
                                  readOnly | ui::kStyleCentre});
            // Shares the version edit's y, so the two stay level. It is left-aligned and wide,
            // ending at 136 + 254 = 390, inside the group's right edge at 7 + 393 = 400.
            d.controls.push_back({kIdcImage[k],
                                  ControlKind::Edit,
                                  {136, r.upgradeEditY, 254, 12},
                                  L"",
                                  0,
                                  readOnly});
        }
        return d;
    }();
    return t;
}
