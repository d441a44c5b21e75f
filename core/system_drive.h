#pragma once
// A system drive holds one firmware component. `CKrSystemDrive` binds the drive to the firmware
// image of its drive-table row, works out the size the drive must be allocated with, stores the
// image's versions on the player and writes the image sector by sector, and reads it back to
// compare. `CKrSystemDrivePtrArray` owns the system drives of one device.
#include <cstdint>
#include <string>

#include "core/chunk_plan.h"
#include "core/drive.h"
#include "core/version_info.h"

class CKrFwComponent;

class CKrSystemDrive : public CKrDrive {
public:
    // Status code of the write stage; the dialog adds the row and shows "Writing: %s".
    static constexpr int kStageWriting = 40;

    CKrSystemDrive(uint16_t languageId, std::string name);
    ~CKrSystemDrive() override;

    void Release() override;
    [[nodiscard]] int Init(CKrScsi* transport, CKrUpdater* owner,
                           const KrAllocationEntry* deviceEntry, uint16_t romRevision) override;
    [[nodiscard]] virtual int LoadImage();
    // Stores the image's versions on the drive, then writes the image from sector 0; *steps is
    // the number of progress steps the write took (and the verify will take).
    [[nodiscard]] virtual int Write(uint32_t* steps);
    [[nodiscard]] virtual int GetDeviceComponentVersion(CKrVersionInfo* version);
    [[nodiscard]] virtual int GetDeviceProductVersion(CKrVersionInfo* version);
    [[nodiscard]] virtual int GetImageComponentVersion(CKrVersionInfo* version);
    [[nodiscard]] virtual int GetImageProductVersion(CKrVersionInfo* version);
    [[nodiscard]] virtual int SetDeviceComponentVersion(CKrVersionInfo version);
    [[nodiscard]] virtual int SetDeviceProductVersion(CKrVersionInfo version);

    // Reads the drive back and compares it with the image: -57 at the first difference.
    [[nodiscard]] int Verify();
    [[nodiscard]] int ReadSectors(uint64_t startSector, uint32_t count, CKrByteArray* out);
    [[nodiscard]] int WriteSectors(uint64_t startSector, uint32_t count, const CKrByteArray* data);

    // The drive's image (null before Init and after Release); the device compares its size with
    // the player's drive.
    CKrFwComponent* GetImage() const { return m_image; }
    uint16_t GetLanguageId() const { return m_languageId; }
    uint16_t GetRomRevision() const { return m_romRevision; }

protected:
    // The size the drive must be allocated with: the row's minimum size or the image, whichever
    // is larger.
    void ComputeRequestedSize();
    // Reads the drive's sector size into m_sectorSize; a size of 0 is refused (-33), since every
    // chunk is counted in sectors of that size.
    [[nodiscard]] int ReadSectorSize();
    std::wstring ImageFileName() const;

    CKrFwComponent* m_image = nullptr;
    uint16_t m_romRevision = 0;
    uint16_t m_languageId;
};

// Owns its drives: they are deleted with the array and by RemoveAll or SetSize.
class CKrSystemDrivePtrArray : public CKrOwningPtrArray<CKrSystemDrive> {
public:
    CKrSystemDrivePtrArray(uint32_t count, uint16_t languageId, std::string name);
};
