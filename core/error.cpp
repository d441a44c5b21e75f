/*
 * The capture variants set their own context first, then let Capture copy the source's name and
 * codes; fields a variant leaves alone keep their earlier values.
 */
#include "core/error.h"

#include "core/base.h"

void CKrError::Clear() {
    m_className.clear();
    m_message.clear();
    m_fileName.clear();
    m_errorCode = 0;
    m_systemError = 0;
}

int CKrError::Capture(const CKrBase* source) {
    m_className = source->GetName();
    m_errorCode = source->GetLastError();
    m_systemError = source->GetSystemLastError();
    return m_systemError;
}

int CKrError::CaptureForRow(const CKrBase* source, uint8_t row) {
    m_driveTableRow = row;
    // Otherwise a file named by an earlier CaptureForFile would stand beside this row.
    m_fileName.clear();
    return Capture(source);
}

int CKrError::CaptureWithMessage(const CKrBase* source, std::wstring message) {
    // Row and file name stay as they were.
    m_message = std::move(message);
    return Capture(source);
}

int CKrError::CaptureForFile(const CKrBase* source, std::wstring fileName) {
    m_driveTableRow = kNoRow;
    m_fileName = std::move(fileName);
    return Capture(source);
}
