// The Linux side of plat/log_file.h: O_NOFOLLOW, fstat's owner and link count, flock.
#include "plat/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "plat/environment.h"

namespace plat {

namespace {

constexpr mode_t kLogFileMode = 0644;

// Whose log file may be written into: ours, and under sudo or pkexec that of the user who started
// the program, who could write the file anyway.
bool OwnerMayBeWritten(uid_t owner) {
    if (owner == ::geteuid()) {
        return true;
    }
    const std::optional<uint32_t> invoker = InvokingUserId();
    return invoker && owner == static_cast<uid_t>(*invoker);
}

}  // namespace

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, std::string* why) {
    // Non-blocking for the open only, so that a FIFO in the log's place cannot hang start-up.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
               kLogFileMode);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is no regular file";
    } else if (!OwnerMayBeWritten(st.st_uid)) {
        refusal = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        refusal = "it has more than one name (a hard link)";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        refusal = errno == EWOULDBLOCK ? "another process writes it" : std::strerror(errno);
    }
    if (refusal) {
        *why = refusal;
        ::close(fd);
        return nullptr;
    }
    (void)::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
    return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() {
    ::close(m_fd);  // releases the lock too
}

bool LogFile::Append(std::string_view bytes, std::string* why) {
    // A regular file takes an entry whole unless the disk is full, and whatever it did not take
    // is written next rather than lost.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (why != nullptr) {
                *why = n < 0 ? std::strerror(errno) : "it takes no more bytes";
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string LocalTimeText(int64_t secondsSinceEpoch, const char* format) {
    const time_t when = static_cast<time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        return {};
    }
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace plat
