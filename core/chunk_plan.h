#pragma once
// How a run of sectors is cut into commands: every command carries at most 64 KiB, in whole
// sectors, and at least one sector when a sector is larger. The whole chunks go first, then the
// shorter last one. The system drives, the Janus fill, the format and the raw image all move
// their sectors this way: the drives through their pipelined walk (CKrSystemDrive), the format
// and the raw image one chunk after the other (ForEachChunk).
#include <cstdint>

struct KrChunkPlan {
    static constexpr uint32_t kChunkBytes = 0x10000;

    uint32_t sectors = 0;          // N, the sectors to transfer
    uint32_t sectorsPerChunk = 0;  // C
    uint32_t wholeChunks = 0;      // F
    uint32_t remainder = 0;        // R, the sectors of the last, shorter chunk
    uint32_t sectorSize = 0;

    // A sector size of 0 counts as a sector larger than a chunk.
    static KrChunkPlan For(uint32_t sectors, uint32_t sectorSize) {
        KrChunkPlan plan;
        plan.sectors = sectors;
        plan.sectorSize = sectorSize;
        plan.sectorsPerChunk = sectorSize ? kChunkBytes / sectorSize : 0;
        if (plan.sectorsPerChunk == 0) {
            plan.sectorsPerChunk = 1;  // a sector larger than a chunk goes alone
        }
        plan.wholeChunks = sectors / plan.sectorsPerChunk;
        plan.remainder = sectors % plan.sectorsPerChunk;
        return plan;
    }
    // One progress step per command.
    uint32_t Steps() const { return wholeChunks + (remainder > 0 ? 1 : 0); }
    uint32_t ChunkBytes() const { return sectorsPerChunk * sectorSize; }
    // The first sector and the sectors of chunk `index` (index < Steps()).
    uint64_t FirstSectorOf(uint32_t index) const { return uint64_t{index} * sectorsPerChunk; }
    uint32_t SectorsOf(uint32_t index) const {
        return index < wholeChunks ? sectorsPerChunk : remainder;
    }

    // Calls transfer(firstSector, count, index) for every chunk in order until one returns
    // non-zero, and returns that code (0 when every chunk went); the format and the raw image
    // walk their chunks so. *done: the sectors of the chunks that went.
    template <typename Transfer>
    [[nodiscard]] int ForEachChunk(Transfer transfer, uint32_t* done = nullptr) const {
        uint32_t first = 0;
        if (done) {
            *done = 0;
        }
        for (uint32_t index = 0; index < Steps(); ++index) {
            const uint32_t count = SectorsOf(index);
            if (const int r = transfer(first, count, index); r != 0) {
                return r;
            }
            first += count;
            if (done) {
                *done = first;
            }
        }
        return 0;
    }
};

// The sectors of one chunk.
inline uint32_t KrChunkSectors(uint32_t sectorSize) {
    return KrChunkPlan::For(0, sectorSize).sectorsPerChunk;
}
