#include "core/system_drive.h"

#include <memory>
#include <new>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "plat/text.h"

namespace {
// The step of a chunk that went, made later: while the next chunk is on the wire, or before the
// walk returns. The steps come in the order and number they would one after the other.
class KrOwedStep {
public:
    explicit KrOwedStep(CKrProgressJob& job) : m_job(job) {}
    KrOwedStep(const KrOwedStep&) = delete;
    KrOwedStep& operator=(const KrOwedStep&) = delete;
    void Owe() { m_owed = true; }
    // Makes the step owed, if any.
    void Settle() {
        if (m_owed) {
            m_owed = false;
            m_job.Step();
        }
    }

private:
    CKrProgressJob& m_job;
    bool m_owed = false;
};
}  // namespace

CKrSystemDrive::CKrSystemDrive(uint16_t languageId, std::string name)
    : CKrDrive(std::move(name)), m_languageId(languageId) {
    m_driveTableRow = 0;
    m_requestedEntry = KrAllocationEntry{kNoDriveNumber, kDriveTypeSystem, 0, 0};
    m_deviceEntry = m_requestedEntry;
}

CKrSystemDrive::~CKrSystemDrive() {
    delete m_image;
}

void CKrSystemDrive::Release() {
    delete m_image;
    m_image = nullptr;
}

int CKrSystemDrive::Init(CKrScsi* transport, CKrUpdater* owner,
                         const KrAllocationEntry* deviceEntry, uint16_t romRevision) {
    Bind(transport, owner, deviceEntry);
    m_romRevision = romRevision;
    Release();  // the device releases the drives before each open; an image left over would leak
    m_image =
        new (std::nothrow) CKrFwComponent(owner, m_driveTableRow, m_languageId, "CKrFwComponent");
    if (m_image && m_image->GetLastError() == kErrNoImageFile) {
        return kErrNoImageFile;
    }
    if (!m_image || !m_image->IsOpen()) {
        return kErrCannotOpenFirmwareFile;
    }
    ComputeRequestedSize();
    return m_image->GetLastError();
}

int CKrSystemDrive::LoadImage() {
    if (!m_image) {
        return kErrCannotOpenFirmwareFile;
    }
    if (m_image->IsOpen()) {
        return 0;
    }
    if (const int r = m_image->Open(); r != 0) {
        return r;
    }
    ComputeRequestedSize();
    return 0;  // a failed payload step stays in the image's own last error
}

void CKrSystemDrive::ComputeRequestedSize() {
    uint32_t rowBytes = 0;
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    if (!config || config->GetDriveSize(m_driveTableRow, &rowBytes) != 0) {
        rowBytes = 0;
    }
    const uint64_t imageBytes = m_image ? m_image->GetSize() : 0;
    m_requestedEntry.sizeBytes = imageBytes >= rowBytes ? imageBytes : rowBytes;
}

std::wstring CKrSystemDrive::ImageFileName() const {
    return m_image ? plat::FromUtf8(m_image->GetFileName()) : std::wstring();
}

int CKrSystemDrive::ReadSectorSize() {
    if (const int r = GetSectorSize(&m_sectorSize); r != 0) {
        return r;
    }
    return m_sectorSize == 0 ? kErrBadDiskGeometry : 0;
}

int CKrSystemDrive::Write(uint32_t* steps) {
    uint32_t ownSteps = 0;
    if (!steps) {
        steps = &ownSteps;
    }
    Log(plat::WFormat(L" Writing %s to Logical Drive %d, tag: 0x%02x, type %d. ", ImageFileName(),
                      m_deviceEntry.driveNumber, m_deviceEntry.tag, m_deviceEntry.type));

    int r = kErrCannotOpenFirmwareFile;
    CKrVersionInfo product("CKrVersionInfo");
    CKrVersionInfo component("CKrVersionInfo");
    if (m_image) {
        (void)m_image->GetProductVersion(&product);  // a plain copy, always 0
        (void)m_image->GetComponentVersion(&component);
        r = SetDeviceProductVersion(product);
        if (r == 0) {
            r = SetDeviceComponentVersion(component);
        }
        if (r == 0) {
            r = ReadSectorSize();
        }
    }
    if (r != 0) {
        Log(L"   FAIL");
        return RecordFailure(r);
    }

    const KrChunkPlan plan = KrChunkPlan::For(
        static_cast<uint32_t>(m_image->GetSizeInBlocks(m_sectorSize)), m_sectorSize);
    *steps = plan.Steps();
    CKrProgressJob job = CKrProgressJob::OpenIndexed(Progress(), kStageWriting,
                                                     static_cast<int>(*steps), m_driveTableRow);
    // Each chunk's image bytes go straight behind its command block, 0xFF past the image's end.
    uint32_t written = 0;
    r = WriteChunks(
        plan,
        [this](uint64_t firstSector, uint32_t, uint8_t* room, uint32_t n) {
            return m_image->ReadData(static_cast<uint32_t>(firstSector * m_sectorSize), n, room);
        },
        job, &written);
    return EndChunkWalk(r, L"Wrote", written, plan, true);
}

int CKrSystemDrive::Verify() {
    Log(plat::WFormat(L" Verifying %s on Logical Drive %d, tag: 0x%02x, type %d. ", ImageFileName(),
                      m_deviceEntry.driveNumber, m_deviceEntry.tag, m_deviceEntry.type));
    int r = m_image ? 0 : kErrCannotOpenFirmwareFile;
    // A drive verified without a write in this run has no sector size yet: ask the player.
    if (r == 0 && m_sectorSize == 0) {
        r = ReadSectorSize();
    }
    if (r != 0) {
        Log(L"   FAIL");
        return RecordFailure(r);
    }

    const KrChunkPlan plan = KrChunkPlan::For(
        static_cast<uint32_t>(m_image->GetSizeInBlocks(m_sectorSize)), m_sectorSize);
    CKrProgressJob job = CKrProgressJob::Within(Progress(), static_cast<int>(plan.Steps()));
    uint32_t verified = 0;
    r = VerifyChunks(plan, job, &verified);
    return EndChunkWalk(r, L"Verified", verified, plan, true);
}

int CKrSystemDrive::GetDeviceComponentVersion(CKrVersionInfo* version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoComponentVersion,
                                   kDriveInfoVersionReplySize, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetComponentVersion(version); });
}

int CKrSystemDrive::GetDeviceProductVersion(CKrVersionInfo* version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrGetLogicalDriveInfo command(m_deviceEntry.driveNumber, kDriveInfoProductVersion,
                                   kDriveInfoVersionReplySize, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(m_transport, command,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetProductVersion(version); });
}

int CKrSystemDrive::GetImageComponentVersion(CKrVersionInfo* version) {
    return m_image ? m_image->GetComponentVersion(version) : 0;
}

int CKrSystemDrive::GetImageProductVersion(CKrVersionInfo* version) {
    return m_image ? m_image->GetProductVersion(version) : 0;
}

namespace {
int SendVersion(CKrScsi* transport, uint8_t driveNumber, int32_t infoType,
                const CKrVersionInfo& version) {
    CKrSetLogicalDriveInfo command(driveNumber, infoType, "CKrSetLogicalDriveInfo");
    return KrPlaceAndSend(transport, command,
                          [&](CKrSetLogicalDriveInfo& c) { return c.SetVersion(version); });
}
}  // namespace

int CKrSystemDrive::SetDeviceComponentVersion(CKrVersionInfo version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    return SendVersion(m_transport, m_deviceEntry.driveNumber, kDriveInfoComponentVersion, version);
}

int CKrSystemDrive::SetDeviceProductVersion(CKrVersionInfo version) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    return SendVersion(m_transport, m_deviceEntry.driveNumber, kDriveInfoProductVersion, version);
}

int CKrSystemDrive::ReadSectors(uint64_t startSector, uint32_t count, CKrByteArray* out) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrReadLogicalDriveSector command(m_deviceEntry.driveNumber, m_sectorSize, startSector, count,
                                      "CKrReadLogicalDriveSector");
    return KrSendAndRead(m_transport, command,
                         [&](CKrReadLogicalDriveSector& c) { return c.GetData(out); });
}

int CKrSystemDrive::WriteSectors(uint64_t startSector, uint32_t count, const CKrByteArray* data) {
    if (const int r = CheckCommandTarget(); r != 0) {
        return r;
    }
    CKrWriteLogicalDriveSector command(m_deviceEntry.driveNumber, m_sectorSize, startSector, count,
                                       "CKrWriteLogicalDriveSector");
    return KrPlaceAndSend(m_transport, command,
                          [&](CKrWriteLogicalDriveSector& c) { return c.SetData(data); });
}

namespace {
// A request queued by a walk that the walk does not begin (it ended early, or a chunk differed)
// is never left behind for another command: the transport forgets it when the walk's scope ends.
class KrForgetsTheNext {
public:
    explicit KrForgetsTheNext(CKrScsi* transport) : m_transport(transport) {}
    ~KrForgetsTheNext() {
        if (m_transport != nullptr) {
            m_transport->ForgetNext();
        }
    }
    KrForgetsTheNext(const KrForgetsTheNext&) = delete;
    KrForgetsTheNext& operator=(const KrForgetsTheNext&) = delete;

private:
    CKrScsi* m_transport;
};

// The pipelined walk of the write and the verify over the chunks of `plan`, from sector 0.
// make(index, &command) makes the command of chunk `index` ready, or returns why it cannot;
// queueCheck(command) is the test of that command's reply the chunk behind it waits for (empty:
// none); look(command) looks at its answer once it ended well. While one chunk is on the wire the
// next one is made and queued to follow it; then the step of the one before is made. A chunk
// that cannot be made ends the walk once the one before it went; a chunk that fails, or that
// `look` refuses, ends it before the next one is begun. *done: the sectors of the chunks that
// went and passed.
template <typename Command, typename Make, typename QueueCheck, typename Look>
int WalkChunks(CKrScsi* transport, const KrChunkPlan& plan, Make make, QueueCheck queueCheck,
               Look look, CKrProgressJob& job, uint32_t* done) {
    *done = 0;
    const uint32_t chunks = plan.Steps();
    // The commands outlive the guard: a queued one stays as it went until it is forgotten.
    std::unique_ptr<Command> current;
    std::unique_ptr<Command> next;
    const KrForgetsTheNext forgets(transport);
    int rc = chunks != 0 ? make(0, &current) : 0;
    KrOwedStep step(job);
    for (uint32_t index = 0; index < chunks && rc == 0; ++index) {
        next.reset();
        int nextRc = 0;
        rc = transport->BeginDdiApiCommand(current.get());
        if (rc == 0) {
            if (index + 1 < chunks && (nextRc = make(index + 1, &next)) == 0) {
                // Not queued: it is begun on its own once this one has ended.
                (void)transport->QueueDdiApiCommand(next.get(), queueCheck(*current));
            }
            step.Settle();  // after the queue: a step may handle the window's events
            rc = transport->EndDdiApiCommand(current.get());
        } else {
            step.Settle();  // the request never went
        }
        if (rc == 0) {
            rc = look(*current);
        }
        if (rc == 0) {
            *done += plan.SectorsOf(index);
            step.Owe();
            rc = nextRc;
            current = std::move(next);
        }
    }
    step.Settle();
    return rc;
}
}  // namespace

int CKrSystemDrive::WriteChunks(const KrChunkPlan& plan, const ChunkFill& fill, CKrProgressJob& job,
                                uint32_t* written) {
    const auto make = [&](uint32_t index, std::unique_ptr<CKrWriteLogicalDriveSector>* command) {
        if (const int r = CheckCommandTarget(); r != 0) {
            return r;
        }
        const uint64_t first = plan.FirstSectorOf(index);
        command->reset(new (std::nothrow) CKrWriteLogicalDriveSector(
            m_deviceEntry.driveNumber, m_sectorSize, first, plan.SectorsOf(index),
            "CKrWriteLogicalDriveSector"));
        if (!*command) {
            return int{kErrNoMemory};
        }
        if (const int r = (*command)->GetLastError(); r != 0 || (*command)->DataRoomLength() == 0) {
            return r;
        }
        return fill(first, index, (*command)->DataRoom(), (*command)->DataRoomLength());
    };
    return WalkChunks<CKrWriteLogicalDriveSector>(
        m_transport, plan, make,
        [](const CKrWriteLogicalDriveSector&) { return CKrScsi::ReplyCheck{}; },
        [](const CKrWriteLogicalDriveSector&) { return 0; }, job, written);
}

int CKrSystemDrive::EndChunkWalk(int r, const wchar_t* verb, uint32_t done, const KrChunkPlan& plan,
                                 bool sayPass) {
    if (r != 0) {
        Log(plat::WFormat(L"  (FAIL) %s 0x%x(%d) of 0x%x(%d) sectors.", verb, done, done,
                          plan.sectors, plan.sectors));
        return RecordFailure(r);
    }
    if (sayPass) {
        Log(plat::WFormat(L"  (PASS) %s 0x%x(%d) sectors.", verb, plan.sectors, plan.sectors));
    }
    return 0;
}

int CKrSystemDrive::VerifyChunks(const KrChunkPlan& plan, CKrProgressJob& job, uint32_t* verified) {
    const auto make = [&](uint32_t index, std::unique_ptr<CKrReadLogicalDriveSector>* read) {
        if (const int r = CheckCommandTarget(); r != 0) {
            return r;
        }
        read->reset(new (std::nothrow) CKrReadLogicalDriveSector(
            m_deviceEntry.driveNumber, m_sectorSize, plan.FirstSectorOf(index),
            plan.SectorsOf(index), "CKrReadLogicalDriveSector"));
        return *read ? (*read)->GetLastError() : int{kErrNoMemory};
    };
    // The image bytes a chunk must hold, where they came (0xFF past the image's end).
    const auto matches = [this](const CKrReadLogicalDriveSector& read, const uint8_t* data,
                                uint32_t received) {
        const uint32_t asked = read.GetAskedBytes();
        const auto offset = static_cast<uint32_t>(read.GetStartSector() * m_sectorSize);
        return received >= asked && m_image->MatchesData(offset, data, asked);
    };
    // The chunk behind one goes only once that one has come and matches, and a chunk that
    // differs ends the walk before the next one is read.
    const auto queueCheck = [&matches](const CKrReadLogicalDriveSector& read) {
        return CKrScsi::ReplyCheck([&read, &matches](const uint8_t* data, uint32_t received) {
            return matches(read, data, received);
        });
    };
    const auto look = [&matches](const CKrReadLogicalDriveSector& read) {
        const uint8_t* data = nullptr;
        if (const int r = read.ViewData(&data); r != 0) {
            return r;
        }
        return matches(read, data, read.GetAskedBytes()) ? 0 : int{kErrVerifyFailed};
    };
    return WalkChunks<CKrReadLogicalDriveSector>(m_transport, plan, make, queueCheck, look, job,
                                                 verified);
}

CKrSystemDrivePtrArray::CKrSystemDrivePtrArray(uint32_t count, uint16_t languageId,
                                               std::string name)
    : CKrOwningPtrArray<CKrSystemDrive>(count, std::move(name)) {
    for (uint32_t i = 0; i < m_count; ++i) {
        m_data[i] = new (std::nothrow) CKrSystemDrive(languageId, "CKrSystemDrive");
    }
}
