// The mass-storage device's own life: construction (the drive objects from the drive table),
// the transport, the open (volume, chip identifiers, allocation table, drive binding,
// versions), the allocation table as read, matched and re-written, and the versions.
#include "core/usb_msc_dev.h"

#include <climits>
#include <cstdint>

#include "core/config_info.h"
#include "core/drive.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "core/hidden_data_drive.h"
#include "core/progress.h"
#include "core/scsi.h"
#include "core/scsi_9x.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "plat/text.h"
#include "plat/thread.h"

namespace {

// Status code of the table stage; it announces 4 steps and takes 2, as the progress budget
// of an update counts it.
constexpr int kStageAllocatingTable = 5;
constexpr int kAllocatingTableSteps = 4;

// Every volume is the data drive tagged 0x0A + 16 * i.
uint8_t DataVolumeTag(int index) {
    return static_cast<uint8_t>(kTagFirstDataDrive + kDataVolumeTagStep * index);
}

// The first of the table's entries of this type and tag, or null.
const KrAllocationEntry* FindEntry(const KrAllocationTable& table, uint8_t type, uint8_t tag) {
    const uint16_t count =
        table.count < kMaxAllocationEntries ? table.count : kMaxAllocationEntries;
    for (uint16_t i = 0; i < count; ++i) {
        if (table.entries[i].type == type && table.entries[i].tag == tag) {
            return &table.entries[i];
        }
    }
    return nullptr;
}

template <typename Array>
uint32_t CountOf(const Array* array) {
    return array ? array->GetCount() : 0;
}

template <typename Array>
auto* DriveAt(Array* array, uint32_t index) {
    auto** slot = array ? array->ElementAt(index) : nullptr;
    return slot ? *slot : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

CKrUsbMscDev::CKrUsbMscDev(CKrUpdater* updater, std::string className)
    : CKrDevice(updater, std::move(className)) {
    const CKrConfigInfo* config = KrEngineConfig(updater);
    if (!config) {
        m_lastError = kErrDeviceNotInitialized;  // nothing to build the drives from
        return;
    }
    uint8_t boot = 0;
    if (config->FindBootManagerDrive(&boot) != 0) {
        boot = 0;
    }
    m_driveTableSize = static_cast<uint8_t>(config->GetDriveTableSize());
    const uint16_t language = updater->GetLanguageId();

    if (config->GetDataDriveCount(&m_dataDriveCount) == 0) {
        m_dataDrives =
            new (std::nothrow) CKrDataDrivePtrArray(m_dataDriveCount, "CKrDataDrivePtrArray");
        if (!m_dataDrives || m_dataDrives->GetLastError() != 0) {
            m_lastError = kErrNoMemory;
            return;
        }
        uint32_t next = 0;
        for (uint8_t row = 0; row < m_driveTableSize && next < m_dataDriveCount; ++row) {
            int type = -1;
            uint8_t tag = 0;
            if (config->GetDriveType(row, &type) != 0 || type != kDriveTypeData ||
                config->GetDriveTag(row, &tag) != 0) {
                continue;
            }
            if (CKrDataDrive* drive = DriveAt(m_dataDrives, next++)) {
                (void)drive->SetDriveTableRow(row);  // always 0
                drive->SetTag(tag);
            }
        }
    }
    if (config->GetSystemDriveCount(&m_systemDriveCount) == 0) {
        m_systemDrives = new (std::nothrow)
            CKrSystemDrivePtrArray(m_systemDriveCount, language, "CKrSystemDrivePtrArray");
        if (!m_systemDrives || m_systemDrives->GetLastError() != 0) {
            m_lastError = kErrNoMemory;
            return;
        }
        // The system rows follow one another from the boot manager's row on.
        for (uint8_t i = 0; i < m_systemDriveCount; ++i) {
            const uint8_t row = static_cast<uint8_t>(boot + i);
            uint8_t tag = 0;
            CKrSystemDrive* drive = DriveAt(m_systemDrives, i);
            if (drive && config->GetDriveTag(row, &tag) == 0) {
                (void)drive->SetDriveTableRow(row);
                drive->SetTag(tag);
            }
        }
    }
    if (config->GetHiddenDataDriveCount(&m_hiddenDriveCount) == 0) {
        m_hiddenDrives = new (std::nothrow)
            CKrHiddenDataDrivePtrArray(m_hiddenDriveCount, language, "CKrHiddenDataDrivePtrArray");
        if (!m_hiddenDrives || m_hiddenDrives->GetLastError() != 0) {
            m_lastError = kErrNoMemory;
            return;
        }
        // The hidden data rows come right after the first data row.
        for (uint8_t i = 0; i < m_hiddenDriveCount; ++i) {
            const uint8_t row = static_cast<uint8_t>(i + 1);
            uint8_t tag = 0;
            CKrHiddenDataDrive* drive = DriveAt(m_hiddenDrives, i);
            if (drive && config->GetDriveTag(row, &tag) == 0) {
                (void)drive->SetDriveTableRow(row);
                drive->SetTag(tag);
            }
        }
    }
    m_lastError = CreateTransport();
}

CKrUsbMscDev::~CKrUsbMscDev() {
    // A worker still sending an initialisation uses the transport: it must end first.
    JoinInitWorker();
    (void)ReleaseDrives();  // always 0
    CloseTransport();
    delete m_transport;
    delete m_dataDrives;
    delete m_systemDrives;
    delete m_hiddenDrives;
}

bool CKrUsbMscDev::IsComplete() const {
    if (!m_dataDrives || !m_systemDrives || !m_hiddenDrives) {
        return false;
    }
    for (uint32_t i = 0; i < m_dataDrives->GetCount(); ++i) {
        if (!DriveAt(m_dataDrives, i)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < m_systemDrives->GetCount(); ++i) {
        if (!DriveAt(m_systemDrives, i)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < m_hiddenDrives->GetCount(); ++i) {
        if (!DriveAt(m_hiddenDrives, i)) {
            return false;
        }
    }
    return true;
}

int CKrUsbMscDev::CreateTransport() {
    switch (CKrGlobals::GetOsType()) {
        case kOsWindows95:
        case kOsWindows98:
            m_transport = new (std::nothrow) CKrScsi_9x(m_owner, "CKrScsi_9x");
            break;
        case kOsWin2000:
        case kOsWinXp:
        case kOsWin52:
        case kOsVista32:
        case kOsVista64:
            m_transport = new (std::nothrow) CKrScsi_Nt(m_owner, "CKrScsi_Nt");
            break;
        default:
            break;  // no transport for any other kind
    }
    if (!m_transport) {
        return kErrOsNotSupported;
    }
    return m_transport->GetLastError();
}

// ---------------------------------------------------------------------------------------------
// Open

int CKrUsbMscDev::Open(int updaterMode) {
    if (!IsComplete()) {
        // Construction ran out of memory (or had no engine): the drives it needs are missing.
        return m_lastError != 0 ? m_lastError : kErrNoMemory;
    }
    (void)Transport();      // no initialisation worker may still use it
    (void)ReleaseDrives();  // always 0
    m_mediaUninitialized = 0;
    m_tableReadError = 0;
    m_allocationTable = KrAllocationTable{};

    if (!m_transport) {
        const int r = CreateTransport();
        m_lastError = r;
        if (r != 0) {
            return r;
        }
    }
    const int missingVolume = CountDataVolumes(updaterMode);

    int r = m_transport->FindVolume(0, updaterMode);
    m_lastError = r;
    if (r == kErrLimitedProtocol) {
        m_limited = 1;  // the last error keeps -68
        r = 0;
    } else {
        m_limited = 0;
        if (r == 0 && missingVolume != 0) {
            // The player is there, but one of its volumes did not answer its look-up: a
            // device opened without it would format, lock and count volumes one fewer, and a
            // full erase would leave that volume without a file system. The open is that
            // look-up's error, as when the first volume is not found; the next search looks
            // again.
            r = missingVolume;
            m_lastError = r;
        }
    }

    bool noUsableTable = false;
    if (r == 0) {
        m_driveLetter = m_transport->GetDriveLetter();
        if (!m_limited) {
            if (const int chip = GetChipMajorRevId(&m_chipId); chip != 0) {
                return chip;
            }
            (void)GetROMRevId(&m_romId);  // 0x00FF stays when the player does not say
        }
        // Either way the drives are bound to no entry and the media counts as uninitialised;
        // a read that failed is kept apart, so that it is never taken for a table to replace.
        m_tableReadError = ReadAllocationTable();
        if (m_tableReadError != 0 || m_allocationTable.count < kMinUsableTableEntries) {
            m_allocationTable = KrAllocationTable{};
            m_mediaUninitialized = 1;
            noUsableTable = true;
        }
        if (!m_limited) {
            // An image larger than the whole media is refused before it is read; a player
            // that does not say its size has its images read as they are.
            uint64_t bytes = 0;
            if (GetMediaCapacity(&bytes) == 0 && m_owner) {
                m_owner->NotePlayerMediaBytes(bytes);
            }
        }
    }
    m_updaterMode = static_cast<uint16_t>(updaterMode);

    if (const int d = InitDataDrives(r != 0); d != 0) {
        return d;
    }
    {
        CKrImageLoad load(KnownMediaBytes());  // each image file read once for all its rows
        if (const int s = InitSystemDrives(r != 0); s != 0) {
            return s;
        }
    }
    if (!m_limited) {
        // The versions read so far stay; the images' versions matter even when the player's
        // cannot be read.
        (void)ReadVersions(r, m_mediaUninitialized);
    }
    if (r != 0) {
        return r;
    }
    return noUsableTable ? kErrMediaNotInitialized : 0;
}

int CKrUsbMscDev::CountDataVolumes(int updaterMode) {
    m_dataVolumeCount = 0;
    int missing = 0;
    for (uint8_t i = 0; i < m_dataDriveCount; ++i) {
        const int r =
            m_transport ? m_transport->FindVolume(i, updaterMode) : kErrDeviceNotConnected;
        if (r == 0) {
            ++m_dataVolumeCount;
        } else if (r != kErrLimitedProtocol && missing == 0 && IsDataVolumeRow(i)) {
            missing = r;
        }
    }
    return missing;
}

int CKrUsbMscDev::InitDataDrives(int noTransport) {
    CKrScsi* transport = noTransport ? nullptr : m_transport;
    for (uint32_t i = 0; i < CountOf(m_dataDrives); ++i) {
        CKrDataDrive* drive = DriveAt(m_dataDrives, i);
        if (!drive) {
            return kErrNullDriveObject;
        }
        const KrAllocationEntry* entry =
            FindEntry(m_allocationTable, kDriveTypeData, drive->GetTag());
        if (const int r = drive->Init(transport, m_owner, entry, m_romId); r != 0) {
            return r;
        }
    }
    return 0;
}

int CKrUsbMscDev::InitSystemDrives(int noTransport) {
    CKrScsi* transport = noTransport ? nullptr : m_transport;
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        CKrSystemDrive* drive = DriveAt(m_systemDrives, i);
        if (!drive) {
            return kErrNullDriveObject;
        }
        const KrAllocationEntry* entry =
            FindEntry(m_allocationTable, kDriveTypeSystem, drive->GetTag());
        if (const int r = drive->Init(transport, m_owner, entry, m_romId); r != 0) {
            return r;
        }
    }
    for (uint32_t i = 0; i < CountOf(m_hiddenDrives); ++i) {
        CKrHiddenDataDrive* drive = DriveAt(m_hiddenDrives, i);
        if (!drive) {
            return kErrNullDriveObject;
        }
        const KrAllocationEntry* entry =
            FindEntry(m_allocationTable, kDriveTypeHiddenData, drive->GetTag());
        if (const int r = drive->Init(transport, m_owner, entry, m_romId); r != 0) {
            return r;
        }
    }
    return 0;
}

int CKrUsbMscDev::ReleaseDrives() {
    for (uint32_t i = 0; i < CountOf(m_dataDrives); ++i) {
        if (CKrDataDrive* d = DriveAt(m_dataDrives, i)) {
            d->Release();
        }
    }
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        if (CKrSystemDrive* d = DriveAt(m_systemDrives, i)) {
            d->Release();
        }
    }
    for (uint32_t i = 0; i < CountOf(m_hiddenDrives); ++i) {
        if (CKrHiddenDataDrive* d = DriveAt(m_hiddenDrives, i)) {
            d->Release();
        }
    }
    delete m_currentComponentVersions;
    m_currentComponentVersions = nullptr;
    delete m_upgradeComponentVersions;
    m_upgradeComponentVersions = nullptr;
    m_chipId = 0;
    return 0;
}

void CKrUsbMscDev::CloseTransport() {
    if (Transport()) {
        (void)m_transport->Close();  // closing a handle cannot fail in a way that matters here
    }
    for (uint32_t i = 0; i < CountOf(m_dataDrives); ++i) {
        if (CKrDataDrive* d = DriveAt(m_dataDrives, i)) {
            d->SetTransport(nullptr);
        }
    }
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        if (CKrSystemDrive* d = DriveAt(m_systemDrives, i)) {
            d->SetTransport(nullptr);
        }
    }
    // The hidden data drives keep theirs.
}

int CKrUsbMscDev::LoadFirmwareImages() {
    CKrImageLoad load(KnownMediaBytes());  // each image file read once for all its rows
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        CKrSystemDrive* drive = DriveAt(m_systemDrives, i);
        if (!drive) {
            return kErrNullDriveObject;
        }
        if (const int r = drive->LoadImage(); r != 0) {
            return r;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Allocation table

std::wstring CKrUsbMscDev::TableText(const KrAllocationTable& table, bool withDriveNumbers) {
    const uint16_t count =
        table.count < kMaxAllocationEntries ? table.count : kMaxAllocationEntries;
    std::wstring text = plat::WFormat(
        withDriveNumbers ? L"    Number of drives: %d" : L"  Number of drives: %d", table.count);
    for (uint16_t i = 0; i < count; ++i) {
        const KrAllocationEntry& e = table.entries[i];
        const uint64_t size = e.sizeBytes;
        if (withDriveNumbers) {
            text +=
                plat::WFormat(L"\n    entry[%d] drvNo: %d, tag: 0x%02x, type: %d, size: 0x%x(%d)",
                              i, e.driveNumber, e.tag, e.type, size, size);
        } else {
            text += plat::WFormat(L"\n  entry[%d] tag: 0x%02x, type: %d, size: 0x%x(%d)", i, e.tag,
                                  e.type, size, size);
        }
    }
    return text;
}

int CKrUsbMscDev::ReadAllocationTable() {
    Log(L"   Getting the Allocation Table.");
    const int r = GetAllocationTable(&m_allocationTable);
    if (r == 0) {
        if (KrEngineLogs(m_owner)) {  // the table's text is long to build
            Log(TableText(m_allocationTable, true));
        }
    } else {
        Log(plat::WFormat(L"    FAILED 0x%x(%d)", static_cast<uint32_t>(r), r));
    }
    return r;
}

int CKrUsbMscDev::AssignAllocationEntries() {
    if (const int r = ReadAllocationTable(); r != 0) {
        return r;
    }
    auto assign = [this](CKrDrive* drive, uint8_t type) {
        if (!drive) {
            return;
        }
        if (const KrAllocationEntry* e = FindEntry(m_allocationTable, type, drive->GetTag())) {
            (void)drive->SetRequestedEntry(e);  // both always 0
            (void)drive->SetDeviceEntry(e);
        } else {
            // After an erase and a re-allocation the drive number bound at the open may now
            // belong to another drive: without an entry of its own the drive is refused.
            drive->ClearDeviceEntry();
        }
    };
    for (uint32_t i = 0; i < CountOf(m_dataDrives); ++i) {
        assign(DriveAt(m_dataDrives, i), kDriveTypeData);
    }
    for (uint32_t i = 0; i < CountOf(m_hiddenDrives); ++i) {
        assign(DriveAt(m_hiddenDrives, i), kDriveTypeHiddenData);
    }
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        assign(DriveAt(m_systemDrives, i), kDriveTypeSystem);
    }
    return 0;
}

void CKrUsbMscDev::BuildAllocationTable(KrAllocationTable* request) const {
    *request = KrAllocationTable{};
    const uint32_t total =
        CountOf(m_systemDrives) + CountOf(m_hiddenDrives) + CountOf(m_dataDrives);
    const uint32_t count = total < kMaxAllocationEntries ? total : kMaxAllocationEntries;
    request->count = static_cast<uint16_t>(count);
    uint32_t next = 0;
    auto put = [&](const CKrDrive* drive, uint32_t at) {
        if (drive && at < count) {
            (void)drive->GetRequestedEntry(&request->entries[at]);  // always 0
        }
    };

    const CKrSystemDrive* boot = nullptr;
    for (uint32_t i = 0; i < CountOf(m_systemDrives) && !boot; ++i) {
        const CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        if (d && d->GetTag() == kTagBootManager) {
            boot = d;
        }
    }
    // The boot manager comes first; a table without one starts with the data drives.
    if (boot) {
        put(boot, next++);
    }
    const uint32_t dataCount = CountOf(m_dataDrives);
    for (uint32_t i = 0; i < dataCount; ++i) {
        const bool lastOfSeveral = dataCount > 1 && i == dataCount - 1;
        if (lastOfSeveral) {
            put(DriveAt(m_dataDrives, i), count - 1);
        } else {
            put(DriveAt(m_dataDrives, i), next++);
        }
    }
    for (uint32_t i = 0; i < CountOf(m_hiddenDrives); ++i) {
        put(DriveAt(m_hiddenDrives, i), next++);
    }
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        const CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        if (d != boot) {
            put(d, next++);
        }
    }
}

int CKrUsbMscDev::MatchesAllocationTable(const KrAllocationTable* request) const {
    const uint16_t tableCount = m_allocationTable.count < kMaxAllocationEntries
                                    ? m_allocationTable.count
                                    : kMaxAllocationEntries;
    uint32_t usable = 0;
    for (uint16_t i = 0; i < tableCount; ++i) {
        const uint8_t type = m_allocationTable.entries[i].type;
        usable +=
            (type == kDriveTypeData || type == kDriveTypeSystem || type == kDriveTypeHiddenData)
                ? 1
                : 0;
    }
    if (request->count != usable) {
        return 0;
    }
    uint32_t expected = m_driveTableSize;
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    uint8_t updaterRow = 0;
    uint8_t updaterTag = 0;
    if (config && config->FindUpdaterDrive(&updaterRow) == 0 &&
        config->GetDriveTag(updaterRow, &updaterTag) == 0 && updaterTag == kTagUpdater) {
        --expected;
    }
    if (usable != expected) {
        return 0;
    }
    for (uint32_t i = 0; i < CountOf(m_dataDrives); ++i) {
        const CKrDataDrive* d = DriveAt(m_dataDrives, i);
        if (!d) {
            return 0;
        }
        const KrAllocationEntry* wanted = FindEntry(*request, kDriveTypeData, d->GetTag());
        KrAllocationEntry device{};
        (void)d->GetDeviceEntry(&device);  // always 0
        if (!wanted || wanted->sizeBytes > device.sizeBytes) {
            return 0;
        }
    }
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        const CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        if (!d || !FindEntry(*request, kDriveTypeSystem, d->GetTag())) {
            return 0;
        }
        KrAllocationEntry device{};
        (void)d->GetDeviceEntry(&device);  // always 0
        const uint64_t imageBytes = d->GetImage() ? d->GetImage()->GetSize() : 0;
        if (imageBytes > device.sizeBytes) {
            return 0;
        }
    }
    return 1;
}

int CKrUsbMscDev::IsReallocationNeeded(int* needed) {
    *needed = 0;
    // Only a table the player answered can show that the media must be laid out anew: a read
    // that failed says nothing about the media, and re-allocating on it would erase the whole
    // media, the licence store included, on a guess. A failed read at the open left the drives
    // without their entries, so a table read now could not be matched against them either.
    if (m_tableReadError != 0) {
        return m_tableReadError;
    }
    if (const int r = ReadAllocationTable(); r != 0) {
        return r;
    }
    KrAllocationTable request{};
    BuildAllocationTable(&request);
    if (!MatchesAllocationTable(&request)) {
        *needed = 1;
    }
    return 0;
}

int CKrUsbMscDev::SetAllocationTable() {
    Progress().SetStage(kStageAllocatingTable, kAllocatingTableSteps);
    KrAllocationTable request{};
    BuildAllocationTable(&request);
    (void)Progress().StepStage(1);  // its answer (keep going) matters to waits only
    if (KrEngineLogs(m_owner)) {
        Log(TableText(request, false));
    }
    const int r = AllocateLogicalMedia(request);
    (void)Progress().StepStage(1);
    return r;
}

int CKrUsbMscDev::CheckAllocationFits() {
    uint64_t media = 0;
    if (const int r = GetMediaCapacity(&media); r != 0) {
        // Not knowing whether the new layout fits, nothing is erased.
        Log(plat::WFormat(L"  The size of the media cannot be read: 0x%x(%d)",
                          static_cast<uint32_t>(r), r));
        return r;
    }
    if (m_owner) {
        m_owner->NotePlayerMediaBytes(media);
    }
    KrAllocationTable request{};
    BuildAllocationTable(&request);
    uint64_t planned = 0;
    for (uint16_t i = 0; i < request.count && i < kMaxAllocationEntries; ++i) {
        const KrAllocationEntry& e = request.entries[i];
        uint64_t size = e.sizeBytes;
        if (size == 0 && e.type == kDriveTypeHiddenData) {
            // A hidden drive asked for without a size keeps the size the player gives it.
            const KrAllocationEntry* now = FindEntry(m_allocationTable, e.type, e.tag);
            size = now ? now->sizeBytes : 0;
        }
        planned = size > UINT64_MAX - planned ? UINT64_MAX : planned + size;
    }
    if (planned <= media) {
        return 0;
    }
    // The largest image is the one to name: without it the set comes nearest to fitting.
    const CKrSystemDrive* largest = nullptr;
    uint64_t largestBytes = 0;
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        const CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        const uint64_t bytes = d && d->GetImage() ? d->GetImage()->GetSize() : 0;
        if (d && (!largest || bytes > largestBytes)) {
            largest = d;
            largestBytes = bytes;
        }
    }
    const std::string file =
        largest && largest->GetImage() ? largest->GetImage()->GetFileName() : std::string();
    Log(
        plat::WFormat(L"  The firmware images need 0x%x(%d) bytes, the media holds 0x%x(%d): "
                      L"%s does not fit. Nothing is erased.",
                      planned, planned, media, media, plat::FromUtf8(file)));
    m_lastError = kErrCannotOpenFirmwareFile;
    if (CKrError* record = KrEngineErrors(m_owner)) {
        (void)record->CaptureForRow(
            this, largest ? largest->GetDriveTableRow() : CKrError::kNoRow);  // no system error
    }
    m_lastError = 0;
    return kErrCannotOpenFirmwareFile;
}

// ---------------------------------------------------------------------------------------------
// Versions and simple queries

int CKrUsbMscDev::ReadVersions(int openError, int mediaUninitialized) {
    delete m_currentComponentVersions;
    m_currentComponentVersions = nullptr;
    delete m_upgradeComponentVersions;
    m_upgradeComponentVersions = nullptr;

    auto make = [this]() -> CKrVersionInfoPtrArray* {
        auto* a =
            new (std::nothrow) CKrVersionInfoPtrArray(m_systemDriveCount, "CKrVersionInfoPtrArray");
        if (a && a->GetLastError() != 0) {
            delete a;
            a = nullptr;
        }
        return a;
    };
    m_currentComponentVersions = make();
    if (!m_currentComponentVersions) {
        return kErrNoMemory;
    }
    m_upgradeComponentVersions = make();
    if (!m_upgradeComponentVersions) {
        delete m_currentComponentVersions;
        m_currentComponentVersions = nullptr;
        return kErrNoMemory;
    }

    const bool readDevice = openError == 0 && mediaUninitialized == 0;
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        CKrSystemDrive* drive = DriveAt(m_systemDrives, i);
        CKrVersionInfo* current = DriveAt(m_currentComponentVersions, i);
        CKrVersionInfo* upgrade = DriveAt(m_upgradeComponentVersions, i);
        if (!drive || !current || !upgrade) {
            return kErrNullDriveObject;
        }
        if (readDevice && drive->GetDriveNumber() != kNoDriveNumber) {
            if (const int r = drive->GetDeviceComponentVersion(current); r != 0) {
                return r;
            }
        }
        if (const int r = drive->GetImageComponentVersion(upgrade); r != 0) {
            return r;
        }
    }

    // The player drive: the system drive of the drive table's player row.
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    uint8_t playerRow = 0;
    if (!config || config->FindPlayerDrive(&playerRow) != 0) {
        playerRow = 0;
    }
    CKrSystemDrive* player = nullptr;
    for (uint32_t i = 0; i < CountOf(m_systemDrives) && !player; ++i) {
        CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        if (d && d->GetDriveTableRow() == playerRow) {
            player = d;
        }
    }
    if (!player && CountOf(m_systemDrives) > 0) {
        player = DriveAt(m_systemDrives, CountOf(m_systemDrives) - 1);
    }
    if (!player) {
        return 0;  // a table without system drives has no product version
    }
    if (readDevice && player->GetDriveNumber() != kNoDriveNumber) {
        if (const int r = player->GetDeviceProductVersion(&m_currentProductVersion); r != 0) {
            return r;
        }
    }
    return player->GetImageProductVersion(&m_upgradeProductVersion);
}

namespace {

// A new array of `count` versions, each a copy of the same element of `from` (0.0.0 where
// there is none, as before the versions were read).
int CopyVersions(const CKrVersionInfoPtrArray* from, uint32_t count, CKrVersionInfoPtrArray** out) {
    auto* copy = new (std::nothrow) CKrVersionInfoPtrArray(count, "CKrVersionInfoPtrArray");
    if (!copy || copy->GetLastError() != 0) {
        delete copy;
        *out = nullptr;
        return kErrNoMemory;
    }
    for (uint32_t i = 0; i < count; ++i) {
        CKrVersionInfo* target = DriveAt(copy, i);
        CKrVersionInfo* const* source =
            from ? const_cast<CKrVersionInfoPtrArray*>(from)->ElementAt(i) : nullptr;
        if (target && source && *source) {
            *target = **source;
        }
    }
    *out = copy;
    return 0;
}

}  // namespace

int CKrUsbMscDev::GetCurrentComponentVersions(CKrVersionInfoPtrArray** versions) const {
    return CopyVersions(m_currentComponentVersions, m_systemDriveCount, versions);
}

int CKrUsbMscDev::GetUpgradeComponentVersions(CKrVersionInfoPtrArray** versions) const {
    return CopyVersions(m_upgradeComponentVersions, m_systemDriveCount, versions);
}

int CKrUsbMscDev::GetCurrentProductVersion(CKrVersionInfo* version) const {
    *version = m_currentProductVersion;
    return 0;
}

int CKrUsbMscDev::GetUpgradeProductVersion(CKrVersionInfo* version) const {
    *version = m_upgradeProductVersion;
    return 0;
}

uint8_t CKrUsbMscDev::GetProtocolVersion() const {
    return m_transport ? m_transport->GetProtocolVersionByte() : 0;
}

uint64_t CKrUsbMscDev::KnownMediaBytes() const {
    // Kept by the engine, so that an open that did not reach the player (the other mode's,
    // after the first failed) still knows the player its engine saw last.
    return m_owner ? m_owner->GetPlayerMediaBytes() : 0;
}

bool CKrUsbMscDev::IsDataVolumeRow(uint32_t index) const {
    const CKrDataDrive* drive = DriveAt(m_dataDrives, index);
    return drive && drive->GetTag() == DataVolumeTag(static_cast<int>(index));
}

CKrDataDrive* CKrUsbMscDev::DataVolumeDrive(int index) const {
    if (index < 0 || index >= m_dataVolumeCount) {
        return nullptr;
    }
    CKrDataDrive* drive = DriveAt(m_dataDrives, static_cast<uint32_t>(index));
    return drive && drive->GetTag() == DataVolumeTag(index) ? drive : nullptr;
}

int CKrUsbMscDev::GetDataDriveCapacity(int index, int* sectorCount, uint16_t* sectorSize) {
    (void)Transport();  // no initialisation worker may still use it
    CKrDataDrive* drive = DataVolumeDrive(index);
    if (!drive) {
        return kErrDeviceNotConnected;
    }
    uint32_t capacity[2] = {0, 0};
    if (const int r = drive->ReadCapacity(capacity); r != 0) {
        return r;
    }
    // A last block address whose count does not fit the caller's number (0xFFFFFFFF means
    // "ask READ CAPACITY(16)") is no capacity this player can have.
    const uint64_t count = uint64_t{capacity[0]} + 1;
    if (count > static_cast<uint64_t>(INT_MAX)) {
        return kErrDeviceNotConnected;
    }
    *sectorCount = static_cast<int>(count);
    *sectorSize = static_cast<uint16_t>(capacity[1] & 0xFFFF);
    return 0;
}
