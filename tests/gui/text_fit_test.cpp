// Every window in every language of the program, drawn offscreen in the fonts the program uses:
// each control's text fits the room the control draws it in, measured in the control's own
// font. What the program fills in from its own texts is measured at its longest: every status,
// the labels the details show, the entries of the drop-down lists. What a user chose (the
// current folder in the version details' image paths) is not: an edit shows a long path by
// scrolling it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/detail_strings.h"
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
#include "ui/internal_dialog.h"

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

// The Qt widget of a control: the child of the dialog's window at the control's rectangle.
QWidget* WidgetOf(ui::Dialog& dialog, int id) {
    const ui::Rect r = dialog.GetDlgItem(id).GetRect();
    const QRect rect(r.left, r.top, r.Width(), r.Height());
    const QString title = QString::fromStdWString(dialog.GetWindowText());
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowTitle() != title) {
            continue;
        }
        for (QWidget* child : top->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (child->geometry() == rect) {
                return child;
            }
        }
    }
    return nullptr;
}

// The room of a drop-down list's shown entry: the field beside its arrow.
QRect EntryRoom(QComboBox* box) {
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = false;
    return box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                        box);
}

// The family a font asks for first is installed: measured in a stand-in, a text that fits may
// not fit in the font the program is drawn in.
std::vector<std::string> MissingFonts(QWidget* widget) {
    const QStringList families = widget->font().families();
    if (families.isEmpty() || QFontDatabase::hasFamily(families.first())) {
        return {};
    }
    return {"the font \"" + families.first().toStdString() +
            "\" is not installed (scripts/setup installs it)"};
}

// What does not fit in one window, one line per control.
std::vector<std::string> Overflows(ui::Dialog& dialog, const std::vector<int>& skipped) {
    std::vector<std::string> faults;
    bool fontChecked = false;  // the controls share the window's font (the warning its family)
    for (const ui::ControlTemplate& ct : dialog.Template().controls) {
        if (std::find(skipped.begin(), skipped.end(), ct.id) != skipped.end() ||
            ct.kind == ui::ControlKind::Icon || ct.kind == ui::ControlKind::Frame ||
            ct.kind == ui::ControlKind::Progress) {
            continue;
        }
        QWidget* widget = WidgetOf(dialog, ct.id);
        if (widget == nullptr) {
            faults.push_back(std::to_string(ct.id) + ": no widget at the control's place");
            continue;
        }
        if (!fontChecked) {
            fontChecked = true;
            for (const std::string& fault : MissingFonts(widget)) {
                faults.push_back(fault);
            }
        }
        // In the control's own font (the warning's is larger and bold).
        ui::internal::QtMetrics metrics;
        metrics.SetFont(widget->font());
        if (ct.kind == ui::ControlKind::DropDownList) {
            auto* box = qobject_cast<QComboBox*>(widget);
            const int room = box != nullptr ? EntryRoom(box).width() : 0;
            for (int i = 0; box != nullptr && i < box->count(); ++i) {
                const std::wstring entry = box->itemText(i).toStdWString();
                const int width = metrics.Extent(entry).cx;
                if (width > room) {
                    faults.push_back(std::to_string(ct.id) + " entry \"" + plat::ToUtf8(entry) +
                                     "\": " + std::to_string(width) + " px of text in " +
                                     std::to_string(room) + " px");
                }
            }
            continue;
        }
        ui::Item item = dialog.GetDlgItem(ct.id);
        const std::wstring text = item.GetText();
        if (text.empty()) {
            continue;
        }
        const int lineHeight = metrics.Extent(L"W").cy;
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

std::unique_ptr<CKrVersionInfoPtrArray> Versions(uint16_t major, bool fromResource = false) {
    auto versions = std::make_unique<CKrVersionInfoPtrArray>(9);
    for (uint32_t i = 0; i < versions->GetCount(); ++i) {
        CKrVersionInfo* v = nullptr;
        (void)versions->GetAt(i, &v);
        v->SetMajor(major, false);
        v->SetMinor(static_cast<uint16_t>(i), false);
        v->SetRevision(static_cast<uint16_t>(100 + i), false);
        v->SetFromResource(fromResource ? 1 : 0);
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
    // The media details' labels, as a player with NAND media has them set.
    const std::pair<int, int> mediaLabels[] = {{kIdcChipSelectsLabel, kIdsChipSelects},
                                               {kIdcManufacturerLabel, kIdsManufacturer},
                                               {kIdcCellTypeLabel, kIdsCellType},
                                               {kIdcCapacityLabel, kIdsCapacity},
                                               {kIdcPageSizeLabel, kIdsPageSize}};
    for (const auto& [id, textId] : mediaLabels) {
        std::wstring text;
        if (dialog.GetDlgItem(id).Exists() && texts.resource.GetString(textId, &text, 0) == 0) {
            dialog.GetDlgItem(id).SetText(text);
        }
    }
    if (dialog.GetDlgItem(kIdcNandIdLabel).Exists()) {
        dialog.GetDlgItem(kIdcNandIdLabel).SetText(kKrNandIdLabel);
    }
    // The warning in the bold font the window gives it.
    if (dialog.GetDlgItem(kIdcDoNotDisconnect).Exists()) {
        const CKrUpdaterDlg::WarningFont font;
        dialog.GetDlgItem(kIdcDoNotDisconnect).SetFont(font.pixelHeight, font.weight);
    }
    // The drop-down lists with every entry the window may give them.
    if (dialog.GetDlgItem(kIdcFileSystemBox).Exists()) {
        ui::ComboBox box = dialog.GetCombo(kIdcFileSystemBox);
        std::wstring defaultEntry;
        (void)texts.resource.GetString(kIdsFileSystemDefault, &defaultEntry, 0);
        for (const std::wstring& entry :
             {defaultEntry, std::wstring(L"FAT"), std::wstring(L"FAT32")}) {
            (void)box.AddString(entry);
        }
    }
    if (dialog.GetDlgItem(kIdcLanguageBox).Exists()) {
        CKrUpdaterDlg names(nullptr, t.id);
        ui::ComboBox box = dialog.GetCombo(kIdcLanguageBox);
        for (const uint16_t language : kKrStringTableLanguages) {
            std::wstring name;
            names.GetLanguageName(&name, language);
            (void)box.AddString(name);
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
             // The image paths start with the current folder, the user's choice.
             return Measured(details, std::vector<int>(std::begin(kIdcImage), std::end(kIdcImage)));
         }},
        {"103 version details, images bound in the program",
         [](CKrLanguageTexts& t) {
             const auto current = Versions(1);
             const auto upgrade = Versions(2, true);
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
