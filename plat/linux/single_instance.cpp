// The Linux side of plat/single_instance.h: flock, a Unix stream socket with SO_PEERCRED.
#include "plat/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/text.h"
#include "plat/trace.h"

namespace plat {

namespace {

// What a request starts with; the captions follow, each ended by a NUL byte.
constexpr char kRequestTag[] = "krvx-activate 1\n";
// A request larger than this is not one of ours.
constexpr size_t kMaxRequestBytes = 16384;
// How long the first instance waits for the rest of a request that has begun.
constexpr int kRequestReadTimeoutMs = 2000;

constexpr const char* kBackend = "instance";
constexpr const char* kMachineRunFolder = "/run";
constexpr const char* kInstanceFolderName = "krvx-updater";
constexpr const char* kRuntimeFolderName = "runtime";
// Where Qt keeps its per-session files; sudo and pkexec pass none on.
constexpr const char* kRuntimeFolderVariable = "XDG_RUNTIME_DIR";

constexpr char kRaised = '1';
constexpr char kNotRaised = '0';

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Only this user (or root) can put a file into the folder: owned by one of them, and not
// writable by group or others.
bool IsPrivateFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool PeerIsTrusted(int fd) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return false;
    }
    return cred.uid == geteuid() || cred.uid == 0;
}

bool SocketAddress(const std::filesystem::path& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
    return true;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become ready for events; false on time-out or error.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
}

bool SendAll(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::wstring> ParseCaptions(const std::string& request) {
    std::vector<std::wstring> captions;
    const size_t tagLength = sizeof(kRequestTag) - 1;
    if (request.compare(0, tagLength, kRequestTag) != 0) {
        return captions;
    }
    size_t start = tagLength;
    for (size_t end = request.find('\0', start); end != std::string::npos;
         end = request.find('\0', start)) {
        captions.push_back(FromUtf8(std::string_view(request).substr(start, end - start)));
        start = end + 1;
    }
    return captions;
}

}  // namespace

std::optional<std::filesystem::path> InstanceFolderUnder(const std::filesystem::path& parent) {
    if (geteuid() != 0) {
        return std::nullopt;  // the lock is root's: a user's own would let two users update at once
    }
    const std::filesystem::path folder = parent / kInstanceFolderName;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        TraceErrno(kBackend, "mkdir", folder.string(), errno);
        return std::nullopt;
    }
    // Whatever was there first is used only when it is root's own and nobody else's to enter.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 0077) != 0) {
        TraceFailure(kBackend, "use of", folder.string(), "not a folder of root's only");
        return std::nullopt;
    }
    return folder;
}

std::optional<std::filesystem::path> DefaultInstanceFolder() {
    return InstanceFolderUnder(kMachineRunFolder);
}

bool UsePrivateRuntimeFolder(const std::filesystem::path& folder) {
    if (geteuid() != 0) {
        return false;
    }
    if (const char* current = std::getenv(kRuntimeFolderVariable); current && *current) {
        struct stat st {};
        if (lstat(current, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & 0777) == 0700) {
            return true;  // root's own session folder
        }
    }
    const std::filesystem::path runtime = folder / kRuntimeFolderName;
    if (!IsPrivateFolder(folder) || (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)) {
        return false;
    }
    struct stat st {};
    if (lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        ((st.st_mode & 0777) != 0700 && chmod(runtime.c_str(), 0700) != 0)) {
        return false;
    }
    return setenv(kRuntimeFolderVariable, runtime.c_str(), 1) == 0;
}

LockResult InstanceLock::Acquire(const std::filesystem::path& folder, const std::string& name,
                                 std::unique_ptr<InstanceLock>* lock) {
    // Every failure is told: the program can only say that it found no lock of its own.
    if (!IsPlainName(name)) {
        TraceFailure(kBackend, "lock name", name, "not a single name");
        return LockResult::Failed;
    }
    if (!IsPrivateFolder(folder)) {
        TraceFailure(kBackend, "lock in", folder.string(), "not a folder of this user's only");
        return LockResult::Failed;
    }
    const std::filesystem::path path = folder / (name + ".lock");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        TraceErrno(kBackend, "open", path.string(), errno);
        return LockResult::Failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        TraceFailure(kBackend, "open", path.string(), "not a regular file of this user's");
        return LockResult::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return LockResult::AlreadyRunning;  // another instance holds it: not a failure
        }
        TraceErrno(kBackend, "flock", path.string(), error);
        return LockResult::Failed;
    }
    lock->reset(new InstanceLock(folder, name, fd));
    return LockResult::Acquired;
}

InstanceLock::InstanceLock(std::filesystem::path folder, std::string name, int fd)
    : m_folder(std::move(folder)),
      m_name(std::move(name)),
      m_lockPath(m_folder / (m_name + ".lock")),
      m_lockFd(fd) {}

InstanceLock::~InstanceLock() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof(one));
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        // The socket is ours while we hold the lock; it goes before the lock does, so that the
        // next instance finds no stale socket of ours.
        unlink(SocketPath().c_str());
        close(m_listenFd);
    }
    if (m_stopFd >= 0) {
        close(m_stopFd);
    }
    close(m_lockFd);
}

std::filesystem::path InstanceLock::SocketPath() const {
    return m_folder / (m_name + ".sock");
}

bool InstanceLock::Serve(Handler handler) {
    if (m_thread.joinable()) {
        return false;
    }
    const std::filesystem::path path = SocketPath();
    sockaddr_un address{};
    if (!SocketAddress(path, &address)) {
        return false;
    }
    // A socket left by an instance that ended without removing it; we hold the lock, so it is
    // nobody's. Anything else under the name is left alone.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || unlink(path.c_str()) != 0) {
            return false;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    m_listenFd = fd;
    m_handler = std::move(handler);
    m_thread = std::thread([this] { ServeLoop(); });
    return true;
}

void InstanceLock::ServeLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            const int connection = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                Answer(connection);
                close(connection);
            }
        }
    }
}

void InstanceLock::Answer(int connection) {
    if (!PeerIsTrusted(connection)) {
        return;  // another user's request gets no answer at all
    }
    // The whole request, up to the sender's end of writing.
    const auto readDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadTimeoutMs);
    std::string request;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int n = poll(fds, 2, RemainingMs(readDeadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        const ssize_t got = recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return;
        }
        if (got == 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(got));
        if (request.size() > kMaxRequestBytes) {
            return;
        }
    }
    const std::vector<std::wstring> captions = ParseCaptions(request);
    if (captions.empty()) {
        return;
    }

    // The handler answers when its UI thread gets to it; a reply after we stopped waiting goes
    // nowhere.
    struct Reply {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<bool> raised;
    };
    auto reply = std::make_shared<Reply>();
    m_handler(captions, [reply](bool raised) {
        std::lock_guard<std::mutex> lock(reply->mutex);
        if (!reply->raised) {
            reply->raised = raised;
        }
        reply->cv.notify_all();
    });
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kActivationTimeoutMs);
    bool raised = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(reply->mutex);
            if (reply->cv.wait_for(lock, std::chrono::milliseconds(50),
                                   [&] { return reply->raised.has_value(); })) {
                raised = *reply->raised;
                break;
            }
        }
        pollfd stop{m_stopFd, POLLIN, 0};
        if (poll(&stop, 1, 0) > 0 || RemainingMs(deadline) == 0) {
            return;  // stopping, or the UI thread does not get to it: no answer
        }
    }
    const char byte = raised ? kRaised : kNotRaised;
    (void)SendAll(connection, std::string(1, byte),
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
}

bool RequestActivation(const std::filesystem::path& folder, const std::string& name,
                       const std::vector<std::wstring>& captions, int timeoutMs) {
    if (!IsPlainName(name) || !IsPrivateFolder(folder)) {
        return false;
    }
    sockaddr_un address{};
    if (!SocketAddress(folder / (name + ".sock"), &address)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool raised = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        PeerIsTrusted(fd)) {
        std::string request = kRequestTag;
        for (const std::wstring& caption : captions) {
            request += ToUtf8(caption);
            request.push_back('\0');
        }
        char byte = 0;
        if (SendAll(fd, request, deadline) && shutdown(fd, SHUT_WR) == 0 &&
            WaitFor(fd, POLLIN, deadline) && recv(fd, &byte, 1, MSG_DONTWAIT) == 1) {
            raised = byte == kRaised;
        }
    }
    close(fd);
    return raised;
}

}  // namespace plat
