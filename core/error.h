#pragma once
// The engine's record of the last failure, which the application turns into its message.
#include <cstdint>
#include <string>
#include <utility>

class CKrBase;
namespace krtest {
struct TestAccess;
}

class CKrError {
public:
    static constexpr uint8_t kNoRow = 255;

    CKrError() = default;
    virtual ~CKrError() = default;

    void SetError(int errorCode, int systemError) {
        m_errorCode = errorCode;
        m_systemError = systemError;
    }
    // Empties name, message and file name and zeroes both codes; the row stays.
    void Clear();
    // Takes the source's name and codes; returns its system error.
    [[nodiscard]] int Capture(const CKrBase* source);
    [[nodiscard]] int CaptureForRow(const CKrBase* source, uint8_t row);
    [[nodiscard]] int CaptureWithMessage(const CKrBase* source, std::wstring message);
    // For a file that is no drive-table row's (the raw image of the second data volume): the
    // failure names it, and no row stands for it.
    [[nodiscard]] int CaptureForFile(const CKrBase* source, std::wstring fileName);

    std::wstring GetMessage() const { return m_message; }
    const std::string& GetClassName() const { return m_className; }
    [[nodiscard]] int GetErrorCode() const { return m_errorCode; }
    [[nodiscard]] int GetSystemError() const { return m_systemError; }
    uint8_t GetDriveTableRow() const { return m_driveTableRow; }
    const std::wstring& GetFileName() const { return m_fileName; }
    // For a source that cannot be asked for its name while it records (it holds its own lock).
    void SetClassName(std::string className) { m_className = std::move(className); }
    // For a failure the transport has recorded already: only the drive is added.
    void SetDriveTableRow(uint8_t row) { m_driveTableRow = row; }

private:
    // The tests' seam: it sets the message and system error a test starts from (tests/support).
    friend struct krtest::TestAccess;

    std::string m_className;
    int32_t m_errorCode = 0;
    int32_t m_systemError = 0;
    uint8_t m_driveTableRow = kNoRow;
    std::wstring m_message;
    std::wstring m_fileName;
};
