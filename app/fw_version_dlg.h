#pragma once
// The firmware version details: for each firmware component of the player, its version on the
// player, the version of the image file that would be written and where that image comes from.
// UI thread, like every dialog run.
#include <cstdint>
#include <string>

#include "ui/dialog.h"

class CKrConfigInfo;
class CKrVersionInfoPtrArray;

// The dialog shows at most five components.
inline constexpr int kFwVersionRows = 5;

// Controls of template 103.
enum : int {
    kIdcCurrentGroup = 1051,
    kIdcUpgradeGroup = 1067,
};
inline constexpr int kIdcCurrentLabel[kFwVersionRows] = {1057, 1058, 1059, 1060, 1061};
inline constexpr int kIdcCurrentVersion[kFwVersionRows] = {1052, 1053, 1054, 1055, 1056};
inline constexpr int kIdcUpgradeLabel[kFwVersionRows] = {1062, 1063, 1064, 1065, 1066};
inline constexpr int kIdcUpgradeVersion[kFwVersionRows] = {1068, 1069, 1070, 1071, 1072};
inline constexpr int kIdcImage[kFwVersionRows] = {1075, 1076, 1077, 1078, 1079};

// Texts of the dialog (string ids).
enum : int {
    kIdsCurrentVersion = 3148,
    kIdsUpgradeVersion = 3151,
    kIdsFwVersionTitle = 3154,
    kIdsFwVersionOk = 3155,
};

class CKrFwVersionDlg : public ui::Dialog {
public:
    // current and upgrade hold one version per system drive in drive-table order from the
    // boot-manager row; either may be null (nothing known). Neither is owned; both must outlive
    // the run. The texts come from the configuration's string service.
    CKrFwVersionDlg(CKrVersionInfoPtrArray* current, CKrVersionInfoPtrArray* upgrade,
                    CKrConfigInfo* config, ui::Dialog* parent);

    // The caption and the group texts, then one row per system drive.
    void FillRows();
    // The row of the dialog for drive-table row `row`: "0.0.0" where no version is known, the
    // image file's path, or "< name >" for an image bound into the program.
    void FillRow(uint8_t row);

protected:
    bool OnInitDialog() override;

private:
    void SetTextFromTable(int id, int stringId);

    CKrVersionInfoPtrArray* m_current;
    CKrVersionInfoPtrArray* m_upgrade;
    CKrConfigInfo* m_config;
};
