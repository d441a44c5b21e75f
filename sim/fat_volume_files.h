#pragma once
// The file view of a simulated player's data volume. It works on the volume's own bytes (a
// FAT16 or FAT32 image, alone or at an offset inside a drive image) through mtools, so that
// what the program copies onto the player really is in its FAT volume, and fsck.fat and mtools
// can check it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file_access.h"

namespace sim {

// The full path of a program on PATH or in /usr/sbin, /sbin; empty when it is not installed.
std::string FindTool(const std::string& name);

// Runs a program found on PATH (or in /usr/sbin, /sbin) directly, never through a shell, with
// `input` as its standard input; its standard output goes to *output when given, its errors
// nowhere. Returns the exit status, -1 when it could not run.
[[nodiscard]] int RunTool(const std::vector<std::string>& argv, std::string_view input,
                          std::string* output);

// A new FAT image of `sizeBytes` (replacing any file there) made by mkfs.fat; fatBits 16 or 32.
bool MakeFatImage(const std::filesystem::path& image, uint64_t sizeBytes, int fatBits,
                  std::string* error);
// Where the FAT volume of a drive image starts: 0 when the image begins with a FAT boot
// sector, the first FAT partition's start when it begins with a partition table; nullopt when
// it holds neither.
std::optional<uint64_t> FindFatVolumeOffset(const std::filesystem::path& image,
                                            uint32_t sectorSize = 512);
// The same from the image's first bytes.
inline constexpr size_t kFirstSectorBytes = 512;
std::optional<uint64_t> FindFatVolumeOffset(const uint8_t (&firstSector)[kFirstSectorBytes],
                                            uint32_t sectorSize = 512);
// fsck.fat -n of the image: true when it finds nothing to mend; its report in *report.
bool CheckFatImage(const std::filesystem::path& image, std::string* report);

class FatVolume {
public:
    explicit FatVolume(std::filesystem::path image, uint64_t byteOffset = 0);

    // A locked volume cannot be reached for files, as on the player.
    void SetLocked(bool locked) { m_locked = locked; }
    bool IsLocked() const { return m_locked; }
    // Fault: the volume cannot be opened for files at all.
    void SetOpenable(bool openable) { m_openable = openable; }
    // Fault: after `files` more files were written, every further file fails (a full
    // volume); -1 ends the fault.
    void FailFilesAfter(int files) { m_filesLeft = files; }
    // Fault: the flush fails.
    void SetFlushFails(bool fails) { m_flushFails = fails; }

    bool IsAccessible() const { return m_openable && !m_locked; }

    // The device under the volume. Every file operation moves its sectors through it first (a
    // READ(10) or WRITE(10) of about `bytes`), and opening the volume for files asks whether it
    // is ready (TEST UNIT READY) and reads its boot sector; a command the gate fails fails the
    // operation as a medium error (kFailed) and the open as a volume that cannot be mounted
    // (kUnavailable). Without a gate every command goes through.
    enum class SectorCommand { kTestUnitReady, kRead, kWrite };
    using SectorGate = std::function<bool(SectorCommand command, uint64_t bytes)>;
    void SetSectorGate(SectorGate gate) { m_gate = std::move(gate); }
    bool PassGate(SectorCommand command, uint64_t bytes) const {
        return !m_gate || m_gate(command, bytes);
    }
    // The commands of opening the volume for files.
    bool PassOpen() const {
        return PassGate(SectorCommand::kTestUnitReady, 0) &&
               PassGate(SectorCommand::kRead, kGateSectorBytes);
    }
    // What a gate is told for an operation on a few sectors (a folder, an entry).
    static constexpr uint64_t kGateSectorBytes = 512;

    // The root folder, whether or not the volume is accessible at this moment (each operation
    // answers kUnavailable while it is not).
    std::unique_ptr<plat::Directory> OpenRoot();

    // For tests, straight through mtools: plants a file (path "x.hds/y.hds", folders made on
    // the way) with its FAT attributes, reads one back, reads its attributes.
    bool Plant(std::string_view path, std::string_view content, uint32_t attributes);
    bool MakeFolder(std::string_view path);
    std::optional<std::string> ReadFile(std::string_view path);
    std::optional<uint32_t> Attributes(std::string_view path);
    // Every path on the volume ("a.hds", "x.hds/", "x.hds/y.hds"), as mdir lists them.
    std::vector<std::string> ListAll();

    // Its file system and size, read from its boot sector and its first FAT (free clusters are
    // counted there, as the system does when it mounts the volume); kUnavailable while the
    // volume cannot be reached, kFailed when it holds no readable FAT file system.
    plat::FsResult QuerySpace(plat::VolumeSpace* space);

    const std::filesystem::path& Image() const { return m_image; }
    uint64_t ByteOffset() const { return m_offset; }
    // The volume moved (a new format put it at another offset, or into another file); the
    // faults set on it stay.
    void SetImage(std::filesystem::path image, uint64_t byteOffset) {
        m_image = std::move(image);
        m_offset = byteOffset;
    }

    // Runs an mtools program on this volume: `tool` -i <image> args...
    [[nodiscard]] int Mtools(const std::string& tool, const std::vector<std::string>& args,
                             std::string_view input, std::string* output);
    // Called when a file is written: false when the fault says it fails.
    bool TakeFileWrite();
    bool FlushFails() const { return m_flushFails; }

private:
    std::filesystem::path m_image;
    uint64_t m_offset;
    bool m_locked = false;
    bool m_openable = true;
    bool m_flushFails = false;
    int m_filesLeft = -1;
    SectorGate m_gate;
};

// File access with the host's base folder of a real backend and the players' volumes from
// FAT images, by drive letter.
class SimFileAccess final : public plat::FileAccess {
public:
    explicit SimFileAccess(plat::FileAccess* host) : m_host(host) {}
    void AddVolume(wchar_t letter, FatVolume* volume) { m_volumes[letter] = volume; }

    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override;
    std::wstring HostBasePath() const override;
    plat::FsResult OpenVolume(wchar_t driveLetter,
                              std::unique_ptr<plat::VolumeFiles>* volume) override;

private:
    plat::FileAccess* m_host;
    std::map<wchar_t, FatVolume*> m_volumes;
};

}  // namespace sim
