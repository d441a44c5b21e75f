#include "app/trace_to_log.h"

#include "plat/text.h"

namespace {
// Deeper than the core's "    Sending ..." and "     FAILED!" lines.
constexpr const wchar_t* kIndent = L"      ";
}  // namespace

std::unique_ptr<CKrTraceToLog> CKrTraceToLog::Install(CKrBaseToLogger* logger) {
    if (logger == nullptr || logger->GetLastError() != 0) {
        return nullptr;
    }
    return std::unique_ptr<CKrTraceToLog>(new CKrTraceToLog(logger));
}

CKrTraceToLog::CKrTraceToLog(CKrBaseToLogger* logger)
    : m_logger(logger),
      m_installed(std::make_unique<plat::ScopedTraceSink>(this, plat::TraceLevel::kCommand)) {}

CKrTraceToLog::~CKrTraceToLog() {
    m_installed.reset();  // waits for a line being logged
}

void CKrTraceToLog::OnTrace(plat::TraceLevel, const std::string& line) {
    // A line the log cannot take is lost with the log itself, which says so on its own.
    (void)m_logger->Log(kIndent + plat::FromUtf8(line));
}
