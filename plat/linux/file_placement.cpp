#include "plat/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "plat/text.h"
#include "plat/trace.h"

namespace plat {

namespace {

constexpr std::string_view kBackend = "placement";

// Traces `error` of `call` on `path` unless it is one of the answers the caller expects.
void TraceUnless(std::initializer_list<int> expected, std::string_view call,
                 const std::filesystem::path& path, int error) {
    for (int e : expected) {
        if (error == e) {
            return;
        }
    }
    TraceErrno(kBackend, call, path.string(), error);
}

// Writes every byte (short writes are continued); false on an error or a write of nothing,
// which is traced with the file's name.
bool WriteAll(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            TraceErrno(kBackend, "write", path.string(), errno);
            return false;
        }
        if (n == 0) {
            TraceFailure(kBackend, "write", path.string(), "no byte taken");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Closes a file that was written: its last error may only show here.
bool CloseWritten(int fd, const std::filesystem::path& path) {
    if (close(fd) != 0) {
        TraceErrno(kBackend, "close", path.string(), errno);
        return false;
    }
    return true;
}

}  // namespace

bool IsReadableFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return false;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // No folder there, or one this process may not read: the answer asked for.
        TraceUnless({ENOENT, ENOTDIR, EACCES}, "open", folder, errno);
        return false;
    }
    (void)close(fd);  // opened only to look
    return true;
}

bool EntryExists(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        return true;
    }
    TraceUnless({ENOENT, ENOTDIR}, "lstat", path, errno);
    return false;
}

bool IsExecutableFile(const std::filesystem::path& path) {
    if (access(path.c_str(), X_OK) == 0) {
        return true;
    }
    TraceUnless({ENOENT, ENOTDIR, EACCES}, "access", path, errno);
    return false;
}

std::optional<std::vector<uint8_t>> ReadRegularFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file by that name, or a link at it.
        TraceUnless({ENOENT, ENOTDIR, ELOOP}, "open", path, errno);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> result;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        TraceErrno(kBackend, "fstat", path.string(), errno);
    } else if (S_ISREG(st.st_mode)) {  // anything else at the name is no file to read
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                TraceErrno(kBackend, "read", path.string(), errno);
                break;
            }
            if (n == 0) {
                TraceFailure(
                    kBackend, "read", path.string(),
                    Format("the file ended after %zu of its %zu bytes", done, bytes.size()));
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (done == bytes.size()) {
            result = std::move(bytes);
        }
    }
    (void)close(fd);  // read only
    return result;
}

bool CreateNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Something is there already, a link included.
        TraceUnless({EEXIST, ELOOP}, "open", path, errno);
        return false;
    }
    bool ok = WriteAll(fd, bytes, path);
    ok = CloseWritten(fd, path) && ok;
    return ok;
}

bool PlaceNewFile(const std::filesystem::path& folder, const std::string& name,
                  std::span<const uint8_t> bytes) {
    const std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
    std::string temp = pattern;
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        TraceErrno(kBackend, "mkostemp", pattern, errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    if (!ok) {
        TraceErrno(kBackend, "fchmod", temp, errno);
    }
    ok = ok && WriteAll(fd, bytes, temp);
    if (ok && fsync(fd) != 0) {
        TraceErrno(kBackend, "fsync", temp, errno);
        ok = false;
    }
    ok = CloseWritten(fd, temp) && ok;
    const std::filesystem::path placed = folder / name;
    if (ok && link(temp.c_str(), placed.c_str()) != 0) {
        TraceUnless({EEXIST}, "link", placed, errno);  // EEXIST: a name that is there stays
        ok = false;
    }
    // The hidden name goes either way; the linked one stays.
    if (unlink(temp.c_str()) != 0) {
        TraceErrno(kBackend, "unlink", temp, errno);
    }
    return ok;
}

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent,
                                        const std::string& prefix) {
    const std::string pattern = (parent / (prefix + "XXXXXX")).string();
    std::string made = pattern;
    if (!mkdtemp(made.data())) {  // mode 0700
        TraceErrno(kBackend, "mkdtemp", pattern, errno);
        return {};
    }
    return made;
}

void RemovePrivateFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // links inside are removed, never followed
    if (ec) {
        TraceErrno(kBackend, "remove_all", folder.string(), ec.value());
    }
}

}  // namespace plat
