#pragma once
// File access through directory handles, for the copies between a player's data volume and the
// host's folders. Every name handed to a directory is one path component, checked here; nothing
// is ever reached by joining text into a path, links are never followed, and the process's
// current directory is never changed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// FAT attribute bits; the same values as the Windows file attributes the copies select by.
inline constexpr uint32_t kFileAttrReadOnly = 0x01;
inline constexpr uint32_t kFileAttrHidden = 0x02;
inline constexpr uint32_t kFileAttrSystem = 0x04;
inline constexpr uint32_t kFileAttrDirectory = 0x10;
inline constexpr uint32_t kFileAttrArchive = 0x20;
// Reported for a file that has none of the other bits, so that a selection can still take it.
inline constexpr uint32_t kFileAttrNormal = 0x80;
// The bits a copy carries over to the new file.
inline constexpr uint32_t kFileAttrCopied =
    kFileAttrReadOnly | kFileAttrHidden | kFileAttrSystem | kFileAttrArchive;

enum class [[nodiscard]] FsResult{
    kOk,
    kExists,  // the target is already there; nothing was replaced
    kNotFound,
    kBadName,      // not a single path component
    kWrongType,    // a file where a folder was asked for (or the reverse), a link, a device
    kUnavailable,  // the volume cannot be reached for files (not mountable, locked)
    kFailed,       // the system refused or the medium failed
};

const char* FsResultName(FsResult result);

enum class EntryKind { kFile, kFolder, kOther };

struct DirEntry {
    std::string name;  // UTF-8, as the file system holds it
    EntryKind kind = EntryKind::kOther;
    uint32_t attributes = 0;  // FAT bits; kFileAttrDirectory for folders
};

// What an open file is now: its size, and a token naming the file itself (the same for two
// readers of one file, whatever name reached it; empty where the backend cannot tell).
struct FileStatus {
    uint64_t size = 0;
    std::string identity;
};

class FileReader {
public:
    virtual ~FileReader() = default;
    // *got = 0 at the end of the file.
    [[nodiscard]] virtual FsResult Read(void* buffer, size_t size, size_t* got) = 0;
    // kUnavailable where the backend cannot tell.
    [[nodiscard]] virtual FsResult Status(FileStatus* status) {
        (void)status;
        return FsResult::kUnavailable;
    }
};

// Reads exactly `size` bytes (short reads are continued): kFailed on an error or when the file
// ends first.
[[nodiscard]] FsResult ReadExactly(FileReader& reader, void* buffer, size_t size);

// A new file being written. It exists for good only once Commit succeeds: a writer dropped
// before, or a Commit that fails, removes what was written.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    [[nodiscard]] virtual FsResult Write(const void* data, size_t size) = 0;
    // Sets the FAT attributes (kFileAttrCopied bits), flushes the data and closes the file.
    [[nodiscard]] virtual FsResult Commit(uint32_t attributes) = 0;
};

// Who can change what a folder holds.
struct FolderAccess {
    uint32_t ownerId = 0;             // the user that owns it
    bool ownedByProcessUser = false;  // that user is the process's effective user
    bool groupWritable = false;       // the members of its group may add and remove entries
    bool worldWritable = false;       // every user may
};

class Directory {
public:
    virtual ~Directory() = default;

    // Every entry but "." and "..", links and special files as kOther.
    [[nodiscard]] virtual FsResult List(std::vector<DirEntry>* entries) = 0;
    [[nodiscard]] virtual FsResult OpenFolder(std::string_view name,
                                              std::unique_ptr<Directory>* folder) = 0;
    // A new folder readable by its owner only; kExists when something of that name is there.
    [[nodiscard]] virtual FsResult CreateFolder(std::string_view name) = 0;
    // A regular file only: kWrongType for a link, a folder, a FIFO, a socket or a device, none
    // of which is opened.
    [[nodiscard]] virtual FsResult OpenFile(std::string_view name,
                                            std::unique_ptr<FileReader>* reader) = 0;
    // A new file readable by its owner only; kExists (never a replacement) when it is there.
    [[nodiscard]] virtual FsResult CreateFile(std::string_view name,
                                              std::unique_ptr<FileWriter>* writer) = 0;
    [[nodiscard]] virtual FsResult DeleteFile(std::string_view name) = 0;
    // Removes an empty folder.
    [[nodiscard]] virtual FsResult RemoveFolder(std::string_view name) = 0;
    [[nodiscard]] virtual FsResult GetAttributes(std::string_view name, uint32_t* attributes) = 0;
    [[nodiscard]] virtual FsResult SetAttributes(std::string_view name, uint32_t attributes) = 0;
    // Writes what this directory's file system holds in memory to its medium.
    [[nodiscard]] virtual FsResult Flush() = 0;
    // Who owns this folder and who else may write to it, as it is now (the folder this handle
    // holds, whatever has been renamed since); kUnavailable where the backend cannot tell.
    [[nodiscard]] virtual FsResult GetFolderAccess(FolderAccess* access) {
        (void)access;
        return FsResult::kUnavailable;
    }

    // Copies the file `name` of `source` into this directory under the same name, data and
    // attributes; never replaces an existing file (kExists), and a copy that fails leaves no
    // part of the file behind.
    [[nodiscard]] virtual FsResult CopyFileIn(Directory& source, std::string_view name);
};

// What the system reports about the file system of a volume's root: its name and its size in
// clusters (the data area's clusters, as a FAT file system counts them).
struct VolumeSpace {
    std::wstring fileSystemName;  // "FAT" (FAT12 and FAT16) or "FAT32"
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t totalClusters = 0;
    uint32_t freeClusters = 0;

    uint64_t ClusterBytes() const { return uint64_t{bytesPerSector} * sectorsPerCluster; }
    uint64_t TotalBytes() const { return ClusterBytes() * totalClusters; }
    uint64_t FreeBytes() const { return ClusterBytes() * freeClusters; }
    bool operator==(const VolumeSpace&) const = default;
};

// The part of a volume's space its FAT boot sector holds (name, sector and cluster size, the
// clusters of the data area; no free clusters); nullopt for anything that is no FAT boot
// sector, or one whose areas do not fit in its sectors.
std::optional<VolumeSpace> FatVolumeSpace(const uint8_t* bootSector, size_t length);

// A player's data volume opened for files. Dropping it releases the volume (a private mount is
// flushed and undone).
class VolumeFiles {
public:
    virtual ~VolumeFiles() = default;
    virtual Directory& Root() = 0;
    [[nodiscard]] virtual FsResult Flush() = 0;
    // Its file system and size as they stand on the medium; kUnavailable where the backend
    // cannot tell.
    [[nodiscard]] virtual FsResult QuerySpace(VolumeSpace* space) {
        (void)space;
        return FsResult::kUnavailable;
    }
};

// Where the copies start: the host's base folder and the players' volumes by drive letter.
class FileAccess {
public:
    virtual ~FileAccess() = default;
    // The process's current directory as it was when the program started.
    [[nodiscard]] virtual FsResult OpenHostBase(std::unique_ptr<Directory>* base) = 0;
    // Its path, for the log.
    virtual std::wstring HostBasePath() const = 0;
    // Opens the regular file `name` of the host's base folder for reading and tells its
    // status: kNotFound when nothing has that name, kWrongType for a link, a folder, a FIFO, a
    // socket or a device (never opened), kBadName for anything but one name component,
    // kUnavailable when the base folder cannot be reached.
    [[nodiscard]] FsResult OpenHostFile(std::string_view name, std::unique_ptr<FileReader>* reader,
                                        FileStatus* status);
    [[nodiscard]] virtual FsResult OpenVolume(wchar_t driveLetter,
                                              std::unique_ptr<VolumeFiles>* volume) = 0;
    // The file system and size of the data volume of a player's drive letter, never of a host
    // disk: kUnavailable when the letter is no player's volume or it cannot be reached (locked,
    // not mountable). By default the volume is opened for files and asked.
    [[nodiscard]] virtual FsResult QueryVolume(wchar_t driveLetter, VolumeSpace* space);
};

// The process's file access (plat/services.h): refuses everything until a backend is installed.
FileAccess& CurrentFileAccess();

// True for a name that is exactly one path component: not empty, not "." or "..", no "/",
// "\" or NUL, at most 255 bytes.
bool IsSingleComponent(std::string_view name);

// Windows-style wildcard match ("*", "?"), ignoring ASCII case; "*.*" matches every name, also
// names without a dot.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// `base` + separator + `name`, without doubling the separator of a root ("/" + "HDS" = "/HDS").
std::wstring JoinHostPath(std::wstring_view base, std::wstring_view name);

}  // namespace plat
