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
#include "core/sdisk.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "plat/text.h"
#include "plat/thread.h"

namespace {

// Status code of the table stage; it announces 4 steps and takes 2, as the progress budget
// of an update counts it.
constexpr int kStageAllocatingTable = 5;
constexpr int kAllocatingTableSteps = 4;

// A player allocates each drive in whole sectors of its own, and a drive's sector may be as
// large as 128 KiB: a drive takes up to that much more room than it asks for.
constexpr uint64_t kLargestDriveSectorBytes = 0x20000;
// A hidden drive asked for without a size gets the player's own size for it; one the player's
// table does not show is counted at this much.
constexpr uint64_t kUnshownHiddenDriveBytes = 4ull << 20;
// The sector sizes a data volume of these players may have (a disk block, a NAND page): a data
// drive must take a file system at each.
constexpr uint32_t kDataVolumeSectorSizes[] = {512, 2048};
// The player's own code for a layout larger than its media.
constexpr int kDeviceErrAllocationTooLarge = 0x205;

// The room a drive of this size takes as the player allocates it.
uint64_t AsAllocated(uint64_t bytes) {
    const uint64_t rest = bytes % kLargestDriveSectorBytes;
    if (rest == 0) {
        return bytes;
    }
    const uint64_t more = kLargestDriveSectorBytes - rest;
    return bytes > UINT64_MAX - more ? UINT64_MAX : bytes + more;
}

// Whether the formatter finds a layout for a data volume of this many bytes, at every sector
// size the volume may have.
bool CanHoldFileSystem(uint64_t bytes, uint8_t fileSystem) {
    for (const uint32_t sectorSize : kDataVolumeSectorSizes) {
        const uint64_t sectors = bytes / sectorSize;
        if (sectors > UINT32_MAX) {
            continue;  // far beyond the smallest volume any layout needs
        }
        const CKrSDisk layout(static_cast<uint32_t>(sectors), sectorSize, nullptr, 0, fileSystem);
        if (layout.GetLastError() != 0) {
            return false;
        }
    }
    return true;
}

// Every volume is the data drive tagged 0x0A + 16 * i.
uint8_t DataVolumeTag(int index) {
    return static_cast<uint8_t>(kTagFirstDataDrive + kDataVolumeTagStep * index);
}

// The first of the table's entries of this type and tag, or null.
const KrAllocationEntry* FindEntry(const KrAllocationTable& table, uint8_t type, uint8_t tag) {
    const uint16_t count = KrTableEntryCount(table);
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
    m_mediaBytesAsked = false;
    m_mediaBytes = 0;
    m_mediaBytesError = 0;

    if (!m_transport) {
        const int r = CreateTransport();
        m_lastError = r;
        if (r != 0) {
            return r;
        }
    }
    const int failedLookUp = CountDataVolumes(updaterMode);

    int r = m_transport->FindVolume(0, updaterMode);
    m_lastError = r;
    if (r == kErrLimitedProtocol) {
        m_limited = 1;  // the last error keeps -68
        r = 0;
    } else {
        m_limited = 0;
        if (r == 0 && failedLookUp != 0) {
            // The player is there, but the look-up of one of its volumes did not get an
            // answer: a device opened without it would format, lock and count volumes one
            // fewer, and a full erase would leave that volume without a file system. The open
            // is that look-up's error, as when the first volume is not found; the next search
            // looks again.
            r = failedLookUp;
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
            if (const int lacking = CheckVolumesNotFound(); lacking != 0) {
                r = lacking;
                m_lastError = r;
            }
        }
    }
    m_updaterMode = static_cast<uint16_t>(updaterMode);

    if (const int d = InitDataDrives(r != 0); d != 0) {
        return d;
    }
    {
        // Each image file read once for all its rows, and one larger than the whole media
        // refused before it is read. Only a file larger than its drive's present entry could
        // be that large: only then is the player asked its size.
        const bool reached = r == 0 && !m_limited;
        CKrImageLoad load([this, reached, known = KnownMediaBytes()](uint8_t row, uint64_t bytes) {
            return reached ? MediaLimitFor(row, bytes) : known;
        });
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
    m_volumesNotFound.clear();
    int failed = 0;
    for (uint8_t i = 0; i < m_dataDriveCount; ++i) {
        const int r =
            m_transport ? m_transport->FindVolume(i, updaterMode) : kErrDeviceNotConnected;
        if (r == 0) {
            ++m_dataVolumeCount;
        } else if (r == kErrLimitedProtocol || !IsDataVolumeRow(i)) {
            continue;
        } else if (r == kErrDeviceNotConnected) {
            m_volumesNotFound.push_back(i);  // the player may have no such volume
        } else if (failed == 0) {
            failed = r;
        }
    }
    return failed;
}

int CKrUsbMscDev::CheckVolumesNotFound() const {
    for (const uint8_t i : m_volumesNotFound) {
        // A volume the player's own table has must be there; one it does not have is a
        // volume the player does not show (a re-allocation adds it). Without the table the
        // player's volumes are not known, and the open does not guess.
        if (m_tableReadError != 0 ||
            FindEntry(m_allocationTable, kDriveTypeData, DataVolumeTag(i)) != nullptr) {
            return kErrDeviceNotConnected;
        }
    }
    return 0;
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
    const uint16_t count = KrTableEntryCount(table);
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
    const uint16_t tableCount = KrTableEntryCount(m_allocationTable);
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
    KrAllocationTable request{};
    BuildAllocationTable(&request);
    if (!CouldOutgrowMedia(request)) {
        return 0;  // every drive stays within the room the player gives it now
    }
    uint64_t media = 0;
    if (QueryMediaBytes(&media) != 0) {
        return 0;  // a player that does not tell its size decides on the allocation itself
    }
    const uint16_t count = KrTableEntryCount(request);
    uint64_t fixed = 0;
    uint32_t unsized = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const KrAllocationEntry& e = request.entries[i];
        uint64_t size = e.sizeBytes;
        if (size == 0 && e.type == kDriveTypeData) {
            ++unsized;  // shares what the other drives leave
            continue;
        }
        if (size == 0 && e.type == kDriveTypeHiddenData) {
            // The player gives it a size of its own: the one it has now.
            const KrAllocationEntry* now = FindEntry(m_allocationTable, e.type, e.tag);
            size = now ? now->sizeBytes : kUnshownHiddenDriveBytes;
        }
        const uint64_t allocated = AsAllocated(size);
        fixed = allocated > UINT64_MAX - fixed ? UINT64_MAX : fixed + allocated;
    }
    if (fixed > media) {
        return RefuseAllocation(plat::WFormat(
            L"  The drives need 0x%x(%d) bytes as the player allocates them, the media holds "
            L"0x%x(%d): nothing is erased.",
            fixed, fixed, media, media));
    }
    const uint64_t share = unsized > 0 ? (media - fixed) / unsized : 0;
    const CKrConfigInfo* config = KrEngineConfig(m_owner);
    const uint8_t fileSystem = config ? config->GetFileSystem() : CKrConfigInfo().GetFileSystem();
    for (uint16_t i = 0; i < count; ++i) {
        const KrAllocationEntry& e = request.entries[i];
        if (e.type != kDriveTypeData) {
            continue;
        }
        const uint64_t bytes = e.sizeBytes == 0 ? share : e.sizeBytes;
        if (!CanHoldFileSystem(bytes, fileSystem)) {
            return RefuseAllocation(
                plat::WFormat(L"  The data drive tagged 0x%02x would hold 0x%x(%d) bytes, too few "
                              L"for a file system: nothing is erased.",
                              e.tag, bytes, bytes));
        }
    }
    return 0;
}

bool CKrUsbMscDev::CouldOutgrowMedia(const KrAllocationTable& request) const {
    const uint16_t count = KrTableEntryCount(request);
    for (uint16_t i = 0; i < count; ++i) {
        const KrAllocationEntry& e = request.entries[i];
        const KrAllocationEntry* now = FindEntry(m_allocationTable, e.type, e.tag);
        if (!now) {
            return true;  // a drive the player does not have takes room of its own
        }
        // Unsized drives take what the player gives them, as now.
        if (e.sizeBytes != 0 && e.sizeBytes > now->sizeBytes) {
            return true;
        }
    }
    return false;
}

int CKrUsbMscDev::RefuseAllocation(const std::wstring& why) {
    Log(why);
    // What the player itself answers to a layout larger than its media, before anything is
    // erased rather than after.
    std::wstring text;
    if (CKrBaseToResource* resource = KrEngineResource(m_owner)) {
        (void)resource->GetDeviceErrorString(kDeviceErrAllocationTooLarge, &text, 0);
    }
    m_lastError = kErrScsiCommandFailed;
    if (CKrError* record = KrEngineErrors(m_owner)) {
        (void)record->CaptureWithMessage(this, text);  // no system error
    }
    m_lastError = 0;
    return kErrScsiCommandFailed;
}

int CKrUsbMscDev::QueryMediaBytes(uint64_t* bytes) {
    if (!m_mediaBytesAsked) {
        m_mediaBytesAsked = true;
        m_mediaBytesError = GetMediaCapacity(&m_mediaBytes);
        if (m_mediaBytesError != 0) {
            m_mediaBytes = 0;
            Log(plat::WFormat(L"  The size of the media cannot be read: 0x%x(%d)",
                              static_cast<uint32_t>(m_mediaBytesError), m_mediaBytesError));
        } else if (m_owner) {
            m_owner->NotePlayerMediaBytes(m_mediaBytes);
        }
    }
    *bytes = m_mediaBytes;
    return m_mediaBytesError;
}

uint64_t CKrUsbMscDev::MediaLimitFor(uint8_t row, uint64_t fileBytes) {
    for (uint32_t i = 0; i < CountOf(m_systemDrives); ++i) {
        const CKrSystemDrive* d = DriveAt(m_systemDrives, i);
        if (d && d->GetDriveTableRow() == row) {
            const KrAllocationEntry* now =
                FindEntry(m_allocationTable, kDriveTypeSystem, d->GetTag());
            if (now && fileBytes <= now->sizeBytes) {
                return 0;  // its drive holds it as the player has it now
            }
            break;
        }
    }
    uint64_t media = 0;
    return QueryMediaBytes(&media) == 0 ? media : 0;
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
