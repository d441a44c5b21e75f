#pragma once
// What the Linux backends tell about the system below them: a call that failed in a way they
// do not turn into an expected answer (with the call, the device node or file it was made on,
// and the code of the one domain it comes from: errno, libusb's, libudev's, libmtp's), and
// every SCSI command with its status and sense. The program's log receives these lines when
// there is a log; tests read them through a sink of their own. An expected answer (a device
// that went away, a name that is not there) is mapped where it is met and traces nothing.
//
// Threads: every function here may be called from any thread at once. One sink takes the
// lines; it is called under the trace's own lock, one line at a time in the order they were
// made, so it sees no two lines at once, and it must not trace itself. Removing a sink waits
// for a line it is being given, so that a sink is never called once it is gone.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plat {

enum class TraceLevel : int {
    kFailure = 0,  // a call that failed unexpectedly
    kCommand = 1,  // every SCSI command (and every failure)
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void OnTrace(TraceLevel level, const std::string& line) = 0;
};

// Whether a sink takes lines of `level`: a line that costs work to make is made only then.
[[nodiscard]] bool Tracing(TraceLevel level);
// Gives `line` to the sink when it takes lines of `level`.
void Trace(TraceLevel level, const std::string& line);

// Installs a sink for the lines up to `level` while it lives, and puts back the one it
// replaced.
class ScopedTraceSink {
public:
    ScopedTraceSink(TraceSink* sink, TraceLevel level);
    ~ScopedTraceSink();
    ScopedTraceSink(const ScopedTraceSink&) = delete;
    ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

private:
    TraceSink* m_previous;
    int m_previousLevel;
};

// The parts of a line, so that every backend's lines read alike.
// "errno 13 (Permission denied)"
std::string ErrnoText(int error);
// "<backend>: <call> <object> failed: errno 13 (Permission denied)"; an empty object is left
// out.
void TraceErrno(std::string_view backend, std::string_view call, std::string_view object,
                int error);
// "<backend>: <call> <object> failed: <code text>" for a library's own codes, e.g.
// "LIBUSB_ERROR_ACCESS (-3)".
void TraceFailure(std::string_view backend, std::string_view call, std::string_view object,
                  std::string_view codeText);
// "C0 01 02" for the bytes of a command block or sense data.
std::string HexBytes(std::span<const uint8_t> bytes);

}  // namespace plat
