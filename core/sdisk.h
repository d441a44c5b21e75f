#pragma once
// The FAT layout of one data volume of the player: the cylinder/head/sector geometry, the FAT
// type and cluster size, and the records the formatter writes (master boot record, boot sector,
// FSInfo and the sector behind it, the first bytes of every FAT). Pure computation: everything
// happens in the constructor, whose result is the object's last error.
#include <cstdint>
#include <string>

#include "core/base.h"
#include "core/byte_array.h"

// FAT types of m_fatType.
enum : uint16_t { kFatTypeFat16 = 1, kFatTypeFat32 = 2, kFatTypeNone = 255 };

// Fixed layout values both the layout and the formatter rely on.
inline constexpr uint32_t kSDiskRecordSize = 512;
inline constexpr uint32_t kVolumeLabelSize = 11;
inline constexpr uint16_t kFat16RootEntries = 1024;
inline constexpr uint16_t kFat16ReservedSectors = 1;
inline constexpr uint16_t kFat32ReservedSectors = 32;
inline constexpr uint32_t kFat32BackupBootSector = 6;
inline constexpr uint8_t kPartitionTypeFat16 = 0x06;
inline constexpr uint8_t kPartitionTypeFat32 = 0x0B;
// Offset of partition entry 1 in the master boot record.
inline constexpr uint32_t kMbrPartitionEntry = 446;
// 1024 cylinders x 256 heads x 63 sectors: the largest device the classic geometry search
// covers. Larger devices get the conventional 255 heads x 63 sectors translation instead.
inline constexpr uint32_t kLargeDiskSectors = 0xFC0000;

struct CKrDiskGeometry {
    uint32_t totalSectors = 0;  // the device's sector count
    uint16_t heads = 0;
    uint8_t sectorsPerTrack = 0;
    uint32_t cylinders = 0;        // above 1024 only for large devices
    uint32_t trailingSectors = 0;  // totalSectors - geometrySectors: in no partition
    uint32_t geometrySectors = 0;  // cylinders x heads x sectorsPerTrack
};

// A cylinder/head/sector address as the partition entry stores it.
struct CKrChsAddress {
    uint32_t cylinder = 0;
    uint8_t head = 0;
    uint8_t sector = 0;
};

class CKrSDisk : public CKrBase {
public:
    // label/labelLength: the volume label (at most 11 bytes are used; shorter labels are padded
    // with spaces). preferredFatType: the configuration's file-system choice (0 none, 1 FAT16,
    // 2 FAT32), honoured from 256 MiB up.
    CKrSDisk(uint32_t sectorCount, uint32_t sectorSize, const char* label, uint32_t labelLength,
             uint8_t preferredFatType, std::string name = "CKrDisk");

    const uint8_t* GetMbr() const { return m_mbr; }
    const uint8_t* GetBootSector() const { return m_bootSector; }
    uint32_t GetRootDirSectorCount() const { return m_rootDirSectors; }
    uint32_t GetTrailingSectorCount() const { return m_geometry.trailingSectors; }
    const CKrDiskGeometry& GetGeometry() const { return m_geometry; }
    // The 11 label bytes of the boot sector and of the root directory's label entry.
    const uint8_t* GetVolumeLabel() const { return m_volumeLabel; }
    // False when no label was given: then the root directory carries no label entry.
    bool HasVolumeLabel() const { return m_hasVolumeLabel; }

    // Writes entries 0 and 1 (FAT32: and the end of the root directory's chain) at the start
    // of the first sector of a FAT copy.
    [[nodiscard]] int FillFirstFatSector(CKrByteArray* sector) const;

    // (c * heads + h) * sectorsPerTrack + s == target, for 1 <= target <= geometry sectors;
    // -34 outside. Cylinders past 1023 are left for the caller to cap.
    [[nodiscard]] static int LbaToChs(const CKrDiskGeometry& geometry, CKrChsAddress* chs,
                                      uint32_t target);

    uint32_t m_sectorCount = 0;
    uint32_t m_sectorSize = 0;
    uint8_t m_mbr[kSDiskRecordSize] = {};
    uint8_t m_bootSector[kSDiskRecordSize] = {};
    uint8_t m_fsInfo[kSDiskRecordSize] = {};
    uint8_t m_fsInfoNext[kSDiskRecordSize] = {};
    uint32_t m_rootDirSectors = 0;
    CKrDiskGeometry m_geometry;
    uint16_t m_fatType = kFatTypeNone;

private:
    [[nodiscard]] int ComputeGeometry();
    [[nodiscard]] int BuildBootSector();
    [[nodiscard]] int BuildMbr();
    void FillBootSectorFields(uint32_t volumeSectors);
    void SetFatSize(uint32_t volumeSectors, uint32_t sectorsPerCluster);

    uint8_t m_volumeLabel[kVolumeLabelSize] = {};
    bool m_hasVolumeLabel = false;
};

namespace kr_sdisk_detail {
// The bounds of the geometry search; the layout uses 1024 cylinders, 256 heads and 63 sectors
// per track. Tests pass small bounds to compare the search against a plain walk of every triple.
struct GeometryLimits {
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectorsPerTrack;
};
// Finds the geometry for a device of `sectorCount` sectors: an exact product with an even
// sectors-per-track count if one exists, else the triple just before the first product that
// reaches the count with the smallest shortfall (a second pass allows odd counts). 0 or -33.
[[nodiscard]] int SearchGeometry(uint32_t sectorCount, const GeometryLimits& limits,
                                 uint32_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack);
}  // namespace kr_sdisk_detail
