#pragma once
// Writes a fresh FAT16 or FAT32 file system onto one data volume of a mass-storage player, or a
// raw image file onto its second data volume. Every group of sectors is written, read back and
// compared before the next one goes out. Everything is addressed on the whole disk that holds
// the volume, at absolute sectors.
#include <cstdint>
#include <string>

#include "core/base.h"
#include "core/byte_array.h"
#include "core/format_plan.h"

class CKrUpdater;
class CKrDataDrive;
class CKrScsi;
namespace plat {
class FileReader;
}  // namespace plat

class CKrFormatter : public CKrBase {
public:
    // Stages one FAT16 format announces (a FAT32 format announces 15); the mass-storage
    // device's progress budget counts this per formatted volume.
    static constexpr int kStepCount = 8;
    // The data volume the raw image goes onto.
    static constexpr int kImageVolumeIndex = 1;

    // drive: the data drive being formatted; transport: the mass-storage device's transport,
    // the one its data drives use, which is pointed at the physical drive for the format.
    CKrFormatter(CKrUpdater* owner, CKrDataDrive* drive, CKrScsi* transport,
                 std::string name = "CKrFormatter");

    static int GetStepCount() { return kStepCount; }

    // Formats data volume `volumeIndex`. mediaUninitialized: the media was just erased (or has
    // no usable allocation table); then a failing release of the format lock is not an error.
    // label: the volume label bytes (at most 11 are used).
    [[nodiscard]] int Format(int mediaUninitialized, const char* label, uint32_t labelLength,
                             uint8_t volumeIndex);
    // Writes the configuration's raw image file onto data volume 1, from its first sector.
    [[nodiscard]] int WriteImage();

    // Writes `data` (whole sectors) at *lba, reads the sectors back and compares: -57 on a
    // difference. Does not advance *lba.
    [[nodiscard]] int WriteAndVerify(CKrByteArray* data, uint32_t* lba);

    uint32_t GetSectorSize() const { return m_sectorSize; }

    CKrUpdater* m_owner;
    CKrDataDrive* m_drive;
    CKrScsi* m_transport;
    uint32_t m_sectorSize = 0;
    int32_t m_osKind;

private:
    // READ CAPACITY of the data drive: last block address and block length.
    [[nodiscard]] int ReadCapacity(uint32_t capacity[2]);
    // Points the transport at the physical drive of the volume and rewrites its partition
    // table from the layout.
    [[nodiscard]] int PrepareDisk(uint8_t volumeIndex, uint32_t hiddenSectors);
    [[nodiscard]] int RunPlan(const CKrFormatPlan& plan);
    // Copies the file into the target, chunk by chunk, each verified.
    [[nodiscard]] int CopyImage(plat::FileReader* file, const std::wstring& fileName,
                                uint32_t sectors);
    // Records a failure of this object in the engine's error record and returns the code.
    [[nodiscard]] int Fail(int code, int systemError, const std::wstring& fileName = {});
};
