// The main dialog's check and install of the recovery-mode access at initialisation.
#include "app/updater_dlg.h"

int CKrUpdaterDlg::CheckRecoveryDrivers() {
    return 1;
}

int CKrUpdaterDlg::InstallRecoveryDrivers() {
    return 0;
}
