#pragma once
// Termination signals as ordinary events: while a watcher runs, SIGINT, SIGTERM and SIGHUP no
// longer end the process; each one is handed to a callback on the watcher's own thread, where
// the program decides what the request to stop means (the main window's Close, which waits
// for an update in progress to end). The Linux backend (plat/linux/signal_watcher.h) takes the
// signals from a signalfd; the signals must be blocked in every thread for that, before the
// first thread is started (threads inherit the mask).
//
// Threads: a watcher is made and dropped on one thread; its callback runs on the watcher's own
// thread, one signal at a time; EndProcessNow may be called from any thread, the callback's
// included.
#include <functional>
#include <memory>
#include <string_view>

namespace plat {

class SignalWatcher {
public:
    virtual ~SignalWatcher() = default;
    // False when the watcher could not be set up (the signals then keep waiting unseen).
    virtual bool IsRunning() const = 0;
    // Ends the process at once with status, message (when not empty) on stderr first: no
    // destructor and no handler runs. For a program that was told to stop and cannot get to
    // its ordinary end. A test's watcher may record the call and return instead.
    virtual void EndProcessNow(int status, std::string_view message) = 0;
};

// The name of a termination signal a watcher hands on ("SIGTERM"); "unknown" for any other.
std::string_view TerminationSignalName(int signal);

// Starts a watcher; onSignal gets each signal's number. The dropping of the watcher waits for a
// callback that is running, and signals that come later wait, blocked: they do not kill.
using SignalWatcherFactory =
    std::function<std::unique_ptr<SignalWatcher>(std::function<void(int)> onSignal)>;

}  // namespace plat
