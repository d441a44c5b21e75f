#pragma once
// Counts the notices a device-change source tells, and lets a test wait for a number of them.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "plat/device_changes.h"

namespace krtest {

class ChangeNotices {
public:
    // The listener to subscribe with; it must not outlive this object.
    plat::DeviceChangeSource::Listener Listener() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
            m_cv.notify_all();
        };
    }
    // Waits (real time, generously) until at least count notices came.
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_count >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

}  // namespace krtest
