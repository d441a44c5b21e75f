// Template 100: the about box.
#include "app/about_dlg.h"
#include "app/dialog_templates.h"

// The template is built on the first call and later calls return the same object. The product,
// version and notice lines pair an empty literal with a string id; the OK button has only its
// literal, with id 0.
const ui::DialogTemplate& KrAboutTemplate() {
    using ui::ControlKind;
    static const ui::DialogTemplate t{
        100,
        L"About",
        321,
        102,
        {L"MS Shell Dlg", 8},
        true,
        {
            {kIdcAboutIcon, ControlKind::Icon, {6, 23, 20, 20}, L"", 0, 0},
            {kIdcAboutProduct, ControlKind::Static, {46, 23, 268, 21}, L"", 4005, 0},
            {kIdcAboutVersion, ControlKind::Static, {46, 53, 268, 10}, L"", 3626, 0},
            {kIdcAboutNotice, ControlKind::Static, {46, 72, 268, 9}, L"", 4002, 0},
            {ui::kIdOk,
             ControlKind::PushButton,
             {264, 7, 50, 14},
             L"OK",
             0,
             ui::kStyleDefaultButton},
        },
    };
    return t;
}
