#pragma once
// The dialog templates the program carries, as data, by template id.
#include "ui/dialog_template.h"

// 100: the about box.
const ui::DialogTemplate& KrAboutTemplate();
// 103: the firmware version details.
const ui::DialogTemplate& KrFwVersionTemplate();
// 105: the message box with its folding details pane.
const ui::DialogTemplate& KrMessageBoxTemplate();
// 101, 106, 107: the main dialog's advanced, small and standard layouts.
const ui::DialogTemplate& KrAdvancedTemplate();
const ui::DialogTemplate& KrSmallTemplate();
const ui::DialogTemplate& KrStandardTemplate();

// The template with that id; null for an id the program does not carry.
const ui::DialogTemplate* KrFindDialogTemplate(int templateId);
