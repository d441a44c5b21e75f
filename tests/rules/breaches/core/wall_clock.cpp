// Waits and clocks that bypass the platform clock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::condition_variable g_changed;

void Pause() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    (void)sched_yield();
    (void)nanosleep(&now, nullptr);
    (void)usleep(10);
    std::unique_lock<std::mutex> lock(g_lock);
    (void)g_changed.wait_for(lock, std::chrono::milliseconds(10));
    (void)g_changed.wait_until(lock, std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto stamp = std::chrono::system_clock::now();
    (void)stamp;
}

// The platform's own waits are no breach.
void Wait(plat::Event& event) {
    (void)event.WaitFor(10);
    (void)plat::CurrentClock().Now();
}

}  // namespace
