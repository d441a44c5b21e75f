#include "plat/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {

// Writes every byte (short writes are continued); false on an error or a write of nothing.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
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
        return false;
    }
    (void)close(fd);  // opened only to look
    return true;
}

bool EntryExists(const std::filesystem::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsExecutableFile(const std::filesystem::path& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::optional<std::vector<uint8_t>> ReadRegularFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> result;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // an error, or the file is shorter than it said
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
        return false;
    }
    bool ok = WriteAll(fd, bytes);
    ok = close(fd) == 0 && ok;
    return ok;
}

bool PlaceNewFile(const std::filesystem::path& folder, const std::string& name,
                  std::span<const uint8_t> bytes) {
    std::string temp = (folder / ("." + name + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, bytes);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && link(temp.c_str(), (folder / name).c_str()) == 0;
    (void)unlink(temp.c_str());  // the hidden name goes either way; the linked one stays
    return ok;
}

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent,
                                        const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {  // mode 0700
        return {};
    }
    return pattern;
}

}  // namespace plat
