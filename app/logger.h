#pragma once
// The program's optional log file: one entry per call, "MM/dd/yy HH:mm:ss: " in local time,
// the caller's text and a line feed, in UTF-8, appended to the file and handed to the system at
// once. Only the first line of a text with line feeds carries the date.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/base.h"

// Threads: Log may be called from any thread at once (the dialog and the scan worker both
// log); each entry is one write under a lock, so entries never mix and keep the order of the
// calls.
class CKrLogger : public CKrBaseToLogger {
public:
    static constexpr const wchar_t* kDefaultFileName = L"updater_log.txt";

    // enabled is the "log" option; an empty fileName is the default file in the current
    // directory. The file is opened at once when enabled: appended to, created when missing,
    // refused when it is a link or no regular file, and held exclusively so that a second
    // instance cannot write into it. Last error: 0 when open, -11 when disabled or not opened.
    CKrLogger(std::wstring fileName, int enabled);
    ~CKrLogger() override;
    CKrLogger(const CKrLogger&) = delete;
    CKrLogger& operator=(const CKrLogger&) = delete;

    // 0 when written or when the log is disabled; -11 when the file is not open or the entry
    // could not be written.
    [[nodiscard]] int Log(std::wstring text) override;

private:
    int m_enabled;
    int m_fd = -1;
    std::mutex m_mutex;
};
