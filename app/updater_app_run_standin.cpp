// Stands in for the main dialog's run until the dialog exists: the layout is chosen, and the
// program ends as though the window had been closed at once.
#include "app/updater_app.h"
#include "core/config_info.h"

void CKrUpdaterApp::ChooseDialogStyle() {
    m_dialogStyle = m_config->GetDialogStyle();
}

void CKrUpdaterApp::RunMainDialog() {
    ChooseDialogStyle();
}
