#pragma once
// The MBR partition table as bytes: a partition layout written into the first sector of a disk
// and read back from it. The Linux block devices and the simulated player share it, so that
// both put the same bytes on a disk.
#include <cstdint>

#include "plat/block_device.h"

namespace plat {

inline constexpr uint32_t kMbrBytes = 512;

// Writes a partition layout into a 512-byte MBR (bytes 0-439 kept, signature at 440, the four
// entries, 55 AA), with CHS fields from the geometry.
void WriteLayoutToMbr(const DriveLayout& layout, const DiskGeometry& geometry,
                      uint8_t mbr[kMbrBytes]);
// Reads the four MBR entries into a layout (false without 55 AA).
[[nodiscard]] bool ReadLayoutFromMbr(const uint8_t mbr[kMbrBytes], uint32_t bytesPerSector,
                                     DriveLayout* layout);

}  // namespace plat
