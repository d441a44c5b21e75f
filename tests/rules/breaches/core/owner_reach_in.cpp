// A device object that reaches into the engine's members.
void CKrDevice::Note() {
    m_owner->m_log.Write(L"note");
    m_owner->Log(L"note");  // through the engine's own function: no breach
}
