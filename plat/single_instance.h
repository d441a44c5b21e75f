#pragma once
// One running instance per machine: a lock file held with an exclusive flock for the life of
// the instance, and beside it a local stream socket through which a second instance asks the
// first to bring its window to the front.
//
// The program runs as root only, so the lock is root's, in /run/krvx-updater: a folder of
// root's that nobody else can enter, so nobody else can take the name or plant a link. Both
// sides of the socket check the other's credentials: only the same user (or root) is answered
// or believed.
//
// Threads: Acquire, Serve and the destructor on one thread; the handler runs on a thread of the
// lock's own; RequestActivation on any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plat {

// The machine's folder for the instance lock, /run/krvx-updater (root's, mode 0700, made when
// missing); nullopt for a process that is not root, or when what is there is not such a folder.
std::optional<std::filesystem::path> DefaultInstanceFolder();
// The same folder, "krvx-updater", under another parent (tests).
std::optional<std::filesystem::path> InstanceFolderUnder(const std::filesystem::path& parent);

// Gives Qt a private runtime folder of root's: unless XDG_RUNTIME_DIR already names a folder of
// root's with mode 0700, it is set to "<folder>/runtime" (made with mode 0700) so that Qt finds
// one it accepts and warns of nothing. folder is the instance folder. Root only; call it before
// the application object exists, while no other thread runs. False when it could not.
bool UsePrivateRuntimeFolder(const std::filesystem::path& folder);

enum class LockResult { Acquired, AlreadyRunning, Failed };

class InstanceLock {
public:
    // Takes the lock "<folder>/<name>.lock". Failed when the folder is not one only this user
    // (or root) can write, the name is not a plain file name, the file is a link, not a regular
    // file or another user's, or cannot be opened; AlreadyRunning when another process holds it.
    static LockResult Acquire(const std::filesystem::path& folder, const std::string& name,
                              std::unique_ptr<InstanceLock>* lock);
    // Stops answering, removes the socket and lets the lock go.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Answers a request: the captions asked for, and reply, to be called once with whether a
    // window was raised, from any thread and at any time (a late reply is dropped).
    using Handler =
        std::function<void(const std::vector<std::wstring>& captions, std::function<void(bool)>)>;
    // Starts answering activation requests on "<folder>/<name>.sock" (mode 0600). False when the
    // socket cannot be set up; the lock is held all the same.
    bool Serve(Handler handler);

    const std::filesystem::path& LockPath() const { return m_lockPath; }
    std::filesystem::path SocketPath() const;

private:
    InstanceLock(std::filesystem::path folder, std::string name, int fd);
    void ServeLoop();
    void Answer(int connection);

    std::filesystem::path m_folder;
    std::string m_name;
    std::filesystem::path m_lockPath;
    int m_lockFd;
    int m_listenFd = -1;
    int m_stopFd = -1;  // an eventfd that ends the loop
    Handler m_handler;
    std::thread m_thread;
};

// How long a request waits for the other instance to answer (real time: the other process's
// window has to be found and raised on its UI thread).
inline constexpr int kActivationTimeoutMs = 5000;

// Asks the instance holding "<folder>/<name>.lock" to raise its window whose caption is one of
// captions (tried in order). True only when it answered that it did.
bool RequestActivation(const std::filesystem::path& folder, const std::string& name,
                       const std::vector<std::wstring>& captions,
                       int timeoutMs = kActivationTimeoutMs);

}  // namespace plat
