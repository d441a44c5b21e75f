/*
 * Gives access to the files and folders of a FAT volume inside an image file by running mtools
 * commands on that image. SimFileAccess::OpenVolume hands out a SimVolumeFiles, whose root
 * FatDirectory turns a request into a command that goes through FatVolume::Mtools to RunTool,
 * which starts the tool and collects its output. Folder contents are not cached: a lookup by name
 * lists the folder again, so the image is the one shared state. Directories and writers keep a
 * plain pointer to their FatVolume, which must outlive them. Free space and the place of the
 * volume in the image are instead worked out from raw bytes.
 */
#include "sim/fat_volume_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "plat/child_process.h"

namespace sim {

namespace {

using plat::FsResult;

// Owns one file descriptor, with -1 standing for none. Copying is ruled out because two owners
// would close the same number twice, and the second close could hit a descriptor opened since.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const { return m_fd; }
    // May be called before the destructor to close early, as RunTool does with its write end.
    // Setting -1 afterwards keeps the destructor from closing again.
    void Reset() {
        if (m_fd >= 0) {
            (void)close(m_fd);  // pipes and memory files: nothing to lose
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

// The environment of an mtools run beside the fixed PATH: no user configuration, no geometry
// checks on images, UTF-8 names; nothing of the caller's.
std::vector<std::string> ToolEnvironment() {
    return {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"};
}

// A name a FAT volume can hold as one entry: up to 255 UTF-16 units, none of the characters
// FAT refuses, not "." or "..". Longer than the 255 bytes a host name may have is fine here:
// such a name is listed and read as the player holds it.
bool IsFatName(std::string_view name) {
    constexpr size_t kMaxFatNameUnits = 255;
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // Counts UTF-16 units from UTF-8 bytes. "é" is C3 A9: the first byte adds 1 and the second, a
    // continuation byte, adds nothing. A character that starts with F0 adds 2, for its surrogate
    // pair.
    size_t units = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 ||
            std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
        // A UTF-8 lead byte starts a character; four-byte ones take two UTF-16 units.
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units <= kMaxFatNameUnits;
}

// What mtools writes back intact: it cuts longer names when it creates or rewrites an entry.
// The host's limit is the same, so nothing the program copies is refused by it alone.
bool IsWritableName(std::string_view name) {
    // The stricter of the two name tests: the methods that create, change or delete begin with it,
    // while Find asks for IsFatName alone, so a name too long to write can still be opened and
    // read.
    return IsFatName(name) && plat::IsSingleComponent(name);
}

// mtools takes "*", "?", "[" and "]" in the names it looks up as wildcards: each is escaped,
// so that a command reaches exactly the entry meant ("[x].hds" is a valid FAT name).
std::string Escaped(std::string_view path) {
    // The backslash is escaped too, being the escape character itself. "[x].hds" becomes
    // "\[x\].hds"; a "/" passes unchanged and still separates folders.
    std::string out;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// An mtools argument for an existing entry: every component is looked up.
std::string LookupSpec(std::string_view path) {
    // "::" is mtools' name for the image given with -i, so "a[1]/b" becomes "::/a\[1\]/b".
    return "::/" + Escaped(path);
}

// An mtools argument for an entry to be made: the folders on the way are looked up, the last
// component is taken as it stands.
std::string CreateSpec(std::string_view path) {
    // "a[1]/b[2].hds" becomes "::/a\[1\]/b[2].hds": a backslash in the last component would be
    // taken as part of the new name, not as an escape.
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return "::/" + std::string(path);
    }
    return "::/" + Escaped(path.substr(0, slash)) + "/" + std::string(path.substr(slash + 1));
}

// Longer names come out of mattrib's listing cut short; their attributes are asked one by one.
constexpr size_t kListedNameBytes = 200;

// Folds A to Z only; other bytes, those of accented letters included, must be equal. Folding never
// changes the length, so names of different length can be turned away first.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Takes the letters in any order and skips spaces and unknown characters. Callers must cut the
// line before its path, or capitals in a file name would count: from "A  R  ::/SHARP.HDS" only the
// part before "::/" may come in.
uint32_t ParseAttributeLetters(std::string_view letters) {
    uint32_t bits = 0;
    for (char c : letters) {
        switch (c) {
            case 'A':
                bits |= plat::kFileAttrArchive;
                break;
            case 'S':
                bits |= plat::kFileAttrSystem;
                break;
            case 'H':
                bits |= plat::kFileAttrHidden;
                break;
            case 'R':
                bits |= plat::kFileAttrReadOnly;
                break;
            default:
                break;
        }
    }
    return bits;
}

// Names all four attributes, set or cleared, so the result does not depend on what the entry had
// before. Read-only alone gives "-a -h +r -s"; bits other than these four are ignored.
std::vector<std::string> AttributeArguments(uint32_t attributes) {
    return {(attributes & plat::kFileAttrArchive) ? "+a" : "-a",
            (attributes & plat::kFileAttrHidden) ? "+h" : "-h",
            (attributes & plat::kFileAttrReadOnly) ? "+r" : "-r",
            (attributes & plat::kFileAttrSystem) ? "+s" : "-s"};
}

// Drops empty lines and one trailing carriage return per line, so callers can match the rest of a
// line exactly.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Reads from a copy of the file taken when it was opened; later changes to the volume do not show
// in it.
class MemoryReader final : public plat::FileReader {
public:
    explicit MemoryReader(std::string data) : m_data(std::move(data)) {}
    FsResult Read(void* buffer, size_t size, size_t* got) override {
        // m_pos never passes the size, so the subtraction cannot wrap. With 10 bytes and a buffer
        // of 4 the reads give 4, 4, 2 and then 0: the end is told by kOk with nothing got.
        const size_t n = std::min(size, m_data.size() - m_pos);
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        *got = n;
        return FsResult::kOk;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
};

class FatDirectory;

// A file written into the volume at its commit, in one mcopy.
class FatWriter final : public plat::FileWriter {
public:
    FatWriter(FatVolume* volume, std::string path) : m_volume(volume), m_path(std::move(path)) {}
    // Only gathers the bytes. A writer dropped without a commit leaves the volume as it was.
    FsResult Write(const void* data, size_t size) override {
        m_data.append(static_cast<const char*>(data), size);
        return FsResult::kOk;
    }
    // Works once: m_done is set before the steps that can fail, so a commit that failed there
    // cannot be tried again and answers kUnavailable. A volume that was not accessible does not
    // use up the attempt.
    FsResult Commit(uint32_t attributes) override {
        if (m_done || !m_volume->IsAccessible()) {
            return FsResult::kUnavailable;
        }
        m_done = true;
        // The file count is taken first, so a write that the gate then refuses has still used one
        // of the files left.
        if (!m_volume->TakeFileWrite() ||
            !m_volume->PassGate(FatVolume::SectorCommand::kWrite, m_data.size())) {
            return FsResult::kFailed;
        }
        // The source "-" makes mcopy read standard input, which RunTool fills with m_data.
        if (m_volume->Mtools("mcopy", {"-", CreateSpec(m_path)}, m_data, nullptr) != 0) {
            return FsResult::kFailed;
        }
        // Attributes can be set only once the entry exists. It is now looked up rather than
        // created, hence LookupSpec where the copy used CreateSpec.
        std::vector<std::string> args = AttributeArguments(attributes);
        args.push_back(LookupSpec(m_path));
        if (m_volume->Mtools("mattrib", args, {}, nullptr) != 0) {
            (void)m_volume->Mtools("mdel", {LookupSpec(m_path)}, {}, nullptr);  // no half-made copy
            return FsResult::kFailed;
        }
        return FsResult::kOk;
    }

private:
    FatVolume* m_volume;
    std::string m_path;  // "a/b" from the root
    std::string m_data;
    bool m_done = false;
};

// One folder, known by its path alone. The methods that change an entry keep one order: name test,
// lookup by Find, check of the kind where it matters, gate, then the tool. A refused request
// therefore stops before the image is changed.
class FatDirectory final : public plat::Directory {
public:
    FatDirectory(FatVolume* volume, std::string path) : m_volume(volume), m_path(std::move(path)) {}

    // Works in passes: mdir gives names and kinds, then mattrib gives the attributes, matched back
    // by name. A failure in a later pass leaves entries already filled in, so callers must go by
    // the result and not by the list.
    FsResult List(std::vector<plat::DirEntry>* entries) override {
        entries->clear();
        if (!m_volume->IsAccessible()) {
            return FsResult::kUnavailable;
        }
        if (!m_volume->PassGate(FatVolume::SectorCommand::kRead, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        std::string out;
        // The folder's entries: with a trailing "/" mdir lists inside it, also when its name
        // is escaped.
        const std::string folder = m_path.empty() ? "::/" : LookupSpec(m_path) + "/";
        // With -b mdir prints one full path per line, and -a includes hidden entries.
        if (m_volume->Mtools("mdir", {"-a", "-b", folder}, {}, &out) != 0) {
            return FsResult::kFailed;
        }
        const std::string prefix = Prefix();
        for (const auto& line : Lines(out)) {
            // The printed paths are not escaped, so they are compared with Prefix and not with the
            // argument sent. In folder "a/b" the prefix is "::/a/b/", and "::/a/b/c.hds" leaves
            // "c.hds".
            if (line.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            plat::DirEntry e;
            e.name = line.substr(prefix.size());
            e.kind = plat::EntryKind::kFile;
            // A trailing "/" is what tells a folder from a file: "::/a/b/d/" leaves "d/", which
            // becomes the folder "d".
            if (!e.name.empty() && e.name.back() == '/') {
                e.name.pop_back();
                e.kind = plat::EntryKind::kFolder;
            }
            // "." and ".." are dropped, since a caller that walks down through the folders would
            // otherwise go round in circles.
            if (e.name.empty() || e.name == "." || e.name == "..") {
                continue;
            }
            entries->push_back(std::move(e));
        }
        if (entries->empty()) {
            return FsResult::kOk;
        }
        const std::string pattern = m_path.empty() ? "::/*" : LookupSpec(m_path) + "/*";
        if (m_volume->Mtools("mattrib", {pattern}, {}, &out) != 0) {
            return FsResult::kFailed;
        }
        for (const auto& line : Lines(out)) {
            // A line holds the attribute letters first and the path after them, so the place of
            // "::/" divides the two.
            const size_t at = line.find("::/");
            if (at == std::string::npos || line.compare(at, prefix.size(), prefix) != 0) {
                continue;
            }
            const std::string name = line.substr(at + prefix.size());
            for (auto& e : *entries) {
                // Names above the limit are passed over here and asked for in the next loop, so a
                // cut name cannot give its letters to the wrong entry.
                if (e.name == name && e.name.size() <= kListedNameBytes) {
                    e.attributes = ParseAttributeLetters(std::string_view(line).substr(0, at));
                }
            }
        }
        for (auto& e : *entries) {
            if (e.name.size() > kListedNameBytes) {
                // Asked by the whole name: the only line is this entry's.
                if (m_volume->Mtools("mattrib", {LookupSpec(Child(e.name))}, {}, &out) != 0) {
                    return FsResult::kFailed;
                }
                const auto lines = Lines(out);
                // No line, or a line without a path, fails the whole listing rather than reporting
                // attributes that were not read.
                const size_t at = lines.empty() ? std::string::npos : lines[0].find("::/");
                if (at == std::string::npos) {
                    return FsResult::kFailed;
                }
                e.attributes = ParseAttributeLetters(std::string_view(lines[0]).substr(0, at));
            }
        }
        // kFileAttrNormal stands only by itself, for a file without letters, while the directory
        // bit joins the others. A hidden folder gets hidden and directory; a file with "A" gets
        // archive alone.
        for (auto& e : *entries) {
            if (e.kind == plat::EntryKind::kFolder) {
                e.attributes |= plat::kFileAttrDirectory;
            } else if (e.attributes == 0) {
                e.attributes = plat::kFileAttrNormal;
            }
        }
        return FsResult::kOk;
    }

    // The path is built from e.name, the spelling found on the volume, and not from the caller's.
    // Prefix is compared byte for byte with mdir's lines, so a difference in case must not get
    // into m_path.
    FsResult OpenFolder(std::string_view name, std::unique_ptr<plat::Directory>* folder) override {
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r != FsResult::kOk) {
            return r;
        }
        if (e.kind != plat::EntryKind::kFolder) {
            return FsResult::kWrongType;
        }
        *folder = std::make_unique<FatDirectory>(m_volume, Child(e.name));
        return FsResult::kOk;
    }

    // A file or a folder of that name, in whatever ASCII case, gives kExists.
    FsResult CreateFolder(std::string_view name) override {
        if (!IsWritableName(name)) {
            return FsResult::kBadName;
        }
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r == FsResult::kOk) {
            return FsResult::kExists;
        }
        // Only kNotFound means that the name is free. Other results, such as a listing that
        // failed, go back to the caller instead of being taken for a free name.
        if (r != FsResult::kNotFound) {
            return r;
        }
        if (!m_volume->PassGate(FatVolume::SectorCommand::kWrite, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        return m_volume->Mtools("mmd", {CreateSpec(Child(name))}, {}, nullptr) == 0
                   ? FsResult::kOk
                   : FsResult::kFailed;
    }

    // The whole file is copied out here through mcopy's "-" target, so read errors show at the
    // opening and not in later Read calls.
    FsResult OpenFile(std::string_view name, std::unique_ptr<plat::FileReader>* reader) override {
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r != FsResult::kOk) {
            return r;
        }
        if (e.kind != plat::EntryKind::kFile) {
            return FsResult::kWrongType;
        }
        std::string data;
        // The gate comes after the copy because it is told the number of bytes, known only then.
        // When it refuses, the data is dropped and no reader is given.
        if (m_volume->Mtools("mcopy", {LookupSpec(Child(e.name)), "-"}, {}, &data) != 0 ||
            !m_volume->PassGate(FatVolume::SectorCommand::kRead, data.size())) {
            return FsResult::kFailed;
        }
        *reader = std::make_unique<MemoryReader>(std::move(data));
        return FsResult::kOk;
    }

    // Nothing is written yet: the entry appears at the writer's Commit, which also passes the gate
    // and the file count. Until then the name still counts as free.
    FsResult CreateFile(std::string_view name, std::unique_ptr<plat::FileWriter>* writer) override {
        if (!IsWritableName(name)) {
            return FsResult::kBadName;
        }
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r == FsResult::kOk) {
            return FsResult::kExists;  // FAT names ignore case: "A.HDS" is "a.hds"
        }
        if (r != FsResult::kNotFound) {
            return r;
        }
        *writer = std::make_unique<FatWriter>(m_volume, Child(name));
        return FsResult::kOk;
    }

    // Folders are refused with kWrongType; RemoveFolder is the way for those. The command gets
    // e.name, the volume's own spelling.
    FsResult DeleteFile(std::string_view name) override {
        if (!IsWritableName(name)) {
            return FsResult::kBadName;
        }
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r != FsResult::kOk) {
            return r;
        }
        if (e.kind != plat::EntryKind::kFile) {
            return FsResult::kWrongType;
        }
        if (!m_volume->PassGate(FatVolume::SectorCommand::kWrite, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        return m_volume->Mtools("mdel", {LookupSpec(Child(e.name))}, {}, nullptr) == 0
                   ? FsResult::kOk
                   : FsResult::kFailed;
    }

    // mrd does not remove a folder that still has entries, so that case comes back as kFailed and
    // the contents stay.
    FsResult RemoveFolder(std::string_view name) override {
        if (!IsWritableName(name)) {
            return FsResult::kBadName;
        }
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r != FsResult::kOk) {
            return r;
        }
        if (e.kind != plat::EntryKind::kFolder) {
            return FsResult::kWrongType;
        }
        if (!m_volume->PassGate(FatVolume::SectorCommand::kWrite, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        return m_volume->Mtools("mrd", {LookupSpec(Child(e.name))}, {}, nullptr) == 0
                   ? FsResult::kOk
                   : FsResult::kFailed;
    }

    // On failure the caller's value is left untouched. The bits are those List puts together, with
    // the directory or normal bit included.
    FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r == FsResult::kOk) {
            *attributes = e.attributes;
        }
        return r;
    }

    // Takes files and folders alike. Only the four attributes of AttributeArguments reach the
    // volume; a directory or normal bit in the value has no effect.
    FsResult SetAttributes(std::string_view name, uint32_t attributes) override {
        if (!IsWritableName(name)) {
            return FsResult::kBadName;  // mtools would rewrite the entry with its name cut
        }
        plat::DirEntry e;
        const FsResult r = Find(name, &e);
        if (r != FsResult::kOk) {
            return r;
        }
        if (!m_volume->PassGate(FatVolume::SectorCommand::kWrite, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        std::vector<std::string> args = AttributeArguments(attributes);
        args.push_back(LookupSpec(Child(e.name)));
        return m_volume->Mtools("mattrib", args, {}, nullptr) == 0 ? FsResult::kOk
                                                                   : FsResult::kFailed;
    }

    FsResult Flush() override {
        if (!m_volume->IsAccessible()) {
            return FsResult::kUnavailable;
        }
        // mtools writes through to the image at the end of every command.
        return m_volume->FlushFails() ? FsResult::kFailed : FsResult::kOk;
    }

private:
    // The path as mdir and mattrib print it, unescaped, for comparing with their lines. Arguments
    // for commands are made by LookupSpec and CreateSpec instead.
    std::string Prefix() const { return m_path.empty() ? "::/" : "::/" + m_path + "/"; }
    std::string Child(std::string_view name) const {
        return m_path.empty() ? std::string(name) : m_path + "/" + std::string(name);
    }

    // Lists the whole folder for one name, so its cost grows with the folder, and it passes List's
    // read gate. The name is tested first: a bad one gives kBadName even when the volume is not
    // accessible.
    FsResult Find(std::string_view name, plat::DirEntry* found) {
        if (!IsFatName(name)) {
            return FsResult::kBadName;
        }
        std::vector<plat::DirEntry> entries;
        const FsResult r = List(&entries);
        if (r != FsResult::kOk) {
            return r;
        }
        for (auto& e : entries) {
            if (SameNameIgnoringCase(e.name, name)) {
                *found = std::move(e);
                return FsResult::kOk;
            }
        }
        return FsResult::kNotFound;
    }

    // Not owned; the volume must outlive the folder and the writers made from it.
    FatVolume* m_volume;
    std::string m_path;  // "" for the root, else "a/b" of names read from the volume
};

// Keeps one root folder open for its whole life, so the reference that Root returns is valid as
// long as this object is.
class SimVolumeFiles final : public plat::VolumeFiles {
public:
    explicit SimVolumeFiles(FatVolume* volume) : m_volume(volume), m_root(volume->OpenRoot()) {}
    plat::Directory& Root() override { return *m_root; }
    FsResult Flush() override { return m_root->Flush(); }
    // The gate is asked only while the volume is accessible. Otherwise the call goes straight on
    // to FatVolume::QuerySpace, which answers kUnavailable rather than the gate's kFailed.
    FsResult QuerySpace(plat::VolumeSpace* space) override {
        if (m_volume->IsAccessible() &&
            !m_volume->PassGate(FatVolume::SectorCommand::kRead, FatVolume::kGateSectorBytes)) {
            return FsResult::kFailed;
        }
        return m_volume->QuerySpace(space);
    }

private:
    FatVolume* m_volume;
    std::unique_ptr<plat::Directory> m_root;
};

}  // namespace

// Returns the first executable match, with the folders of PATH ahead of the two fixed ones, or ""
// when there is none. Empty parts of PATH are skipped, not read as the current folder.
std::string FindTool(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream s(path);
        std::string dir;
        while (std::getline(s, dir, ':')) {
            if (!dir.empty()) {
                dirs.push_back(dir);
            }
        }
    }
    // mkfs.fat and fsck.fat live in the administrator's folders, often not on a user's PATH.
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Runs a tool to its end and returns what WaitChild gives, or -1 when it could not be started. In
// that second case output is not touched.
int RunTool(const std::vector<std::string>& argv, std::string_view input, std::string* output) {
    if (argv.empty()) {
        return -1;
    }
    const std::string path = FindTool(argv[0]);
    if (path.empty()) {
        return -1;
    }
    // The input goes through a memory file, not a pipe: a tool that stops reading early then
    // cannot stop this process with SIGPIPE.
    Fd in(memfd_create("krvx-tool-input", MFD_CLOEXEC));
    if (in.Get() < 0) {
        return -1;
    }
    // One write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = write(in.Get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The child shares this descriptor's position. Without the rewind it would start at the end of
    // the input and read nothing.
    if (lseek(in.Get(), 0, SEEK_SET) != 0) {
        return -1;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    plat::ChildSpec spec;
    spec.path = path;
    spec.argv = argv;
    spec.argv[0] = path;
    spec.environment = ToolEnvironment();
    spec.stdinFd = in.Get();
    spec.stdoutFd = writeEnd.Get();
    pid_t pid = -1;
    const int spawned = plat::SpawnChild(spec, &pid);
    // This process must give up its write end before reading: while it holds one, the pipe never
    // reports its end and the loop below would wait forever.
    writeEnd.Reset();
    if (spawned != 0) {
        return -1;
    }
    std::string collected;
    char buffer[4096];
    for (;;) {
        // The output is read to its end before the child is waited for. In the other order a child
        // blocked on a full pipe and a parent waiting for its exit would hold each other up.
        const ssize_t n = read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        collected.append(buffer, static_cast<size_t>(n));
    }
    const int status = plat::WaitChild(pid);
    // Handed over whatever the status is, so a caller can quote what a failed tool printed.
    if (output) {
        *output = std::move(collected);
    }
    return status;
}

// Replaces an image already there. mkfs.fat takes the size in blocks of 1024 bytes, so 33554432
// bytes become 32768 and a remainder below 1024 is dropped.
bool MakeFatImage(const std::filesystem::path& image, uint64_t sizeBytes, int fatBits,
                  std::string* error) {
    std::error_code ec;
    // The error is ignored, since a missing old image is the usual case. The removal comes first
    // because -C creates the file itself.
    std::filesystem::remove(image, ec);
    std::string out;
    const int status = RunTool({"mkfs.fat", "-C", "-F", std::to_string(fatBits), image.string(),
                                std::to_string(sizeBytes / 1024)},
                               {}, &out);
    if (status != 0 && error) {
        *error = "mkfs.fat exited with " + std::to_string(status) + ": " + out;
    }
    return status == 0;
}

// An image that cannot be opened or is shorter than the first sector gives no offset, the same
// answer as one without a FAT volume.
std::optional<uint64_t> FindFatVolumeOffset(const std::filesystem::path& image,
                                            uint32_t sectorSize) {
    uint8_t first[kFirstSectorBytes] = {};
    std::ifstream in(image, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(first), sizeof first)) {
        return std::nullopt;
    }
    return FindFatVolumeOffset(first, sectorSize);
}

// Gives 0 when the sector is itself a FAT boot sector, else the start of the first partition of a
// FAT type. A partition starting at sector 2048 with 512-byte sectors gives 1048576.
std::optional<uint64_t> FindFatVolumeOffset(const uint8_t (&s)[kFirstSectorBytes],
                                            uint32_t sectorSize) {
    constexpr size_t kPartitionTable = 0x1BE;
    constexpr size_t kPartitionEntryBytes = 16;
    constexpr int kPartitionEntries = 4;
    // Boot sectors and partition tables both end in these two bytes, so they rule out other data
    // but do not tell the two apart.
    if (s[510] != 0x55 || s[511] != 0xAA) {
        return std::nullopt;
    }
    const auto le16 = [&](size_t at) { return static_cast<uint32_t>(s[at] | (s[at + 1] << 8)); };
    const auto le32 = [&](size_t at) {
        return le16(at) | (static_cast<uint32_t>(le16(at + 2)) << 16);
    };
    // A boot sector: a jump, a power-of-two sector size and a FAT type text.
    const bool jump = s[0] == 0xEB || s[0] == 0xE9;
    // A power of two shares no bit with the number below it: 512 & 511 is 0 and passes, 768 & 767
    // is 512 and fails.
    const uint32_t bytesPerSector = le16(11);
    const bool sectorOk = bytesPerSector >= 512 && bytesPerSector <= 4096 &&
                          (bytesPerSector & (bytesPerSector - 1)) == 0;
    // The type text lies at 0x36 on FAT12 and FAT16 and at 0x52 on FAT32.
    const bool fatText =
        std::memcmp(s + 0x36, "FAT", 3) == 0 || std::memcmp(s + 0x52, "FAT", 3) == 0;
    // Must come before the partition table is read: in a boot sector the bytes at that place are
    // not partition entries and could look like one.
    if (jump && sectorOk && fatText) {
        return 0;
    }
    for (int i = 0; i < kPartitionEntries; ++i) {
        // Within an entry the type is at byte 4 and the first sector, as a 32-bit number, at byte
        // 8.
        const size_t e = kPartitionTable + kPartitionEntryBytes * i;
        switch (s[e + 4]) {
            case 0x01:  // FAT12
            case 0x04:  // FAT16 below 32 MiB
            case 0x06:  // FAT16
            case 0x0B:  // FAT32
            case 0x0C:  // FAT32, LBA
            case 0x0E:  // FAT16, LBA
                return static_cast<uint64_t>(le32(e + 8)) * sectorSize;
            default:
                break;
        }
    }
    return std::nullopt;
}

// With -n fsck.fat changes nothing on the image. The report is filled in on failure too, which is
// when it is of use.
bool CheckFatImage(const std::filesystem::path& image, std::string* report) {
    std::string out;
    const int status = RunTool({"fsck.fat", "-n", image.string()}, {}, &out);
    if (report) {
        *report = out;
    }
    return status == 0;
}

// byteOffset is where the volume begins in the image, as FindFatVolumeOffset gives it; 0 means
// that the image is the bare volume.
FatVolume::FatVolume(std::filesystem::path image, uint64_t byteOffset)
    : m_image(std::move(image)), m_offset(byteOffset) {}

// The folder gets a plain pointer to this object and must not be used after it is gone.
std::unique_ptr<plat::Directory> FatVolume::OpenRoot() {
    return std::make_unique<FatDirectory>(this, std::string());
}

namespace {

// The FAT of a data area of this many clusters, as every FAT driver tells FAT12, FAT16 and
// FAT32 apart.
constexpr uint32_t kMaxFat12Clusters = 4084;
constexpr uint32_t kMaxFat16Clusters = 65524;
// The top four bits of a FAT32 entry are reserved and not part of its value, so they must not make
// a free cluster look used.
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
constexpr uint32_t kFirstDataCluster = 2;
// FAT bytes read at once while the free clusters are counted.
constexpr size_t kFatChunkBytes = 64 * 1024;

}  // namespace

// Reads the image directly, without a tool: the boot sector gives the layout, then the zero
// entries of the first FAT are counted as free clusters. space is written only on success.
FsResult FatVolume::QuerySpace(plat::VolumeSpace* space) {
    if (!IsAccessible()) {
        return FsResult::kUnavailable;
    }
    std::ifstream in(m_image, std::ios::binary);
    uint8_t boot[512] = {};
    in.seekg(static_cast<std::streamoff>(m_offset));
    if (!in.read(reinterpret_cast<char*>(boot), sizeof boot)) {
        return FsResult::kFailed;
    }
    std::optional<plat::VolumeSpace> found = plat::FatVolumeSpace(boot, sizeof boot);
    if (!found) {
        return FsResult::kFailed;
    }
    const uint32_t reserved = boot[14] | (boot[15] << 8);
    // The 16-bit FAT size is zero on FAT32, where the 32-bit field at byte 36 holds it instead.
    const uint32_t fat16Sectors = boot[22] | (boot[23] << 8);
    const uint32_t fatSectors = fat16Sectors != 0 ? fat16Sectors
                                                  : boot[36] | (boot[37] << 8) | (boot[38] << 16) |
                                                        (uint32_t{boot[39]} << 24);
    // With the volume at 1048576 and 32 reserved sectors of 512 bytes, the first FAT starts at
    // 1048576 + 16384 = 1064960.
    const uint64_t fatStart = m_offset + uint64_t{reserved} * found->bytesPerSector;
    const uint32_t clusters = found->totalClusters;
    const int bits = clusters <= kMaxFat12Clusters ? 12 : clusters <= kMaxFat16Clusters ? 16 : 32;
    // Entries 0 and 1 are reserved; the data area's clusters are 2 .. clusters + 1.
    const uint64_t entries = uint64_t{clusters} + kFirstDataCluster;
    // Rounded up to whole bytes, which matters for 12-bit entries: 101 clusters make 103 entries,
    // 1236 bits, and so 155 bytes. The last entry's byte pair then still lies inside the buffer.
    const uint64_t fatBytes = (entries * bits + 7) / 8;
    if (fatBytes > uint64_t{fatSectors} * found->bytesPerSector) {
        return FsResult::kFailed;  // a FAT too small for its clusters: no volume to trust
    }
    std::vector<uint8_t> fat(fatBytes);
    in.seekg(static_cast<std::streamoff>(fatStart));
    for (uint64_t at = 0; at < fatBytes; at += kFatChunkBytes) {
        const uint64_t n = std::min<uint64_t>(kFatChunkBytes, fatBytes - at);
        if (!in.read(reinterpret_cast<char*>(fat.data() + at), static_cast<std::streamsize>(n))) {
            return FsResult::kFailed;
        }
    }
    uint32_t free = 0;
    for (uint64_t c = kFirstDataCluster; c < entries; ++c) {
        uint32_t value = 0;
        // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and takes the low 12 bits
        // of the pair; entry 3 starts at byte 4 and takes the high 12.
        if (bits == 12) {
            const uint64_t at = c + c / 2;
            const uint32_t pair = fat[at] | (uint32_t{fat[at + 1]} << 8);
            value = (c & 1) ? pair >> 4 : pair & 0xFFF;
        } else if (bits == 16) {
            value = fat[2 * c] | (uint32_t{fat[2 * c + 1]} << 8);
        } else {
            const uint8_t* p = &fat[4 * c];
            value =
                (p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24)) &
                kFat32EntryMask;
        }
        if (value == 0) {
            ++free;
        }
    }
    found->freeClusters = free;
    *space = std::move(*found);
    return FsResult::kOk;
}

// A negative count means no limit. With 2 left, two calls succeed and the third is refused, as are
// those after it.
bool FatVolume::TakeFileWrite() {
    if (m_filesLeft < 0) {
        return true;
    }
    if (m_filesLeft == 0) {
        return false;
    }
    --m_filesLeft;
    return true;
}

// Runs one tool on this volume and returns RunTool's status, so 0 means success. A volume inside a
// partition is addressed as the image path, "@@" and the byte offset, such as "@@1048576".
int FatVolume::Mtools(const std::string& tool, const std::vector<std::string>& args,
                      std::string_view input, std::string* output) {
    std::string spec = m_image.string();
    if (m_offset != 0) {
        spec += "@@" + std::to_string(m_offset);
    }
    std::vector<std::string> argv{tool, "-i", spec};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, input, output);
}

// Makes the path from the top down: "a/b/c" makes "a", "a/b" and "a/b/c". The result is that of
// the last step, and an empty path has no step and succeeds.
bool FatVolume::MakeFolder(std::string_view path) {
    std::string sofar;
    std::stringstream s{std::string(path)};
    std::string part;
    bool ok = true;
    while (std::getline(s, part, '/')) {
        sofar += sofar.empty() ? part : "/" + part;
        // There already is fine: -D s skips a clash.
        ok = Mtools("mmd", {"-D", "s", CreateSpec(sofar)}, {}, nullptr) == 0;
        // When mmd reports an error the folder may still be there, so being able to list it counts
        // as success.
        if (!ok) {
            std::string out;
            ok = Mtools("mdir", {"-a", "-b", LookupSpec(sofar) + "/"}, {}, &out) == 0;
        }
    }
    return ok;
}

// Makes the folders on the way, copies the content in and sets the attributes. It calls the tools
// directly, so neither the gate nor the file count applies. A failure at the last step leaves the
// file in place.
bool FatVolume::Plant(std::string_view path, std::string_view content, uint32_t attributes) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && !MakeFolder(path.substr(0, slash))) {
        return false;
    }
    if (Mtools("mcopy", {"-", CreateSpec(path)}, content, nullptr) != 0) {
        return false;
    }
    std::vector<std::string> args = AttributeArguments(attributes);
    args.push_back(LookupSpec(path));
    return Mtools("mattrib", args, {}, nullptr) == 0;
}

// An empty file gives an empty string; nullopt means that the copy failed.
std::optional<std::string> FatVolume::ReadFile(std::string_view path) {
    std::string data;
    if (Mtools("mcopy", {LookupSpec(path), "-"}, {}, &data) != 0) {
        return std::nullopt;
    }
    return data;
}

// Gives just the bits that mattrib shows as letters. Unlike the listing of a folder, it adds no
// directory or normal bit, so an entry without letters gives 0.
std::optional<uint32_t> FatVolume::Attributes(std::string_view path) {
    std::string out;
    if (Mtools("mattrib", {LookupSpec(path)}, {}, &out) != 0) {
        return std::nullopt;
    }
    const auto lines = Lines(out);
    if (lines.empty()) {
        return std::nullopt;
    }
    const size_t at = lines[0].find("::/");
    return ParseAttributeLetters(std::string_view(lines[0]).substr(0, at));
}

// Lists the whole tree, as "-/" makes mdir go into the subfolders. Paths come without the leading
// "::/", and folders keep their trailing "/". An empty result can mean an empty volume or a failed
// run.
std::vector<std::string> FatVolume::ListAll() {
    std::string out;
    std::vector<std::string> paths;
    if (Mtools("mdir", {"-a", "-b", "-/", "::/"}, {}, &out) != 0) {
        return paths;
    }
    for (const auto& line : Lines(out)) {
        if (line.compare(0, 3, "::/") == 0) {
            paths.push_back(line.substr(3));
        }
    }
    return paths;
}

// Requests about the host go on to m_host; without one there is no base folder, and HostBasePath
// is empty.
plat::FsResult SimFileAccess::OpenHostBase(std::unique_ptr<plat::Directory>* base) {
    return m_host ? m_host->OpenHostBase(base) : FsResult::kUnavailable;
}

std::wstring SimFileAccess::HostBasePath() const {
    return m_host ? m_host->HostBasePath() : std::wstring();
}

// PassOpen is asked last, so only for a volume that is present and accessible. An unknown letter,
// an inaccessible volume and a refused opening give the same result, and the caller cannot tell
// them apart.
plat::FsResult SimFileAccess::OpenVolume(wchar_t driveLetter,
                                         std::unique_ptr<plat::VolumeFiles>* volume) {
    const auto it = m_volumes.find(driveLetter);
    if (it == m_volumes.end() || !it->second->IsAccessible() || !it->second->PassOpen()) {
        return FsResult::kUnavailable;
    }
    *volume = std::make_unique<SimVolumeFiles>(it->second);
    return FsResult::kOk;
}

}  // namespace sim
