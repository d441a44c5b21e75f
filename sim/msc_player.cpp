#include "sim/msc_player.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "plat/clock.h"
#include "plat/text.h"

namespace sim {

namespace {
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseKeyNotReady = 0x02;
constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscMediumNotPresent = 0x3A;
constexpr uint32_t kInquirySize = 96;
constexpr uint8_t kFillErased = 0xFF;
constexpr uint8_t kLimitedProtocol = 2;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeSystem = 1;
constexpr uint8_t kTypeHidden = 2;
constexpr uint32_t kDataSectorSize = 512;
constexpr uint32_t kSystemSectorSize = 2048;
// What the device gives a hidden data drive (the Janus drive) requested without a size.
constexpr uint64_t kDefaultHiddenDriveBytes = 1ull << 20;
constexpr uint32_t kAllocationEntryBytes = 11;
constexpr uint32_t kAllocationRequestEntryBytes = 10;
constexpr uint8_t kBootManagerTag = 0x50;
// Plain data drives start out reading 0, as a file of their bytes does.
constexpr uint8_t kPlainFill = 0x00;
// Bytes moved per step when a drive's store is replaced by a plain file.
constexpr uint64_t kPlainCopyBytes = 1024 * 1024;

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}
void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}
void PutBe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void PutText(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) {
        b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    }
}
bool IsMscMode(Mode m) {
    return m == Mode::Hostlink || m == Mode::Limited || m == Mode::Updater;
}
}  // namespace

std::vector<uint8_t> DeviceErrorSense(uint16_t deviceCode) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = 0x09;
    s[7] = 0x0A;
    s[12] = static_cast<uint8_t>(deviceCode >> 8);
    s[13] = static_cast<uint8_t>(deviceCode);
    return s;
}

std::vector<uint8_t> StandardSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 0x0A;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

Mode RecoveryModeOf(const Identity& identity) {
    const uint16_t family = identity.chipId & 0xFF00;
    return (family == 0x7D00 || family == 0x7E00) ? Mode::Hid : Mode::Recovery;
}

struct SimPlayer::Outcome {
    uint8_t status = kStatusGood;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> dataIn;  // the bytes the device returns
    // Sector reads may put their bytes straight into the host's buffer (no fault cuts the
    // reply short); `placed` then says they are there and dataIn stays empty.
    uint8_t* placeAt = nullptr;
    bool placed = false;
    // The command left the description as it was (sector data lives in the media files), so
    // a folder player need not write player.json again.
    bool keepsDescription = false;
    std::optional<Mode> reenumerateAs;
    uint64_t workMs = 0;  // how long the device works on the command

    void Fail(std::vector<uint8_t> s) {
        status = kStatusCheckCondition;
        sense = std::move(s);
        dataIn.clear();
    }
    void DeviceError(uint16_t code) { Fail(DeviceErrorSense(code)); }
    // The caller checked the range against the drive and the host's buffer.
    void PlaceRead(const DriveStore* store, uint64_t offset, uint64_t bytes) {
        if (placeAt) {
            (void)store->Read(offset, placeAt, bytes);
            placed = true;
        } else {
            dataIn.resize(bytes);
            (void)store->Read(offset, dataIn.data(), bytes);
        }
    }
};

// ---------------------------------------------------------------------------------------------

SimPlayer::SimPlayer(PlayerState state) : m_state(std::move(state)) {
    OpenStores();
}

SimPlayer::~SimPlayer() = default;

std::shared_ptr<SimPlayer> SimPlayer::Load(const std::filesystem::path& folder,
                                           std::string* error) {
    PlayerState state;
    if (!LoadPlayer(folder, &state, error)) {
        return nullptr;
    }
    auto player = std::shared_ptr<SimPlayer>(new SimPlayer(PlayerState{}));
    {
        std::lock_guard<std::mutex> lock(player->m_mutex);
        player->m_folder = folder;
        player->m_state = std::move(state);
        player->m_stores.clear();
    }
    player->OpenStores();
    for (const Drive& d : player->m_state.drives) {
        DriveStore* s = player->Store(d.number);
        if (!s || !s->IsFileBacked()) {
            *error = "cannot open the media file of drive " + std::to_string(d.number);
            return nullptr;
        }
    }
    if (!player->Save(error)) {
        return nullptr;
    }
    return player;
}

std::shared_ptr<SimPlayer> SimPlayer::Create(const std::filesystem::path& folder, PlayerState state,
                                             std::string* error) {
    if (!SavePlayer(folder, state, error)) {
        return nullptr;
    }
    return Load(folder, error);
}

bool SimPlayer::IsPlain(const Drive& drive) const {
    return m_plainData && drive.type == kTypeData;
}

uint8_t SimPlayer::ErasedFill(const Drive& drive) const {
    return IsPlain(drive) ? kPlainFill : kFillErased;
}

std::unique_ptr<DriveStore> SimPlayer::MakeStore(Drive& drive) {
    const bool plain = IsPlain(drive);
    const std::filesystem::path folder = (m_folder.empty() && plain) ? m_plainFolder : m_folder;
    if (folder.empty()) {
        return std::make_unique<DriveStore>(drive.sizeBytes, drive.fill);
    }
    if (plain) {
        drive.fill = kPlainFill;
    }
    if (drive.file.empty()) {
        drive.file =
            plat::Format("drive%02u-tag%02X.img", unsigned{drive.number}, unsigned{drive.tag});
        // A name that another drive's file still has is not taken over.
        for (unsigned n = 1; std::filesystem::exists(folder / drive.file); ++n) {
            drive.file = plat::Format("drive%02u-tag%02X-%u.img", unsigned{drive.number},
                                      unsigned{drive.tag}, n);
        }
    }
    bool ok = false;
    auto store =
        std::make_unique<DriveStore>(folder / drive.file, drive.sizeBytes, drive.fill, &ok);
    return ok ? std::move(store) : nullptr;
}

bool SimPlayer::KeepDataDrivesPlain(const std::filesystem::path& memoryFolder, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_plainData = true;
        m_plainFolder = memoryFolder;
        std::error_code ec;
        if (m_folder.empty() && !std::filesystem::create_directories(memoryFolder, ec) && ec) {
            *error = "cannot create " + memoryFolder.string() + ": " + ec.message();
            return false;
        }
        const std::filesystem::path folder = m_folder.empty() ? m_plainFolder : m_folder;
        std::vector<uint8_t> buffer;
        for (Drive& d : m_state.drives) {
            if (!IsPlain(d)) {
                continue;
            }
            auto it = m_stores.find(d.number);
            DriveStore* old = it == m_stores.end() ? nullptr : it->second.get();
            if (old && old->IsFileBacked() && old->Fill() == kPlainFill) {
                continue;  // already as it is on the disk
            }
            Drive plain = d;
            plain.file.clear();
            auto store = MakeStore(plain);
            if (!store) {
                *error = "cannot create a file for data drive " + std::to_string(d.number);
                return false;
            }
            if (old) {
                store->Erase(kPlainFill);
                buffer.resize(kPlainCopyBytes);
                for (uint64_t at = 0; at < d.sizeBytes; at += kPlainCopyBytes) {
                    const uint64_t n = std::min<uint64_t>(kPlainCopyBytes, d.sizeBytes - at);
                    (void)old->Read(at, buffer.data(), n);  // within the drive
                    const bool zero = std::all_of(buffer.begin(), buffer.begin() + n,
                                                  [](uint8_t b) { return b == 0; });
                    // Zeros are what the new file's holes read already.
                    if (!zero && !store->Write(at, buffer.data(), n)) {
                        *error = "cannot write the file of data drive " + std::to_string(d.number);
                        return false;
                    }
                }
            }
            const bool hadFile = old && old->IsFileBacked() && !d.file.empty();
            const std::filesystem::path oldFile = folder / d.file;
            m_stores[d.number] = std::move(store);  // closes the old one
            if (hadFile && !m_folder.empty()) {
                std::error_code rec;
                std::filesystem::remove(oldFile, rec);
            }
            d.file = plain.file;
            d.fill = kPlainFill;
        }
    }
    return Save(error);
}

std::filesystem::path SimPlayer::PlainDataFile(int lun) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto i = DataDriveIndexOfLun(lun);
    if (!m_plainData || !i || m_state.drives[*i].file.empty()) {
        return {};
    }
    return (m_folder.empty() ? m_plainFolder : m_folder) / m_state.drives[*i].file;
}

bool SimPlayer::BootManagerBlankLocked() {
    for (const Drive& d : m_state.drives) {
        auto it = m_stores.find(d.number);
        if (d.type != kTypeSystem || d.tag != kBootManagerTag || it == m_stores.end() ||
            !it->second) {
            continue;
        }
        std::vector<uint8_t> first(std::min<uint64_t>(d.sectorSize, d.sizeBytes));
        (void)it->second->Read(0, first.data(), first.size());  // within the drive
        const uint8_t fill = it->second->Fill();
        return std::all_of(first.begin(), first.end(), [fill](uint8_t b) { return b == fill; });
    }
    return false;
}

void SimPlayer::OpenStores() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stores.clear();
    for (Drive& d : m_state.drives) {
        auto store = MakeStore(d);
        if (store) {
            m_stores[d.number] = std::move(store);
        }
    }
}

PlayerState SimPlayer::State() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void SimPlayer::Update(const std::function<void(PlayerState&)>& change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<Drive> before = m_state.drives;
        change(m_state);
        // Drives added or resized by the change get fresh stores; the others keep their bytes.
        std::map<uint8_t, std::unique_ptr<DriveStore>> stores;
        for (Drive& d : m_state.drives) {
            auto it = m_stores.find(d.number);
            const bool same = std::any_of(before.begin(), before.end(), [&](const Drive& b) {
                return b.number == d.number && b.sizeBytes == d.sizeBytes;
            });
            if (same && it != m_stores.end()) {
                stores[d.number] = std::move(it->second);
            } else {
                auto store = MakeStore(d);
                if (store) {
                    stores[d.number] = std::move(store);
                }
            }
        }
        m_stores = std::move(stores);
    }
    SaveQuietly();
}

bool SimPlayer::Save(std::string* error) {
    if (m_folder.empty()) {
        return true;
    }
    return SavePlayer(m_folder, State(), error);
}

void SimPlayer::SaveQuietly() {
    std::string error;
    (void)Save(&error);  // a folder that cannot be written only loses persistence, not the run
}

DriveStore* SimPlayer::Store(uint8_t driveNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_stores.find(driveNumber);
    return it == m_stores.end() ? nullptr : it->second.get();
}

bool SimPlayer::SectorRange(const uint8_t* cdb, const plat::ScsiRequest& request, bool write,
                            DriveStore** store, uint64_t* offset, uint64_t* bytes, Outcome* out) {
    const Drive* d = DriveByNumber(cdb[2]);
    if (!d) {
        out->DeviceError(kDevErrInvalidDriveNumber);
        return false;
    }
    const uint64_t start = Be64(cdb + 3);
    const uint64_t count = Be32(cdb + 11);
    auto it = m_stores.find(d->number);
    DriveStore* s = it != m_stores.end() ? it->second.get() : nullptr;
    const uint64_t total = d->sectorSize ? d->sizeBytes / d->sectorSize : 0;
    if (!s || start > total || count > total - start ||
        count * d->sectorSize > request.dataLength || (write && !request.data)) {
        out->DeviceError(kDevErrSectorOutOfBounds);
        return false;
    }
    *store = s;
    *offset = start * d->sectorSize;
    *bytes = count * d->sectorSize;
    return true;
}

Drive* SimPlayer::DriveByNumber(uint8_t number) {
    for (Drive& d : m_state.drives) {
        if (d.number == number) {
            return &d;
        }
    }
    return nullptr;
}

std::optional<size_t> SimPlayer::DataDriveIndexOfLun(int lun) const {
    if (lun < 0 || lun > 15) {
        return std::nullopt;
    }
    const uint8_t tag = static_cast<uint8_t>(kFirstDataDriveTag + kDataDriveTagStep * lun);
    for (size_t i = 0; i < m_state.drives.size(); ++i) {
        if (m_state.drives[i].type == kTypeData && m_state.drives[i].tag == tag) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<Drive> SimPlayer::DataDriveOfLun(int lun) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto i = DataDriveIndexOfLun(lun);
    if (!i) {
        return std::nullopt;
    }
    return m_state.drives[*i];
}

int SimPlayer::LunCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsMscMode(m_state.mode)) {
        return 0;
    }
    // LUN 0 is always there (without a medium on an unallocated player); further LUNs come
    // with their data drives.
    int n = 1;
    while (DataDriveIndexOfLun(n)) {
        ++n;
    }
    return n;
}

// --- presence ---

void SimPlayer::UpdatePresence() {
    if (m_away && plat::CurrentClock().NowMs() >= m_backAtMs) {
        m_away = false;
        m_state.mode = m_comebackMode;
        ++m_state.driveLetterIndex;  // the system hands out a new letter on the way back
        ++m_state.bootCount;
        ++m_generation;
        if (!m_folder.empty()) {
            std::string error;
            // A folder that cannot be written only loses persistence, not the run.
            (void)SavePlayer(m_folder, m_state, &error);
        }
    }
}

bool SimPlayer::IsMscAttached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    UpdatePresence();
    return m_plugged && !m_away && IsMscMode(m_state.mode);
}

bool SimPlayer::IsAttached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    UpdatePresence();
    return m_plugged && !m_away && m_state.mode != Mode::None;
}

uint32_t SimPlayer::Generation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    UpdatePresence();
    return m_generation;
}

void SimPlayer::Reenumerate(Mode mode, uint64_t delayMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_away = true;
        m_backAtMs = plat::CurrentClock().NowMs() + delayMs;
        m_comebackMode = mode;
        ++m_generation;  // every handle of the old appearance is dead
    }
    if (!m_folder.empty()) {
        // A run that ends while the player restarts finds it in its new mode next time.
        PlayerState next = State();
        next.mode = mode;
        std::string error;
        (void)SavePlayer(m_folder, next, &error);  // only persistence is lost on failure
    }
}

void SimPlayer::SetPluggedIn(bool plugged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_plugged != plugged) {
        m_plugged = plugged;
        ++m_generation;
    }
}

// --- faults and timing ---

void SimPlayer::AddFault(const ScsiFault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
    m_faultMatches.push_back(0);
}

void SimPlayer::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    m_faultMatches.clear();
}

void SimPlayer::SetCommandLatency(uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latencyMs = ms;
}

void SimPlayer::SetJanusInitDelay(uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_janusInitMs = ms;
}

void SimPlayer::SetDataStoreInitDelay(uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataStoreInitMs = ms;
}

void SimPlayer::SetType9Flag(int lun, bool flag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_type9[lun] = flag;
}

std::vector<CommandRecord> SimPlayer::CommandLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void SimPlayer::ClearCommandLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

int SimPlayer::CountCommands(int opcode, int code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_log.begin(), m_log.end(), [&](const CommandRecord& r) {
        return r.opcode() == opcode && (code < 0 || r.code() == code);
    }));
}

// --- the SCSI target ---

plat::SysResult SimPlayer::Execute(int lun, const plat::ScsiRequest& request,
                                   plat::ScsiReply* reply) {
    *reply = plat::ScsiReply{};
    CommandRecord record;
    record.lun = lun;
    record.cdb.assign(request.cdb, request.cdb + request.cdbLength);
    record.direction = request.direction;
    record.dataLength = request.dataLength;
    record.timeoutSeconds = request.timeoutSeconds;

    std::optional<ScsiFault> fault;
    uint64_t latency = 0;
    bool attached = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        UpdatePresence();
        attached = m_plugged && !m_away && IsMscMode(m_state.mode);
        latency = m_latencyMs;
        if (attached) {
            for (size_t i = 0; i < m_faults.size(); ++i) {
                const ScsiFault& f = m_faults[i];
                if ((f.opcode >= 0 && f.opcode != record.opcode()) ||
                    (f.code >= 0 && f.code != record.code()) || (f.lun >= 0 && f.lun != lun)) {
                    continue;
                }
                const int seen = ++m_faultMatches[i];
                if (seen >= f.nthCall && (f.times == 0 || seen < f.nthCall + f.times)) {
                    fault = f;
                    break;
                }
            }
        }
    }
    if (!attached) {
        record.controlFailed = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(record);
        return plat::SysResult::Fail(ENODEV);  // the device is not on the bus
    }
    const uint64_t delay =
        latency + ((fault && fault->kind == ScsiFault::Kind::Delay) ? fault->delayMs : 0);
    const uint64_t timeoutMs = uint64_t{request.timeoutSeconds} * 1000;
    if (timeoutMs != 0 && delay > timeoutMs) {
        // Slower than the command allows: the host gives up at its time-out.
        plat::SleepMs(timeoutMs);
        record.controlFailed = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(record);
        return plat::SysResult::Fail(ETIMEDOUT);
    }
    if (delay) {
        plat::SleepMs(delay);
    }
    if (fault && fault->kind == ScsiFault::Kind::ControlFailure) {
        record.controlFailed = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(record);
        return plat::SysResult::Fail(fault->sysError);
    }

    Outcome out;
    if (request.direction == plat::DataDirection::In &&
        !(fault && fault->kind == ScsiFault::Kind::ShortReply)) {
        out.placeAt = request.data;
    }
    if (fault && fault->kind == ScsiFault::Kind::CheckCondition) {
        out.Fail(fault->sense);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        Answer(request, lun, &out);
    }
    if (out.workMs) {
        plat::SleepMs(out.workMs);
    }
    if (out.status == kStatusGood && request.direction == plat::DataDirection::In && request.data &&
        !out.placed) {
        uint32_t n =
            std::min<uint32_t>(request.dataLength, static_cast<uint32_t>(out.dataIn.size()));
        if (fault && fault->kind == ScsiFault::Kind::ShortReply) {
            n = std::min(n, fault->replyLength);
        }
        if (n) {
            std::memcpy(request.data, out.dataIn.data(), n);
        }
    }
    reply->status = out.status;
    const size_t senseLength = std::min<size_t>(out.sense.size(), plat::kSenseBufferSize);
    reply->senseLength = static_cast<uint8_t>(senseLength);
    if (senseLength) {
        std::memcpy(reply->sense, out.sense.data(), senseLength);
    }
    record.status = out.status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(std::move(record));
    }
    if (out.reenumerateAs) {
        Reenumerate(*out.reenumerateAs);
    } else if (out.status == kStatusGood && request.cdbLength > 1 && request.cdb[0] == 0xC1 &&
               !out.keepsDescription) {
        SaveQuietly();  // a state change the next run must see
    }
    return plat::SysResult::Ok();
}

void SimPlayer::Answer(const plat::ScsiRequest& request, int lun, Outcome* out) {
    if (!request.cdb || request.cdbLength == 0) {
        out->Fail(StandardSense(kSenseKeyIllegalRequest, kAscInvalidOpcode));
        return;
    }
    switch (request.cdb[0]) {
        case 0xC0:
            VendorIn(request, lun, out);
            return;
        case 0xC1:
            VendorOut(request, lun, out);
            return;
        default:
            Standard(request, lun, out);
            return;
    }
}

void SimPlayer::Standard(const plat::ScsiRequest& request, int lun, Outcome* out) {
    const uint8_t* cdb = request.cdb;
    auto drive = DataDriveIndexOfLun(lun);
    switch (cdb[0]) {
        case 0x00:  // TEST UNIT READY
            if (!drive) {
                out->Fail(StandardSense(kSenseKeyNotReady, kAscMediumNotPresent));
            }
            return;
        case 0x12: {  // INQUIRY
            const Inquiry& id = m_state.mode == Mode::Updater ? m_state.identity.updaterInquiry
                                                              : m_state.identity.playerInquiry;
            out->dataIn.assign(kInquirySize, 0);
            out->dataIn[0] = 0x00;  // direct-access block device
            out->dataIn[1] = 0x80;  // removable medium
            out->dataIn[2] = 0x02;
            out->dataIn[3] = 0x02;
            out->dataIn[4] = kInquirySize - 5;
            PutText(out->dataIn, 8, 8, id.vendor);
            PutText(out->dataIn, 16, 16, id.product);
            PutText(out->dataIn, 32, 4, id.revision);
            return;
        }
        case 0x25: {  // READ CAPACITY(10)
            if (!drive) {
                out->Fail(StandardSense(kSenseKeyNotReady, kAscMediumNotPresent));
                return;
            }
            const Drive& d = m_state.drives[*drive];
            const uint64_t sectors = d.sectorSize ? d.sizeBytes / d.sectorSize : 0;
            out->dataIn.assign(8, 0);
            PutBe32(out->dataIn, 0,
                    sectors == 0
                        ? 0
                        : static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu)));
            PutBe32(out->dataIn, 4, d.sectorSize);
            return;
        }
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            if (request.cdbLength < 10) {
                out->Fail(StandardSense(kSenseKeyIllegalRequest, kAscInvalidOpcode));
                return;
            }
            if (!drive) {
                out->Fail(StandardSense(kSenseKeyNotReady, kAscMediumNotPresent));
                return;
            }
            const Drive& d = m_state.drives[*drive];
            const uint64_t lba = Be32(cdb + 2);
            const uint64_t blocks = Be16(cdb + 7);
            const uint64_t offset = lba * d.sectorSize;
            const uint64_t bytes = blocks * d.sectorSize;
            DriveStore* store = m_stores.count(d.number) ? m_stores[d.number].get() : nullptr;
            if (!store || offset > d.sizeBytes || bytes > d.sizeBytes - offset ||
                bytes > request.dataLength) {
                out->Fail(StandardSense(kSenseKeyIllegalRequest, kAscLbaOutOfRange));
                return;
            }
            if (cdb[0] == 0x28) {
                out->PlaceRead(store, offset, bytes);
            } else {
                (void)store->Write(offset, request.data, bytes);  // range checked above
            }
            return;
        }
        default:
            out->Fail(StandardSense(kSenseKeyIllegalRequest, kAscInvalidOpcode));
            return;
    }
}

void SimPlayer::VendorIn(const plat::ScsiRequest& request, int lun, Outcome* out) {
    const uint8_t* cdb = request.cdb;
    if (request.cdbLength < 16) {
        out->DeviceError(kDevErrInvalidRequest);
        return;
    }
    const Identity& id = m_state.identity;
    std::vector<uint8_t>& r = out->dataIn;
    switch (cdb[1]) {
        case 0x00:  // protocol version
            r = {m_state.mode == Mode::Limited ? kLimitedProtocol : id.protocolVersion, 0};
            return;
        case 0x02: {  // media information
            switch (cdb[2]) {
                case 0:
                    r.assign(2, 0);
                    return;
                case 1:
                    r.assign(8, 0);
                    PutBe64(r, 0, m_state.mediaSizeBytes);
                    return;
                case 5:
                    r.assign(1, 0);
                    return;
                case 6:
                    r.assign(4, 0);
                    r[0] = static_cast<uint8_t>(id.mediaType);
                    return;
                case 7:
                    r.assign(4, 0);
                    return;
                case 8:
                    r.assign(request.dataLength, 0);
                    return;
                case 9: {
                    auto it = m_type9.find(lun);
                    r = {static_cast<uint8_t>(it == m_type9.end() || it->second ? 1 : 0)};
                    return;
                }
                case 11:
                    r.assign(4, 0);
                    PutBe32(r, 0, id.nandPageSize);
                    return;
                case 12:
                    r.assign(4, 0);
                    PutBe32(r, 0, id.nandManufacturerId);
                    return;
                case 13:
                    r = id.nandId;
                    r.resize(8, 0);
                    return;
                case 14:
                    r.assign(4, 0);
                    PutBe32(r, 0, id.chipSelectCount);
                    return;
                default:
                    out->DeviceError(kDevErrInvalidMediaInfo);
                    return;
            }
        }
        case 0x05: {  // allocation table
            const size_t max = cdb[2];
            const size_t n = std::min(max, m_state.drives.size());
            r.assign(2 + kAllocationEntryBytes * n, 0);
            PutBe16(r, 0, static_cast<uint16_t>(m_state.drives.size()));
            for (size_t i = 0; i < n; ++i) {
                const Drive& d = m_state.drives[i];
                const size_t at = 2 + kAllocationEntryBytes * i;
                r[at] = d.number;
                r[at + 1] = d.type;
                r[at + 2] = d.tag;
                PutBe64(r, at + 3, d.sizeBytes);
            }
            return;
        }
        case 0x12: {  // drive information
            const Drive* d = DriveByNumber(cdb[2]);
            if (!d) {
                out->DeviceError(kDevErrInvalidDriveNumber);
                return;
            }
            switch (cdb[3]) {
                case 0:
                    r.assign(4, 0);
                    PutBe32(r, 0, d->sectorSize);
                    return;
                case 1:
                case 3:
                case 5:
                    r.assign(4, 0);
                    return;
                case 2:
                    r.assign(8, 0);
                    return;
                case 4:
                    r.assign(8, 0);
                    PutBe64(r, 0, d->sectorSize ? d->sizeBytes / d->sectorSize : 0);
                    return;
                case 6:
                case 9:
                    r.assign(1, 0);
                    return;
                case 7:
                case 8: {
                    const Version& v = cdb[3] == 7 ? d->componentVersion : d->productVersion;
                    r.assign(52, 0);
                    PutBe16(r, 0, v.major);
                    PutBe16(r, 2, v.minor);
                    PutBe16(r, 4, v.revision);
                    return;
                }
                case 10:
                    r.assign(2, 0);
                    return;
                case 11:
                    r.assign(request.dataLength, 0);
                    return;
                default:
                    out->DeviceError(kDevErrInvalidDriveInfo);
                    return;
            }
        }
        case 0x13: {  // read drive sectors
            DriveStore* store = nullptr;
            uint64_t offset = 0;
            uint64_t bytes = 0;
            if (SectorRange(cdb, request, false, &store, &offset, &bytes, out)) {
                out->PlaceRead(store, offset, bytes);
            }
            return;
        }
        case 0x30:
            r.assign(2, 0);
            PutBe16(r, 0, id.chipId);
            return;
        case 0x32:
            if (cdb[2] == 0) {
                // The byte count comes first, in the high byte of the 16-bit length.
                r.assign(2, 0);
                r[0] = static_cast<uint8_t>(std::min<size_t>(id.serialNumber.size(), 0xFF));
            } else if (cdb[2] == 1) {
                r.assign(id.serialNumber.begin(),
                         id.serialNumber.begin() +
                             static_cast<long>(std::min<size_t>(id.serialNumber.size(), 0xFF)));
            } else {
                out->DeviceError(kDevErrInvalidRequest);
            }
            return;
        case 0x37:
            r.assign(2, 0);
            PutBe16(r, 0, id.romRevision);
            return;
        case 0x40:
            r = {static_cast<uint8_t>(m_state.janusStatus ? 1 : 0)};
            return;
        case 0x45:
            if (cdb[2] > 1) {
                out->DeviceError(kDevErrInvalidRequest);
                return;
            }
            r.assign(4, 0);
            PutLe32(r, 0, cdb[2] == 0 ? id.externalRamSize : id.internalRamSize);
            return;
        default:
            out->DeviceError(kDevErrInvalidRequest);
            return;
    }
}

void SimPlayer::VendorOut(const plat::ScsiRequest& request, int, Outcome* out) {
    const uint8_t* cdb = request.cdb;
    if (request.cdbLength < 16) {
        out->DeviceError(kDevErrInvalidRequest);
        return;
    }
    switch (cdb[1]) {
        case 0x06: {  // allocate the media
            const uint32_t count = cdb[2];
            if (request.dataLength < count * kAllocationEntryBytes || !request.data) {
                out->DeviceError(kDevErrInvalidRequest);
                return;
            }
            std::vector<Drive> drives;
            uint64_t total = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* e = request.data + kAllocationRequestEntryBytes * i;
                Drive d;
                d.number = static_cast<uint8_t>(i);  // the device numbers drives in order
                d.type = e[0];
                d.tag = e[1];
                d.sizeBytes = Be64(e + 2);
                d.sectorSize = d.type == kTypeSystem ? kSystemSectorSize : kDataSectorSize;
                d.fill = kFillErased;
                if (d.type == kTypeHidden && d.sizeBytes == 0) {
                    d.sizeBytes = kDefaultHiddenDriveBytes;  // the device's own size
                }
                // Drives hold whole sectors.
                d.sizeBytes = (d.sizeBytes + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
                total += d.sizeBytes;
                drives.push_back(d);
            }
            if (total > m_state.mediaSizeBytes) {
                out->DeviceError(kDevErrAllocationTooLarge);
                return;
            }
            // Data drives asked for without a size share what the others leave of the media.
            const auto unsized = std::count_if(drives.begin(), drives.end(), [](const Drive& d) {
                return d.type == kTypeData && d.sizeBytes == 0;
            });
            if (unsized > 0) {
                const uint64_t share = (m_state.mediaSizeBytes - total) /
                                       static_cast<uint64_t>(unsized) / kDataSectorSize *
                                       kDataSectorSize;
                for (Drive& d : drives) {
                    if (d.type == kTypeData && d.sizeBytes == 0) {
                        d.sizeBytes = share;
                    }
                }
            }
            // A drive of the same type, tag and size keeps its bytes and versions (the Janus
            // drive after an erase that spared it); every other drive starts erased.
            std::map<uint8_t, std::unique_ptr<DriveStore>> stores;
            for (Drive& d : drives) {
                for (const Drive& old : m_state.drives) {
                    auto it = m_stores.find(old.number);
                    if (old.type == d.type && old.tag == d.tag && old.sizeBytes == d.sizeBytes &&
                        it != m_stores.end() && it->second) {
                        d.sectorSize = old.sectorSize;
                        d.componentVersion = old.componentVersion;
                        d.productVersion = old.productVersion;
                        d.fill = it->second->Fill();
                        d.file = old.file;
                        stores[d.number] = std::move(it->second);
                        break;
                    }
                }
            }
            // Media files of drives given up go; new drives get files of their own.
            if (!m_folder.empty()) {
                for (const Drive& old : m_state.drives) {
                    const bool kept =
                        std::any_of(drives.begin(), drives.end(), [&](const Drive& k) {
                            return stores.count(k.number) && k.file == old.file;
                        });
                    if (!kept && !old.file.empty()) {
                        m_stores.erase(old.number);  // closes the file first
                        std::error_code ec;
                        std::filesystem::remove(m_folder / old.file, ec);
                    }
                }
            }
            for (Drive& d : drives) {
                if (stores.count(d.number)) {
                    continue;
                }
                d.file.clear();
                if (!m_folder.empty()) {
                    for (unsigned n = 0;; ++n) {
                        d.file = plat::Format("drive%02u-tag%02X-%u.img", unsigned{d.number},
                                              unsigned{d.tag}, n);
                        if (!std::filesystem::exists(m_folder / d.file)) {
                            break;
                        }
                    }
                }
                auto store = MakeStore(d);
                if (store) {
                    store->Erase(ErasedFill(d));
                    stores[d.number] = std::move(store);
                }
            }
            m_state.drives = std::move(drives);
            m_stores = std::move(stores);
            return;
        }
        case 0x07: {  // erase the media
            const bool keepJanus = cdb[2] == 1;
            for (Drive& d : m_state.drives) {
                if (keepJanus && d.type == kTypeHidden && d.tag == kJanusTag) {
                    continue;
                }
                auto it = m_stores.find(d.number);
                if (it != m_stores.end() && it->second) {
                    it->second->Erase(ErasedFill(d));
                }
                d.fill = ErasedFill(d);
                d.componentVersion = {};
                d.productVersion = {};
                if (d.type == kTypeSystem && d.tag == kBootManagerTag) {
                    m_state.bootManagerErased = true;
                }
                if (d.type == kTypeHidden && d.tag == kJanusTag) {
                    m_state.janusStatus = true;  // its store must be initialised again
                }
            }
            return;
        }
        case 0x20: {  // store a version
            Drive* d = DriveByNumber(cdb[2]);
            if (!d) {
                out->DeviceError(kDevErrInvalidDriveNumber);
                return;
            }
            const Version v{Be16(cdb + 4), Be16(cdb + 6), Be16(cdb + 8)};
            if (cdb[3] == 7) {
                out->keepsDescription = d->componentVersion == v;
                d->componentVersion = v;
            } else if (cdb[3] == 8) {
                out->keepsDescription = d->productVersion == v;
                d->productVersion = v;
            } else {
                out->DeviceError(kDevErrInvalidDriveInfo);
            }
            return;
        }
        case 0x23: {  // write drive sectors
            DriveStore* store = nullptr;
            uint64_t offset = 0;
            uint64_t bytes = 0;
            if (SectorRange(cdb, request, true, &store, &offset, &bytes, out)) {
                (void)store->Write(offset, request.data, bytes);  // checked by SectorRange
                out->keepsDescription = true;
            }
            return;
        }
        case 0x2F: {  // erase one drive
            Drive* d = DriveByNumber(cdb[2]);
            if (!d) {
                out->DeviceError(kDevErrInvalidDriveNumber);
                return;
            }
            auto it = m_stores.find(d->number);
            if (it != m_stores.end() && it->second) {
                it->second->Erase(ErasedFill(*d));
            }
            d->fill = ErasedFill(*d);
            d->componentVersion = {};
            d->productVersion = {};
            if (d->type == kTypeSystem && d->tag == kBootManagerTag) {
                m_state.bootManagerErased = true;  // no bootable firmware until it is written
            }
            return;
        }
        case 0x31:  // chip reset: back in player mode
            // With its boot manager erased and not written since, the chip's ROM starts in
            // recovery mode.
            if (m_state.bootManagerErased && BootManagerBlankLocked()) {
                out->reenumerateAs = RecoveryModeOf(m_state.identity);
                return;
            }
            m_state.bootManagerErased = false;
            out->reenumerateAs = m_state.identity.protocolVersion == kLimitedProtocol
                                     ? Mode::Limited
                                     : Mode::Hostlink;
            return;
        case 0x41:
            out->workMs = m_janusInitMs;
            m_state.janusStatus = false;
            return;
        case 0x42:
            out->reenumerateAs = RecoveryModeOf(m_state.identity);
            return;
        case 0x43:
            out->workMs = m_dataStoreInitMs;
            out->keepsDescription = true;
            return;
        case 0x44:
            out->reenumerateAs = Mode::Updater;
            return;
        default:
            out->DeviceError(kDevErrInvalidRequest);
            return;
    }
}

}  // namespace sim
