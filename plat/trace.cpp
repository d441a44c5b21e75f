/*
 * Passes trace lines to at most one sink at a time. The level is an atomic that can be checked
 * without the lock, so lines nobody wants cost little; the sink pointer is touched only under the
 * mutex. TraceErrno and TraceFailure build a line and end in Trace, which delivers it.
 */
#include "plat/trace.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "plat/text.h"

namespace plat {

namespace {

// Lies below the lowest level, 0, so the comparison in Tracing fails for every level.
constexpr int kNoSink = -1;

std::mutex& SinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read without the lock by Tracing; written under it.
std::atomic<int> g_level{kNoSink};
TraceSink* g_sink = nullptr;

}  // namespace

bool Tracing(TraceLevel level) {
    return g_level.load(std::memory_order_acquire) >= static_cast<int>(level);
}

void Trace(TraceLevel level, const std::string& line) {
    if (!Tracing(level)) {
        return;
    }
    std::lock_guard<std::mutex> lock(SinkMutex());
    // Checked again because the sink may have been removed or replaced between the first test and
    // taking the lock.
    if (g_sink != nullptr && g_level.load(std::memory_order_relaxed) >= static_cast<int>(level)) {
        g_sink->OnTrace(level, line);
    }
}

// Scopes have to end in the reverse order of their making, since each one puts back the sink it
// found. A null sink turns tracing off for the scope.
ScopedTraceSink::ScopedTraceSink(TraceSink* sink, TraceLevel level) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    m_previous = g_sink;
    m_previousLevel = g_level.load(std::memory_order_relaxed);
    g_sink = sink;
    g_level.store(sink ? static_cast<int>(level) : kNoSink, std::memory_order_release);
}

ScopedTraceSink::~ScopedTraceSink() {
    // Trace holds this mutex during OnTrace, so the destructor waits for a delivery under way; a
    // sink that ended its own scope from OnTrace would deadlock.
    std::lock_guard<std::mutex> lock(SinkMutex());
    g_sink = m_previous;
    g_level.store(m_previous ? m_previousLevel : kNoSink, std::memory_order_release);
}

std::string ErrnoText(int error) {
    char buffer[128];
    // The GNU form: the text may be a static one rather than the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return Format("errno %d (%s)", error, text ? text : "?");
}

void TraceFailure(std::string_view backend, std::string_view call, std::string_view object,
                  std::string_view codeText) {
    if (!Tracing(TraceLevel::kFailure)) {
        return;
    }
    std::string line(backend);
    line += ": ";
    line += call;
    if (!object.empty()) {
        line += ' ';
        line += object;
    }
    line += " failed: ";
    line += codeText;
    Trace(TraceLevel::kFailure, line);
}

void TraceErrno(std::string_view backend, std::string_view call, std::string_view object,
                int error) {
    // Tested here as well, so that the errno text is not made for nothing.
    if (Tracing(TraceLevel::kFailure)) {
        TraceFailure(backend, call, object, ErrnoText(error));
    }
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a space per byte, one more than needed as the first byte has no space before
    // it.
    text.reserve(bytes.size() * 3);
    for (const uint8_t b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

}  // namespace plat
