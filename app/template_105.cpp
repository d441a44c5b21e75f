// Template 105: the message box. The layout moves and sizes every control at initialisation, so
// only the icon, the texts and the separator have places of their own here.
#include "app/dialog_templates.h"
#include "app/message_box.h"

const ui::DialogTemplate& KrMessageBoxTemplate() {
    using ui::ControlKind;
    static const ui::DialogTemplate t{
        105,
        L"Dialog",
        335,
        199,
        {L"MS Shell Dlg", 8},
        false,  // a caption bar without system menu
        {
            {ui::kIdOk,
             ControlKind::PushButton,
             {142, 90, 50, 14},
             L"&OK",
             4016,
             ui::kStyleDefaultButton},
            {ui::kIdYes, ControlKind::PushButton, {88, 90, 50, 14}, L"&Yes", 4014, 0},
            {ui::kIdNo, ControlKind::PushButton, {142, 90, 50, 14}, L"&No", 4015, 0},
            {kIdcHideDetails, ControlKind::PushButton, {196, 90, 50, 14}, L"&Details <<", 4012, 0},
            {kIdcShowDetails, ControlKind::PushButton, {196, 90, 50, 14}, L"&Details >>", 4013, 0},
            {kIdcBoxIcon, ControlKind::Icon, {7, 7, 20, 20}, L"", 0, 0},
            {kIdcBoxMessage, ControlKind::Static, {43, 7, 285, 80}, L"", 0, 0},
            {kIdcBoxDetails, ControlKind::Static, {7, 115, 277, 65}, L"", 0, 0},
            {kIdcBoxSeparator, ControlKind::Frame, {7, 110, 321, 1}, L"", 0, 0},
        },
    };
    return t;
}
