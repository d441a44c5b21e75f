// Every window in every language of the program, drawn offscreen in the fonts the program uses:
// each control's text fits the room the control draws it in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/dialog_templates.h"
#include "app/fw_version_dlg.h"
#include "app/language_texts.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/version_info.h"
#include "plat/text.h"
#include "ui/application.h"

namespace {

// The highest status the main window shows a text for.
constexpr int kLastStatus = 81;

// A text as a button, check box or group box shows it: "&" marks the shortcut and is not drawn.
std::wstring Drawn(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size()) {
            ++i;
        }
        out.push_back(text[i]);
    }
    return out;
}

// What does not fit in one window, one line per control.
std::vector<std::string> Overflows(ui::Dialog& dialog, const std::vector<int>& skipped) {
    std::vector<std::string> faults;
    const ui::TextMetrics& metrics = dialog.Metrics();
    const int lineHeight = metrics.Extent(L"W").cy;
    for (const ui::ControlTemplate& ct : dialog.Template().controls) {
        if (std::find(skipped.begin(), skipped.end(), ct.id) != skipped.end()) {
            continue;
        }
        ui::Item item = dialog.GetDlgItem(ct.id);
        const std::wstring text = item.GetText();
        if (text.empty() || ct.kind == ui::ControlKind::Icon || ct.kind == ui::ControlKind::Frame ||
            ct.kind == ui::ControlKind::Progress || ct.kind == ui::ControlKind::DropDownList) {
            continue;
        }
        const ui::Rect room = item.GetTextRect();
        const bool multiLine =
            ct.kind == ui::ControlKind::Static && room.Height() >= 2 * lineHeight;
        const std::string name = std::to_string(ct.id) + " \"" + plat::ToUtf8(text) + "\"";
        if (multiLine) {
            const ui::Size drawn = metrics.WrappedExtent(text, room.Width());
            if (drawn.cy > room.Height()) {
                faults.push_back(name + ": needs " + std::to_string(drawn.cy) + " px of lines in " +
                                 std::to_string(room.Width()) + " px, has " +
                                 std::to_string(room.Height()));
            }
            continue;
        }
        const std::wstring shown = ct.kind == ui::ControlKind::Static ? text : Drawn(text);
        const int width = metrics.Extent(shown).cx;
        if (width > room.Width()) {
            faults.push_back(name + ": " + std::to_string(width) + " px of text in " +
                             std::to_string(room.Width()) + " px");
        }
    }
    return faults;
}

std::unique_ptr<CKrVersionInfoPtrArray> Versions(uint16_t major) {
    auto versions = std::make_unique<CKrVersionInfoPtrArray>(9);
    for (uint32_t i = 0; i < versions->GetCount(); ++i) {
        CKrVersionInfo* v = nullptr;
        (void)versions->GetAt(i, &v);
        v->SetMajor(major, false);
        v->SetMinor(static_cast<uint16_t>(i), false);
        v->SetRevision(static_cast<uint16_t>(100 + i), false);
    }
    return versions;
}

// One window as the program fills it in a language, measured once initialised.
struct Window {
    const char* name;
    std::function<std::vector<std::string>(CKrLanguageTexts&)> measure;
};

std::vector<std::string> Measured(ui::Dialog& dialog, const std::vector<int>& skipped = {}) {
    if (!dialog.Create(false)) {
        return {"the window cannot be created"};
    }
    std::vector<std::string> faults = Overflows(dialog, skipped);
    dialog.DestroyWindow();
    return faults;
}

// A main window's layout: its controls take the texts the template names.
std::vector<std::string> MainLayout(const ui::DialogTemplate& t, CKrLanguageTexts& texts) {
    ui::Dialog dialog(t);
    if (!dialog.Create(false)) {
        return {"the window cannot be created"};
    }
    for (const ui::ControlTemplate& ct : t.controls) {
        std::wstring text;
        if (ct.textId != 0 && texts.resource.GetString(ct.textId, &text, 0) == 0) {
            dialog.GetDlgItem(ct.id).SetText(text);
        }
    }
    std::vector<std::string> faults = Overflows(dialog, {});
    // The status field shows each status text in turn.
    std::vector<int> others;
    for (const ui::ControlTemplate& ct : t.controls) {
        if (ct.id != kIdcStatus) {
            others.push_back(ct.id);
        }
    }
    int shown = 0;
    for (int status = 0; status <= kLastStatus; ++status) {
        std::wstring text;
        texts.resource.GetStatusString(status, &text, 0);
        shown += text.empty() ? 0 : 1;
        dialog.GetDlgItem(kIdcStatus).SetText(text);
        for (const std::string& fault : Overflows(dialog, others)) {
            faults.push_back("status " + std::to_string(status) + ": " + fault);
        }
    }
    if (shown == 0) {
        faults.push_back("no status text to measure");
    }
    dialog.DestroyWindow();
    return faults;
}

const std::vector<Window>& Windows() {
    static const std::vector<Window> windows = {
        {"100 about",
         [](CKrLanguageTexts& t) {
             CAboutDlg about(&t.config, t.resource.GetVersionString(), {});
             return Measured(about);
         }},
        {"103 version details",
         [](CKrLanguageTexts& t) {
             const auto current = Versions(1);
             const auto upgrade = Versions(2);
             CKrFwVersionDlg details(current.get(), upgrade.get(), &t.config, nullptr);
             return Measured(details);
         }},
        {"105 message box",
         [](CKrLanguageTexts& t) {
             (void)t;
             // The message and the details are sized by the box itself (message_box_test).
             CKrMessageBox box(kKrBoxOption, L"", L"m", L"d", nullptr);
             return Measured(box, {kIdcBoxMessage, kIdcBoxDetails});
         }},
        {"101 advanced", [](CKrLanguageTexts& t) { return MainLayout(KrAdvancedTemplate(), t); }},
        {"106 small", [](CKrLanguageTexts& t) { return MainLayout(KrSmallTemplate(), t); }},
        {"107 standard", [](CKrLanguageTexts& t) { return MainLayout(KrStandardTemplate(), t); }},
    };
    return windows;
}

TEST(TextFit, EveryTextFitsItsControlInEveryLanguage) {
    const uint16_t previousLanguage = ui::UiLanguage();
    for (const uint16_t language : kKrStringTableLanguages) {
        ui::SetUiLanguage(language);
        CKrLanguageTexts texts(language);
        for (const Window& window : Windows()) {
            for (const std::string& fault : window.measure(texts)) {
                ADD_FAILURE() << window.name << ", " << KrStringTableLanguageTag(language) << ": "
                              << fault;
            }
        }
    }
    ui::SetUiLanguage(previousLanguage);
}

}  // namespace
