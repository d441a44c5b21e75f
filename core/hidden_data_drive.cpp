#include "core/hidden_data_drive.h"

#include <algorithm>

#include "core/error_codes.h"
#include "core/progress.h"
#include "plat/text.h"

namespace {
// The JANUS header: 16 zero bytes, two magic numbers, the format's version and header size,
// then the drive's sector count; every field little-endian.
constexpr uint32_t kJanusMagic1 = 0x80071119;
constexpr uint32_t kJanusMagic2 = 0x19082879;
constexpr uint16_t kJanusFormatVersion = 0x0100;
constexpr uint16_t kJanusHeaderSize = 0x0014;
constexpr size_t kMagic1Offset = 16;
constexpr size_t kMagic2Offset = 20;
constexpr size_t kFormatVersionOffset = 24;
constexpr size_t kHeaderSizeOffset = 26;
constexpr size_t kSectorCountOffset = 28;
// Every byte of the Janus drive but the header is this erase value.
constexpr uint8_t kFillByte = 0xFF;

template <size_t N>
void PutLe(std::array<uint8_t, N>& bytes, size_t offset, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
}  // namespace

CKrHiddenDataDrive::CKrHiddenDataDrive(std::string name) : CKrSystemDrive(0, std::move(name)) {
    PutLe(m_janusHeader, kMagic1Offset, kJanusMagic1, 4);
    PutLe(m_janusHeader, kMagic2Offset, kJanusMagic2, 4);
    PutLe(m_janusHeader, kFormatVersionOffset, kJanusFormatVersion, 2);
    PutLe(m_janusHeader, kHeaderSizeOffset, kJanusHeaderSize, 2);
    SetHeaderSectorCount(0);
    m_requestedEntry.type = kDriveTypeHiddenData;
    m_deviceEntry.type = kDriveTypeHiddenData;
}

uint32_t CKrHiddenDataDrive::HeaderSectorCount() const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= uint32_t{m_janusHeader[kSectorCountOffset + i]} << (8 * i);
    }
    return value;
}

void CKrHiddenDataDrive::SetHeaderSectorCount(uint32_t sectors) {
    PutLe(m_janusHeader, kSectorCountOffset, sectors, 4);
}

int CKrHiddenDataDrive::Init(CKrScsi* transport, CKrUpdater* owner,
                             const KrAllocationEntry* deviceEntry, uint16_t romRevision) {
    Bind(transport, owner, deviceEntry);
    m_hiddenRomRevision = romRevision;
    if (IsJanus()) {
        // The player sizes the Janus drive itself; a count is known only after this object has
        // written the drive (kept as the header holds it, in the size field).
        m_requestedEntry.sizeBytes = HeaderSectorCount();
        return 0;
    }
    const int r = CKrSystemDrive::Init(transport, owner, deviceEntry, romRevision);
    return r == kErrNoImageFile ? 0 : r;  // a hidden drive may have no image
}

int CKrHiddenDataDrive::Write(uint32_t* steps) {
    if (!IsJanus()) {
        return CKrSystemDrive::Write(steps);
    }
    return WriteJanus(steps);
}

int CKrHiddenDataDrive::WriteJanus(uint32_t* steps) {
    uint32_t ownSteps = 0;
    if (!steps) {
        steps = &ownSteps;
    }
    Log(plat::WFormat(L" Writing JANUS header info to Logical Drive %d.",
                      m_deviceEntry.driveNumber));

    uint64_t sectorCount = 0;
    int r = ReadSectorSize();
    if (r == 0) {
        r = GetSectorCount(&sectorCount);
    }
    if (r != 0) {
        Log(L"   FAIL");
        return RecordFailure(r);
    }

    // The header and the fill count the drive in 32 bits, as the header field does.
    const KrChunkPlan plan = KrChunkPlan::For(static_cast<uint32_t>(sectorCount), m_sectorSize);
    SetHeaderSectorCount(plan.sectors);
    *steps = plan.Steps();
    CKrProgressJob job = CKrProgressJob::OpenIndexed(Progress(), kStageWritingJanus,
                                                     static_cast<int>(*steps), m_driveTableRow);
    // Each chunk is the erase value, written straight behind its command block; the first
    // chunk of the drive carries the header.
    uint32_t written = 0;
    r = WriteChunks(
        plan,
        [this](uint64_t, uint32_t index, uint8_t* room, uint32_t n) {
            const bool withHeader = index == 0;
            if (withHeader && n < kJanusHeaderBytes) {
                return static_cast<int>(kErrBadRequest);  // a chunk too short for the header
            }
            std::fill_n(room, n, kFillByte);
            if (withHeader) {
                std::copy_n(m_janusHeader.data(), kJanusHeaderBytes, room);
            }
            return 0;
        },
        job, &written);
    return EndChunkWalk(r, L"Wrote", written, plan, false);
}

CKrHiddenDataDrivePtrArray::CKrHiddenDataDrivePtrArray(uint32_t count, uint16_t languageId,
                                                       std::string name)
    : CKrOwningPtrArray<CKrHiddenDataDrive>(count, std::move(name)) {
    (void)languageId;
    for (uint32_t i = 0; i < m_count; ++i) {
        m_data[i] = new (std::nothrow) CKrHiddenDataDrive("CKrHiddenDataDrive");
    }
}
