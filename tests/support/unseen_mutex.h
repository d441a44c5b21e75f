#pragma once
// The lock of the recording doubles. The core calls its log and progress from several threads at
// once, so every double takes its calls under a lock. Under ThreadSanitizer that lock would
// order the threads that call it, and a race between them in the core (the engine's thread and
// a worker touching the same member) would pass unseen because both happen to log in between.
// Here the lock and what it guards are hidden from ThreadSanitizer: the double stays safe, and
// the core is checked on its own synchronisation only.
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define KRTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KRTEST_TSAN 1
#endif
#endif

#if defined(KRTEST_TSAN)
extern "C" {
// ThreadSanitizer's own annotations (its runtime defines them).
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace krtest {

// A mutex (Lockable) whose critical sections ThreadSanitizer neither orders nor watches.
class UnseenMutex {
public:
    void lock() {
#if defined(KRTEST_TSAN)
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
        m_mutex.lock();
    }
    void unlock() {
        m_mutex.unlock();
#if defined(KRTEST_TSAN)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
    }

private:
    std::mutex m_mutex;
};

using UnseenLock = std::lock_guard<UnseenMutex>;

}  // namespace krtest
