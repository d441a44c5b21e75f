#include "core/scsi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/config_info.h"
#include "core/ddi_api.h"
#include "core/error_codes.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/clock.h"
#include "plat/text.h"
#include "plat/volumes.h"

namespace {
// The updater-mode answer of every device of the chip family.
constexpr const char* kUpdaterVendor = "_Generic";
constexpr const char* kUpdaterProduct = "MSC Recovery    ";
// An older device that runs in limited mode answers this protocol version.
constexpr uint8_t kLimitedProtocolVersion = 2;
constexpr uint8_t kPeripheralTypeMask = 0x1F;
constexpr uint32_t kInquiryVendorOffset = 8;
constexpr uint32_t kInquiryProductOffset = 16;
// Sense byte 2 exactly 9: a vendor-specific failure carrying the device's own error code in
// bytes 12-13.
constexpr uint8_t kVendorSenseKeyByte = 9;
constexpr uint32_t kSenseKeyOffset = 2;
constexpr uint32_t kSenseDeviceCodeOffset = 12;
constexpr int kNoDeviceText = -65;
constexpr uint8_t kPartitionTypeFat16 = 6;
constexpr uint32_t kLayoutPartitionCount = 4;

// The reply buffer SendDdiApiCommand has just made for the request in flight on this thread:
// unfilled, and dropped unread when the request fails. The device may deliver straight into it;
// any other buffer gets its bytes only once the request succeeded.
thread_local const CKrByteArray* t_freshReply = nullptr;

class FreshReplyScope {
public:
    explicit FreshReplyScope(const CKrByteArray* reply) : m_previous(t_freshReply) {
        t_freshReply = reply;
    }
    ~FreshReplyScope() { t_freshReply = m_previous; }
    FreshReplyScope(const FreshReplyScope&) = delete;
    FreshReplyScope& operator=(const FreshReplyScope&) = delete;

private:
    const CKrByteArray* m_previous;
};

// The reply of a command, made for its request alone and not filled: the transport leaves in it
// only the bytes the device sent, and the command adopts it as it is. Null without memory.
std::unique_ptr<CKrByteArray> MakeReply(const CKrDdiApi& command) {
    uint32_t size = 0;
    (void)command.GetResponseSize(&size);  // always 0
    std::unique_ptr<CKrByteArray> reply(new (std::nothrow)
                                            CKrByteArray(size, "CKrByteArray", kKrUnfilled));
    if (!reply || reply->GetLastError() != kOk) {
        return nullptr;
    }
    return reply;
}
}  // namespace

bool KrInquiryFieldMatches(const uint8_t* field, uint32_t fieldLength,
                           const std::string& expected) {
    auto lower = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i >= fieldLength) {
            return false;
        }
        if (lower(field[i]) != lower(static_cast<unsigned char>(expected[i]))) {
            return false;  // also a NUL in the field: the expected text holds none
        }
    }
    return true;
}

// =============================================================================================
// CKrScsi

CKrScsi::CKrScsi(CKrUpdater* owner, std::string name) : CKrBase(std::move(name)), m_owner(owner) {}

CKrScsi::~CKrScsi() {
    if (m_handle != 0 && m_handle != plat::kInvalidHandle) {
        plat::CurrentBlockDevices().Close(m_handle);
    }
}

int CKrScsi::WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba, uint32_t sectorSize) {
    CKrWrite command(lba, count, sectorSize, "CKrWrite");
    return KrPlaceAndSend(this, command, [&](CKrWrite& c) { return c.SetData(data); });
}

int CKrScsi::ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba, uint32_t sectorSize) {
    CKrRead command(lba, count, sectorSize, "CKrRead");
    return KrSendAndRead(this, command, [&](CKrRead& c) { return c.GetData(data); });
}

int CKrScsi::SetDriveLayout(const plat::DiskGeometry*, uint32_t) {
    return kOk;
}

int CKrScsi::GetDriveLayout(plat::DriveLayout*) {
    return kOk;
}

int CKrScsi::FindPhysicalDrive(int, int) {
    return kOk;
}

int CKrScsi::SendDdiApiCommand(CKrDdiApi* command) {
    if (const int rc = BeginDdiApiCommand(command); rc != kOk) {
        return rc;
    }
    return EndDdiApiCommand(command);
}

int CKrScsi::BeginDdiApiCommand(CKrDdiApi* command) {
    // Carried on this thread: the whole command here, its end has nothing left to do.
    command->BuildCommand();
    std::unique_ptr<CKrByteArray> reply = MakeReply(*command);
    if (!reply) {
        return kErrNoMemory;
    }
    int rc = kOk;
    {
        const FreshReplyScope fresh(reply.get());
        rc = SendCommand(command->GetCommandBuffer(), command->GetCdbLength(),
                         command->IsDataOut() ? 1 : 0, reply.get(), command->GetTimeoutSeconds());
    }
    if (rc != kOk || command->IsDataOut()) {
        return rc;
    }
    return command->AdoptResponse(std::move(reply));
}

int CKrScsi::EndDdiApiCommand(CKrDdiApi*) {
    return kOk;
}

bool CKrScsi::QueueDdiApiCommand(CKrDdiApi*, ReplyCheck) {
    return false;
}

int CKrScsi::GetProtocolVersion(uint8_t* version) {
    CKrGetProtocolVersion command("CKrGetProtocolVersion");
    return KrSendAndRead(this, command, [&](CKrGetProtocolVersion& c) {
        // A reply without the version byte is no version either.
        uint8_t v = 0;
        const int rc = c.GetProtocolVersion(&v);
        if (rc == kOk) {
            *version = v;
        }
        return rc;
    });
}

int CKrScsi::GetMediaInfoType9(bool* flag) {
    CKrGetLogicalMediaInfo command(kMediaInfoType9Flag, 0, "CKrGetLogicalMediaInfo");
    return KrSendAndRead(this, command, [&](CKrGetLogicalMediaInfo& c) {
        bool f = false;
        if (c.GetType9Flag(&f) == kOk) {
            *flag = f;
        }
        return kOk;  // a reply too short leaves the flag as it was
    });
}

void CKrScsi::SetSenseData(const uint8_t* data, uint8_t length) {
    std::unique_ptr<CKrByteArray> sense(new (std::nothrow) CKrByteArray(length, "CKrByteArray"));
    if (!sense || sense->GetLastError() != kOk) {
        m_sense.reset();
        return;
    }
    if (length != 0) {
        (void)sense->WriteBytes(data, length, 0);  // same size: cannot fail
    }
    m_sense = std::move(sense);
}

bool CKrScsi::GetSenseDeviceErrorCode(uint16_t* code) const {
    // A device that sent fewer bytes than the code needs carries no code: the bytes that would
    // hold it were never sent, so the raw dump is all there is.
    if (!m_sense || !m_sense->Fits(kSenseDeviceCodeOffset, 2)) {
        return false;
    }
    uint8_t key = 0;
    if (m_sense->GetAt(kSenseKeyOffset, &key) != kOk || key != kVendorSenseKeyByte) {
        return false;
    }
    return m_sense->ReadUInt16BE(code, kSenseDeviceCodeOffset) == kOk;
}

std::wstring CKrScsi::GetSenseText() const {
    if (!m_sense || m_sense->GetCount() == 0) {
        return std::wstring();
    }
    uint16_t code = 0;
    CKrBaseToResource* resource = KrEngineResource(m_owner);
    if (!GetSenseDeviceErrorCode(&code) || !resource) {
        return m_sense->ToString();
    }
    std::wstring text;
    if (resource->GetDeviceErrorString(code, &text, 0) == kNoDeviceText) {
        text += L"\n";
        text += m_sense->ToString();
    }
    return text;
}

void CKrScsi::AbandonHandle() {
    if (IsOpen()) {
        plat::CurrentBlockDevices().Close(m_handle);
    }
    m_handle = plat::kInvalidHandle;
}

int CKrScsi::Record(int code, int systemError) {
    m_lastError = code;
    m_systemError = systemError;
    if (CKrError* record = KrEngineErrors(m_owner)) {
        (void)record->Capture(this);  // returns the system error just stored
    }
    m_lastError = 0;
    m_systemError = 0;
    return code;
}

// =============================================================================================
// CKrScsi_Nt

CKrScsi_Nt::CKrScsi_Nt(CKrUpdater* owner, std::string name) : CKrScsi(owner, std::move(name)) {}

CKrScsi_Nt::~CKrScsi_Nt() {
    StopWorker();
}

void CKrScsi_Nt::StopWorker() {
    if (!m_worker) {
        return;
    }
    if (!m_queue.Forget(m_worker.get())) {
        m_worker.reset();  // another thread's request is in flight: its destructor waits for it
        return;
    }
    KrWorkerShelf::Put(std::move(m_worker));  // idle: its last request has ended
}

const CKrScsi_Nt::PassThrough* CKrScsi_Nt::InFlight() const {
    const KrRequest* request = m_queue.InFlight();
    return request != nullptr ? &request->block : nullptr;
}

void CKrScsi_Nt::AbandonHandle() {
    StopWorker();
    CKrScsi::AbandonHandle();
}

void CKrScsi_Nt::CloseHandleIfOpen() {
    if (m_handle != 0 && m_handle != plat::kInvalidHandle) {
        plat::CurrentBlockDevices().Close(m_handle);
    }
    m_handle = plat::kInvalidHandle;
}

int CKrScsi_Nt::Open() {
    if (m_handle != plat::kInvalidHandle) {
        return kOk;
    }
    plat::DevHandle handle = plat::kInvalidHandle;
    const plat::SysResult r = plat::CurrentBlockDevices().OpenVolume(m_driveLetter, &handle);
    if (!r.ok) {
        m_systemError = r.sysError;
        return kErrBadDeviceHandle;
    }
    m_handle = handle;
    return kOk;
}

int CKrScsi_Nt::Close() {
    StopWorker();
    if (m_handle != plat::kInvalidHandle) {
        plat::CurrentBlockDevices().Close(m_handle);
        m_handle = plat::kInvalidHandle;
    }
    return kOk;
}

template <typename Call>
int CKrScsi_Nt::Retry(Call call, int failureCode) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (call().ok) {
            return kOk;
        }
        plat::SleepMs(kLockRetryPauseMs);
    }
    return failureCode;
}

int CKrScsi_Nt::Lock(int) {
    const int r =
        Retry([this] { return plat::CurrentBlockDevices().Lock(m_handle); }, kErrCannotLock);
    if (r == kOk) {
        m_lockedHandle = m_handle;
    }
    return r;
}

int CKrScsi_Nt::LockForFormat(int) {
    return kOk;
}

int CKrScsi_Nt::ReleaseFormatLock(int) {
    return Dismount();
}

int CKrScsi_Nt::Unlock(int) {
    // A handle this transport never locked (one opened again after the format) holds no lock:
    // the system would refuse its unlock every time, and the attempts would only cost a second.
    if (m_handle == plat::kInvalidHandle || m_handle != m_lockedHandle) {
        return kOk;
    }
    const int r =
        Retry([this] { return plat::CurrentBlockDevices().Unlock(m_handle); }, kErrCannotUnlock);
    if (r == kOk) {
        m_lockedHandle = plat::kInvalidHandle;
    }
    return r;
}

int CKrScsi_Nt::Dismount() {
    return Retry([this] { return plat::CurrentBlockDevices().Dismount(m_handle); },
                 kErrCannotDismount);
}

int CKrScsi_Nt::WriteSectors(CKrByteArray* data, uint32_t count, uint32_t lba,
                             uint32_t sectorSize) {
    return TransferSectors(true, data, count, lba, sectorSize);
}

int CKrScsi_Nt::ReadSectors(CKrByteArray* data, uint32_t count, uint32_t lba, uint32_t sectorSize) {
    return TransferSectors(false, data, count, lba, sectorSize);
}

int CKrScsi_Nt::TransferSectors(bool write, CKrByteArray* data, uint32_t count, uint32_t lba,
                                uint32_t sectorSize) {
    const int failure = write ? kErrCannotWriteSector : kErrCannotReadSector;
    const uint64_t offset = uint64_t{lba} * sectorSize;
    const uint64_t length64 = uint64_t{count} * sectorSize;
    if (length64 > UINT32_MAX) {
        return Record(failure, EINVAL);
    }
    const uint32_t length = static_cast<uint32_t>(length64);
    // The transfer covers count x sectorSize bytes from the start of data. A shorter array goes
    // through a buffer of that length: written with a zero tail, or read and cut to the array.
    // A read starts from zeros: what lies beyond the end of the device stays zero.
    uint8_t* bytes = data->Data();
    std::vector<uint8_t> whole;
    if (data->GetCount() < length) {
        try {
            whole.assign(length, 0);
        } catch (const std::bad_alloc&) {
            return Record(failure, ENOMEM);
        }
        if (write && data->GetCount() != 0) {
            std::memcpy(whole.data(), data->Data(), data->GetCount());
        }
        bytes = whole.data();
    } else if (!write && length != 0) {
        std::memset(bytes, 0, length);
    }
    // One call may move fewer bytes than asked: the next goes on from where it stopped, so that
    // a partial transfer never passes for a whole one. A write that moves nothing is a failure;
    // a read that brings nothing has reached the end of the device (the block devices fail one
    // that stops short inside it).
    plat::BlockDevices& devices = plat::CurrentBlockDevices();
    uint32_t moved = 0;
    while (moved < length) {
        uint32_t done = 0;
        const plat::SysResult r =
            write ? devices.WriteAt(m_handle, offset + moved, bytes + moved, length - moved, &done)
                  : devices.ReadAt(m_handle, offset + moved, bytes + moved, length - moved, &done);
        if (!r.ok) {
            return Record(failure, r.sysError);
        }
        if (done == 0) {
            if (write) {
                return Record(failure, EIO);
            }
            break;
        }
        moved += std::min(done, length - moved);
    }
    if (!write && !whole.empty() && data->GetCount() != 0) {
        std::memcpy(data->Data(), whole.data(), data->GetCount());
    }
    return kOk;
}

int CKrScsi_Nt::SetDriveLayout(const plat::DiskGeometry* geometry, uint32_t hiddenSectors) {
    if (!geometry) {
        return Record(kErrDeviceIoControlFailed, EINVAL);
    }
    plat::DriveLayout layout;
    layout.partitionCount = kLayoutPartitionCount;
    layout.signature = 0;
    const uint64_t bps = geometry->bytesPerSector;
    const uint64_t diskBytes = static_cast<uint64_t>(geometry->cylinders) *
                               geometry->tracksPerCylinder * geometry->sectorsPerTrack * bps;
    plat::PartitionInfo& first = layout.entries[0];
    first.startingOffset = static_cast<int64_t>(uint64_t{hiddenSectors} * bps);
    first.partitionLength = static_cast<int64_t>(diskBytes) - first.startingOffset;
    first.hiddenSectors = hiddenSectors;
    first.partitionNumber = 1;
    first.partitionType = kPartitionTypeFat16;
    first.bootIndicator = 0;
    first.recognizedPartition = 1;
    first.rewritePartition = 1;
    for (uint32_t i = 1; i < kLayoutPartitionCount; ++i) {
        plat::PartitionInfo& e = layout.entries[i];
        e = plat::PartitionInfo{};
        e.partitionNumber = i + 1;
        e.rewritePartition = 1;
    }
    // The old layout goes first; when there is none to delete, setting the new one still works.
    (void)plat::CurrentBlockDevices().DeleteLayout(m_handle);
    const plat::SysResult r = plat::CurrentBlockDevices().SetLayout(m_handle, layout);
    if (!r.ok) {
        return Record(kErrDeviceIoControlFailed, r.sysError);
    }
    return kOk;
}

int CKrScsi_Nt::GetDriveGeometry(plat::DiskGeometry* out) {
    const plat::SysResult r = plat::CurrentBlockDevices().GetGeometry(m_handle, out);
    if (!r.ok) {
        return Record(kErrDeviceIoControlFailed, r.sysError);
    }
    return kOk;
}

int CKrScsi_Nt::GetDriveLayout(plat::DriveLayout* out) {
    const plat::SysResult r = plat::CurrentBlockDevices().GetLayout(m_handle, out);
    if (!r.ok) {
        return Record(kErrDeviceIoControlFailed, r.sysError);
    }
    return kOk;
}

std::wstring CKrScsi_Nt::GetDriveLetters() const {
    const uint32_t mask = plat::CurrentVolumes().LogicalDriveMask();
    std::wstring letters;
    for (wchar_t c = L'A'; c <= L'Z'; ++c) {
        if (mask & plat::LetterBit(c)) {
            letters.push_back(c);
        }
    }
    return letters;
}

void CKrScsi::ExpectedStrings(CKrUpdater* owner, int updaterMode, std::string* vendor,
                              std::string* product) {
    if (static_cast<uint16_t>(updaterMode) != 0) {
        *vendor = kUpdaterVendor;
        *product = kUpdaterProduct;
        return;
    }
    if (const CKrConfigInfo* config = KrEngineConfig(owner)) {
        *vendor = config->GetScsiVendorId();
        *product = config->GetScsiProductId();
        return;
    }
    const CKrConfigInfo defaults;
    *vendor = defaults.GetScsiVendorId();
    *product = defaults.GetScsiProductId();
}

int CKrScsi_Nt::Inquire(const std::string& vendor, const std::string& product, bool* matches) {
    *matches = false;
    CKrScsiInquiry inquiry("CKrScsiInquiry");
    if (const int rc = KrSend(this, inquiry); rc != kOk) {
        return rc;
    }
    uint8_t data[kInquiryDataSize] = {};
    if (inquiry.GetInquiryData(data) != kOk) {
        return kOk;  // an answer too short to be the player's
    }
    if ((data[0] & kPeripheralTypeMask) != 0) {
        return kOk;  // not a direct-access block device
    }
    *matches = KrInquiryFieldMatches(data + kInquiryProductOffset,
                                     kInquiryDataSize - kInquiryProductOffset, product) &&
               KrInquiryFieldMatches(data + kInquiryVendorOffset,
                                     kInquiryDataSize - kInquiryVendorOffset, vendor);
    return kOk;
}

bool CKrScsi_Nt::InquiryMatches(const std::string& vendor, const std::string& product) {
    bool matches = false;
    return Inquire(vendor, product, &matches) == kOk && matches;
}

int CKrScsi_Nt::WalkVolumes(int index, int updaterMode, uint8_t* protocol, wchar_t* letter) {
    *letter = 0;
    std::string vendor;
    std::string product;
    ExpectedStrings(m_owner, updaterMode, &vendor, &product);
    uint16_t count = 0;
    for (wchar_t c : GetDriveLetters()) {
        if (c == L'A' || plat::CurrentVolumes().DriveType(c) != plat::DriveKind::Removable) {
            continue;
        }
        CloseHandleIfOpen();
        plat::DevHandle handle = plat::kInvalidHandle;
        if (!plat::CurrentBlockDevices().OpenVolume(c, &handle).ok) {
            continue;
        }
        m_handle = handle;
        if (!InquiryMatches(vendor, product)) {
            CloseHandleIfOpen();
            continue;
        }
        if (count != static_cast<uint16_t>(index)) {
            CloseHandleIfOpen();
            ++count;
            continue;
        }
        // The version decides whether the player keeps licence files and a Janus drive that
        // a format must spare: a version that cannot be read ends the search with the
        // transport's code, and the byte stays as it was.
        if (const int rc = GetProtocolVersion(protocol); rc != kOk) {
            CloseHandleIfOpen();
            return rc;
        }
        if (*protocol == kLimitedProtocolVersion) {
            CloseHandleIfOpen();
            *letter = c;
            return kOk;
        }
        bool flag = false;
        (void)GetMediaInfoType9(&flag);  // a failure leaves the flag false
        CloseHandleIfOpen();
        if (flag) {
            *letter = c;
            return kOk;
        }
        // Passed over without counting: the next matching device takes this position.
    }
    return kOk;
}

int CKrScsi_Nt::FindVolume(int index, int updaterMode) {
    m_driveLetter = 0;
    wchar_t letter = 0;
    const int rc = WalkVolumes(index, updaterMode, &m_protocolVersion, &letter);
    StopWorker();  // a search leaves nothing open or running: only the letter
    if (rc != kOk) {
        return rc;
    }
    if (letter == 0) {
        return kErrDeviceNotConnected;
    }
    m_driveLetter = letter;
    return m_protocolVersion == kLimitedProtocolVersion ? kErrLimitedProtocol : kOk;
}

wchar_t CKrScsi_Nt::LocateVolume(int index, int updaterMode) {
    uint8_t protocol = m_protocolVersion;  // the selected volume's stays as it is
    wchar_t letter = 0;
    return WalkVolumes(index, updaterMode, &protocol, &letter) == kOk ? letter : 0;
}

int CKrScsi_Nt::FindPhysicalDrive(int index, int updaterMode) {
    CloseHandleIfOpen();
    // The disk that holds the volume this index selects, never the index-th disk that happens
    // to answer the INQUIRY: with two players, or LUNs numbered differently from their letters,
    // those are different disks, and the formatter would rewrite the wrong one.
    uint8_t protocol = m_protocolVersion;  // the selected volume's stays as it is
    wchar_t letter = 0;
    if (const int rc = WalkVolumes(index, updaterMode, &protocol, &letter); rc != kOk) {
        return rc;  // the player answered, but not with its protocol version: say so
    }
    if (letter == 0) {
        return kErrDeviceNotConnected;
    }
    int number = -1;
    if (!plat::CurrentBlockDevices().PhysicalDriveOfVolume(letter, &number).ok) {
        return kErrDeviceNotConnected;
    }
    plat::DevHandle handle = plat::kInvalidHandle;
    if (!plat::CurrentBlockDevices().OpenPhysicalDrive(number, &handle).ok) {
        return kErrDeviceNotConnected;
    }
    m_handle = handle;
    std::string vendor;
    std::string product;
    ExpectedStrings(m_owner, updaterMode, &vendor, &product);
    // The disk of the player's own volume: an INQUIRY that fails on the way is that failure (a
    // device error, a failed control call, a time-out), never a player that is not there.
    bool matches = false;
    const int rc = Inquire(vendor, product, &matches);
    if (rc != kOk || !matches) {
        CloseHandleIfOpen();
        return rc != kOk ? rc : int{kErrDeviceNotConnected};
    }
    return kOk;
}

KrRequestWorker* CKrScsi_Nt::Worker() {
    if (!m_worker) {
        m_worker = KrWorkerShelf::Take();
    }
    if (!m_worker) {
        std::unique_ptr<KrRequestWorker> worker(new (std::nothrow) KrRequestWorker);
        if (!worker || !worker->Start()) {
            return nullptr;
        }
        m_worker = std::move(worker);
    }
    return m_worker.get();
}

bool CKrScsi_Nt::CarryRequest(PassThrough* request) {
    plat::BlockDevices& devices = plat::CurrentBlockDevices();
    if (devices.CarriesAtOnce()) {
        // Nothing to keep alive while it runs: the device has answered when the call returns.
        request->result = devices.PassThrough(request->handle, request->request, &request->reply);
        return true;
    }
    KrRequestWorker* worker = Worker();
    if (worker == nullptr) {
        request->result = plat::SysResult::Fail(EAGAIN);
        return true;
    }
    worker->Post(request);
    return false;
}

plat::SysResult CKrScsi_Nt::AwaitRequest(PassThrough* request) {
    // What the display owes (a stage shown, its events) is done while the device works, not
    // after; then this thread sleeps until the request ends, waking once a slice to keep the
    // display alive.
    KrKeepDisplayAlive(m_owner);
    while (!m_worker->WaitForDone(request, kPumpSlice)) {
        KrKeepDisplayAlive(m_owner);
    }
    return request->result;
}

int CKrScsi_Nt::BeginDdiApiCommand(CKrDdiApi* command) {
    // Strictly one request at a time: one that comes while another is in flight (a second
    // thread, or a request the device never ends) is refused before it touches the transport.
    // A command queued behind the one before went with the block and the reply it had then,
    // and may be on the wire already; anything else is built now, and a queued request that is
    // not this command's never goes.
    bool queued = false;
    KrRequest* request = m_queue.Begin(command, m_worker.get(), &queued);
    if (request == nullptr) {
        return kErrDeviceIoControlFailed;
    }
    if (!queued) {
        command->BuildCommand();
        request->reply = MakeReply(*command);
        if (!request->reply) {
            m_queue.Give();
            return kErrNoMemory;
        }
    }
    int rc = kOk;
    {
        const FreshReplyScope fresh(request->reply.get());
        rc = StartRequest(command->GetCommandBuffer(), command->GetCdbLength(),
                          command->IsDataOut() ? 1 : 0, request->reply.get(),
                          command->GetTimeoutSeconds(), request, queued);
    }
    if (rc != kOk) {
        m_queue.Give();
    }
    return rc;
}

int CKrScsi_Nt::EndDdiApiCommand(CKrDdiApi* command) {
    KrRequest* request = m_queue.End(command);
    if (request == nullptr) {
        return kErrDeviceIoControlFailed;  // not the command begun: nothing of it to end
    }
    std::unique_ptr<CKrByteArray> reply = std::move(request->reply);
    const int rc = FinishRequest(request, command->IsDataOut() ? 1 : 0, reply.get());
    if (rc != kOk) {
        // Nothing follows a request that failed; what was queued is settled while the transport
        // is still this caller's, so no other request meets it.
        m_queue.Settle(m_worker.get());
        m_queue.Give();
        return rc;
    }
    m_queue.Give();
    if (command->IsDataOut()) {
        return kOk;
    }
    return command->AdoptResponse(std::move(reply));
}

bool CKrScsi_Nt::QueueDdiApiCommand(CKrDdiApi* next, ReplyCheck check) {
    // Only behind a request the worker carries, and one at a time.
    if (next == nullptr || next->GetLastError() != kOk || !m_worker ||
        m_handle == plat::kInvalidHandle) {
        return false;
    }
    KrRequest* spare = m_queue.Spare();
    if (spare == nullptr) {
        return false;
    }
    next->BuildCommand();
    std::unique_ptr<CKrByteArray> reply = MakeReply(*next);
    if (!reply) {
        return false;  // it goes when it is begun
    }
    KrRequestWorker::RequestCheck onWorker;
    if (check) {
        // The reply of the request in flight as the caller would see it: what the device sent.
        onWorker = [check = std::move(check)](const PassThrough& done) {
            const uint32_t length = done.request.dataLength;
            return check(done.request.data, length - std::min(done.reply.residual, length));
        };
    }
    const FreshReplyScope fresh(reply.get());
    if (PrepareRequest(next->GetCommandBuffer(), next->GetCdbLength(), next->IsDataOut() ? 1 : 0,
                       reply.get(), next->GetTimeoutSeconds(), &spare->block) != kOk) {
        return false;
    }
    return m_queue.Hold(spare, next, std::move(reply), m_worker.get(), std::move(onWorker));
}

void CKrScsi_Nt::ForgetNext() {
    // Dropped behind a failure: ended at once. While another thread holds the road, its own
    // request settles what is queued.
    (void)m_queue.Forget(m_worker.get());
}

int CKrScsi_Nt::SendCommand(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                            CKrByteArray* dataIn, int timeoutSeconds) {
    bool queued = false;  // never: no command of its own
    KrRequest* request = m_queue.Begin(nullptr, m_worker.get(), &queued);
    if (request == nullptr) {
        return kErrDeviceIoControlFailed;
    }
    int rc =
        StartRequest(commandBuffer, cdbLength, dataOut, dataIn, timeoutSeconds, request, false);
    if (rc == kOk) {
        rc = FinishRequest(request, dataOut, dataIn);
    }
    m_queue.Give();
    return rc;
}

int CKrScsi_Nt::StartRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                             CKrByteArray* dataIn, int timeoutSeconds, KrRequest* request,
                             bool queued) {
    // A queued request is with the worker already, on the handle it went with.
    if (!queued && m_handle == plat::kInvalidHandle) {
        const int rc = Open();
        if (rc != kOk) {
            return rc;
        }
    }
    PassThrough* block = &request->block;
    if (!queued) {
        if (const int rc =
                PrepareRequest(commandBuffer, cdbLength, dataOut, dataIn, timeoutSeconds, block);
            rc != kOk) {
            return rc;
        }
    }
    LogRequest(*block, timeoutSeconds);
    // The blocking call runs off this thread, which keeps the progress display alive for the
    // minutes a media operation can take (on it only for devices that answer at once). The
    // device's own time-out bounds it. A queued request is with the worker already.
    block->carried = !queued && CarryRequest(block);
    return kOk;
}

int CKrScsi_Nt::FinishRequest(KrRequest* request, int dataOut, CKrByteArray* dataIn) {
    PassThrough* block = &request->block;
    if (!block->carried) {
        block->result = AwaitRequest(block);
    }
    if (const int rc = CheckAnswer(*block); rc != kOk) {
        return rc;
    }
    return DeliverReply(*block, dataOut, dataIn);
}

int CKrScsi_Nt::PrepareRequest(CKrByteArray* commandBuffer, int cdbLength, int dataOut,
                               CKrByteArray* dataIn, int timeoutSeconds, PassThrough* block) {
    const uint32_t bufferLength = commandBuffer->GetCount();
    const uint32_t inCount = dataIn != nullptr ? dataIn->GetCount() : 0;
    const uint32_t cdb = std::min<uint32_t>(
        std::min<uint32_t>(static_cast<uint32_t>(std::max(cdbLength, 0)), kMaxCdbLength),
        bufferLength);
    const uint32_t dataLength = std::max(inCount, bufferLength - cdb);

    std::vector<uint8_t> own = std::move(block->own);  // its room is used again
    *block = PassThrough{};
    block->own = std::move(own);
    if (cdb != 0) {
        std::memcpy(block->cdb, commandBuffer->Data(), cdb);
    }
    // A request carries a sector chunk each way: its bytes go to the device from where they lie,
    // and come back straight into a fresh reply, so that no chunk is copied on the host. Data
    // that goes out exactly as the command buffer holds it needs no copy; a reply buffer made
    // for this request alone (dropped when the request fails) may take the bytes as they
    // arrive. Everything else goes through a zero-filled buffer of the transfer's size.
    const bool sendInPlace = dataOut != 0 && dataLength != 0 && dataLength == bufferLength - cdb;
    const bool receiveInPlace = dataOut == 0 && dataLength != 0 && dataIn != nullptr &&
                                dataIn == t_freshReply && bufferLength == cdb &&
                                inCount == dataLength;
    uint8_t* transfer = nullptr;
    if (sendInPlace) {
        transfer = commandBuffer->Data() + cdb;
    } else if (receiveInPlace) {
        transfer = dataIn->Data();
    } else {
        try {
            block->own.assign(dataLength, 0);
        } catch (const std::bad_alloc&) {
            return kErrNoMemory;
        }
        if (bufferLength > cdb) {
            std::memcpy(block->own.data(), commandBuffer->Data() + cdb, bufferLength - cdb);
        }
        transfer = block->own.data();
    }
    block->request.cdb = block->cdb;
    block->request.cdbLength = static_cast<uint8_t>(cdb);
    block->request.direction = dataLength == 0 ? plat::DataDirection::None
                               : dataOut       ? plat::DataDirection::Out
                                               : plat::DataDirection::In;
    block->request.data = transfer;
    block->request.dataLength = dataLength;
    block->request.timeoutSeconds = static_cast<uint32_t>(std::max(timeoutSeconds, 0));
    block->handle = m_handle;
    return kOk;
}

void CKrScsi_Nt::LogRequest(const PassThrough& block, int timeoutSeconds) const {
    // Formatting the line costs more than a quick device answer: only when there is a log.
    if (!KrEngineLogs(m_owner)) {
        return;
    }
    const int b0 = block.cdb[0];
    const int b1 = block.cdb[1];
    const int b2 = block.cdb[2];
    if (b0 == kVendorRead || b0 == kVendorWrite) {
        Log(
            plat::WFormat(L"    Sending Vendor-Specific SCSI %s cmd: 0x%02x(%d), type: "
                          L"0x%02x(%d), timeout: %d seconds.",
                          b0 == kVendorRead ? L"Read" : L"Write", b1, b1, b2, b2, timeoutSeconds));
    } else {
        Log(plat::WFormat(L"    Sending Formal SCSI cmd: 0x%02x(%d), timeout: %d seconds.", b0, b0,
                          timeoutSeconds));
    }
}

int CKrScsi_Nt::CheckAnswer(const PassThrough& block) {
    if (!block.result.ok) {
        const int error = block.result.sysError;
        Log(plat::WFormat(L"     FAILED! error: 0x%08X(%d)", static_cast<uint32_t>(error), error));
        return Record(kErrDeviceIoControlFailed, error);
    }
    if (block.reply.status == 0) {
        return kOk;
    }
    const uint8_t senseLength = std::min<uint8_t>(block.reply.senseLength, plat::kSenseBufferSize);
    std::wstring line = L"     SCSI SENSE ERROR! data:";
    for (uint8_t i = 0; i < senseLength; ++i) {
        line += plat::WFormat(L" %02X", static_cast<unsigned>(block.reply.sense[i]));
    }
    Log(line);
    m_lastError = kErrScsiCommandFailed;
    SetSenseData(block.reply.sense, senseLength);
    if (CKrError* record = KrEngineErrors(m_owner)) {
        (void)record->CaptureWithMessage(this, GetSenseText());
    }
    m_lastError = 0;
    return kErrScsiCommandFailed;
}

int CKrScsi_Nt::DeliverReply(const PassThrough& block, int dataOut, CKrByteArray* dataIn) {
    const uint32_t dataLength = block.request.dataLength;
    uint8_t* transfer = block.request.data;
    const uint32_t copy = std::min<uint32_t>(dataIn->GetCount(), dataLength);
    if (dataOut == 0) {
        // The reply holds only what the device sent: bytes it never sent are no data, and a
        // reply too short for its command fails that command's own reading of it.
        const uint32_t received = dataLength - std::min(block.reply.residual, dataLength);
        if (received < dataIn->GetCount()) {
            if (transfer == dataIn->Data()) {
                (void)dataIn->Truncate(received);  // fewer than it holds: cannot fail
                return kOk;
            }
            if (dataIn->SetSize(received) != kOk) {
                return kErrNoMemory;
            }
            if (received != 0) {
                std::memcpy(dataIn->Data(), transfer, received);
            }
            return kOk;
        }
    }
    if (copy != 0 && transfer != dataIn->Data()) {
        std::memmove(dataIn->Data(), transfer, copy);  // sent in place: may be the same bytes
    }
    return kOk;
}
