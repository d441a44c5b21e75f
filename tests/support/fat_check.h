#pragma once
// Independent checks of FAT volumes: fsck.fat (dosfstools) and mtools read a disk image file
// the way a host would. The tools run as child processes with an argument vector (never through
// a shell), their output captured. Also a plain assembler that lays a computed layout into a
// sparse image file, so that the layout can be checked without the formatter.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class CKrSDisk;

namespace krtest {

struct ToolResult {
    int exitCode = -1;   // the tool's exit status; -1 when it could not be started
    std::string output;  // stdout and stderr together
};

// Runs `argv[0]` (looked up in PATH, then /usr/sbin and /sbin) with the arguments, with
// MTOOLS_SKIP_CHECK=1 in its environment.
ToolResult RunTool(const std::vector<std::string>& argv);
// The full path of a tool, or empty when it is not installed.
std::string FindTool(const std::string& name);
// True when fsck.fat, mdir, mlabel and mcopy are all installed.
bool FatToolsAvailable();

// A temporary folder that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Partition entry 1 of the master boot record of an image.
struct PartitionEntry {
    uint8_t type = 0;
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;
};
bool ReadPartitionEntry(const std::filesystem::path& image, PartitionEntry* entry);

// Creates a sparse image of `sectorCount * sectorSize` bytes and writes into it what a format
// with this layout puts on the disk: MBR, boot sector (and the FAT32 reserved sectors with their
// backups), the first sector of every FAT copy and the root directory's label entry.
bool WriteLayoutImage(const CKrSDisk& disk, const std::filesystem::path& image);

// Copies `length` bytes from `offset` of `from` into a new sparse file `to`, copying only the
// regions that hold data.
bool CopySparseRange(const std::filesystem::path& from, uint64_t offset, uint64_t length,
                     const std::filesystem::path& to);

// fsck.fat -n -v of the first partition of a disk image (fsck.fat reads no partition table, so
// the partition is copied out first into `scratch`).
ToolResult FsckPartition(const std::filesystem::path& image, uint32_t sectorSize,
                         const std::filesystem::path& scratch);

// mtools on the first partition of a disk image ("image@@offset").
std::string MtoolsTarget(const std::filesystem::path& image, uint32_t sectorSize);
ToolResult MtoolsLabel(const std::filesystem::path& image, uint32_t sectorSize);
ToolResult MtoolsDir(const std::filesystem::path& image, uint32_t sectorSize);
ToolResult MtoolsCopyIn(const std::filesystem::path& image, uint32_t sectorSize,
                        const std::filesystem::path& hostFile, const std::string& name);
ToolResult MtoolsCopyOut(const std::filesystem::path& image, uint32_t sectorSize,
                         const std::string& name, const std::filesystem::path& hostFile);

// Copies what a format wrote from a disk (read through `read`) into a sparse image file of
// `diskBytes`: everything from sector 0 to the end of the root directory, found from the MBR and
// boot sector on the disk, and the sectors behind the partition. The data area is left out: it
// is large and a format does not touch it.
using DiskReader = std::function<bool(uint64_t offset, uint8_t* out, uint64_t length)>;
bool DumpFormattedDisk(const DiskReader& read, uint64_t diskBytes, uint32_t sectorSize,
                       const std::filesystem::path& image);

// Reads a whole host file (empty when it cannot be read).
std::string ReadHostFile(const std::filesystem::path& file);
bool WriteHostFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace krtest
