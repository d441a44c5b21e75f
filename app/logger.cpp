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

CKrLogger::CKrLogger(std::wstring fileName, int enabled, Reporter report) : m_enabled(enabled) {
    m_lastError = kErrLogNotOpen;
    if (!m_enabled) {
        return;
    }
    if (fileName.empty()) {
        fileName = kDefaultFileName;
    }
    const std::string path = KrEncodeArgument(fileName);
    std::string why;
    m_file = plat::LogFile::Open(path, &why);
    if (!m_file) {
        // Said once, here: the run goes on without its log.
        (report ? report : SayOnStderr)("krvx-updater: the log file \"" + path +
                                        "\" is not written: " + why + ".");
        return;
    }
    m_lastError = 0;
}

CKrLogger::~CKrLogger() = default;

int CKrLogger::Log(std::wstring text) {
    if (!m_enabled) {
        return 0;
    }
    if (!m_file) {
        return kErrLogNotOpen;
    }
    const std::string entry = Prefix() + plat::ToUtf8(text) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    // One write per entry, so that entries of two threads never mix.
    return m_file->Append(entry) ? 0 : kErrLogNotOpen;
}
