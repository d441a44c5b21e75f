#include "app/dialog_templates.h"

const ui::DialogTemplate* KrFindDialogTemplate(int templateId) {
    for (const ui::DialogTemplate* t :
         {&KrAboutTemplate(), &KrFwVersionTemplate(), &KrMessageBoxTemplate()}) {
        if (t->id == templateId) {
            return t;
        }
    }
    return nullptr;
}
