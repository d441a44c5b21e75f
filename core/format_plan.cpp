#include "core/format_plan.h"

#include <cstring>

#include "core/error_codes.h"

namespace {

constexpr uint32_t kDirectoryEntryBytes = 32;
constexpr uint8_t kAttrVolumeLabel = 0x08;
// Sectors 3-5 of a FAT32 volume lie between the primary records and their backups.
constexpr uint32_t kFat32GapSectors = 3;
// Sectors 0-8 of a FAT32 volume hold records, their backups and that gap.
constexpr uint32_t kFat32RecordSectors = 9;

uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void CKrFormatPlan::WriteRecord(int stage, const uint8_t* record, uint32_t* lba) {
    CKrFormatStage s;
    s.stage = stage;
    s.steps = 2;
    s.groups.push_back({*lba, 1, std::vector<uint8_t>(record, record + kSDiskRecordSize)});
    m_stages.push_back(std::move(s));
    *lba += 1;
}

void CKrFormatPlan::WriteMbr(const uint8_t* record, uint32_t* lba) {
    WriteRecord(kStageWritingMbr, record, lba);
}

void CKrFormatPlan::WriteBootRecord(const uint8_t* record, uint32_t* lba) {
    WriteRecord(kStageWritingPbs, record, lba);
}

int CKrFormatPlan::ChunkedSteps(uint32_t count) const {
    // Two steps for every full chunk and two more, also when there is no partial chunk.
    return static_cast<int>(2 * (count / ChunkSectors()) + 2);
}

void CKrFormatPlan::AddChunkedGroups(CKrFormatStage* stage, uint32_t count, uint32_t* lba,
                                     std::vector<uint8_t> head) {
    const uint32_t start = *lba;
    (void)KrChunkPlan::For(count, m_sectorSize)  // planning only: no chunk fails
        .ForEachChunk([&](uint32_t firstSector, uint32_t sectors, uint32_t index) {
            stage->groups.push_back(
                {start + firstSector, sectors, index == 0 ? head : std::vector<uint8_t>{}});
            return 0;
        });
    *lba = start + count;
}

void CKrFormatPlan::WriteZeroSectors(uint32_t count, uint32_t* lba) {
    CKrFormatStage s;
    s.stage = kStageWritingHiddenSectors;
    s.steps = ChunkedSteps(count);
    AddChunkedGroups(&s, count, lba, {});
    m_stages.push_back(std::move(s));
}

void CKrFormatPlan::WriteFats(const CKrSDisk& disk, uint32_t* lba) {
    const uint8_t* bs = disk.GetBootSector();
    const uint32_t fatSize = disk.m_fatType == kFatTypeFat32 ? Le32(bs + 36) : Le16(bs + 22);
    const uint32_t fats = bs[16];
    // The first entries of a FAT, as the layout gives them.
    CKrByteArray first(kSDiskRecordSize);
    (void)disk.FillFirstFatSector(&first);  // a layout without a FAT type is never planned
    std::vector<uint8_t> head(first.Data(), first.Data() + first.GetCount());
    while (!head.empty() && head.back() == 0) {
        head.pop_back();
    }
    for (uint32_t n = 1; n <= fats; ++n) {
        CKrFormatStage s;
        s.stage = kStageWritingFatArea;
        s.index = static_cast<int>(n);
        s.steps = ChunkedSteps(fatSize);
        AddChunkedGroups(&s, fatSize, lba, head);
        m_stages.push_back(std::move(s));
    }
}

void CKrFormatPlan::WriteRootDirectory(uint32_t sectorCount, uint32_t* lba, const uint8_t* label,
                                       uint32_t labelLength) {
    std::vector<uint8_t> entry;
    if (label != nullptr && labelLength > 0) {
        // The label entry: the name field padded with spaces (as every FAT name is), the
        // volume-label attribute, and no time, date, cluster or size.
        entry.assign(kDirectoryEntryBytes, 0);
        std::memset(entry.data(), ' ', kVolumeLabelSize);
        std::memcpy(entry.data(), label,
                    labelLength < kVolumeLabelSize ? labelLength : kVolumeLabelSize);
        entry[11] = kAttrVolumeLabel;
    }
    CKrFormatStage s;
    s.stage = kStageWritingDirectory;
    s.steps = ChunkedSteps(sectorCount);
    AddChunkedGroups(&s, sectorCount, lba, std::move(entry));
    m_stages.push_back(std::move(s));
}

void CKrFormatPlan::AnnounceFormatting() {
    CKrFormatStage s;
    s.stage = kStageFormatting;
    s.steps = 2;
    s.pauseMs = kFormattingPauseMs;
    m_stages.push_back(std::move(s));
}

uint64_t CKrFormatPlan::SectorsWritten() const {
    uint64_t total = 0;
    for (const auto& s : m_stages) {
        for (const auto& g : s.groups) {
            total += g.sectorCount;
        }
    }
    return total;
}

int CKrFormatPlan::FillGroup(const CKrFormatGroup& group, CKrByteArray* buffer) const {
    const uint64_t bytes = static_cast<uint64_t>(group.sectorCount) * m_sectorSize;
    if (bytes > 0xFFFFFFFFull) {
        return kErrNoMemory;
    }
    if (buffer->SetSize(static_cast<uint32_t>(bytes)) != kOk) {
        return kErrNoMemory;
    }
    if (group.head.empty()) {
        return kOk;
    }
    if (group.head.size() > m_sectorSize) {
        return kErrBadRequest;  // a sector too small for its record
    }
    return buffer->WriteBytes(group.head.data(), static_cast<uint32_t>(group.head.size()), 0);
}

void KrPlanFormat(const CKrSDisk& disk, CKrFormatPlan* plan) {
    const uint8_t* bs = disk.GetBootSector();
    const uint8_t* entry = disk.GetMbr() + kMbrPartitionEntry;
    const uint32_t hidden = Le32(bs + 28);
    const uint32_t partitionSectors = Le32(entry + 12);

    uint32_t lba = 0;
    plan->WriteMbr(disk.GetMbr(), &lba);
    plan->WriteZeroSectors(hidden - 1, &lba);
    // The sectors behind the partition, which the geometry leaves over.
    uint32_t behind = hidden + partitionSectors;
    plan->WriteZeroSectors(disk.GetTrailingSectorCount(), &behind);
    plan->AnnounceFormatting();

    plan->WriteBootRecord(bs, &lba);
    if (disk.m_fatType == kFatTypeFat32) {
        const uint32_t reserved = Le16(bs + 14);
        plan->WriteBootRecord(disk.m_fsInfo, &lba);
        plan->WriteBootRecord(disk.m_fsInfoNext, &lba);
        plan->WriteZeroSectors(kFat32GapSectors, &lba);
        plan->WriteBootRecord(bs, &lba);  // the backup at volume sector 6
        plan->WriteBootRecord(disk.m_fsInfo, &lba);
        plan->WriteBootRecord(disk.m_fsInfoNext, &lba);
        plan->WriteZeroSectors(reserved - kFat32RecordSectors, &lba);
    }
    plan->WriteFats(disk, &lba);
    plan->WriteRootDirectory(disk.GetRootDirSectorCount(), &lba, disk.GetVolumeLabel(),
                             disk.HasVolumeLabel() ? kVolumeLabelSize : 0);
}
