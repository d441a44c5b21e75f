// Renders a dialog of the program in one of its languages to a PNG file, drawn offscreen:
//
//   krvx-screenshots <dialog> <language> <file.png>
//   krvx-screenshots --all <folder>        every dialog in English and Japanese (the main
//                                          dialog in German too)
//   krvx-screenshots --list                the dialogs and languages it knows
//
// Languages are given as a short name (en, de, fr, it, es, ja, ko, zh-CN, zh-TW) or as the four
// hexadecimal digits of a language id (0411).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/cmd_line.h"
#include "app/fw_version_dlg.h"
#include "app/language_texts.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "core/config_info.h"
#include "core/version_info.h"
#include "tools/screenshots/shots.h"
#include "ui/application.h"
#include "ui/message_box.h"

namespace {

// Draws a dialog that is created modeless and never run: what it shows after initialisation,
// optionally after a step of the user's.
bool Render(ui::Dialog& dialog, const std::string& path,
            const std::function<void(ui::Dialog&)>& step = nullptr) {
    if (!dialog.Create(true)) {
        return false;
    }
    if (step) {
        step(dialog);
    }
    const bool ok = dialog.RenderToPng(path);
    dialog.DestroyWindow();
    return ok;
}

std::unique_ptr<CKrVersionInfoPtrArray> SampleVersions(uint16_t major, bool boundPlayer) {
    auto versions = std::make_unique<CKrVersionInfoPtrArray>(9);
    for (uint32_t i = 0; i < versions->GetCount(); ++i) {
        CKrVersionInfo* v = nullptr;
        (void)versions->GetAt(i, &v);
        v->SetMajor(major, false);
        v->SetMinor(static_cast<uint16_t>(i), false);
        v->SetRevision(static_cast<uint16_t>(100 + i), false);
        v->SetFromResource(boundPlayer && i == 3 ? 1 : 0);
    }
    return versions;
}

bool AboutBox(CKrLanguageTexts& c, const std::string& path) {
    KrIcon icon;
    std::vector<uint8_t> image;
    if (c.resource.GetIcon(104, &icon) == 0) {
        image.assign(icon.image.begin(), icon.image.end());
    }
    CAboutDlg dlg(&c.config, c.resource.GetVersionString(), image);
    return Render(dlg, path);
}

bool VersionDetails(CKrLanguageTexts& c, const std::string& path) {
    const auto current = SampleVersions(1, false);
    const auto upgrade = SampleVersions(2, true);
    CKrFwVersionDlg dlg(current.get(), upgrade.get(), &c.config, nullptr);
    return Render(dlg, path);
}

// The error box of a failed SCSI command, as the error reporter builds it.
bool ErrorBox(CKrLanguageTexts& c, const std::string& path, bool unfolded) {
    std::wstring message;
    (void)c.resource.GetErrorString(-23, &message, 0);
    std::wstring device;
    (void)c.resource.GetDeviceErrorString(0x0203, &device, 0);
    const std::wstring details = c.String(3208) + device + L"\n0x70, 0x0, 0x9, 0x0, 0x2, 0x3";
    CKrMessageBox box(kKrBoxError, CKrMessageBox::CaptionOf(kKrBoxError), message, details,
                      nullptr);
    return Render(box, path, [unfolded](ui::Dialog& d) {
        if (unfolded) {
            d.Click(kIdcShowDetails);
        }
    });
}

// A question with details: Yes, No and Details in one row, the long text wrapped.
bool OptionBox(CKrLanguageTexts& c, const std::string& path) {
    std::wstring details;
    (void)c.resource.GetErrorString(-30, &details, 0);
    CKrMessageBox box(kKrBoxOption, CKrMessageBox::CaptionOf(kKrBoxOption), c.String(3640), details,
                      nullptr);
    return Render(box, path);
}

class PictureScreen final : public ui::ScreenInfo {
public:
    ui::Size ScreenSize() const override { return {1280, 1024}; }
};

// The usage text of "-?", in the box the program shows it in.
bool UsageBox(CKrLanguageTexts& c, const std::string& path) {
    CKrCmdLineProcessor options(L"-?", &c.config);
    CKrMessageBox box(kKrBoxInformation, CKrMessageBox::CaptionOf(kKrBoxInformation),
                      options.GetUsageText(&c.resource), L"", nullptr);
    return Render(box, path);
}

struct Shot {
    const char* name;
    std::function<bool(CKrLanguageTexts&, const std::string&)> render;
};

const std::vector<Shot>& Shots() {
    static const std::vector<Shot> shots = [] {
        std::vector<Shot> list = {
            {"about", AboutBox},
            {"fw-version", VersionDetails},
            {"message-box",
             [](CKrLanguageTexts& c, const std::string& p) { return ErrorBox(c, p, false); }},
            {"message-box-details",
             [](CKrLanguageTexts& c, const std::string& p) { return ErrorBox(c, p, true); }},
            {"message-box-option", OptionBox},
            {"usage", UsageBox},
        };
        static const std::vector<std::string> mainDialog = krshots::MainDialogShotNames();
        for (const std::string& name : mainDialog) {
            list.push_back({name.c_str(), [&name](CKrLanguageTexts& c, const std::string& p) {
                                return krshots::RenderMainDialog(name, c.config, c.resource, p);
                            }});
        }
        static const std::vector<std::string> details = krshots::DetailShotNames();
        for (const std::string& name : details) {
            list.push_back({name.c_str(), [&name](CKrLanguageTexts& c, const std::string& p) {
                                return krshots::RenderDetailShot(name, c.config, c.resource, p);
                            }});
        }
        return list;
    }();
    return shots;
}

// The languages --all draws a picture in: the main dialog also in German, its widest texts.
std::vector<const char*> AllLanguagesOf(const std::string& name) {
    if (name.rfind("main-", 0) == 0) {
        return {"en", "de", "ja"};
    }
    return {"en", "ja"};
}

bool ParseLanguage(const std::string& text, uint16_t* lang) {
    for (const uint16_t l : kKrStringTableLanguages) {
        if (text == KrStringTableLanguageTag(l)) {
            *lang = l;
            return true;
        }
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.size() == 4 && end != nullptr && *end == '\0' && value > 0 && value <= 0xFFFF) {
        *lang = static_cast<uint16_t>(value);
        return true;
    }
    return false;
}

bool RenderOne(const std::string& name, uint16_t lang, const std::string& path) {
    for (const Shot& shot : Shots()) {
        if (name == shot.name) {
            ui::SetUiLanguage(lang);
            CKrLanguageTexts context(lang);
            if (!shot.render(context, path)) {
                std::fprintf(stderr, "krvx-screenshots: cannot write %s\n", path.c_str());
                return false;
            }
            return true;
        }
    }
    std::fprintf(stderr, "krvx-screenshots: no dialog named %s (see --list)\n", name.c_str());
    return false;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: krvx-screenshots <dialog> <language> <file.png>\n"
                 "       krvx-screenshots --all <folder>\n"
                 "       krvx-screenshots --list\n");
    return 2;
}

// The version dialog shows image paths under the current directory: a folder of its own gives
// every picture the same one.
void EnterSampleFolder() {
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec) / "orvix-firmware";
    std::filesystem::create_directories(folder, ec);
    std::filesystem::current_path(folder, ec);  // on failure the paths show where we are
}

}  // namespace

int main(int argc, char** argv) {
    // Pictures are always drawn offscreen, the same on any machine.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::Application app(argc, argv);
    ui::HeadlessBoxes boxes;
    (void)ui::SetBoxAnswerer(&boxes);
    // Message boxes wrap their lines for the screen: a common desktop's, not the offscreen
    // platform's 800 x 600.
    const PictureScreen screen;
    CKrMessageBox::SetScreenForTests(&screen);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--list") {
        for (const Shot& s : Shots()) {
            std::printf("%s\n", s.name);
        }
        for (const uint16_t l : kKrStringTableLanguages) {
            std::printf("language %s %04X\n", KrStringTableLanguageTag(l), l);
        }
        return 0;
    }
    std::vector<std::string> absolute;
    for (const std::string& a : args) {
        absolute.push_back(a.rfind("--", 0) == 0 ? a : std::filesystem::absolute(a).string());
    }
    if (args.size() == 2 && args[0] == "--all") {
        EnterSampleFolder();
        bool ok = true;
        for (const Shot& s : Shots()) {
            for (const char* lang : AllLanguagesOf(s.name)) {
                uint16_t id = 0;
                (void)ParseLanguage(lang, &id);
                const auto path = std::filesystem::path(absolute[1]) /
                                  (std::string(s.name) + "-" + lang + ".png");
                ok = RenderOne(s.name, id, path.string()) && ok;
            }
        }
        return ok ? 0 : 1;
    }
    uint16_t lang = 0;
    if (args.size() != 3 || !ParseLanguage(args[1], &lang)) {
        return Usage();
    }
    EnterSampleFolder();
    return RenderOne(args[0], lang, absolute[2]) ? 0 : 1;
}
