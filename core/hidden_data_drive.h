#pragma once
// A hidden data drive. The Janus drive (tag 0x0B) is filled with 0xFF and given the 32-byte
// JANUS header at the start of sector 0, after which the player initialises its Janus store;
// a hidden data drive with any other tag is written like a system drive, without versions.
#include <array>
#include <cstdint>
#include <string>

#include "core/config_info.h"
#include "core/system_drive.h"

class CKrHiddenDataDrive : public CKrSystemDrive {
public:
    static constexpr size_t kJanusHeaderBytes = 32;
    // Status code of the Janus write stage; the dialog adds the row and shows "Writing: %s".
    static constexpr int kStageWritingJanus = 18;

    explicit CKrHiddenDataDrive(std::string name);

    [[nodiscard]] int Init(CKrScsi* transport, CKrUpdater* owner,
                           const KrAllocationEntry* deviceEntry, uint16_t romRevision) override;
    [[nodiscard]] int Write(uint32_t* steps) override;
    // A hidden data drive keeps no versions on the player.
    [[nodiscard]] int GetDeviceComponentVersion(CKrVersionInfo*) override { return 0; }
    [[nodiscard]] int GetDeviceProductVersion(CKrVersionInfo*) override { return 0; }
    [[nodiscard]] int GetImageComponentVersion(CKrVersionInfo*) override { return 0; }
    [[nodiscard]] int GetImageProductVersion(CKrVersionInfo*) override { return 0; }
    [[nodiscard]] int SetDeviceComponentVersion(CKrVersionInfo) override { return 0; }
    [[nodiscard]] int SetDeviceProductVersion(CKrVersionInfo) override { return 0; }

    const std::array<uint8_t, kJanusHeaderBytes>& GetJanusHeader() const { return m_janusHeader; }

private:
    bool IsJanus() const { return m_requestedEntry.tag == kTagJanus; }
    uint32_t HeaderSectorCount() const;
    void SetHeaderSectorCount(uint32_t sectors);
    [[nodiscard]] int WriteJanus(uint32_t* steps);

    std::array<uint8_t, kJanusHeaderBytes> m_janusHeader{};
    uint16_t m_hiddenRomRevision = 0;
};

// Owns its drives: they are deleted with the array and by RemoveAll or SetSize.
class CKrHiddenDataDrivePtrArray : public CKrOwningPtrArray<CKrHiddenDataDrive> {
public:
    // languageId is not used: hidden data drives take no bound images by language.
    CKrHiddenDataDrivePtrArray(uint32_t count, uint16_t languageId, std::string name);
};
