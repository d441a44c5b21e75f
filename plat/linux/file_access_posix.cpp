#include "plat/linux/file_access_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "plat/text.h"
#include "plat/trace.h"

namespace plat::lnx {

namespace {

// Files and folders the program makes hold licence data: readable by their owner only.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

constexpr std::string_view kBackend = "files";

// A failure of a call on `path`, with its errno, told and given as kFailed.
FsResult Failed(std::string_view call, const std::string& path, int err) {
    TraceErrno(kBackend, call, path, err);
    return FsResult::kFailed;
}

// The answers a caller expects (not there, there already, a link or a folder where a file
// should be) are its own; any other errno is a failure to tell.
FsResult FromErrno(int err, std::string_view call, const std::string& path) {
    switch (err) {
        case ENOENT:
            return FsResult::kNotFound;
        case EEXIST:
            return FsResult::kExists;
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
            return FsResult::kWrongType;
        default:
            return Failed(call, path, err);
    }
}

std::string Child(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}

bool IsFatFileSystem(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// The attributes of an open file or folder: the vfat driver's own on a player's volume, the
// extended attribute on the host (archive for a file that never had one).
FsResult ReadAttributes(int fd, bool fat, bool isFolder, uint32_t* attributes,
                        const std::string& path) {
    uint32_t bits = 0;
    if (fat) {
        if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &bits) != 0) {
            return Failed("FAT_IOCTL_GET_ATTRIBUTES", path, errno);
        }
    } else {
        unsigned char stored = 0;
        const ssize_t n = fgetxattr(fd, kFatAttributesXattr, &stored, 1);
        if (n == 1) {
            bits = stored;
        } else if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
            return Failed("fgetxattr", path, errno);
        } else {
            bits = isFolder ? 0 : kFileAttrArchive;
        }
    }
    bits &= ~kFileAttrNormal;
    if (isFolder) {
        bits |= kFileAttrDirectory;
    } else {
        bits &= ~kFileAttrDirectory;
        if (bits == 0) {
            bits = kFileAttrNormal;
        }
    }
    *attributes = bits;
    return FsResult::kOk;
}

FsResult WriteAttributes(int fd, bool fat, uint32_t attributes, const std::string& path) {
    attributes &= kFileAttrCopied;
    if (fat) {
        return ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) == 0
                   ? FsResult::kOk
                   : Failed("FAT_IOCTL_SET_ATTRIBUTES", path, errno);
    }
    const unsigned char stored = static_cast<unsigned char>(attributes);
    // A host that cannot keep the bits fails the copy: a licence file that lost its hidden
    // bit would not be restored.
    return fsetxattr(fd, kFatAttributesXattr, &stored, 1, 0) == 0
               ? FsResult::kOk
               : Failed(Format("fsetxattr %s", kFatAttributesXattr), path, errno);
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    ~Fd() { Reset(); }
    int Get() const { return m_fd; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset() {
        if (m_fd >= 0) {
            (void)close(m_fd);  // nothing was written through it that a close could lose
        }
        m_fd = -1;
    }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Opens a file or folder of dirfd for its attributes, never through a link.
Fd OpenEntry(int dirfd, const std::string& name, struct stat* st) {
    if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fd();
    }
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        errno = ELOOP;
        return Fd();
    }
    return Fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

class PosixReader final : public FileReader {
public:
    PosixReader(Fd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    FsResult Status(FileStatus* status) override {
        struct stat st {};
        if (fstat(m_fd.Get(), &st) != 0) {
            return Failed("fstat", m_path, errno);
        }
        status->size = static_cast<uint64_t>(st.st_size);
        status->identity = std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev)) + ":" + std::to_string(st.st_ino);
        return FsResult::kOk;
    }
    FsResult Read(void* buffer, size_t size, size_t* got) override {
        for (;;) {
            const ssize_t n = read(m_fd.Get(), buffer, size);
            if (n >= 0) {
                *got = static_cast<size_t>(n);
                return FsResult::kOk;
            }
            if (errno != EINTR) {
                return Failed("read", m_path, errno);
            }
        }
    }

private:
    Fd m_fd;
    std::string m_path;
};

class PosixWriter final : public FileWriter {
public:
    PosixWriter(int dirfd, std::string name, Fd fd, bool fat, std::string path)
        : m_dir(dup(dirfd)),
          m_name(std::move(name)),
          m_fd(std::move(fd)),
          m_fat(fat),
          m_path(std::move(path)) {}
    ~PosixWriter() override {
        if (!m_committed) {
            Discard();
        }
    }
    FsResult Write(const void* data, size_t size) override {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = write(m_fd.Get(), p, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return Failed("write", m_path, errno);  // ENOSPC above all
            }
            if (n == 0) {
                TraceFailure(kBackend, "write", m_path, "no byte taken");
                return FsResult::kFailed;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return FsResult::kOk;
    }
    FsResult Commit(uint32_t attributes) override {
        if (m_committed || !m_fd.Valid()) {
            return FsResult::kFailed;
        }
        FsResult r = WriteAttributes(m_fd.Get(), m_fat, attributes, m_path);
        if (r == FsResult::kOk && fsync(m_fd.Get()) != 0) {
            r = Failed("fsync", m_path, errno);
        }
        const int fd = m_fd.Release();
        if (close(fd) != 0 && r == FsResult::kOk) {
            r = Failed("close", m_path, errno);
        }
        if (r != FsResult::kOk) {
            Discard();
            return r;
        }
        m_committed = true;
        return FsResult::kOk;
    }

private:
    void Discard() {
        m_fd.Reset();
        if (m_dir.Valid()) {
            (void)unlinkat(m_dir.Get(), m_name.c_str(), 0);  // gone or never there: the same
        }
        m_committed = true;
    }

    Fd m_dir;
    std::string m_name;
    Fd m_fd;
    bool m_fat;
    std::string m_path;
    bool m_committed = false;
};

class PosixDirectory final : public Directory {
public:
    PosixDirectory(Fd fd, std::string path)
        : m_fd(std::move(fd)), m_fat(IsFatFileSystem(m_fd.Get())), m_path(std::move(path)) {}

    FsResult List(std::vector<DirEntry>* entries) override {
        entries->clear();
        const int copy = dup(m_fd.Get());
        if (copy < 0) {
            return Failed("dup", m_path, errno);
        }
        DIR* dir = fdopendir(copy);
        if (!dir) {
            const int error = errno;
            (void)close(copy);
            return Failed("fdopendir", m_path, error);
        }
        rewinddir(dir);  // the copy shares its position with every earlier listing
        FsResult result = FsResult::kOk;
        errno = 0;
        while (struct dirent* d = readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            DirEntry e;
            e.name = name;
            struct stat st {};
            Fd fd = OpenEntry(m_fd.Get(), name, &st);
            if (!fd.Valid()) {
                e.kind = EntryKind::kOther;  // a link, a device, or gone since
            } else {
                e.kind = S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
                if (ReadAttributes(fd.Get(), m_fat, e.kind == EntryKind::kFolder, &e.attributes,
                                   Child(m_path, name)) != FsResult::kOk) {
                    result = FsResult::kFailed;
                    break;
                }
            }
            entries->push_back(std::move(e));
            errno = 0;
        }
        if (result == FsResult::kOk && errno != 0) {
            result = Failed("readdir", m_path, errno);
        }
        (void)closedir(dir);  // read only
        return result;
    }

    FsResult OpenFolder(std::string_view name, std::unique_ptr<Directory>* folder) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        Fd fd(openat(m_fd.Get(), std::string(name).c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) {
            return FromErrno(errno, "open of the folder", Child(m_path, name));
        }
        *folder = std::make_unique<PosixDirectory>(std::move(fd), Child(m_path, name));
        return FsResult::kOk;
    }

    FsResult CreateFolder(std::string_view name) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        return mkdirat(m_fd.Get(), std::string(name).c_str(), kPrivateFolderMode) == 0
                   ? FsResult::kOk
                   : FromErrno(errno, "mkdirat", Child(m_path, name));
    }

    FsResult OpenFile(std::string_view name, std::unique_ptr<FileReader>* reader) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        const std::string n(name);
        // Looked at before it is opened: opening a device can act on it (a watchdog starts, a
        // tape rewinds), and a FIFO would wait for a writer.
        struct stat before {};
        if (fstatat(m_fd.Get(), n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            return FromErrno(errno, "fstatat", Child(m_path, name));
        }
        if (!S_ISREG(before.st_mode)) {
            return FsResult::kWrongType;
        }
        Fd fd(openat(m_fd.Get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid()) {
            return FromErrno(errno, "open", Child(m_path, name));
        }
        // And once more as opened: the name may have been given to something else between.
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
            st.st_ino != before.st_ino) {
            return FsResult::kWrongType;
        }
        *reader = std::make_unique<PosixReader>(std::move(fd), Child(m_path, name));
        return FsResult::kOk;
    }

    FsResult CreateFile(std::string_view name, std::unique_ptr<FileWriter>* writer) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        const std::string n(name);
        Fd fd(openat(m_fd.Get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateFileMode));
        if (!fd.Valid()) {
            return FromErrno(errno, "create", Child(m_path, n));
        }
        *writer =
            std::make_unique<PosixWriter>(m_fd.Get(), n, std::move(fd), m_fat, Child(m_path, n));
        return FsResult::kOk;
    }

    FsResult DeleteFile(std::string_view name) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        return unlinkat(m_fd.Get(), std::string(name).c_str(), 0) == 0
                   ? FsResult::kOk
                   : FromErrno(errno, "unlink", Child(m_path, name));
    }

    FsResult RemoveFolder(std::string_view name) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        return unlinkat(m_fd.Get(), std::string(name).c_str(), AT_REMOVEDIR) == 0
                   ? FsResult::kOk
                   : FromErrno(errno, "rmdir", Child(m_path, name));
    }

    FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        struct stat st {};
        Fd fd = OpenEntry(m_fd.Get(), std::string(name), &st);
        if (!fd.Valid()) {
            return FromErrno(errno, "open", Child(m_path, name));
        }
        return ReadAttributes(fd.Get(), m_fat, S_ISDIR(st.st_mode), attributes,
                              Child(m_path, name));
    }

    FsResult SetAttributes(std::string_view name, uint32_t attributes) override {
        if (!IsSingleComponent(name)) {
            return FsResult::kBadName;
        }
        struct stat st {};
        Fd fd = OpenEntry(m_fd.Get(), std::string(name), &st);
        if (!fd.Valid()) {
            return FromErrno(errno, "open", Child(m_path, name));
        }
        return WriteAttributes(fd.Get(), m_fat, attributes, Child(m_path, name));
    }

    FsResult Flush() override {
        return syncfs(m_fd.Get()) == 0 ? FsResult::kOk : Failed("syncfs", m_path, errno);
    }

    FsResult GetFolderAccess(FolderAccess* access) override {
        struct stat st {};
        if (fstat(m_fd.Get(), &st) != 0) {
            return Failed("fstat", m_path, errno);
        }
        access->ownerId = st.st_uid;
        access->ownedByProcessUser = st.st_uid == geteuid();
        access->groupWritable = (st.st_mode & S_IWGRP) != 0;
        access->worldWritable = (st.st_mode & S_IWOTH) != 0;
        return FsResult::kOk;
    }

private:
    Fd m_fd;
    bool m_fat;
    std::string m_path;  // for the trace only: every call goes through the descriptor
};

// A volume reached through a mount: its existing one, or a private one undone at the end.
class PosixVolumeFiles final : public VolumeFiles {
public:
    PosixVolumeFiles(std::unique_ptr<Directory> root, std::string mountPoint, bool privateMount,
                     std::string node, dev_t device)
        : m_root(std::move(root)),
          m_mountPoint(std::move(mountPoint)),
          m_privateMount(privateMount ? m_mountPoint : std::string()),
          m_node(std::move(node)),
          m_device(device) {}
    ~PosixVolumeFiles() override {
        if (m_root) {
            (void)m_root->Flush();  // the unmount below writes back what is left anyway
        }
        m_root.reset();
        if (!m_privateMount.empty()) {
            if (umount2(m_privateMount.c_str(), 0) != 0) {
                // Busy through a descriptor someone else holds: detach, so the folder can go.
                (void)umount2(m_privateMount.c_str(), MNT_DETACH);
            }
            (void)rmdir(m_privateMount.c_str());  // an empty folder of ours in /run at worst
        }
    }
    Directory& Root() override { return *m_root; }
    FsResult Flush() override { return m_root->Flush(); }

    FsResult QuerySpace(VolumeSpace* space) override {
        // Asked of the player's own file system only, as the root was opened.
        Fd root(open(m_mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!root.Valid() || fstat(root.Get(), &st) != 0 || st.st_dev != m_device) {
            return FsResult::kUnavailable;
        }
        struct statfs fs {};
        if (fstatfs(root.Get(), &fs) != 0) {
            return Failed("fstatfs", m_mountPoint, errno);
        }
        if (fs.f_type != MSDOS_SUPER_MAGIC) {
            return FsResult::kWrongType;
        }
        // The sector size is the file system's own, which only its boot sector tells.
        uint8_t boot[512] = {};
        Fd fd(open(m_node.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat node {};
        if (!fd.Valid() || fstat(fd.Get(), &node) != 0 || !S_ISBLK(node.st_mode) ||
            node.st_rdev != m_device) {
            return FsResult::kUnavailable;
        }
        if (const ssize_t n = pread(fd.Get(), boot, sizeof boot, 0);
            n != static_cast<ssize_t>(sizeof boot)) {
            return Failed("pread of the boot sector of", m_node, n < 0 ? errno : EIO);
        }
        auto found =
            MountedFatSpace(boot, sizeof boot, static_cast<uint64_t>(fs.f_bsize),
                            static_cast<uint64_t>(fs.f_blocks), static_cast<uint64_t>(fs.f_bfree));
        if (!found) {
            return FsResult::kFailed;
        }
        *space = std::move(*found);
        return FsResult::kOk;
    }

private:
    std::unique_ptr<Directory> m_root;
    std::string m_mountPoint;
    std::string m_privateMount;  // empty for the volume's own mount
    std::string m_node;
    dev_t m_device;
};

std::string Unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(value);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

FsResult OpenPosixFolder(const std::filesystem::path& path, std::unique_ptr<Directory>* folder) {
    Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        return FromErrno(errno, "open of the folder", path.string());
    }
    *folder = std::make_unique<PosixDirectory>(std::move(fd), path.string());
    return FsResult::kOk;
}

FsResult OpenVolumeRoot(const std::filesystem::path& mountPoint, dev_t device,
                        std::unique_ptr<Directory>* root) {
    Fd fd(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        TraceErrno(kBackend, "open of the volume's root", mountPoint.string(), errno);
        return FsResult::kUnavailable;
    }
    // The folder named as the mount may no longer be it (unmounted since, or another file
    // system mounted over it): only the player's own file system is written to.
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || st.st_dev != device) {
        TraceFailure(kBackend, "open of the volume's root", mountPoint.string(),
                     "another file system is mounted there");
        return FsResult::kUnavailable;
    }
    *root = std::make_unique<PosixDirectory>(std::move(fd), mountPoint.string());
    return FsResult::kOk;
}

std::optional<std::string> FindMountPoint(std::string_view mountinfo, unsigned major,
                                          unsigned minor) {
    const std::string wanted = std::to_string(major) + ":" + std::to_string(minor);
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint) || device != wanted) {
            continue;
        }
        // A bind mount of a subfolder shows only part of the volume.
        if (root == "/") {
            return Unescape(mountPoint);
        }
    }
    return std::nullopt;
}

std::optional<VolumeSpace> MountedFatSpace(const uint8_t* bootSector, size_t length,
                                           uint64_t clusterBytes, uint64_t clusters,
                                           uint64_t freeClusters) {
    std::optional<VolumeSpace> space = FatVolumeSpace(bootSector, length);
    if (!space || space->ClusterBytes() != clusterBytes || clusters > UINT32_MAX ||
        freeClusters > clusters) {
        return std::nullopt;
    }
    // The driver's counts: what it mounted, free clusters included.
    space->totalClusters = static_cast<uint32_t>(clusters);
    space->freeClusters = static_cast<uint32_t>(freeClusters);
    return space;
}

PosixFileAccess::PosixFileAccess(std::filesystem::path hostBase, VolumeNodeResolver resolver,
                                 std::filesystem::path mountInfo)
    : m_hostBase(std::move(hostBase)),
      m_resolver(std::move(resolver)),
      m_mountInfo(std::move(mountInfo)) {}

FsResult PosixFileAccess::OpenHostBase(std::unique_ptr<Directory>* base) {
    return OpenPosixFolder(m_hostBase, base);
}

std::wstring PosixFileAccess::HostBasePath() const {
    return FromUtf8(m_hostBase.string());
}

FsResult PosixFileAccess::OpenVolume(wchar_t driveLetter, std::unique_ptr<VolumeFiles>* volume) {
    const std::string node = m_resolver ? m_resolver(driveLetter) : std::string();
    struct stat st {};
    if (node.empty() || stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return FsResult::kUnavailable;
    }
    std::ifstream in(m_mountInfo);
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<Directory> root;
    if (auto mounted = FindMountPoint(text.str(), major(st.st_rdev), minor(st.st_rdev))) {
        if (OpenVolumeRoot(*mounted, st.st_rdev, &root) != FsResult::kOk) {
            return FsResult::kUnavailable;
        }
        *volume =
            std::make_unique<PosixVolumeFiles>(std::move(root), *mounted, false, node, st.st_rdev);
        return FsResult::kOk;
    }
    // Not mounted (the lock unmounted it, and nothing remounts by itself): a private mount,
    // owner-only, with nothing on it executable.
    std::string dir = "/run/krvx-volume-XXXXXX";
    if (!mkdtemp(dir.data())) {
        TraceErrno(kBackend, "mkdtemp", dir, errno);
        return FsResult::kUnavailable;
    }
    const std::string options =
        Format("utf8,shortname=mixed,uid=%u,gid=%u,umask=077", geteuid(), getegid());
    if (mount(node.c_str(), dir.c_str(), "vfat", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              options.c_str()) != 0) {
        TraceErrno(kBackend, "mount " + dir + " vfat of", node, errno);
        (void)rmdir(dir.c_str());  // ours and empty
        return FsResult::kUnavailable;
    }
    if (OpenVolumeRoot(dir, st.st_rdev, &root) != FsResult::kOk) {
        (void)umount2(dir.c_str(), MNT_DETACH);  // nothing was written through it
        (void)rmdir(dir.c_str());
        return FsResult::kUnavailable;
    }
    *volume = std::make_unique<PosixVolumeFiles>(std::move(root), dir, true, node, st.st_rdev);
    return FsResult::kOk;
}

}  // namespace plat::lnx
