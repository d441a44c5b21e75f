#include "core/scsi_9x.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/ddi_api.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/globals.h"
#include "core/progress.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/event.h"
#include "plat/registry.h"
#include "plat/volumes.h"
#include "plat/vwin32.h"

namespace {

// GetASPI32SupportInfo's low word when the library is ready: the status SS_COMP in its high
// byte, any adapter count in its low byte.
constexpr uint32_t kSupportReadyFirst = uint32_t{plat::kSsComp} << 8;
constexpr uint32_t kSupportReadyLast = kSupportReadyFirst | 0xFF;
// The player answers at target 0 of its host adapter.
constexpr uint8_t kPlayerTarget = 0;
// An older device that runs in limited mode answers this protocol version.
constexpr uint8_t kLimitedProtocolVersion = 2;
constexpr uint32_t kInquiryVendorOffset = 8;
constexpr uint32_t kInquiryProductOffset = 16;
constexpr uint32_t kInquiryRevisionOffset = 32;
constexpr uint32_t kMaxCdbLength = plat::kSrbExecCdbSize;
// The registry name of the player's device: vendor and product fields of these widths.
constexpr size_t kRegistryVendorWidth = 8;
constexpr size_t kRegistryVendorProductWidth = 24;
constexpr const char* kScsiDeviceTree = "ENUM\\SCSI\\";
constexpr const char* kScsiLunValue = "SCSILUN";
constexpr const char* kLetterValue = "CurrentDriveLetterAssignment";
// EDX of a lock: the permissions asked for. A lock for a format also allows the format.
constexpr uint32_t kLockPermissions = 0;
constexpr uint32_t kFormatLockPermissions = 4;
// Flags preset with the carry set, so that a call the system does not carry out reads as one
// that failed.
constexpr uint32_t kCarryPreset = plat::kDiocCarryFlag;

// A decimal unit number at the start of a registry text ("0", "1", ... up to its end or NUL).
bool TextNamesUnit(const std::vector<uint8_t>& text, uint8_t unit) {
    const std::string expected = std::to_string(unit);
    if (text.size() < expected.size() ||
        !std::equal(expected.begin(), expected.end(), text.begin())) {
        return false;
    }
    return text.size() == expected.size() || text[expected.size()] < '0' ||
           text[expected.size()] > '9';
}

}  // namespace

CKrScsi_9x::CKrScsi_9x(CKrUpdater* owner, std::string name) : CKrScsi(owner, std::move(name)) {
    // The library stays loaded for the life of the process; later transports reuse it.
    plat::AspiLoader& loader = plat::CurrentAspiLoader();
    m_aspiModule = loader.LoadedModule();
    if (!m_aspiModule) {
        int32_t error = 0;
        m_aspiModule = loader.LoadModule(&error);
        if (!m_aspiModule) {
            m_systemError = error;
            m_lastError = kErrCannotLoadAspi;
            return;
        }
    }
    m_getSupportInfo = m_aspiModule->GetSupportInfoProc();
    m_sendCommand = m_aspiModule->GetSendCommandProc();
    if (!m_getSupportInfo || !m_sendCommand) {
        m_lastError = kErrNoAspiEntryPoint;
        return;
    }
    const uint32_t support = m_getSupportInfo() & 0xFFFF;
    if (support < kSupportReadyFirst || support > kSupportReadyLast) {
        m_lastError = kErrAspiNotReady;
    }
}

CKrScsi_9x::~CKrScsi_9x() {
    m_getSupportInfo = nullptr;
    m_sendCommand = nullptr;
    CloseDevice();  // the base would take the handle for a block device's
}

void CKrScsi_9x::CloseDevice() {
    if (m_handle != 0 && m_handle != plat::kInvalidHandle) {
        plat::CurrentVwin32Device().Close(m_handle);
    }
    m_handle = plat::kInvalidHandle;
}

void CKrScsi_9x::AbandonHandle() {
    CloseDevice();
}

// ---------------------------------------------------------------------------------------------
// The vwin32 device and its DOS IOCTLs

int CKrScsi_9x::Open() {
    if (m_handle != plat::kInvalidHandle) {
        return kOk;
    }
    plat::DevHandle handle = plat::kInvalidHandle;
    const plat::SysResult r = plat::CurrentVwin32Device().Open(&handle);
    if (!r.ok) {
        m_systemError = r.sysError;
        return kErrBadDeviceHandle;
    }
    m_handle = handle;
    return kOk;
}

int CKrScsi_9x::Close() {
    CloseDevice();
    return kOk;
}

uint32_t CKrScsi_9x::DriveNumber() const {
    return static_cast<uint32_t>(m_driveLetter - L'A' + 1);
}

bool CKrScsi_9x::DosIoctl(uint8_t minor, uint32_t drive, uint32_t edx, std::span<uint8_t> memory,
                          bool oneCategory, uint32_t presetFlags, int32_t* dosError) {
    // The device is only the way to the DOS calls: a transport that was closed in between (the
    // formatter closes it before it locks the disk) opens it again.
    if (m_handle == plat::kInvalidHandle && Open() != kOk) {
        *dosError = m_systemError;
        m_systemError = 0;
        return false;
    }
    static constexpr uint8_t kCategories[] = {plat::kIoctlCategoryFat32, plat::kIoctlCategoryDisk};
    const std::span<const uint8_t> tries =
        oneCategory ? std::span<const uint8_t>(kCategories).last(1) : kCategories;
    for (const uint8_t category : tries) {
        uint8_t registers[plat::kDiocRegistersSize] = {};
        plat::StoreLe32(registers + plat::kDiocEax, plat::kDosGenericIoctl);
        plat::StoreLe32(registers + plat::kDiocEbx, drive);
        plat::StoreLe32(registers + plat::kDiocEcx, uint32_t{category} << 8 | minor);
        plat::StoreLe32(registers + plat::kDiocEdx, edx);
        plat::StoreLe32(registers + plat::kDiocFlags, presetFlags);
        // Every try starts from the block the call expects: zeros, the size where it has one.
        if (!memory.empty()) {
            std::fill(memory.begin(), memory.end(), 0);
            if (minor == plat::kIoctlGetDriveMap) {
                memory[plat::kDriveMapAllocationLength] = plat::kDriveMapInfoSize;
            }
        }
        const plat::SysResult r = plat::CurrentVwin32Device().DeviceIoControl(
            m_handle, plat::kVwin32DiocDosIoctl, registers, sizeof registers, memory);
        if (!r.ok) {
            *dosError = r.sysError;
            continue;
        }
        if ((plat::LoadLe32(registers + plat::kDiocFlags) & plat::kDiocCarryFlag) == 0) {
            return true;
        }
        *dosError = plat::LoadLe16(registers + plat::kDiocEax);  // the DOS error code
    }
    return false;
}

int CKrScsi_9x::Lock(int physical) {
    int32_t error = 0;
    const uint8_t minor = physical ? plat::kIoctlLockPhysical : plat::kIoctlLockLogical;
    return DosIoctl(minor, DriveNumber(), kLockPermissions, {}, false, 0, &error) ? kOk
                                                                                  : kErrCannotLock;
}

int CKrScsi_9x::LockForFormat(int physical) {
    int32_t error = 0;
    const uint8_t minor = physical ? plat::kIoctlLockPhysical : plat::kIoctlLockLogical;
    return DosIoctl(minor, DriveNumber(), kFormatLockPermissions, {}, false, 0, &error)
               ? kOk
               : kErrCannotLock;
}

int CKrScsi_9x::ReleaseFormatLock(int physical) {
    return Unlock(physical);
}

int CKrScsi_9x::Unlock(int physical) {
    int32_t error = 0;
    const uint8_t minor = physical ? plat::kIoctlUnlockPhysical : plat::kIoctlUnlockLogical;
    return DosIoctl(minor, DriveNumber(), 0, {}, false, 0, &error) ? kOk : kErrCannotUnlock;
}

int CKrScsi_9x::Dismount() {
    return kOk;  // the system drops its view of a volume when the lock ends
}

int CKrScsi_9x::GetDriveMap(wchar_t letter, uint8_t map[plat::kDriveMapInfoSize]) {
    int32_t error = 0;
    const uint32_t drive = static_cast<uint32_t>(letter - L'A' + 1);
    return DosIoctl(plat::kIoctlGetDriveMap, drive, 0,
                    std::span<uint8_t>(map, plat::kDriveMapInfoSize), false, 0, &error)
               ? kOk
               : kErrNoDriveMap;
}

int CKrScsi_9x::GetDriveGeometry(plat::DiskGeometry* out) {
    uint8_t params[plat::kDeviceParamsSize] = {};
    int32_t error = 0;
    if (!DosIoctl(plat::kIoctlGetDeviceParams, DriveNumber(), 0, params, true, kCarryPreset,
                  &error)) {
        return Record(kErrDeviceIoControlFailed, error);
    }
    out->cylinders = plat::LoadLe16(params + plat::kDeviceParamsCylinders);
    out->mediaType = params[plat::kDeviceParamsMediaType];
    out->bytesPerSector = plat::LoadLe16(params + plat::kDeviceParamsBytesPerSector);
    out->sectorsPerTrack = plat::LoadLe16(params + plat::kDeviceParamsSectorsPerTrack);
    out->tracksPerCylinder = plat::LoadLe16(params + plat::kDeviceParamsHeads);
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Requests through the ASPI library

int CKrScsi_9x::RecordRequestFailure(uint8_t status) {
    // No sense came with it: what the error record showed for an earlier failure must not
    // pass for this one's.
    m_lastError = kErrScsiCommandFailed;
    m_systemError = status;
    SetSenseData(nullptr, 0);
    if (CKrError* record = KrEngineErrors(m_owner)) {
        (void)record->CaptureWithMessage(this, std::wstring());
    }
    m_lastError = 0;
    m_systemError = 0;
    return kErrScsiCommandFailed;
}

int CKrScsi_9x::Query(uint8_t command, size_t size, bool addressUnit, plat::AspiSrbPtr* answer) {
    try {
        *answer = std::make_shared<plat::AspiSrb>(size);
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    std::vector<uint8_t>& block = (*answer)->block;
    block[plat::kSrbCmd] = command;
    if (addressUnit) {
        block[plat::kSrbHaId] = m_hostAdapter;
        block[plat::kSrbDiskTarget] = kPlayerTarget;
        block[plat::kSrbDiskLun] = m_lun;
    }
    const uint8_t status = static_cast<uint8_t>(m_sendCommand(*answer));
    return status == plat::kSsComp ? kOk : RecordRequestFailure(status);
}

int CKrScsi_9x::CountHostAdapters(uint8_t* count) {
    plat::AspiSrbPtr answer;
    const int rc = Query(plat::kScHaInquiry, plat::kSrbHaInquirySize, false, &answer);
    if (rc == kOk) {
        *count = answer->block[plat::kSrbHaCount];
    }
    return rc;
}

int CKrScsi_9x::GetInt13Drive(uint8_t* drive) {
    plat::AspiSrbPtr answer;
    const int rc = Query(plat::kScGetDiskInfo, plat::kSrbDiskInfoSize, true, &answer);
    if (rc == kOk) {
        *drive = answer->block[plat::kSrbDiskInt13Drive];
    }
    return rc;
}

int CKrScsi_9x::SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                            CKrByteArray* dataIn, int timeoutSeconds) {
    if (!m_sendCommand) {
        return kErrAspiNotReady;
    }
    const uint32_t bufferLength = commandBuffer->GetCount();
    const uint32_t cdb = std::min<uint32_t>(
        std::min<uint32_t>(static_cast<uint32_t>(std::max(cdbLength, 0)), kMaxCdbLength),
        bufferLength);
    const uint32_t dataLength = std::max(dataIn->GetCount(), bufferLength - cdb);

    plat::AspiSrbPtr srb;
    try {
        srb = std::make_shared<plat::AspiSrb>(plat::kSrbExecSize);
        srb->buffer.assign(dataLength, 0);
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    if (bufferLength > cdb) {
        std::memcpy(srb->buffer.data(), commandBuffer->Data() + cdb, bufferLength - cdb);
    }
    try {
        srb->postEvent = std::make_shared<plat::Event>(true, false);
    } catch (const std::bad_alloc&) {
        return Record(kErrCannotCreateEvent, ENOMEM);
    }

    uint8_t* block = srb->block.data();
    block[plat::kSrbCmd] = plat::kScExecScsiCmd;
    block[plat::kSrbHaId] = m_hostAdapter;
    block[plat::kSrbFlags] = static_cast<uint8_t>((dataOut ? plat::kSrbDirOut : plat::kSrbDirIn) |
                                                  plat::kSrbEventNotify);
    block[plat::kSrbExecTarget] = kPlayerTarget;
    block[plat::kSrbExecLun] = m_lun;
    plat::StoreLe32(block + plat::kSrbExecBufLen, dataLength);
    block[plat::kSrbExecSenseLen] = plat::kSrbSenseLength;
    block[plat::kSrbExecCdbLen] = static_cast<uint8_t>(cdb);
    if (cdb != 0) {
        std::memcpy(block + plat::kSrbExecCdb, commandBuffer->Data(), cdb);
    }

    srb->postEvent->Reset();
    uint8_t status = static_cast<uint8_t>(m_sendCommand(srb));
    if (status == plat::kSsPending) {
        // The request goes on in the library; this thread keeps the progress display alive
        // until it ends. A request that never ends is given up at the command's own time-out:
        // the library keeps its share of the request, so nothing is freed under it.
        const uint64_t limitMs = timeoutSeconds > 0
                                     ? uint64_t{static_cast<uint32_t>(timeoutSeconds)} * 1000
                                     : plat::kInfinite;
        const uint64_t start = plat::CurrentClock().NowMs();
        while (srb->postEvent->Wait(kPumpSliceMs) != plat::WaitResult::Signaled) {
            KrKeepDisplayAlive(m_owner);
            if (limitMs != plat::kInfinite && plat::CurrentClock().NowMs() - start >= limitMs) {
                return Record(kErrDeviceIoControlFailed, ETIMEDOUT);
            }
        }
        status = srb->block[plat::kSrbStatus];
    }
    if (status != plat::kSsComp) {
        m_systemError = status;
        m_lastError = kErrScsiCommandFailed;
        SetSenseData(block + plat::kSrbExecSenseArea, plat::kSrbSenseLength);
        if (CKrError* record = KrEngineErrors(m_owner)) {
            (void)record->CaptureWithMessage(this, GetSenseText());
        }
        m_lastError = 0;
        m_systemError = 0;
        return kErrScsiCommandFailed;
    }
    const uint32_t copy = std::min<uint32_t>(dataIn->GetCount(), dataLength);
    if (copy != 0) {
        std::memcpy(dataIn->Data(), srb->buffer.data(), copy);
    }
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Finding the player

bool CKrScsi_9x::InquiryMatches(const std::string& vendor, const std::string& product,
                                uint8_t data[]) {
    CKrScsiInquiry inquiry("CKrScsiInquiry");
    if (inquiry.GetLastError() != kOk || SendDdiApiCommand(&inquiry) != kOk) {
        return false;
    }
    std::memset(data, 0, kInquiryDataSize);
    if (inquiry.GetInquiryData(data) != kOk) {
        return false;
    }
    return KrInquiryFieldMatches(data + kInquiryProductOffset,
                                 kInquiryDataSize - kInquiryProductOffset, product) &&
           KrInquiryFieldMatches(data + kInquiryVendorOffset,
                                 kInquiryDataSize - kInquiryVendorOffset, vendor);
}

wchar_t CKrScsi_9x::LetterOfInt13Unit(uint8_t unit) {
    (void)Open();  // a device that cannot be opened gives no drive map: the registry decides
    wchar_t found = 0;
    for (wchar_t c = L'A'; c <= L'Z' && found == 0; ++c) {
        uint8_t map[plat::kDriveMapInfoSize] = {};
        if (GetDriveMap(c, map) == kOk && map[plat::kDriveMapInt13Unit] == unit) {
            found = c;
        }
    }
    (void)Close();  // always 0
    return found;
}

std::string CKrScsi_9x::RegistryDeviceName(const std::string& vendor, const std::string& product,
                                           char revision) {
    std::string name = vendor;
    if (name.size() < kRegistryVendorWidth) {
        name.resize(kRegistryVendorWidth, ' ');
    }
    name += product;
    if (name.size() < kRegistryVendorProductWidth) {
        name.resize(kRegistryVendorProductWidth, ' ');
    }
    if (revision != '\0') {  // an empty revision field ends the name
        name += revision;
    }
    (void)CKrGlobals::ReplaceSpaces(name);  // always 0
    return name;
}

int CKrScsi_9x::LettersFromRegistry(const std::string& deviceName,
                                    std::vector<wchar_t>* letters) const {
    letters->clear();
    plat::Registry& registry = plat::CurrentRegistry();
    const std::string key = kScsiDeviceTree + deviceName;
    if (!registry.KeyExists(plat::Hive::LocalMachine, key)) {
        return kErrCannotOpenRegistryKey;
    }
    std::string instance;
    for (uint32_t i = 0; registry.EnumSubKey(plat::Hive::LocalMachine, key, i, &instance); ++i) {
        const std::string path = key + "\\" + instance;
        // Each instance is one logical unit of a device of that name; only this unit's letter
        // is the one looked for, never another volume's.
        const auto unit = registry.GetValue(plat::Hive::LocalMachine, path, kScsiLunValue);
        if (!unit || !TextNamesUnit(*unit, m_lun)) {
            continue;
        }
        const auto letter = registry.GetValue(plat::Hive::LocalMachine, path, kLetterValue);
        if (!letter || letter->empty()) {
            continue;
        }
        const wchar_t c = static_cast<wchar_t>((*letter)[0]);
        if (plat::CurrentVolumes().DriveType(c) == plat::DriveKind::Removable) {
            letters->push_back(c);
        }
    }
    return letters->empty() ? kErrNoDriveLetter : kOk;
}

int CKrScsi_9x::ChooseLetter(const std::vector<wchar_t>& letters) {
    if (letters.empty()) {
        return kErrNoDriveLetter;
    }
    if (letters.size() == 1) {
        m_driveLetter = letters.front();
        return kOk;
    }
    // Several: the registry keeps units of devices seen before; the one present now is the
    // protected-mode removable drive that the BIOS does not know.
    (void)Open();  // a device that cannot be opened gives no drive map: none qualifies
    wchar_t chosen = 0;
    for (const wchar_t c : letters) {
        uint8_t map[plat::kDriveMapInfoSize] = {};
        if (GetDriveMap(c, map) == kOk &&
            map[plat::kDriveMapFlags] == plat::kDriveMapProtectedModeRemovable &&
            map[plat::kDriveMapInt13Unit] == plat::kNoInt13Unit) {
            chosen = c;
            break;
        }
    }
    (void)Close();  // always 0
    if (chosen == 0) {
        return kErrNoDriveLetter;
    }
    m_driveLetter = chosen;
    return kOk;
}

int CKrScsi_9x::FindVolume(int index, int updaterMode) {
    if (!m_getSupportInfo || !m_sendCommand) {
        return kErrAspiNotReady;
    }
    uint8_t adapters = 0;
    if (const int rc = CountHostAdapters(&adapters); rc != kOk) {
        return rc;
    }
    m_driveLetter = 0;
    std::string vendor;
    std::string product;
    ExpectedStrings(m_owner, updaterMode, &vendor, &product);

    uint8_t inquiry[kInquiryDataSize] = {};
    bool accepted = false;
    for (int a = 0; a < adapters && !accepted; ++a) {
        m_hostAdapter = static_cast<uint8_t>(a);
        m_lun = static_cast<uint8_t>(index);
        if (!InquiryMatches(vendor, product, inquiry)) {
            continue;
        }
        (void)GetProtocolVersion(&m_protocolVersion);  // a failure leaves the byte as it was
        if (m_protocolVersion == kLimitedProtocolVersion) {
            (void)Close();  // always 0
            return kErrLimitedProtocol;
        }
        bool flag = false;
        (void)GetMediaInfoType9(&flag);  // a failure leaves the flag false
        if (flag) {
            accepted = true;
        } else {
            m_hostAdapter = kNoHostAdapter;
        }
    }
    if (!accepted) {
        return kErrDeviceNotConnected;
    }

    // First way: the BIOS unit the library reports for the disk, found in the drive map.
    uint8_t unit = 0;
    if (const int rc = GetInt13Drive(&unit); rc != kOk) {
        return rc;
    }
    if (unit < plat::kFirstHardDiskUnit) {
        return kErrBadDiskInfo;
    }
    if (const wchar_t letter = LetterOfInt13Unit(unit); letter != 0) {
        m_driveLetter = letter;
        return kOk;
    }
    // Second way: the letters the system's device tree assigned to this unit.
    const std::string name =
        RegistryDeviceName(vendor, product, static_cast<char>(inquiry[kInquiryRevisionOffset]));
    std::vector<wchar_t> letters;
    if (const int rc = LettersFromRegistry(name, &letters); rc != kOk) {
        return rc;
    }
    return ChooseLetter(letters);
}
