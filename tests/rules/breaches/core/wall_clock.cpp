// Waits and clocks that bypass the platform clock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::timed_mutex g_timed;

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
    (void)std::chrono::high_resolution_clock::now();
    std::this_thread::yield();
    _mm_pause();
    (void)g_timed.try_lock_for(std::chrono::milliseconds(1));
    (void)g_timed.try_lock_until(stamp);
}

// Names that hide std::this_thread's sleeps.
namespace now = std::this_thread;
using namespace std::this_thread;

void Hidden() {
    now::yield();                             // seen by its alias only
    sleep_for(std::chrono::milliseconds(1));  // a timed wait by its bare name
}

// The platform's own waits are no breach.
void Wait(plat::Event& event) {
    (void)event.WaitFor(10);
    (void)plat::CurrentClock().Now();
    (void)g_timed.try_lock();
}

}  // namespace
