#pragma once
// A system drive holds one firmware component. `CKrSystemDrive` binds the drive to the firmware
// image of its drive-table row, works out the size the drive must be allocated with, stores the
// image's versions on the player and writes the image sector by sector, and reads it back to
// compare. `CKrSystemDrivePtrArray` owns the system drives of one device.
#include <cstdint>
#include <functional>
#include <string>

#include "core/chunk_plan.h"
#include "core/drive.h"
#include "core/version_info.h"

class CKrFwComponent;
class CKrProgressJob;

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
    // Fills the room behind a chunk's command block, all of it: given the chunk's first sector,
    // its index in the walk, the room and its length.
    using ChunkFill =
        std::function<int(uint64_t firstSector, uint32_t index, uint8_t* room, uint32_t length)>;
    // Writes every chunk of `plan` from sector 0 with the bytes `fill` places behind each block.
    // While one chunk is on the wire the next one is made ready, so that it goes out the moment
    // the one before ends; the device sees the same requests, bytes and order as one chunk after
    // another, and a chunk that cannot be made ends the walk once the one before it went. One
    // step of `job` per chunk written, made while the next chunk is on the wire (the last one's
    // at the end); *written: the sectors of the chunks that went.
    [[nodiscard]] int WriteChunks(const KrChunkPlan& plan, const ChunkFill& fill,
                                  CKrProgressJob& job, uint32_t* written);
    // The end of a chunk walk: "(FAIL) <verb> n of all sectors." with the failure recorded, or
    // "(PASS) <verb> all sectors." when `sayPass`. Returns the walk's code.
    [[nodiscard]] int EndChunkWalk(int r, const wchar_t* verb, uint32_t done,
                                   const KrChunkPlan& plan, bool sayPass);
    // Reads every chunk of `plan` from sector 0 and compares it, where it arrived, with the
    // image bytes at the same offset (0xFF past its end): -57 when they differ. While one chunk
    // is on the wire the next one is made and queued to follow it the moment it has come and
    // matches: the device sees the same reads in the same order as one chunk after another,
    // and none after a chunk that differs. One step of `job` per chunk verified, made while the
    // next chunk is on the wire; *verified: the sectors of the chunks that matched.
    [[nodiscard]] int VerifyChunks(const KrChunkPlan& plan, CKrProgressJob& job,
                                   uint32_t* verified);

    CKrFwComponent* m_image = nullptr;
    uint16_t m_romRevision = 0;
    uint16_t m_languageId;
};

// Owns its drives: they are deleted with the array and by RemoveAll or SetSize.
class CKrSystemDrivePtrArray : public CKrOwningPtrArray<CKrSystemDrive> {
public:
    CKrSystemDrivePtrArray(uint32_t count, uint16_t languageId, std::string name);
};
