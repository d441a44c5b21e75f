// The media operations of an update, in the order the update run strings them together: the
// progress budget, locking the volumes, writing and verifying the system drives, the Janus
// drive, the data-volume formats, the two long initialisations on a worker thread, unlocking;
// and the chip reset that restarts the player, alone or after the boot manager is erased.
#include <atomic>
#include <memory>
#include <string>

#include "core/config_info.h"
#include "core/drive.h"
#include "core/error_codes.h"
#include "core/formatter.h"
#include "core/hidden_data_drive.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/event.h"
#include "plat/text.h"
#include "plat/thread.h"

namespace {

// Status codes of the stages announced here.
constexpr int kStageOpening = 2;  // "Initializing..."
constexpr int kStageLockingDrives = 3;
constexpr int kStageVerifying = 6;
constexpr int kStageErasingIndexed = 7;
constexpr int kStageErasingSystemIndexed = 29;
constexpr int kStageErasingDataDrive = 51;
constexpr int kStageUnlockingDrives = 68;
constexpr int kStageClosing = 69;
constexpr int kStageStoreInitializing = 74;
constexpr int kStoreInitializingSteps = 10;
constexpr int kErasingDataDriveSteps = 2;

// Update flags the step count reads.
constexpr int kFlagFormatDataArea = 0x02;
constexpr int kFlagEraseMedia = 0x04;
constexpr int kFlagEraseMediaKeepJanus = 0x08;
constexpr int kFlagSecondDataDrive = 0x10;
constexpr int kFlagExtraStep = 0x20;
// The FAT32 format announces this many stages more than a FAT16 one.
constexpr int kFat32ExtraSteps = 7;
// Players from this protocol on initialise their stores after a format.
constexpr uint8_t kStoreProtocolVersion = 4;

template <typename Array>
auto* DriveAt(Array* array, uint32_t index) {
    auto** slot = array ? array->ElementAt(index) : nullptr;
    return slot ? *slot : nullptr;
}

template <typename Array>
uint32_t CountOf(const Array* array) {
    return array ? array->GetCount() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The progress budget

int CKrUsbMscDev::GetProgressStepCount(int flags) const {
    const int f = flags & 0xFF;
    const int s = m_systemDriveCount;
    const int d = m_dataDriveCount;
    const int v = m_dataVolumeCount;
    int n = 2 * s + 5 + 3 * d;
    if (f & kFlagExtraStep) {
        n += 1;
    }
    if (f & kFlagEraseMediaKeepJanus) {
        n += 4;
    }
    if (f & kFlagFormatDataArea) {
        n += CKrFormatter::GetStepCount() * v;
        const CKrConfigInfo* config = KrEngineConfig(m_owner);
        if (config && config->GetFileSystem() == kFileSystemFat32) {
            n += kFat32ExtraSteps * v;
        }
        if (GetProtocolVersion() >= kStoreProtocolVersion) {
            n += 2;
            if (!(f & kFlagEraseMedia)) {
                n += 2;
            }
        }
        if (f & kFlagSecondDataDrive) {
            n += 1;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Locking

int CKrUsbMscDev::SelectVolume(int index) {
    if (!Transport()) {
        return kErrDeviceNotInitialized;
    }
    if (const int r = m_transport->FindVolume(index, m_updaterMode); r != 0) {
        return r;
    }
    return m_transport->Open();
}

int CKrUsbMscDev::LockDrives() {
    (void)Transport();  // no initialisation worker may still use it
    if (!m_transport) {
        return kErrDeviceNotInitialized;
    }
    Progress().SetStage(kStageOpening, 1);
    int r = m_transport->Open();
    (void)Progress().StepStage(1);  // its answer (keep going) matters to waits only
    if (r != 0) {
        return r;
    }

    Progress().SetStage(kStageLockingDrives, m_dataVolumeCount + 1);
    (void)m_transport->Close();  // closing cannot fail
    // Every volume must be lockable now, before anything is written; only volume 0 stays
    // locked through the update.
    for (int i = 0; i < m_dataVolumeCount; ++i) {
        if (!DataVolumeDrive(i)) {
            continue;
        }
        if ((r = SelectVolume(i)) != 0 || (r = m_transport->Lock(m_mediaUninitialized)) != 0) {
            return r;
        }
        (void)m_transport->Unlock(m_mediaUninitialized);  // it was just locked
        (void)m_transport->Close();
        (void)Progress().StepStage(1);
    }
    (void)SelectVolume(0);  // a volume that is not there fails the lock
    r = m_transport->Lock(m_mediaUninitialized);
    (void)Progress().StepStage(1);
    return r;
}

// ---------------------------------------------------------------------------------------------
// System drives and the Janus drive

int CKrUsbMscDev::WriteSystemDrives() {
    int r = AssignAllocationEntries();
    (void)Progress().StepStage(1);
    if (r != 0) {
        return r;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        CKrSystemDrive* drive = DriveAt(m_systemDrives, i);
        if (!drive) {
            return kErrNullDriveObject;
        }
        uint32_t steps = 0;
        Progress().SetIndexedStage(kStageErasingSystemIndexed, 1, drive->GetDriveTableRow());
        r = drive->Erase();
        (void)Progress().StepStage(1);
        if (r != 0) {
            return r;
        }
        if ((r = drive->Write(&steps)) != 0) {
            return r;
        }
        total += steps;
    }
    // The versions on the player are those just written; a failure leaves the old ones.
    (void)ReadVersions(0, 0);
    Progress().SetStage(kStageVerifying, static_cast<int>(total));
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        if ((r = DriveAt(m_systemDrives, i)->Verify()) != 0) {
            return r;
        }
    }
    return 0;
}

int CKrUsbMscDev::WriteJanusDrive() {
    (void)Transport();  // no initialisation worker may still use it
    for (uint32_t i = 0; i < CountOf(m_hiddenDrives); ++i) {
        CKrHiddenDataDrive* drive = DriveAt(m_hiddenDrives, i);
        if (!drive || drive->GetTag() != kTagJanus) {
            continue;
        }
        Progress().SetIndexedStage(kStageErasingIndexed, 1, drive->GetDriveTableRow());
        int r = drive->Erase();
        (void)Progress().StepStage(1);
        if (r != 0) {
            return r;
        }
        uint32_t steps = 0;
        if ((r = drive->Write(&steps)) != 0) {
            return r;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Data volumes

int CKrUsbMscDev::FormatDataDrives() {
    (void)Transport();  // no initialisation worker may still use it
    if (!m_transport) {
        return kErrDeviceNotInitialized;
    }
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    std::string label;
    if (!config || config->GetVolumeLabel(&label) != 0) {
        label.clear();
    }
    int result = 0;
    auto keepFirst = [&result](int r) {
        if (result == 0) {
            result = r;
        }
    };
    for (int i = 0; i < m_dataVolumeCount; ++i) {
        CKrDataDrive* drive = DataVolumeDrive(i);
        if (!drive) {
            continue;
        }
        if (i > 0) {
            // Volume 0 is locked since the drives were locked. A volume that cannot be
            // selected or locked is in use elsewhere: writing a file system under a mounted
            // one would let the system's stale copy overwrite it, so it is not formatted.
            (void)m_transport->Close();  // closing cannot fail
            int r = SelectVolume(i);
            if (r == 0) {
                r = m_transport->Lock(m_mediaUninitialized);
            }
            if (r != 0) {
                Log(plat::WFormat(L" Volume %d cannot be locked; it is not formatted.", i));
                keepFirst(r);
                continue;
            }
        }
        CKrFormatter formatter(m_owner, drive, m_transport, "CKrFormatter");
        Progress().SetStage(kStageErasingDataDrive, kErasingDataDriveSteps);
        (void)Progress().StepStage(1);
        const int erased = drive->Erase();
        (void)Progress().StepStage(1);
        if (erased != 0) {
            return erased;
        }

        KrAllocationEntry entry{};
        (void)drive->GetDeviceEntry(&entry);  // always 0
        Log(plat::WFormat(L" Formatting Volume %c, Data Drive[%d] on Logical Drive %d, tag: 0x%02x",
                          drive->GetDriveLetter(), i, entry.driveNumber, drive->GetTag()));
        const int r =
            formatter.Format(m_mediaUninitialized, label.data(),
                             static_cast<uint32_t>(label.size()), static_cast<uint8_t>(i));
        Log(r == 0 ? L"  PASS" : L"  FAIL");
        if (r != 0) {
            keepFirst(r);
        }
        if (i < m_dataVolumeCount - 1) {
            (void)m_transport->Unlock(m_mediaUninitialized);  // the next volume is locked anew
            if (const int closed = m_transport->Close(); closed != 0) {
                keepFirst(closed);
            }
        }
    }
    // A volume of the drive table that was not found at the open has no file system now: the
    // format is not complete, whatever the others gave.
    for (uint32_t i = m_dataVolumeCount; i < m_dataDriveCount; ++i) {
        if (IsDataVolumeRow(i)) {
            Log(plat::WFormat(L" Data Drive[%d] was not found; it is not formatted.", i));
            keepFirst(kErrDeviceNotConnected);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The two long initialisations

uint32_t CKrUsbMscDev::InitializeJanusThread(void* device) {
    auto* self = static_cast<CKrUsbMscDev*>(device);
    CKrInitializeJanus command("CKrInitializeJanus");
    return static_cast<uint32_t>(KrSend(self->m_transport, command));
}

uint32_t CKrUsbMscDev::InitializeDataStoreThread(void* device) {
    auto* self = static_cast<CKrUsbMscDev*>(device);
    CKrInitializeDataStore command(0, "CKrInitializeDataStore");
    return static_cast<uint32_t>(KrSend(self->m_transport, command));
}

int CKrUsbMscDev::InitializeJanus() {
    return RunInitialization(&CKrUsbMscDev::InitializeJanusThread);
}

int CKrUsbMscDev::InitializeDataStore() {
    return RunInitialization(&CKrUsbMscDev::InitializeDataStoreThread);
}

void CKrUsbMscDev::JoinInitWorker() {
    if (m_initWorker) {
        m_initWorker->Join();
        m_initWorker.reset();
    }
}

int CKrUsbMscDev::RunInitialization(uint32_t (*procedure)(void*)) {
    if (GetProtocolVersion() < kInitMinProtocolVersion) {
        return 0;
    }
    Progress().SetStage(kStageStoreInitializing, kStoreInitializingSteps);
    (void)Progress().StepStage(1);

    if (m_initWorker && !m_initWorker->IsDone()) {
        // An earlier initialisation still hangs in the system: the player does not answer.
        return kErrDeviceWriteTimeout;
    }
    JoinInitWorker();

    // Shared with the worker, so that they stay valid for as long as it runs.
    auto finished = std::make_shared<plat::Event>(true, false);
    auto exitCode = std::make_shared<std::atomic<uint32_t>>(0);
    auto worker = std::make_unique<plat::WorkerThread>();
    const bool started = worker->Start([this, procedure, finished, exitCode] {
        exitCode->store(procedure(this));
        finished->Set();
    });
    if (!started) {
        // Nothing was sent: the store is not initialised, and the update must not say it is.
        Log(L"  Cannot start the initialisation thread.");
        return kErrNoMemory;
    }
    m_initWorker = std::move(worker);

    const uint64_t deadline = plat::CurrentClock().NowMs() + kInitPollLimitMs;
    if (finished->Wait(0) != plat::WaitResult::Signaled) {
        for (;;) {
            (void)Progress().StepStage(1);
            if (finished->Wait(kInitPollMs) == plat::WaitResult::Signaled) {
                break;
            }
            if (plat::CurrentClock().NowMs() >= deadline) {
                // The worker stays with the device, which waits for it before the transport
                // goes.
                Log(L"  The player did not finish the initialisation.");
                return kErrDeviceWriteTimeout;
            }
        }
    }
    JoinInitWorker();
    return static_cast<int32_t>(exitCode->load());
}

// ---------------------------------------------------------------------------------------------
// The end of an update, and the chip reset

int CKrUsbMscDev::UnlockDrives() {
    (void)Transport();  // no initialisation worker may still use it
    if (!m_transport) {
        return kErrDeviceNotInitialized;
    }
    Progress().SetStage(kStageUnlockingDrives, 1);
    int r = m_transport->Unlock(m_mediaUninitialized);
    (void)Progress().StepStage(1);
    if (r != 0) {
        return r;  // the handle stays open
    }
    Progress().SetStage(kStageClosing, 1);
    r = m_transport->Close();
    (void)Progress().StepStage(1);
    CloseTransport();
    return r;
}

int CKrUsbMscDev::ChipReset() {
    Log(L"Sending the ChipReset(0x31) command).");
    CKrChipReset command("CKrChipReset");
    const int r = KrSend(Transport(), command);
    if (r == 0) {
        AbandonTransportHandle();  // the player restarts: its handle is dead
    }
    return r;
}

int CKrUsbMscDev::EraseBootManagerAndChipReset() {
    (void)Transport();  // no initialisation worker may still use it
    CKrSystemDrive* boot = DriveAt(m_systemDrives, 0);
    const int r = boot ? boot->Erase() : kErrNullDriveObject;
    if (r == 0) {
        (void)ChipReset();  // a player without its boot manager restarts in recovery anyway
    }
    AbandonTransportHandle();
    return r;
}
