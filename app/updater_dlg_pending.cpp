// Stand-ins for the scan and START members until their own files (updater_dlg_scan.cpp,
// updater_dlg_start.cpp) arrive; this file goes when they do. The worker only waits for its
// events, so that the window's start and end run as they will.
#include "app/updater_dlg.h"

unsigned CKrUpdaterDlg::ScanThread(CKrUpdaterDlg* dialog) {
    for (;;) {
        (void)dialog->m_rescanEvent->Wait(plat::kInfinite);
        if (dialog->m_quitEvent->IsSet()) {
            return 0;
        }
        dialog->Scan();
        --dialog->m_scanPending;
    }
}

void CKrUpdaterDlg::Scan() {}

unsigned CKrUpdaterDlg::SearchAnimationThread(CKrUpdaterDlg*) {
    return 0;
}

unsigned CKrUpdaterDlg::DownloadAnimationThread(CKrUpdaterDlg*) {
    return 0;
}

unsigned CKrUpdaterDlg::PopupCloserThread(CKrUpdaterDlg*) {
    return 0;
}

bool CKrUpdaterDlg::OnDeviceChange(unsigned, uintptr_t) {
    return true;
}

void CKrUpdaterDlg::OnStart() {}

int CKrUpdaterDlg::DecideUpdateFlags(uint8_t* flags) {
    *flags = 0;
    return 0;
}

int CKrUpdaterDlg::DoUpdate() {
    return 0;
}

int CKrUpdaterDlg::AutoStart() {
    return 0;
}

int CKrUpdaterDlg::BeginUpdate() {
    return CKrProgress::BeginUpdate();
}

void CKrUpdaterDlg::EndUpdate() {
    CKrProgress::EndUpdate();
}
