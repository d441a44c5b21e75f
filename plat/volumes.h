#pragma once
// The volume namespace: drive letters, their kinds, the mask of letters in use, and for each
// letter one record that says which disk and volume it stands for. A letter is resolved once
// and the same record serves the volume search, the transport and the formatter, so that
// "volume i" always means the same disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

enum class DriveKind { NoRootDir, Removable, Fixed, Other };

// Host, channel, target and LUN of a SCSI disk (-1 when unknown).
struct ScsiAddress {
    int host = -1;
    int channel = -1;
    int target = -1;
    int lun = -1;
    bool operator==(const ScsiAddress&) const = default;
};

struct VolumeRecord {
    wchar_t letter = 0;
    DriveKind kind = DriveKind::NoRootDir;
    std::string wholeDiskNode;  // e.g. "/dev/sdb": SCSI requests and the physical drive
    std::string volumeNode;     // e.g. "/dev/sdb1", or the whole disk when it has no partitions
    ScsiAddress address;
    std::filesystem::path mountPoint;  // empty when the volume is not mounted
    int physicalDrive = -1;            // the physical drive number of the whole disk
    bool operator==(const VolumeRecord&) const = default;
};

class VolumeNamespace {
public:
    virtual ~VolumeNamespace() = default;
    // Bit n set: letter 'A' + n is in use.
    virtual uint32_t LogicalDriveMask() = 0;
    virtual DriveKind DriveType(wchar_t letter) = 0;
    // The record of a letter in use; nullopt for a free letter.
    virtual std::optional<VolumeRecord> Resolve(wchar_t letter) = 0;
    // Where the volume's files are reached ("%c:\" on the original platform); nullopt when the
    // letter is free or the volume has no file system mounted.
    virtual std::optional<std::filesystem::path> RootPath(wchar_t letter) = 0;
    // The name the system gives the volume's file system: "FAT" (FAT12 and FAT16), "FAT32", or
    // empty when the letter is free, the volume holds no FAT file system the system knows, or
    // it cannot be read.
    virtual std::wstring FileSystemName(wchar_t letter) {
        (void)letter;
        return {};
    }
    // The serial number of the USB device that carries the letter's disk, the string of its
    // device descriptor; empty when the letter is free, its disk is on no USB device, or the
    // device has no serial number. Any thread.
    virtual std::string UsbSerialNumber(wchar_t letter) {
        (void)letter;
        return {};
    }
};

// The process's volume namespace (plat/services.h): no letters until a backend is installed.
VolumeNamespace& CurrentVolumes();

// The file-system name of a FAT boot sector ("FAT" or "FAT32"), from its BIOS parameter block:
// a FAT32 block keeps its FAT size in the 32-bit field only. Empty for anything that is no
// FAT boot sector (or fewer than 512 bytes).
std::wstring FatFileSystemName(const uint8_t* bootSector, size_t length);

inline uint32_t LetterBit(wchar_t letter) {
    return (letter >= L'A' && letter <= L'Z') ? (1u << (letter - L'A')) : 0u;
}

}  // namespace plat
