#pragma once
// Termination signals as ordinary events: while a watcher runs, SIGINT, SIGTERM and SIGHUP no
// longer end the process; each one is handed to a callback on the watcher's own thread, where
// the program decides what the request to stop means (the main window's Cancel, which an update
// in progress ignores).
//
// The signals must be blocked in every thread for this: BlockTerminationSignals before the
// first thread is started (threads inherit the mask), then the watcher takes them.
//
// Threads: construction and destruction on one thread; the callback runs on the watcher's.
#include <functional>
#include <thread>

namespace plat {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread it starts later).
// False when the mask cannot be changed.
bool BlockTerminationSignals();

class SignalWatcher {
public:
    // Starts taking the blocked termination signals; onSignal gets the signal number.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    // Stops taking them (they stay blocked: one that comes later waits, and does not kill).
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the watcher could not be set up (the signals then keep waiting unseen).
    bool IsRunning() const { return m_thread.joinable(); }

private:
    void Run();

    std::function<void(int)> m_onSignal;
    int m_signalFd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};

}  // namespace plat
