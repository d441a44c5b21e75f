#pragma once
// KRTEST_TSAN is defined in a build with ThreadSanitizer (g++ and clang name it differently).

#if defined(__SANITIZE_THREAD__)
#define KRTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KRTEST_TSAN 1
#endif
#endif
