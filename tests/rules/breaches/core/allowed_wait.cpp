// A breach the test allows on its command line: not reported.
#include <condition_variable>
#include <mutex>

void Slice(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) {
    (void)changed.wait_for(lock, std::chrono::milliseconds(10));
}
