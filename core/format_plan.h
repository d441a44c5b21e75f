#pragma once
// What a format writes where: the stages the formatter announces and, for each, the groups of
// sectors it writes with their content, at absolute sectors of the whole disk. Pure
// computation over a layout (CKrSDisk); the formatter only carries the groups to the device and
// reads each back.
#include <cstdint>
#include <vector>

#include "core/byte_array.h"
#include "core/chunk_plan.h"
#include "core/sdisk.h"

// Status codes the format announces.
enum : int {
    kStageFormatting = 52,
    kStageWritingMbr = 53,
    kStageWritingHiddenSectors = 54,
    kStageWritingPbs = 55,
    kStageWritingFatArea = 56,  // + FAT copy number, announced as an indexed stage
    kStageWritingDirectory = 67,
    kStageLoadingContent = 73,
};

// Sectors written in one exchange: all zero except `head` at the start of the first one.
struct CKrFormatGroup {
    uint32_t lba = 0;
    uint32_t sectorCount = 0;
    std::vector<uint8_t> head;
};

struct CKrFormatStage {
    int stage = 0;
    int steps = 0;
    int index = 0;         // the FAT copy of an indexed stage; 0 for a plain stage
    uint64_t pauseMs = 0;  // waited after the stage was announced
    std::vector<CKrFormatGroup> groups;
};

class CKrFormatPlan {
public:
    // After "Formatting..." the device is given a moment before the boot sector goes out.
    static constexpr uint64_t kFormattingPauseMs = 100;

    explicit CKrFormatPlan(uint32_t sectorSize) : m_sectorSize(sectorSize) {}

    // Each of these appends one stage and advances *lba past what it writes.
    // A one-sector record (MBR, boot sector, FSInfo): 512 bytes at the start of the sector.
    void WriteMbr(const uint8_t* record, uint32_t* lba);
    void WriteBootRecord(const uint8_t* record, uint32_t* lba);
    // `count` zero sectors in chunks; a count of 0 still announces the stage.
    void WriteZeroSectors(uint32_t count, uint32_t* lba);
    // Every FAT copy of the layout, each starting with the FAT's first entries.
    void WriteFats(const CKrSDisk& disk, uint32_t* lba);
    // The root directory; its first entry is the volume label when labelLength is not 0.
    void WriteRootDirectory(uint32_t sectorCount, uint32_t* lba, const uint8_t* label,
                            uint32_t labelLength);
    // "Formatting..." with its pause; writes nothing.
    void AnnounceFormatting();

    const std::vector<CKrFormatStage>& Stages() const { return m_stages; }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint32_t ChunkSectors() const { return KrChunkSectors(m_sectorSize); }
    uint64_t SectorsWritten() const;

    // The bytes of a group into `buffer` (resized to the group's length). -1 when the buffer
    // cannot be allocated, -3 when the head does not fit into a sector.
    [[nodiscard]] int FillGroup(const CKrFormatGroup& group, CKrByteArray* buffer) const;

private:
    void WriteRecord(int stage, const uint8_t* record, uint32_t* lba);
    // Stage steps of `count` sectors in chunks: two per chunk written and read back, plus two.
    int ChunkedSteps(uint32_t count) const;
    // Appends the groups of `count` sectors from *lba, the first with `head`.
    void AddChunkedGroups(CKrFormatStage* stage, uint32_t count, uint32_t* lba,
                          std::vector<uint8_t> head);

    uint32_t m_sectorSize;
    std::vector<CKrFormatStage> m_stages;
};

// The whole format of a layout onto the disk that holds it, everything at absolute sectors:
// MBR, the rest of the first track, the sectors behind the partition, the boot sector (FAT32:
// the reserved area with its backups), both FATs and the root directory. The data area is not
// written.
void KrPlanFormat(const CKrSDisk& disk, CKrFormatPlan* plan);
