#include "app/fw_version_dlg.h"

#include "app/custom_support.h"
#include "app/dialog_templates.h"
#include "core/config_info.h"
#include "core/version_info.h"
#include "plat/current_folder.h"
#include "plat/text.h"

namespace {

// What a version field shows when no version is known.
const std::wstring kNoVersion = L"0.0.0";

// The current directory, where the image files are read from.
std::wstring CurrentDirectory() {
    return plat::CurrentFolder().wstring();  // empty when it cannot be told
}

// Entry k of a version array; null when there is no array or no such entry.
const CKrVersionInfo* VersionAt(CKrVersionInfoPtrArray* versions, uint32_t k) {
    CKrVersionInfo* version = nullptr;
    if (versions == nullptr || versions->GetAt(k, &version) != 0) {
        return nullptr;
    }
    return version;
}

}  // namespace

CKrFwVersionDlg::CKrFwVersionDlg(CKrVersionInfoPtrArray* current, CKrVersionInfoPtrArray* upgrade,
                                 CKrConfigInfo* config, ui::Dialog* parent)
    : ui::Dialog(KrFwVersionTemplate(), parent),
      m_current(current),
      m_upgrade(upgrade),
      m_config(config) {}

bool CKrFwVersionDlg::OnInitDialog() {
    (void)ui::Dialog::OnInitDialog();  // the base does nothing and answers true
    FillRows();
    return true;
}

void CKrFwVersionDlg::SetTextFromTable(int id, int stringId) {
    std::wstring text;
    if (m_config->LoadText(stringId, &text) == 0) {
        if (id == 0) {
            SetWindowText(text);
        } else {
            GetDlgItem(id).SetText(text);
        }
    }
}

void CKrFwVersionDlg::FillRows() {
    uint8_t bootManager = 0;
    if (m_config->FindBootManagerDrive(&bootManager) != 0) {
        bootManager = 0;
    }
    uint8_t count = 0;
    (void)m_config->GetSystemDriveCount(&count);  // 0 drives when it fails: nothing to list
    SetTextFromTable(0, kIdsFwVersionTitle);
    SetTextFromTable(kIdcCurrentGroup, kIdsCurrentVersion);
    SetTextFromTable(kIdcUpgradeGroup, kIdsUpgradeVersion);
    SetTextFromTable(ui::kIdOk, kIdsFwVersionOk);
    for (uint8_t i = 0; i < count; ++i) {
        FillRow(static_cast<uint8_t>(bootManager + i));
    }
}

void CKrFwVersionDlg::FillRow(uint8_t row) {
    uint8_t bootManager = 0;
    if (m_config->FindBootManagerDrive(&bootManager) != 0) {
        bootManager = 0;
    }
    const int k = static_cast<uint8_t>(row - bootManager);

    std::wstring currentText = kNoVersion;
    std::wstring upgradeText = kNoVersion;
    std::string fileName;
    if (m_config->GetDriveFileName(row, &fileName) != 0) {
        fileName.clear();  // a failing query leaves the text empty
    }
    const std::wstring wideName = plat::Widen(fileName);
    std::wstring imageText = CurrentDirectory() + L"/" + wideName;
    std::wstring description;
    if (m_config->GetDriveDescription(row, &description) != 0) {
        description.clear();
    }

    const CKrVersionInfo* current = VersionAt(m_current, static_cast<uint32_t>(k));
    const CKrVersionInfo* upgrade = VersionAt(m_upgrade, static_cast<uint32_t>(k));
    auto text = [this](const CKrVersionInfo* v) {
        return m_config->UseCustomVersionText() != 0 ? CCustomSupport::GetVersionText(v)
                                                     : v->ToString();
    };
    if (current != nullptr) {
        currentText = text(current);
    }
    if (upgrade != nullptr) {
        upgradeText = text(upgrade);
        if (upgrade->GetFromResource() != 0) {
            imageText = plat::WFormat(L"< %s >", wideName);
        }
    }

    if (k >= kFwVersionRows) {
        return;  // the dialog lists five components
    }
    GetDlgItem(kIdcCurrentLabel[k]).SetText(description);
    GetDlgItem(kIdcUpgradeLabel[k]).SetText(description);
    GetDlgItem(kIdcCurrentVersion[k]).SetText(currentText);
    GetDlgItem(kIdcUpgradeVersion[k]).SetText(upgradeText);
    GetDlgItem(kIdcImage[k]).SetText(imageText);
}
