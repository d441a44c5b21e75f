#include "core/sdisk.h"

#include <algorithm>
#include <cstring>

#include "core/error_codes.h"
#include "plat/little_endian.h"

namespace {

// The search bounds of the classic geometry: the limits of the partition entry's CHS fields.
constexpr kr_sdisk_detail::GeometryLimits kClassicLimits{1024, 256, 63};
// The translation of devices beyond the classic geometry.
constexpr uint16_t kLargeDiskHeads = 255;
constexpr uint8_t kLargeDiskSectorsPerTrack = 63;
// The highest cylinder a partition entry can address; larger addresses are stored as
// (1023, heads - 1, sectors per track), the usual "beyond CHS" marker.
constexpr uint32_t kMaxChsCylinder = 1023;

// Cluster counts at which readers switch FAT types: at most 4084 is FAT12, at most 65524 FAT16.
constexpr uint32_t kMaxFat12Clusters = 4084;
constexpr uint32_t kMaxFat16Clusters = 65524;
// The largest cluster: clusters are chosen from 32 KiB down to one sector.
constexpr uint32_t kMaxClusterBytes = 32768;
// Devices of more than 2 GiB are always FAT32; from 256 MiB on the configured choice counts.
constexpr uint64_t kFat32OnlyBytes = 0x80000000ull;
constexpr uint64_t kPreferenceMinBytes = 0x10000000ull;
constexpr uint8_t kNumberOfFats = 2;
constexpr uint8_t kMediaDescriptor = 0xF8;
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr uint8_t kActivePartition = 0x80;
constexpr uint32_t kDirectoryEntryBytes = 32;
constexpr uint32_t kFat32RootCluster = 2;
constexpr uint16_t kFat32FsInfoSector = 1;

// The boot stub of the master boot record: no loader, it hands control back to the firmware
// through interrupt 18h ("no bootable disk").
constexpr uint8_t kMbrStub[48] = {
    0xFA, 0xEB, 0x1D,  // cli; jmp short 32
    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // filler
    0x33, 0xC0,                                         // xor ax,ax
    0xBC, 0x00, 0x7C,                                   // mov sp,7C00h
    0x8E, 0xD0,                                         // mov ss,ax
    0xFB,                                               // sti
    0xCD, 0x18,                                         // int 18h
    0xEB, 0xFE,                                         // jmp $
    0,    0,    0,    0,                                // filler
};
static_assert(sizeof(kMbrStub) == 48);

constexpr uint8_t kFat16FirstFatBytes[] = {0xF8, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kFat32FirstFatBytes[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                           0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};

// The label written when none was given: the FAT convention for "no label".
constexpr char kNoLabel[kVolumeLabelSize + 1] = "NO NAME    ";

void PutText(uint8_t* record, uint32_t offset, const char* text, uint32_t length) {
    std::memcpy(record + offset, text, length);
}

// The partition entry's three CHS bytes: head; sector with cylinder bits 8-9 in bits 6-7;
// cylinder bits 0-7. Cylinders beyond 1023 are stored as the largest address.
void PutChs(uint8_t* entry, const CKrChsAddress& address, const CKrDiskGeometry& geometry) {
    CKrChsAddress chs = address;
    if (chs.cylinder > kMaxChsCylinder) {
        chs.cylinder = kMaxChsCylinder;
        chs.head = static_cast<uint8_t>(geometry.heads - 1);
        chs.sector = geometry.sectorsPerTrack;
    }
    entry[0] = chs.head;
    entry[1] = static_cast<uint8_t>((chs.sector & 0x3F) | ((chs.cylinder >> 2) & 0xC0));
    entry[2] = static_cast<uint8_t>(chs.cylinder & 0xFF);
}

}  // namespace

namespace kr_sdisk_detail {

namespace {

// The search takes what walking every (C, H, S) triple in order would take, without the walk.
// For one (C, H) only the first S whose product reaches the count can match exactly or give a
// usable candidate, the triple just before it: every later S has a predecessor at or above
// the count, whose shortfall is 0 only for an exact product already refused for an odd S, or
// wraps to a value that never wins (C x H x S stays below 2^31 within the bounds).
//
// The two passes (even sectors-per-track counts only, then any) walk the same pairs in the
// same order, so one walk keeps what each pass would find: the first pass's first exact
// product ends the search at once; otherwise the first pass's best candidate, else the second
// pass's first exact product, else its best candidate.
//
// For one C the first S, ceil(N / (C x H)), does not grow with H, so the heads fall into runs
// sharing one S. While C x H is below the count (S of 2 or more) the candidate is
// (C, H, S - 1), whose shortfall N - C x H x (S - 1) falls strictly as H grows: with the
// strict-less rule the run's last head leaves the same best as offering every head in turn,
// and the one parity of S - 1 sends the whole run to the same passes. An exact product lies
// in the run at most once, at H = N / (C x S). Once C x H reaches the count (S of 1) the
// candidate steps back to the previous head with the largest S: the first such head may be
// exact or give any shortfall. Every later head, and a step back to the previous cylinder
// (H of 1, so C at or above the count), lands at or beyond the count (or, with one head and
// one sector, beside the exact C x 1 x 1); at the count it is an exact triple the walk met
// earlier, taken if S is even and otherwise outranking every candidate. None of them
// changes the result.
class GeometrySearch {
public:
    GeometrySearch(uint32_t sectorCount, const GeometryLimits& limits)
        : m_count(sectorCount), m_limits(limits) {}

    int Run(uint32_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
        const int rc = Walk();
        if (rc != kOk) {
            return rc;
        }
        const Triple* found = m_evenExact.kept         ? &m_evenExact
                              : m_evenOnly.triple.kept ? &m_evenOnly.triple
                              : m_firstExact.kept      ? &m_firstExact
                              : m_any.triple.kept      ? &m_any.triple
                                                       : nullptr;
        if (!found) {
            return kErrBadDiskGeometry;
        }
        *cylinders = found->c;
        *heads = found->h;
        *sectorsPerTrack = found->s;
        return kOk;
    }

private:
    struct Triple {
        bool kept = false;
        uint32_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
    };
    // The triple with the smallest shortfall offered, the first one of them.
    struct Candidate {
        uint32_t best = 0x7FFFFFFF;
        Triple triple;
        void Offer(uint32_t shortfall, uint32_t c, uint32_t h, uint32_t s) {
            if (shortfall < best) {
                best = shortfall;
                triple = {true, c, h, s};
            }
        }
    };

    // Every cylinder in turn, until an exact product with an even S ends the search.
    int Walk() {
        const uint64_t spt = m_limits.sectorsPerTrack;
        if (spt == 0 || m_limits.heads == 0) {
            return kOk;
        }
        for (uint32_t c = 1; c <= m_limits.cylinders && !m_evenExact.kept; ++c) {
            if (const int rc = WalkCylinder(c); rc != kOk) {
                return rc;
            }
        }
        return kOk;
    }

    int WalkCylinder(uint32_t c) {
        const uint64_t n = m_count;
        // The smallest H with C x H x S at or above the count for the largest S, and the
        // smallest with C x H at or above it.
        const uint64_t perHead = uint64_t{c} * m_limits.sectorsPerTrack;
        const uint64_t lowest = std::max<uint64_t>(1, (n + perHead - 1) / perHead);
        if (lowest > m_limits.heads) {
            return kOk;  // no head reaches the count, at or below it
        }
        const uint64_t reaching = std::max<uint64_t>(1, (n + c - 1) / c);
        WalkHeadsBelowTheCount(c, lowest, std::min<uint64_t>(m_limits.heads, reaching - 1));
        if (m_evenExact.kept || reaching > m_limits.heads) {
            return kOk;
        }
        return StepBackFromTheReachingHead(c, static_cast<uint32_t>(reaching));
    }

    // Heads below the count, run by run in walk order: the run of S is the heads above the last
    // head of the run of S + 1, up to L(S) = (N - 1) / (C x (S - 1)), the last head whose
    // C x H x (S - 1) stays below the count. The runs' divisions do not wait on one another. An
    // exact product needs C to divide the count.
    void WalkHeadsBelowTheCount(uint32_t c, uint64_t lowest, uint64_t belowEnd) {
        const uint64_t n = m_count;
        const bool divides = n % c == 0;
        const uint64_t perCylinder = divides ? n / c : 0;
        uint64_t prev = lowest - 1;
        for (uint64_t s =
                 lowest <= belowEnd ? (n + uint64_t{c} * lowest - 1) / (uint64_t{c} * lowest) : 1;
             s >= 2 && prev < belowEnd; --s) {
            const auto limit = static_cast<uint32_t>(uint64_t{c} * (s - 1));  // below the count
            const uint64_t last = std::min<uint64_t>(belowEnd, (m_count - 1) / limit);
            if (last <= prev) {
                // No head has this S: go on at the S of the next head, plus one for the loop's
                // step.
                const uint64_t next = uint64_t{c} * (prev + 1);
                s = (n + next - 1) / next + 1;
                continue;
            }
            if (divides && perCylinder % s == 0) {
                const uint64_t exactHead = perCylinder / s;
                if (exactHead > prev && exactHead <= last) {
                    KeepExact(c, static_cast<uint32_t>(exactHead), static_cast<uint32_t>(s));
                    if (m_evenExact.kept) {
                        return;
                    }
                }
            }
            Offer(c, static_cast<uint32_t>(last), static_cast<uint32_t>(s - 1));
            prev = last;
        }
    }

    // The first head whose C x H reaches the count (S of 1), and the candidate one head back
    // with the largest S.
    int StepBackFromTheReachingHead(uint32_t c, uint32_t h) {
        if (uint64_t{c} * h == m_count) {
            KeepExact(c, h, 1);  // S of 1 is odd
        }
        if (h > 1) {
            Offer(c, h - 1, m_limits.sectorsPerTrack);
        } else if (c == 1) {
            return kErrBadDiskGeometry;  // 1 x 1 x 1 reaches the count: nothing comes before it
        }
        return kOk;
    }

    // An exact product: with an even S it ends the search; else the first one is kept.
    void KeepExact(uint32_t c, uint32_t h, uint32_t s) {
        if (s % 2 == 0) {
            m_evenExact = {true, c, h, s};
        } else if (!m_firstExact.kept) {
            m_firstExact = {true, c, h, s};
        }
    }

    void Offer(uint32_t c, uint32_t h, uint32_t s) {
        const uint32_t shortfall = static_cast<uint32_t>(m_count - c * h * s);
        if (s % 2 == 0) {
            m_evenOnly.Offer(shortfall, c, h, s);
        }
        m_any.Offer(shortfall, c, h, s);  // counts only when no product is exact
    }

    const uint32_t m_count;
    const GeometryLimits m_limits;
    Triple m_evenExact;    // ends the search
    Candidate m_evenOnly;  // the first pass's best
    Triple m_firstExact;   // the second pass's first exact product
    Candidate m_any;       // the second pass's best
};

}  // namespace

int SearchGeometry(uint32_t sectorCount, const GeometryLimits& limits, uint32_t* cylinders,
                   uint32_t* heads, uint32_t* sectorsPerTrack) {
    return GeometrySearch(sectorCount, limits).Run(cylinders, heads, sectorsPerTrack);
}

}  // namespace kr_sdisk_detail

CKrSDisk::CKrSDisk(uint32_t sectorCount, uint32_t sectorSize, const char* label,
                   uint32_t labelLength, uint8_t preferredFatType, std::string name)
    : CKrBase(std::move(name)), m_sectorCount(sectorCount), m_sectorSize(sectorSize) {
    // Boot sector and root directory carry the same space-padded label: FAT readers reject
    // bytes below 0x20 in a label, and a checker flags two labels that differ.
    std::memset(m_volumeLabel, ' ', kVolumeLabelSize);
    if (label != nullptr && labelLength > 0) {
        const uint32_t length = labelLength < kVolumeLabelSize ? labelLength : kVolumeLabelSize;
        std::memcpy(m_volumeLabel, label, length);
        m_hasVolumeLabel = true;
    } else {
        std::memcpy(m_volumeLabel, kNoLabel, kVolumeLabelSize);
    }

    // A device that reports no sector size has no layout; nothing below may divide by it.
    if (m_sectorSize == 0) {
        m_lastError = kErrBadDiskGeometry;
        return;
    }

    const uint64_t totalBytes = static_cast<uint64_t>(sectorCount) * sectorSize;
    if (totalBytes > kFat32OnlyBytes) {
        m_fatType = kFatTypeFat32;
    } else {
        m_fatType = kFatTypeFat16;
        if (preferredFatType != 0 && totalBytes >= kPreferenceMinBytes) {
            m_fatType = preferredFatType;
        }
    }

    int rc = ComputeGeometry();
    if (rc == kOk) {
        rc = BuildBootSector();
    }
    if (rc == kOk) {
        rc = BuildMbr();
    }
    if (rc == kOk) {
        if (m_fatType == kFatTypeFat32) {
            m_rootDirSectors = m_bootSector[13];  // the root directory is cluster 2
        } else {
            m_rootDirSectors = kFat16RootEntries * kDirectoryEntryBytes / m_sectorSize;
        }
    }
    m_lastError = rc;
}

int CKrSDisk::ComputeGeometry() {
    m_geometry.totalSectors = m_sectorCount;
    if (m_sectorCount >= kLargeDiskSectors) {
        // Beyond 1024 x 256 x 63 sectors no CHS geometry describes the device: use the
        // translation every partitioning tool uses and let the CHS fields saturate.
        m_geometry.heads = kLargeDiskHeads;
        m_geometry.sectorsPerTrack = kLargeDiskSectorsPerTrack;
        m_geometry.cylinders = m_sectorCount / (kLargeDiskHeads * kLargeDiskSectorsPerTrack);
    } else {
        uint32_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
        const int rc = kr_sdisk_detail::SearchGeometry(m_sectorCount, kClassicLimits, &c, &h, &s);
        if (rc != kOk) {
            return rc;
        }
        m_geometry.cylinders = c;
        m_geometry.heads = static_cast<uint16_t>(h);
        m_geometry.sectorsPerTrack = static_cast<uint8_t>(s);
    }
    m_geometry.geometrySectors =
        m_geometry.cylinders * m_geometry.heads * m_geometry.sectorsPerTrack;
    m_geometry.trailingSectors = m_sectorCount - m_geometry.geometrySectors;
    return kOk;
}

void CKrSDisk::FillBootSectorFields(uint32_t volumeSectors) {
    uint8_t* bs = m_bootSector;
    std::memset(bs, 0, kSDiskRecordSize);
    const bool fat32 = m_fatType == kFatTypeFat32;
    bs[0] = 0xEB;
    bs[1] = 0x3E;
    bs[2] = 0x90;
    PutText(bs, 3, "MSWIN4.1", 8);
    plat::StoreLe16(bs + 11, m_sectorSize & 0xFFFF);
    plat::StoreLe16(bs + 14, fat32 ? kFat32ReservedSectors : kFat16ReservedSectors);
    bs[16] = kNumberOfFats;
    plat::StoreLe16(bs + 17, fat32 ? 0 : kFat16RootEntries);
    const bool small = volumeSectors < 0x10000;
    plat::StoreLe16(bs + 19, (!fat32 && small) ? volumeSectors : 0);
    bs[21] = kMediaDescriptor;
    plat::StoreLe16(bs + 24, m_geometry.sectorsPerTrack);
    plat::StoreLe16(bs + 26, m_geometry.heads);
    plat::StoreLe32(bs + 28, m_geometry.sectorsPerTrack);
    plat::StoreLe32(bs + 32, (fat32 || !small) ? volumeSectors : 0);
    if (fat32) {
        plat::StoreLe32(bs + 44, kFat32RootCluster);
        plat::StoreLe16(bs + 48, kFat32FsInfoSector);
        plat::StoreLe16(bs + 50, kFat32BackupBootSector);
        bs[64] = kDriveNumber;
        bs[66] = kExtendedBootSignature;
        std::memcpy(bs + 71, m_volumeLabel, kVolumeLabelSize);
        PutText(bs, 82, "FAT32   ", 8);
    } else {
        bs[36] = kDriveNumber;
        bs[38] = kExtendedBootSignature;
        std::memcpy(bs + 43, m_volumeLabel, kVolumeLabelSize);
        PutText(bs, 54, "FAT16   ", 8);
    }
    bs[510] = 0x55;
    bs[511] = 0xAA;
}

void CKrSDisk::SetFatSize(uint32_t volumeSectors, uint32_t sectorsPerCluster) {
    const bool fat32 = m_fatType == kFatTypeFat32;
    const uint32_t rootEntries = fat32 ? 0 : kFat16RootEntries;
    const uint32_t reserved = fat32 ? kFat32ReservedSectors : kFat16ReservedSectors;
    const uint32_t rootSectors =
        (rootEntries * kDirectoryEntryBytes + m_sectorSize - 1) / m_sectorSize;
    const uint32_t a = volumeSectors - rootSectors - reserved;
    uint32_t b = 256 * sectorsPerCluster + kNumberOfFats;
    if (fat32) {
        b /= 2;
    }
    const uint32_t fatSize = (a + b - 1) / b;
    m_bootSector[13] = static_cast<uint8_t>(sectorsPerCluster);
    if (fat32) {
        plat::StoreLe16(m_bootSector + 22, 0);
        plat::StoreLe32(m_bootSector + 36, fatSize);
    } else {
        plat::StoreLe16(m_bootSector + 22, fatSize);
    }
}

int CKrSDisk::BuildBootSector() {
    const uint32_t volumeSectors = m_geometry.geometrySectors - m_geometry.sectorsPerTrack;
    const uint32_t firstClusterSize = kMaxClusterBytes / m_sectorSize;
    for (int pass = 1; pass <= 2; ++pass) {
        if (m_fatType != kFatTypeFat16 && m_fatType != kFatTypeFat32) {
            return kErrCannotComputeGeometry;
        }
        FillBootSectorFields(volumeSectors);
        uint32_t chosen = 0;
        bool typeChanged = false;
        for (uint32_t f = firstClusterSize; f >= 1; f /= 2) {
            const uint32_t clusters = volumeSectors / f;
            if (m_fatType == kFatTypeFat16) {
                if (clusters > kMaxFat12Clusters) {
                    if (clusters > kMaxFat16Clusters) {
                        if (f == firstClusterSize && f == 1) {
                            // One-sector clusters from the start: no smaller FAT32 cluster
                            // would follow, so this size has no layout.
                            return kErrCannotComputeGeometry;
                        }
                        m_fatType = kFatTypeFat32;
                        typeChanged = true;
                    } else {
                        chosen = f;
                    }
                    break;
                }
            } else if (clusters > kMaxFat16Clusters) {
                chosen = f;
                break;
            }
        }
        if (chosen == 0) {
            if (!typeChanged || pass == 2) {
                return kErrCannotComputeGeometry;
            }
            continue;  // once more as FAT32
        }

        SetFatSize(volumeSectors, chosen);
        if (m_fatType == kFatTypeFat16) {
            // Counting clusters over the whole volume overestimates them; a FAT16 volume whose
            // data area holds 4084 clusters or fewer would be read as FAT12 by every reader.
            // Halve the cluster size until the data area really holds enough clusters.
            for (;;) {
                const uint32_t rootSectors =
                    (kFat16RootEntries * kDirectoryEntryBytes + m_sectorSize - 1) / m_sectorSize;
                const uint32_t fatSize = m_bootSector[22] | (m_bootSector[23] << 8);
                const uint32_t meta = kFat16ReservedSectors + rootSectors + kNumberOfFats * fatSize;
                const uint32_t dataClusters =
                    meta < volumeSectors ? (volumeSectors - meta) / chosen : 0;
                if (dataClusters > kMaxFat12Clusters) {
                    break;
                }
                if (chosen == 1) {
                    return kErrCannotComputeGeometry;
                }
                chosen /= 2;
                SetFatSize(volumeSectors, chosen);
            }
        }

        if (m_fatType == kFatTypeFat32) {
            std::memset(m_fsInfo, 0, kSDiskRecordSize);
            plat::StoreLe32(m_fsInfo + 0, 0x41615252);
            plat::StoreLe32(m_fsInfo + 484, 0x61417272);
            // Free count and next-free hint "not computed": readers work them out themselves.
            plat::StoreLe32(m_fsInfo + 488, 0xFFFFFFFF);
            plat::StoreLe32(m_fsInfo + 492, 0xFFFFFFFF);
            plat::StoreLe32(m_fsInfo + 508, 0xAA550000);
            std::memset(m_fsInfoNext, 0, kSDiskRecordSize);
            m_fsInfoNext[510] = 0x55;
            m_fsInfoNext[511] = 0xAA;
        }
        return kOk;
    }
    return kErrCannotComputeGeometry;
}

int CKrSDisk::BuildMbr() {
    std::memset(m_mbr, 0, kSDiskRecordSize);
    std::memcpy(m_mbr, kMbrStub, sizeof(kMbrStub));
    uint8_t* entry = m_mbr + kMbrPartitionEntry;
    const uint32_t firstSector = m_geometry.sectorsPerTrack;
    const uint32_t volumeSectors = m_geometry.geometrySectors - firstSector;
    entry[0] = kActivePartition;
    entry[4] = m_fatType == kFatTypeFat32 ? kPartitionTypeFat32 : kPartitionTypeFat16;
    plat::StoreLe32(entry + 8, firstSector);
    plat::StoreLe32(entry + 12, volumeSectors);
    m_mbr[510] = 0x55;
    m_mbr[511] = 0xAA;

    // The start address is taken one sector on for 512-byte sectors only; other sizes keep
    // the address of the sector before the partition, as the player's own layouts have it.
    const uint32_t startTarget = m_sectorSize == 512 ? firstSector + 1 : firstSector;
    CKrChsAddress start;
    CKrChsAddress end;
    if (LbaToChs(m_geometry, &start, startTarget) != kOk ||
        LbaToChs(m_geometry, &end, firstSector + volumeSectors) != kOk) {
        return kErrCannotComputeGeometry;
    }
    PutChs(entry + 1, start, m_geometry);
    PutChs(entry + 5, end, m_geometry);
    return kOk;
}

int CKrSDisk::LbaToChs(const CKrDiskGeometry& geometry, CKrChsAddress* chs, uint32_t target) {
    const uint64_t perCylinder = static_cast<uint64_t>(geometry.heads) * geometry.sectorsPerTrack;
    if (target == 0 || perCylinder == 0 || target > perCylinder * geometry.cylinders) {
        return kErrCannotComputeGeometry;
    }
    const uint64_t lba = target - 1;
    chs->cylinder = static_cast<uint32_t>(lba / perCylinder);
    chs->head = static_cast<uint8_t>((lba / geometry.sectorsPerTrack) % geometry.heads);
    chs->sector = static_cast<uint8_t>(lba % geometry.sectorsPerTrack + 1);
    return kOk;
}

int CKrSDisk::FillFirstFatSector(CKrByteArray* sector) const {
    if (m_fatType == kFatTypeFat16) {
        return sector->WriteBytes(kFat16FirstFatBytes, sizeof(kFat16FirstFatBytes), 0);
    }
    if (m_fatType == kFatTypeFat32) {
        return sector->WriteBytes(kFat32FirstFatBytes, sizeof(kFat32FirstFatBytes), 0);
    }
    return kErrBadFileSystem;
}
