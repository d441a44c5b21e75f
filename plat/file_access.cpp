/*
 * Holds the parts of file access that need no knowledge of a particular file system: copying,
 * exact reads, name checks, wildcard matching and reading sizes from a FAT boot sector. They work
 * through the abstract directory, reader and writer objects, whose results are mostly passed on
 * unchanged. Names are checked to be a single component before a folder is asked for them, which
 * keeps a copy or a host read inside its folder.
 */
#include "plat/file_access.h"

#include "plat/volumes.h"

namespace plat {

const char* FsResultName(FsResult result) {
    switch (result) {
        case FsResult::kOk:
            return "ok";
        case FsResult::kExists:
            return "exists";
        case FsResult::kNotFound:
            return "not found";
        case FsResult::kBadName:
            return "bad name";
        case FsResult::kWrongType:
            return "wrong type";
        case FsResult::kUnavailable:
            return "unavailable";
        case FsResult::kFailed:
            return "failed";
    }
    return "?";
}

namespace {

// Chunk of a file copy: big enough for few calls, small enough for the stack of any thread.
constexpr size_t kCopyChunkBytes = 64 * 1024;

// Bytes outside A to Z stay as they are, so non-ASCII letters match only in the same case.
char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Match(std::string_view name, std::string_view pattern) {
    // Iterative wildcard match with one back-tracking point: linear in practice, never
    // exponential on names full of stars.
    size_t n = 0;
    size_t p = 0;
    size_t starP = std::string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing; its place and the name position are kept for a
            // retry.
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // Let the last star swallow one more byte and retry. For "aab" against "*ab", the
            // first try fails at the second 'a'; the star then takes the first 'a' and "ab"
            // matches.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest; anything else left in the pattern means no match.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

FsResult Directory::CopyFileIn(Directory& source, std::string_view name) {
    if (!IsSingleComponent(name)) {
        return FsResult::kBadName;
    }
    // The source is queried and opened before the target is created, so a missing or unreadable
    // source leaves no new file behind.
    uint32_t attributes = 0;
    FsResult r = source.GetAttributes(name, &attributes);
    if (r != FsResult::kOk) {
        return r;
    }
    std::unique_ptr<FileReader> in;
    r = source.OpenFile(name, &in);
    if (r != FsResult::kOk) {
        return r;
    }
    std::unique_ptr<FileWriter> out;
    r = CreateFile(name, &out);
    if (r != FsResult::kOk) {
        return r;
    }
    std::vector<unsigned char> buffer(kCopyChunkBytes);
    for (;;) {
        size_t got = 0;
        r = in->Read(buffer.data(), buffer.size(), &got);
        if (r != FsResult::kOk) {
            return r;  // the writer goes without a commit and takes the partial file along
        }
        if (got == 0) {
            break;
        }
        r = out->Write(buffer.data(), got);
        if (r != FsResult::kOk) {
            return r;
        }
    }
    // Only the attribute bits in kFileAttrCopied go along; the source's other bits are dropped.
    return out->Commit(attributes & kFileAttrCopied);
}

FsResult ReadExactly(FileReader& reader, void* buffer, size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        size_t got = 0;
        // A read of nothing means the file ended too early. A count above size would make the
        // subtraction below wrap and the next read run past the buffer.
        if (reader.Read(at, size, &got) != FsResult::kOk || got == 0 || got > size) {
            return FsResult::kFailed;
        }
        at += got;
        size -= got;
    }
    return FsResult::kOk;
}

FsResult FileAccess::OpenHostFile(std::string_view name, std::unique_ptr<FileReader>* reader,
                                  FileStatus* status) {
    if (!IsSingleComponent(name)) {
        return FsResult::kBadName;
    }
    std::unique_ptr<Directory> base;
    if (OpenHostBase(&base) != FsResult::kOk) {
        return FsResult::kUnavailable;
    }
    // Held locally until the status is known, so a failure leaves *reader untouched.
    std::unique_ptr<FileReader> opened;
    if (const FsResult r = base->OpenFile(name, &opened); r != FsResult::kOk) {
        return r;
    }
    if (const FsResult r = opened->Status(status); r != FsResult::kOk) {
        // The base folder did open, so kUnavailable, which reports that it could not, would
        // mislead here.
        return r == FsResult::kUnavailable ? FsResult::kFailed : r;
    }
    *reader = std::move(opened);
    return FsResult::kOk;
}

bool IsSingleComponent(std::string_view name) {
    constexpr size_t kMaxNameBytes = 255;  // the longest name FAT and ext4 hold
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") {
        return false;
    }
    // The explicit length 3 brings the zero byte into the set; without it the literal would end
    // before that byte.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool MatchesPattern(std::string_view name, std::string_view pattern) {
    // "*.*" also takes names without a dot, such as "README", which the plain matcher would
    // refuse.
    if (pattern == "*.*" || pattern == "*") {
        return true;
    }
    return Match(name, pattern);
}

std::wstring JoinHostPath(std::wstring_view base, std::wstring_view name) {
    std::wstring path(base);
    if (path.empty() || (path.back() != L'/' && path.back() != L'\\')) {
        path += L'/';
    }
    path += name;
    return path;
}

namespace {

constexpr uint32_t kDirEntryBytes = 32;

// Put together byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t Le16(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}
uint32_t Le32(const uint8_t* p) {
    return Le16(p) | Le16(p + 2) << 16;
}

}  // namespace

std::optional<VolumeSpace> FatVolumeSpace(const uint8_t* s, size_t length) {
    VolumeSpace space;
    space.fileSystemName = FatFileSystemName(s, length);
    if (space.fileSystemName.empty()) {
        return std::nullopt;  // also for fewer than 512 bytes
    }
    space.bytesPerSector = Le16(s + 11);
    space.sectorsPerCluster = s[13];
    const uint64_t reserved = Le16(s + 14);
    const uint64_t fats = s[16];
    const uint64_t rootEntries = Le16(s + 17);
    // A 16-bit count of zero means the number is in the 32-bit field, as for 65536 sectors; the
    // FAT size below follows the same pattern.
    const uint64_t totalSectors = Le16(s + 19) != 0 ? Le16(s + 19) : Le32(s + 32);
    const uint64_t fatSectors = Le16(s + 22) != 0 ? Le16(s + 22) : Le32(s + 36);
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and no
    // entries give 0.
    const uint64_t rootSectors =
        (rootEntries * kDirEntryBytes + space.bytesPerSector - 1) / space.bytesPerSector;
    const uint64_t metadata = reserved + fats * fatSectors + rootSectors;
    // Keeps the unsigned subtraction below from wrapping, and refuses a volume with no room for
    // data.
    if (totalSectors <= metadata) {
        return std::nullopt;
    }
    // A partial cluster at the end is not counted. With 65536 sectors, 1 reserved, two FATs of 64,
    // 32 root sectors and 4 sectors per cluster: (65536 - 161) / 4 gives 16343.
    space.totalClusters =
        static_cast<uint32_t>((totalSectors - metadata) / space.sectorsPerCluster);
    return space;
}

// The volume is opened for this one query and let go on return; *space is not touched when opening
// fails.
FsResult FileAccess::QueryVolume(wchar_t driveLetter, VolumeSpace* space) {
    std::unique_ptr<VolumeFiles> volume;
    if (const FsResult r = OpenVolume(driveLetter, &volume); r != FsResult::kOk) {
        return r;
    }
    return volume->QuerySpace(space);
}

}  // namespace plat
