// The dialog reaching into the engine's members.
void CKrUpdaterDlg::ReadConfig() {
    m_config = m_engine->m_configInfo;
    m_engine->m_progress = nullptr;
    (void)m_engine->GetConfigInfo();  // a function of the engine: no breach
}
