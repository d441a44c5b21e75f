// The main dialog's device, media and data-drive details and the detail dump. For now the
// details stay empty: the versions and details are not read yet.
#include "app/updater_dlg.h"

void CKrUpdaterDlg::ClearDetailStrings() {
    for (std::wstring& text : m_details) {
        text.clear();
    }
}

void CKrUpdaterDlg::ClearDetails() {}

void CKrUpdaterDlg::RefreshDeviceDetails() {}

void CKrUpdaterDlg::ShowMediaType() {}

void CKrUpdaterDlg::ShowDataDriveDetails() {}

void CKrUpdaterDlg::ShowDataDriveDetailsAfterUpdate() {}

int CKrUpdaterDlg::ShowVersions() {
    return 0;
}

void CKrUpdaterDlg::DumpDetails(bool) {}

void CKrUpdaterDlg::OnShowDetails() {}
