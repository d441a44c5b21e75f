#include "core/formatter.h"

#include <memory>

#include "core/config_info.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/globals.h"
#include "core/scsi.h"
#include "core/sdisk.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/block_device.h"
#include "plat/clock.h"
#include "plat/file_access.h"
#include "plat/text.h"

namespace {

// The locks of a format are volume locks; the physical variant exists for older systems.
constexpr int kLogicalLock = 0;

}  // namespace

CKrFormatter::CKrFormatter(CKrUpdater* owner, CKrDataDrive* drive, CKrScsi* transport,
                           std::string name)
    : CKrBase(std::move(name)),
      m_owner(owner),
      m_drive(drive),
      m_transport(transport),
      m_osKind(CKrGlobals::GetOsType()) {}

int CKrFormatter::Fail(int code, int systemError, const std::wstring& fileName) {
    m_lastError = code;
    m_systemError = systemError;
    if (CKrError* record = KrEngineErrors(m_owner)) {
        if (fileName.empty()) {
            (void)record->Capture(this);  // returns the system error we already hold
        } else {
            (void)record->CaptureForFile(this, fileName);
        }
    }
    m_lastError = 0;
    m_systemError = 0;
    return code;
}

int CKrFormatter::ReadCapacity(uint32_t capacity[2]) {
    // The data drive's READ CAPACITY travels on the transport its sectors use.
    CKrReadCapacity command("CKrReadCapacity");
    return KrSendAndRead(m_transport, command,
                         [&](CKrReadCapacity& c) { return c.GetCapacity(capacity); });
}

int CKrFormatter::WriteAndVerify(CKrByteArray* data, uint32_t* lba) {
    if (m_sectorSize == 0) {
        return Fail(kErrBadDiskGeometry, 0);
    }
    CKrProgress* progress = &KrEngineProgress(m_owner);
    const uint32_t count = data->GetCount() / m_sectorSize;
    int rc = m_transport->WriteSectors(data, count, *lba, m_sectorSize);
    if (rc != kOk) {
        return rc;
    }
    (void)progress->StepStage(1);  // a format runs to its end: the cancel answer is not asked
    CKrByteArray readBack(data->GetCount(), "CKrByteArray");
    if (readBack.GetLastError() != kOk) {
        return readBack.GetLastError();
    }
    rc = m_transport->ReadSectors(&readBack, count, *lba, m_sectorSize);
    if (rc != kOk) {
        return rc;
    }
    (void)progress->StepStage(1);
    if (data->IsNotEqual(&readBack)) {
        return Fail(kErrVerifyFailed, 0);
    }
    return kOk;
}

int CKrFormatter::PrepareDisk(uint8_t volumeIndex, uint32_t hiddenSectors) {
    // The transport leaves the volume for the physical drive that holds it, so that the MBR,
    // the first track and the sectors behind the partition can be written; everything from
    // here on is addressed on the whole disk.
    int rc = m_transport->Unlock(kLogicalLock);
    if (rc != kOk) {
        return rc;
    }
    rc = m_transport->Close();
    if (rc != kOk) {
        return rc;
    }
    rc = m_transport->FindPhysicalDrive(volumeIndex, KrEngineMode(m_owner) == kModeUpdaterMsc);
    if (rc != kOk) {
        return rc;
    }
    rc = m_transport->Lock(kLogicalLock);
    if (rc != kOk) {
        return rc;
    }
    plat::DiskGeometry geometry;
    rc = m_transport->GetDriveGeometry(&geometry);
    if (rc != kOk) {
        return rc;
    }
    return m_transport->SetDriveLayout(&geometry, hiddenSectors);
}

int CKrFormatter::RunPlan(const CKrFormatPlan& plan) {
    CKrProgress* progress = &KrEngineProgress(m_owner);
    for (const CKrFormatStage& stage : plan.Stages()) {
        if (stage.index != 0) {
            progress->SetIndexedStage(stage.stage, stage.steps, stage.index);
        } else {
            progress->SetStage(stage.stage, stage.steps);
        }
        if (stage.pauseMs != 0) {
            plat::SleepMs(stage.pauseMs);
        }
        for (const CKrFormatGroup& group : stage.groups) {
            CKrByteArray data(0, "CKrByteArray");
            int rc = plan.FillGroup(group, &data);
            if (rc != kOk) {
                return Fail(rc, 0);
            }
            uint32_t lba = group.lba;
            rc = WriteAndVerify(&data, &lba);
            if (rc != kOk) {
                return rc;
            }
        }
    }
    return kOk;
}

int CKrFormatter::Format(int mediaUninitialized, const char* label, uint32_t labelLength,
                         uint8_t volumeIndex) {
    CKrProgress* progress = &KrEngineProgress(m_owner);
    uint32_t capacity[2] = {};
    int rc = ReadCapacity(capacity);
    (void)progress->StepStage(1);
    if (rc != kOk) {
        return rc;
    }
    m_sectorSize = capacity[1];

    // A formatter made without an engine takes the default file system.
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    const uint8_t fileSystem = config ? config->GetFileSystem() : CKrConfigInfo().GetFileSystem();
    CKrSDisk disk(capacity[0] + 1, m_sectorSize, label, labelLength, fileSystem, "CKrDisk");
    (void)progress->StepStage(1);
    if (disk.GetLastError() != kOk) {
        if (CKrError* record = KrEngineErrors(m_owner)) {
            (void)record->Capture(&disk);  // the layout has no system error
        }
        return disk.GetLastError();
    }
    CKrFormatPlan plan(m_sectorSize);
    KrPlanFormat(disk, &plan);

    const uint8_t* bs = disk.GetBootSector();
    const uint32_t hidden =
        bs[28] | (bs[29] << 8) | (bs[30] << 16) | (static_cast<uint32_t>(bs[31]) << 24);
    rc = PrepareDisk(volumeIndex, hidden);
    if (rc != kOk) {
        return rc;
    }
    rc = RunPlan(plan);
    if (rc != kOk) {
        return rc;
    }
    rc = m_transport->ReleaseFormatLock(mediaUninitialized);
    // Right after an erase the system may hold no view of the volume to drop: not an error.
    return mediaUninitialized ? kOk : rc;
}

int CKrFormatter::CopyImage(plat::FileReader* file, const std::wstring& fileName,
                            uint32_t sectors) {
    return KrChunkPlan::For(sectors, m_sectorSize)
        .ForEachChunk([&](uint32_t firstSector, uint32_t count, uint32_t) {
            CKrByteArray data(count * m_sectorSize, "CKrByteArray");
            if (data.GetLastError() != kOk) {
                return data.GetLastError();
            }
            if (plat::ReadExactly(*file, data.Data(), data.GetCount()) != plat::FsResult::kOk) {
                // A file that cannot be read to the size it had would put zeros on the volume.
                return Fail(kErrCannotReadFirmwareFile, 0, fileName);
            }
            uint32_t lba = firstSector;
            return WriteAndVerify(&data, &lba);
        });
}

int CKrFormatter::WriteImage() {
    uint32_t capacity[2] = {};
    int rc = ReadCapacity(capacity);
    if (rc != kOk) {
        return rc;
    }
    m_sectorSize = capacity[1];
    if (m_sectorSize == 0) {
        return Fail(kErrBadDiskGeometry, 0);  // a device without a sector size has no sectors
    }
    rc =
        m_transport->FindPhysicalDrive(kImageVolumeIndex, KrEngineMode(m_owner) == kModeUpdaterMsc);
    if (rc != kOk) {
        return rc;
    }
    rc = m_transport->Lock(kLogicalLock);
    if (rc != kOk) {
        return rc;
    }

    std::wstring fileName;
    if (const CKrConfigInfo* config = KrEngineConfig(m_owner)) {
        config->GetRecoverImageFile(&fileName);  // without an engine no file is named
    }
    // The image is a regular file of the current folder, as the firmware images are: never a
    // link, a FIFO or a device, and no larger than the volume, whose end is not the disk's.
    std::unique_ptr<plat::FileReader> file;
    plat::FileStatus status;
    if (plat::CurrentFileAccess().OpenHostFile(plat::ToUtf8(fileName), &file, &status) !=
        plat::FsResult::kOk) {
        return Fail(kErrCannotOpenFirmwareFile, 0, fileName);
    }
    // Bytes behind the last whole sector are not written.
    const uint64_t sectors64 = status.size / m_sectorSize;
    if (sectors64 > uint64_t{capacity[0]} + 1) {
        return Fail(kErrCannotOpenFirmwareFile, 0, fileName);
    }
    const uint32_t sectors = static_cast<uint32_t>(sectors64);
    const uint32_t chunk = KrChunkSectors(m_sectorSize);
    KrEngineProgress(m_owner).SetStage(kStageLoadingContent,
                                       static_cast<int>(2 * (sectors / chunk) + 2));
    rc = CopyImage(file.get(), fileName, sectors);
    if (rc != kOk) {
        return rc;
    }

    const int released = m_transport->ReleaseFormatLock(kLogicalLock);
    const int unlocked = m_transport->Unlock(kLogicalLock);
    const int closed = m_transport->Close();
    if (released != kOk) {
        return released;
    }
    return unlocked != kOk ? unlocked : closed;
}
