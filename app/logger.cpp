#include "app/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include "app/cmd_line.h"
#include "plat/clock.h"
#include "plat/text.h"

namespace {

constexpr int kErrLogNotOpen = -11;
constexpr mode_t kLogFileMode = 0644;

// "MM/dd/yy HH:mm:ss: " of the platform clock's time in the local time zone; empty when the
// time cannot be turned into a date.
std::string Prefix() {
    const time_t now = static_cast<time_t>(plat::CurrentClock().NowSeconds());
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return {};
    }
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S: ", &local);
    return std::string(buf, n);
}

}  // namespace

CKrLogger::CKrLogger(std::wstring fileName, int enabled) : m_enabled(enabled) {
    m_lastError = kErrLogNotOpen;
    if (!m_enabled) {
        return;
    }
    if (fileName.empty()) {
        fileName = kDefaultFileName;
    }
    const std::string path = KrEncodeArgument(fileName);
    // Non-blocking for the open only, so that a FIFO in the log's place cannot hang start-up.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
               kLogFileMode);
    if (fd < 0) {
        m_systemError = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_systemError = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return;
    }
    (void)::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes from here on
    m_fd = fd;
    m_lastError = 0;
}

CKrLogger::~CKrLogger() {
    if (m_fd >= 0) {
        ::close(m_fd);  // releases the lock too
    }
}

int CKrLogger::Log(std::wstring text) {
    if (!m_enabled) {
        return 0;
    }
    if (m_fd < 0) {
        return kErrLogNotOpen;
    }
    std::string entry = Prefix() + plat::ToUtf8(text) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    // One write per entry; a regular file takes it whole unless the disk is full, and whatever
    // it did not take is written next rather than lost.
    size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(m_fd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return kErrLogNotOpen;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
