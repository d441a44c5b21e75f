#pragma once
// The Linux backends' trace (plat/trace.h) in the program's log: while it lives, every line,
// failures and SCSI commands alike, is an entry of the log, indented below the core's own lines
// so that a command's SG_IO line follows the core's "Sending ..." line it belongs to.
//
// Threads: the trace calls it from any thread (the request worker, the scan worker, the UI
// thread), one line at a time; the log takes entries from any thread.
#include <memory>
#include <string>

#include "core/base.h"
#include "plat/trace.h"

class CKrTraceToLog final : public plat::TraceSink {
public:
    // Installs itself when `logger` is open; a disabled or refused log takes no trace.
    static std::unique_ptr<CKrTraceToLog> Install(CKrBaseToLogger* logger);
    ~CKrTraceToLog() override;

    void OnTrace(plat::TraceLevel level, const std::string& line) override;

private:
    explicit CKrTraceToLog(CKrBaseToLogger* logger);
    CKrBaseToLogger* m_logger;
    std::unique_ptr<plat::ScopedTraceSink> m_installed;
};
