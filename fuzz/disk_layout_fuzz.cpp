// The disk layout and the format plan the formatter builds from what READ CAPACITY reported:
// the last sector's number, the block length, the label and the file-system choice.
#include <cstdint>
#include <string>

#include "core/byte_array.h"
#include "core/chunk_plan.h"
#include "core/format_plan.h"
#include "core/sdisk.h"
#include "fuzz/fuzz_support.h"

namespace {

// The plan makes one group per chunk it writes; a disk of billions of sectors of an odd block
// length (a chunk of one sector) makes millions and takes seconds, which would make every
// such input cost as much as thousands of others. Disks whose plan is larger are shrunk until
// it fits: a 2 TiB disk of 512-byte sectors (FAT32 at its largest) still plans whole.
constexpr uint64_t kMaxPlannedChunks = 1u << 14;

uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The groups KrPlanFormat makes for the layout, from the same fields it reads.
uint64_t PlannedChunks(const CKrSDisk& disk, uint32_t blockLength) {
    const uint8_t* bs = disk.GetBootSector();
    const uint64_t perChunk = KrChunkSectors(blockLength);
    const bool fat32 = disk.m_fatType == kFatTypeFat32;
    const uint64_t fatSize = fat32 ? Le32(bs + 36) : Le16(bs + 22);
    const uint64_t sectors = static_cast<uint64_t>(Le32(bs + 28)) + disk.GetTrailingSectorCount() +
                             (fat32 ? Le16(bs + 14) : 0) + fatSize * bs[16] +
                             disk.GetRootDirSectorCount();
    return sectors / perChunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t lastLba = in.ConsumeIntegral<uint32_t>();
    const uint32_t blockLength = in.ConsumeIntegral<uint32_t>();
    const uint8_t fatChoice = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    const std::string label = in.ConsumeRandomLengthString(16);
    // As the formatter computes it: the count wraps with a last sector of 0xFFFFFFFF.
    uint32_t sectorCount = lastLba + 1;
    for (;;) {
        CKrSDisk disk(sectorCount, blockLength, label.data(), static_cast<uint32_t>(label.size()),
                      fatChoice, "CKrDisk");
        if (disk.GetLastError() != 0) {
            return 0;
        }
        if (sectorCount > 1 && PlannedChunks(disk, blockLength) > kMaxPlannedChunks) {
            sectorCount /= 2;
            continue;
        }
        CKrFormatPlan plan(blockLength);
        KrPlanFormat(disk, &plan);
        (void)plan.SectorsWritten();
        CKrByteArray sector(blockLength);
        if (sector.GetLastError() == 0) {
            (void)disk.FillFirstFatSector(&sector);
        }
        return 0;
    }
}
