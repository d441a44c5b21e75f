#include "app/logger.h"

#include <cstdio>

#include "app/cmd_line.h"
#include "plat/clock.h"
#include "plat/log_file.h"
#include "plat/text.h"

namespace {

constexpr int kErrLogNotOpen = -11;

// "MM/dd/yy HH:mm:ss: " of the platform clock's time in the local time zone; empty when the
// time cannot be turned into a date.
std::string Prefix() {
    return plat::LocalTimeText(plat::CurrentClock().NowSeconds(), "%m/%d/%y %H:%M:%S: ");
}

void SayOnStderr(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

CKrLogger::CKrLogger(std::wstring fileName, int enabled, Reporter report)
    : m_enabled(enabled), m_report(report ? std::move(report) : Reporter(SayOnStderr)) {
    m_lastError = kErrLogNotOpen;
    if (!m_enabled) {
        return;
    }
    if (fileName.empty()) {
        fileName = kDefaultFileName;
    }
    m_path = KrEncodeArgument(fileName);
    std::string why;
    m_file = plat::LogFile::Open(m_path, &why);
    if (!m_file) {
        SayNotWritten(why);  // once, here: the run goes on without its log
        return;
    }
    m_writes = true;
    m_lastError = 0;
}

CKrLogger::~CKrLogger() = default;

void CKrLogger::SayNotWritten(const std::string& why) const {
    m_report("krvx-updater: the log file \"" + m_path + "\" is not written: " + why + ".");
}

int CKrLogger::Log(std::wstring text) {
    if (!m_enabled) {
        return 0;
    }
    if (!m_writes) {
        return kErrLogNotOpen;
    }
    const std::string entry = Prefix() + plat::ToUtf8(text) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file) {
        return kErrLogNotOpen;  // it took no first entry
    }
    // One write per entry, so that entries of two threads never mix.
    std::string why;
    if (!m_file->Append(entry, &why)) {
        if (!m_wroteAny) {
            // A file that opens and takes nothing is no log: said once, as a file that does not
            // open is, and the run goes on without it.
            SayNotWritten(why);
            m_file.reset();
            m_writes = false;
        }
        return kErrLogNotOpen;
    }
    m_wroteAny = true;
    return 0;
}
