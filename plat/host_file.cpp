/*
 * Reads a host file in sequence through one descriptor, which the reader owns from a successful
 * Open until its destructor; sizes and reads both go through that descriptor, not the path.
 */
#include "plat/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

SysResult HostFileReader::Open(const std::filesystem::path& path,
                               std::unique_ptr<HostFileReader>* reader) {
    // Read-only; this system has no share modes, so writers are not kept out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SysResult::Fail(errno);
    }
    reader->reset(new HostFileReader(fd));
    return SysResult::Ok();
}

HostFileReader::~HostFileReader() {
    (void)::close(m_fd);  // read-only: nothing is lost on a failed close
}

SysResult HostFileReader::Size(uint64_t* bytes) {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        return SysResult::Fail(errno);
    }
    *bytes = static_cast<uint64_t>(info.st_size);
    return SysResult::Ok();
}

SysResult HostFileReader::ReadFully(uint8_t* out, uint32_t length) {
    while (length > 0) {
        const ssize_t n = ::read(m_fd, out, length);
        if (n < 0 && errno == EINTR) {
            // A signal came before any byte was read, so the same read is simply repeated.
            continue;
        }
        if (n <= 0) {
            return SysResult::Fail(n < 0 ? errno : 0);
        }
        // After 1000 of 4096 bytes, the next read asks for the remaining 3096 and stores them
        // behind the first.
        out += n;
        length -= static_cast<uint32_t>(n);
    }
    return SysResult::Ok();
}

}  // namespace plat
