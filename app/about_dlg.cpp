#include "app/about_dlg.h"

#include "app/dialog_templates.h"
#include "core/config_info.h"
#include "plat/locale.h"

CAboutDlg::CAboutDlg(CKrConfigInfo* config, std::wstring versionText, std::vector<uint8_t> icon)
    : ui::Dialog(KrAboutTemplate(), nullptr),
      m_config(config),
      m_versionText(std::move(versionText)),
      m_icon(std::move(icon)) {}

bool CAboutDlg::OnInitDialog() {
    (void)ui::Dialog::OnInitDialog();  // the base does nothing and answers true
    std::wstring text;
    if (m_config->LoadText(kIdsAboutTitle, &text) == 0) {
        SetWindowText(text);
    }
    // The OK button keeps the template's text, "OK".
    // The configuration takes the user's language and answers from the tables it has.
    const uint16_t lang = plat::UserDefaultLangId();
    text.clear();
    (void)m_config->GetProductDescription(&text, lang);  // a missing text leaves the line empty
    GetDlgItem(kIdcAboutProduct).SetText(text);
    text.clear();
    (void)m_config->GetLegalNotice(&text, lang);  // likewise
    GetDlgItem(kIdcAboutNotice).SetText(text);
    GetDlgItem(kIdcAboutVersion).SetText(m_versionText);
    if (!m_icon.empty()) {
        (void)GetDlgItem(kIdcAboutIcon).SetIconImage(m_icon);  // no icon: the box goes on without
    }
    return true;
}
