/*
 * Looks up a dialog template by its id in a linear search and returns a pointer to the template
 * itself.
 */
#include "app/dialog_templates.h"

const ui::DialogTemplate* KrFindDialogTemplate(int templateId) {
    for (const ui::DialogTemplate* t :
         {&KrAboutTemplate(), &KrFwVersionTemplate(), &KrMessageBoxTemplate(),
          &KrAdvancedTemplate(), &KrSmallTemplate(), &KrStandardTemplate()}) {
        if (t->id == templateId) {
            return t;
        }
    }
    return nullptr;
}
