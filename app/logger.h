#pragma once
// The program's optional log file: one entry per call, "MM/dd/yy HH:mm:ss: " in local time,
// the caller's text and a line feed, in UTF-8, appended to the file and handed to the system at
// once. Only the first line of a text with line feeds carries the date.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base.h"

namespace plat {
class LogFile;
}  // namespace plat

// Threads: Log may be called from any thread at once (the dialog and the scan worker both
// log); each entry is one write under a lock, so entries never mix and keep the order of the
// calls.
class CKrLogger : public CKrBaseToLogger {
public:
    static constexpr const wchar_t* kDefaultFileName = L"updater_log.txt";

    // Where a log that cannot be opened, or whose first entry cannot be written, is said, once:
    // one line, on the thread of the construction or of that entry.
    using Reporter = std::function<void(const std::string& line)>;

    // enabled is the "log" option; an empty fileName is the default file in the current
    // directory. The file is opened at once when enabled: appended to, created when missing,
    // refused when it is a link, no regular file, a file of anyone but root and the user who
    // started the program through sudo or pkexec, or a file with more than one name, and held
    // exclusively so that a second instance cannot write into it (plat/log_file.h). A log that
    // cannot be opened is said once through report (null: stderr), and the run goes on without it.
    // So is a log that opens but takes not even its first entry (a file of /proc, a full disk):
    // it is closed then and every later entry is lost, as an unopened log's are.
    // Last error: 0 when open, -11 when disabled or not opened.
    CKrLogger(std::wstring fileName, int enabled, Reporter report = nullptr);
    ~CKrLogger() override;
    CKrLogger(const CKrLogger&) = delete;
    CKrLogger& operator=(const CKrLogger&) = delete;

    // 0 when written or when the log is disabled; -11 when the file is not open or the entry
    // could not be written.
    [[nodiscard]] int Log(std::wstring text) override;
    // False when disabled, when the file could not be opened or when it took no first entry.
    bool Writes() const override { return m_writes.load(); }

private:
    // Says that the log is not written, and why.
    void SayNotWritten(const std::string& why) const;

    int m_enabled;
    std::string m_path;
    Reporter m_report;
    std::mutex m_mutex;
    std::unique_ptr<plat::LogFile> m_file;  // guarded by m_mutex once open
    bool m_wroteAny = false;                // guarded by m_mutex
    std::atomic<bool> m_writes{false};
};
