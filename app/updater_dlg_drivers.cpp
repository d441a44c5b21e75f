// The main dialog's check and install of the recovery-mode access at initialisation.
#include "app/recovery_driver.h"
#include "app/updater_dlg.h"
#include "core/globals.h"
#include "core/updater.h"

int CKrUpdaterDlg::CheckRecoveryDrivers() {
    return ::CheckRecoveryDrivers(CKrGlobals::GetOsType(), KrEngineLogger(m_engine));
}

int CKrUpdaterDlg::InstallRecoveryDrivers() {
    return ::InstallRecoveryDrivers(CKrGlobals::GetOsType(), m_useExternalDriverFiles);
}
