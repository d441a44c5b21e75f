/*
 * Converts between a partition layout in bytes and the sector-based table of an MBR buffer
 * supplied by the caller. Writing fills the LBA fields and, through PutChs, the older CHS fields.
 * Reading uses the LBA fields alone, so the geometry matters there only for its sector size.
 * Neither direction keeps state or touches a disk.
 */
#include "plat/mbr.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "plat/little_endian.h"

namespace plat {

namespace {
// Four entries of 16 bytes from 446 end at 510, exactly where the 55 AA mark begins.
constexpr uint32_t kMbrEntries = 446;
constexpr uint32_t kMbrSignature = 440;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrEntryCount = 4;

// Packs a sector number into three CHS bytes; a zero in the geometry falls back to 255 heads or 63
// sectors. With those, LBA 2048 is cylinder 0, head 32, sector 33 (sectors count from 1), stored
// as 20 21 00.
void PutChs(uint8_t* p, uint64_t lba, const DiskGeometry& g) {
    const uint64_t heads = g.tracksPerCylinder ? g.tracksPerCylinder : 255;
    const uint64_t spt = g.sectorsPerTrack ? g.sectorsPerTrack : 63;
    const uint64_t c = lba / (heads * spt);
    if (c > 1023) {
        // Beyond what CHS can say: the customary "use the LBA" marker.
        p[0] = 0xFE;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    const uint64_t h = (lba / spt) % heads;
    const uint64_t s = lba % spt + 1;
    p[0] = static_cast<uint8_t>(h);
    // The cylinder has ten bits: its top two share this byte with the six-bit sector. Cylinder 300
    // (0x12C) puts 0x40 here and 0x2C in the next byte.
    p[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(c & 0xFF);
}

}  // namespace

void WriteLayoutToMbr(const DriveLayout& layout, const DiskGeometry& geometry,
                      uint8_t mbr[kMbrBytes]) {
    const uint32_t bps = geometry.bytesPerSector ? geometry.bytesPerSector : 512;
    StoreLe32(mbr + kMbrSignature, layout.signature);
    mbr[444] = 0;
    mbr[445] = 0;
    for (uint32_t i = 0; i < kMbrEntryCount; ++i) {
        uint8_t* e = mbr + kMbrEntries + kMbrEntrySize * i;
        std::memset(e, 0, kMbrEntrySize);
        // The slot is already zeroed, so skipping it leaves an empty entry and no remains of an
        // earlier table.
        if (i >= layout.partitionCount || i >= DriveLayout::kMaxEntries) {
            continue;
        }
        const PartitionInfo& p = layout.entries[i];
        if (p.partitionType == 0) {
            continue;
        }
        // Negative offsets and lengths count as 0, and a part sector is rounded down.
        const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(p.startingOffset, 0)) / bps;
        const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(p.partitionLength, 0)) / bps;
        e[0] = p.bootIndicator ? 0x80 : 0x00;
        PutChs(e + 1, start, geometry);
        e[4] = p.partitionType;
        // The end field names the last sector, inclusive. An empty partition repeats its start,
        // since subtracting 1 at start 0 would wrap.
        PutChs(e + 5, count ? start + count - 1 : start, geometry);
        // Values beyond 32 bits are capped, as a plain cast would wrap them to a small, wrong
        // sector.
        StoreLe32(e + 8, static_cast<uint32_t>(std::min<uint64_t>(start, UINT32_MAX)));
        StoreLe32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

bool ReadLayoutFromMbr(const uint8_t mbr[kMbrBytes], uint32_t bytesPerSector, DriveLayout* layout) {
    // Without the mark, *layout stays as the caller left it.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return false;
    }
    const uint64_t bps = bytesPerSector ? bytesPerSector : 512;
    *layout = DriveLayout{};
    layout->partitionCount = kMbrEntryCount;
    layout->signature = LoadLe32(mbr + kMbrSignature);
    for (uint32_t i = 0; i < kMbrEntryCount; ++i) {
        const uint8_t* e = mbr + kMbrEntries + kMbrEntrySize * i;
        PartitionInfo& p = layout->entries[i];
        p.partitionType = e[4];
        p.bootIndicator = e[0] == 0x80 ? 1 : 0;
        p.hiddenSectors = LoadLe32(e + 8);
        // bps is 64-bit so that the product is too: sector 8388608 times 512 is 4 GiB, which would
        // wrap to 0 in 32 bits.
        p.startingOffset = static_cast<int64_t>(LoadLe32(e + 8) * bps);
        p.partitionLength = static_cast<int64_t>(LoadLe32(e + 12) * bps);
        p.partitionNumber = e[4] ? i + 1 : 0;
        p.recognizedPartition = e[4] ? 1 : 0;
    }
    return true;
}

}  // namespace plat
