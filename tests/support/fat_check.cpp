/*
 * Builds FAT disk images, cuts partitions out of them and has separate programs read them, so that
 * a layout is judged by something other than the code that computed it. The fsck and mtools
 * wrappers go through RunTool, which finds a program, runs it as a child and gathers its output.
 * ReadPartitionEntry tells them where the partition lies, in sectors that the caller's sector size
 * turns into bytes. Images come either from a computed layout or from a formatted disk read
 * through a callback. Whatever is not written stays a hole in the image and reads as zeros.
 */
#include "tests/support/fat_check.h"

#include "sim/fat_volume_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/sdisk.h"

extern char** environ;

namespace krtest {

namespace {

// Owns one descriptor and closes it on every way out, so the functions below can return early. A
// negative number, as a failed open gives, is kept but not closed; callers test get() first.
// Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// pwrite may take fewer bytes than asked, so pointer, size and offset move on by what it took: if
// 600 of 1000 bytes go out, the next round writes 400 at offset + 600. An interrupted call is
// repeated. A result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Disk fields are little-endian and may sit at odd offsets, such as the root entry count at byte
// 17. Putting them together byte by byte avoids unaligned reads and any dependence on the host's
// byte order: 00 02 gives 512.
uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    // The top byte is made unsigned before the shift; as a promoted int, a value of 0x80 or more
    // would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string FindTool(const std::string& name) {
    return sim::FindTool(name);
}

bool FatToolsAvailable() {
    for (const char* tool : {"fsck.fat", "mdir", "mlabel", "mcopy"}) {
        if (FindTool(tool).empty()) {
            return false;
        }
    }
    return true;
}

// Each return before the child runs (no arguments, tool not found, no pipe, failed start) leaves
// exitCode at -1, so a caller that compares with 0 catches these too. After the start the order is
// fixed: close the own write end, read to the end, then wait.
ToolResult RunTool(const std::vector<std::string>& argv) {
    ToolResult result;
    if (argv.empty()) {
        return result;
    }
    const std::string program = FindTool(argv[0]);
    if (program.empty()) {
        result.output = argv[0] + ": not installed";
        return result;
    }
    // The array borrows its pointers from argv, which outlives the call, and must end with a null
    // pointer.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // The environment of the test plus MTOOLS_SKIP_CHECK: mtools refuses images whose
    // geometry fields do not match its own idea of the disk otherwise.
    std::vector<std::string> envStrings;
    // An inherited setting is left out first, so that the name occurs once, with the value 1. The
    // 18 characters compared include the equals sign, so a longer variable name is not mistaken
    // for it.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MTOOLS_SKIP_CHECK=", 18) != 0) {
            envStrings.emplace_back(*e);
        }
    }
    envStrings.emplace_back("MTOOLS_SKIP_CHECK=1");
    // Pointers are taken only after the last string was added; a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& s : envStrings) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool. The copies that dup2 makes
    // at 1 and 2 do not carry the flag and stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a tool that asks a question meets end of file instead of waiting
    // for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.data());
    // The parent's write end has to be closed before the read loop: while it is open, read would
    // not report end of file even after the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        result.output = argv[0] + ": cannot start";
        return result;
    }
    char buf[4096];
    // The pipe is emptied before waitpid. A child with more output than the pipe holds would
    // otherwise block in its write while the parent waited for it to exit.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9,
    // becomes 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    // mkdtemp picks a free name itself; any other failure (a temporary folder that is not there
    // or takes no new folder) ends the test with what went wrong instead of trying again.
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        throw std::runtime_error("no temporary folder for the test: " + ec.message());
    }
    std::string name = (base / "krvx-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so name holds the real
    // path afterwards.
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the test under " + base.string() + ": " +
                                 std::strerror(errno));
    }
    m_path = name;
    // Other users may enter it but not write to it, as tests that act as another user need;
    // only its maker can write there.
    std::filesystem::permissions(
        m_path,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec,
        ec);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// Reads 512 bytes whatever the disk's sector size, and needs the 55 AA signature at their end. The
// entry is filled only on success. Its content is not judged: an unused, all-zero entry still
// returns true, with a sector count of 0.
bool ReadPartitionEntry(const std::filesystem::path& image, PartitionEntry* entry) {
    Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    uint8_t mbr[512];
    if (fd.get() < 0 || ::pread(fd.get(), mbr, sizeof(mbr), 0) != 512) {
        return false;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return false;
    }
    const uint8_t* e = mbr + kMbrPartitionEntry;
    entry->type = e[4];
    entry->firstSector = Le32(e + 8);
    entry->sectorCount = Le32(e + 12);
    return true;
}

// Truncating to zero and then extending makes the whole image one hole, so only the sectors
// written below hold data. The sector count is widened before the multiplication, since a disk of
// 4 GiB or more would overflow 32 bits.
bool WriteLayoutImage(const CKrSDisk& disk, const std::filesystem::path& image) {
    const uint32_t ss = disk.m_sectorSize;
    Fd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 ||
        ::ftruncate(fd.get(), static_cast<off_t>(static_cast<uint64_t>(disk.m_sectorCount) * ss)) !=
            0) {
        return false;
    }
    auto sector = [ss](uint64_t lba) { return lba * ss; };
    const uint8_t* bs = disk.GetBootSector();
    // The hidden sector count serves as the partition's first sector; the addresses below are this
    // plus a place inside the partition.
    const uint32_t hidden = Le32(bs + 28);
    const uint32_t reserved = Le16(bs + 14);
    const bool fat32 = disk.m_fatType == kFatTypeFat32;
    // FAT32 keeps its FAT size in the 32-bit field at 36, the other types in the 16-bit field at
    // 22.
    const uint32_t fatSize = fat32 ? Le32(bs + 36) : Le16(bs + 22);
    bool ok = WriteAt(fd.get(), disk.GetMbr(), 512, 0);
    ok = ok && WriteAt(fd.get(), bs, 512, sector(hidden));
    if (fat32) {
        ok = ok && WriteAt(fd.get(), disk.m_fsInfo, 512, sector(hidden + 1));
        ok = ok && WriteAt(fd.get(), disk.m_fsInfoNext, 512, sector(hidden + 2));
        ok = ok && WriteAt(fd.get(), bs, 512, sector(hidden + kFat32BackupBootSector));
        // The second copies lie six sectors behind the first ones: 1 goes to 7 and 2 to 8.
        ok = ok && WriteAt(fd.get(), disk.m_fsInfo, 512, sector(hidden + 7));
        ok = ok && WriteAt(fd.get(), disk.m_fsInfoNext, 512, sector(hidden + 8));
    }
    CKrByteArray fatStart(ss);
    if (disk.FillFirstFatSector(&fatStart) != 0) {
        return false;
    }
    // Byte 16 is the number of FAT copies. With 32 reserved sectors and a FAT of 1000, the copies
    // start at sectors 32 and 1032 of the partition.
    for (uint32_t n = 0; n < bs[16]; ++n) {
        ok = ok && WriteAt(fd.get(), fatStart.Data(), ss, sector(hidden + reserved + n * fatSize));
    }
    if (disk.HasVolumeLabel()) {
        // A label is a 32-byte directory entry with attribute 0x08 at byte 11 and zeros behind it.
        // It goes directly behind the last FAT, where the fixed root directory begins or, on
        // FAT32, the data area.
        uint8_t entry[32] = {};
        std::memcpy(entry, disk.GetVolumeLabel(), kVolumeLabelSize);
        entry[11] = 0x08;
        ok = ok &&
             WriteAt(fd.get(), entry, sizeof(entry), sector(hidden + reserved + bs[16] * fatSize));
    }
    return ok;
}

// The target gets its full length first, so ranges without data need no write. Positions shift by
// offset: with 32256, source byte 36352 lands at 4096. The two paths must differ, because opening
// the target empties it.
bool CopySparseRange(const std::filesystem::path& from, uint64_t offset, uint64_t length,
                     const std::filesystem::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (in.get() < 0 || out.get() < 0 || ::ftruncate(out.get(), static_cast<off_t>(length)) != 0) {
        return false;
    }
    const uint64_t end = offset + length;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t pos = offset;
    while (pos < end) {
        off_t data = ::lseek(in.get(), static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            break;  // no more data: the rest is a hole
        }
        if (static_cast<uint64_t>(data) >= end) {
            break;
        }
        // The end of a file counts as a hole, so the last run has an end too. It is clipped to the
        // range, as a run may reach into the next partition.
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        for (uint64_t p = static_cast<uint64_t>(data); p < stop;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - p));
            const ssize_t n = ::pread(in.get(), buf.data(), want, static_cast<off_t>(p));
            if (n <= 0) {
                return false;
            }
            if (!WriteAt(out.get(), buf.data(), static_cast<size_t>(n), p - offset)) {
                return false;
            }
            p += static_cast<uint64_t>(n);
        }
        pos = stop;
    }
    return true;
}

// Failures before the tool starts are reported as -1 with a text of their own. The scratch file is
// overwritten and stays behind for the caller.
ToolResult FsckPartition(const std::filesystem::path& image, uint32_t sectorSize,
                         const std::filesystem::path& scratch) {
    PartitionEntry entry;
    if (!ReadPartitionEntry(image, &entry)) {
        return {-1, "no partition table in " + image.string()};
    }
    if (!CopySparseRange(image, static_cast<uint64_t>(entry.firstSector) * sectorSize,
                         static_cast<uint64_t>(entry.sectorCount) * sectorSize, scratch)) {
        return {-1, "cannot copy the partition out of " + image.string()};
    }
    return RunTool({"fsck.fat", "-n", "-v", scratch.string()});
}

// First sector 63 with 512-byte sectors gives "image@@32256". Without a readable partition table
// the plain path is returned, and mtools then starts at byte 0.
std::string MtoolsTarget(const std::filesystem::path& image, uint32_t sectorSize) {
    PartitionEntry entry;
    if (!ReadPartitionEntry(image, &entry)) {
        return image.string();
    }
    return image.string() + "@@" +
           std::to_string(static_cast<uint64_t>(entry.firstSector) * sectorSize);
}

ToolResult MtoolsLabel(const std::filesystem::path& image, uint32_t sectorSize) {
    return RunTool({"mlabel", "-i", MtoolsTarget(image, sectorSize), "-s", "::"});
}

ToolResult MtoolsDir(const std::filesystem::path& image, uint32_t sectorSize) {
    return RunTool({"mdir", "-i", MtoolsTarget(image, sectorSize), "::"});
}

// -o overwrites a file of that name in the image without asking, and -n in MtoolsCopyOut does so
// on the host; RunTool gives the tools no input to answer with.
ToolResult MtoolsCopyIn(const std::filesystem::path& image, uint32_t sectorSize,
                        const std::filesystem::path& hostFile, const std::string& name) {
    return RunTool(
        {"mcopy", "-i", MtoolsTarget(image, sectorSize), "-o", hostFile.string(), "::" + name});
}

ToolResult MtoolsCopyOut(const std::filesystem::path& image, uint32_t sectorSize,
                         const std::string& name, const std::filesystem::path& hostFile) {
    return RunTool(
        {"mcopy", "-i", MtoolsTarget(image, sectorSize), "-n", "::" + name, hostFile.string()});
}

// The MBR leads to the boot sector, and that gives the size of the metadata. Both ends are checked
// against diskBytes before the image is opened, so a disk with impossible sizes leaves an existing
// image untouched.
bool DumpFormattedDisk(const DiskReader& read, uint64_t diskBytes, uint32_t sectorSize,
                       const std::filesystem::path& image) {
    // Offsets up to 511 are read from buffers of one sector, which a smaller size would overrun.
    if (sectorSize < 512) {
        return false;
    }
    std::vector<uint8_t> mbr(sectorSize);
    if (!read(0, mbr.data(), sectorSize) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return false;
    }
    const uint8_t* e = mbr.data() + kMbrPartitionEntry;
    const uint64_t first = Le32(e + 8);
    const uint64_t count = Le32(e + 12);
    std::vector<uint8_t> bs(sectorSize);
    if (!read(first * sectorSize, bs.data(), sectorSize)) {
        return false;
    }
    const uint32_t reserved = Le16(bs.data() + 14);
    const uint32_t fats = bs[16];
    const uint32_t rootEntries = Le16(bs.data() + 17);
    const uint32_t fatSize = Le16(bs.data() + 22) ? Le16(bs.data() + 22) : Le32(bs.data() + 36);
    // A fixed root directory takes 32 bytes an entry, rounded up to whole sectors: 512 entries in
    // 512-byte sectors give 32. A count of 0 means FAT32, where the root is a cluster chain; one
    // cluster, whose sector count is byte 13, is taken instead.
    const uint32_t rootSectors =
        rootEntries ? (rootEntries * 32 + sectorSize - 1) / sectorSize : bs[13];
    const uint64_t metaEnd =
        (first + reserved + uint64_t{fats} * fatSize + rootSectors) * sectorSize;
    const uint64_t partitionEnd = (first + count) * sectorSize;
    if (metaEnd > diskBytes || partitionEnd > diskBytes) {
        return false;
    }

    Fd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(diskBytes)) != 0) {
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    // Copies from up to but not including to, at most 1 MiB at a time, to the same offset in the
    // image. An empty range succeeds, as when the partition ends with the disk.
    auto copy = [&](uint64_t from, uint64_t to) {
        for (uint64_t p = from; p < to;) {
            const uint64_t n = std::min<uint64_t>(buf.size(), to - p);
            if (!read(p, buf.data(), n) || !WriteAt(fd.get(), buf.data(), n, p)) {
                return false;
            }
            p += n;
        }
        return true;
    };
    return copy(0, metaEnd) && copy(partitionEnd, diskBytes);
}

std::string ReadHostFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteHostFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace krtest
