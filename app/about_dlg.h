#pragma once
// The about box: the product's description, the program's version and the notice line, beside
// the program's icon. UI thread, like every dialog run.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/dialog.h"

class CKrConfigInfo;

// Controls of template 100.
enum : int {
    kIdcAboutIcon = 1005,
    kIdcAboutNotice = 1006,
    kIdcAboutProduct = 1007,
    kIdcAboutVersion = 1016,
};

// The about box's caption (string id).
inline constexpr int kIdsAboutTitle = 4004;

class CAboutDlg : public ui::Dialog {
public:
    // versionText is the resource service's version line ("Version: " and the program's
    // version), icon the program's 32 x 32 icon (an image file's bytes; none leaves the icon out).
    // The other texts come from the configuration. No parent.
    CAboutDlg(CKrConfigInfo* config, std::wstring versionText, std::vector<uint8_t> icon = {});

protected:
    bool OnInitDialog() override;

private:
    CKrConfigInfo* m_config;
    std::wstring m_versionText;
    std::vector<uint8_t> m_icon;
};
