/*
 * Keeps one simulated player's state, drive stores, bus presence, faults and command log under a
 * single mutex. Load reads a folder's state, opens a store for each drive and saves the state
 * back, while the public constructor builds a player held in memory. The mutex is not recursive:
 * helpers such as MakeStore, DataDriveIndexOfLun and UpdatePresence need it held already, and
 * Save, which locks through State, needs it released. Presence moves lazily: Reenumerate only
 * notes when the player is due back, and the first presence query after that time completes the
 * return.
 */
#include "sim/msc_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "plat/clock.h"
#include "plat/text.h"

namespace sim {

namespace {
// Plain data drives start out reading 0, as a file of their bytes does.
constexpr uint8_t kPlainFill = 0x00;
// Bytes moved per step when a drive's store is replaced by a plain file.
constexpr uint64_t kPlainCopyBytes = 1024 * 1024;
}  // namespace

bool IsMscMode(Mode m) {
    return m == Mode::Hostlink || m == Mode::Limited || m == Mode::Updater;
}

Mode RecoveryModeOf(const Identity& identity) {
    // Only the high byte selects the family: 0x7D12 masks to 0x7D00 and recovers over HID, while
    // 0x7A12 masks to 0x7A00 and does not.
    const uint16_t family = identity.chipId & 0xFF00;
    return (family == 0x7D00 || family == 0x7E00) ? Mode::Hid : Mode::Recovery;
}

// ---------------------------------------------------------------------------------------------

SimPlayer::SimPlayer(PlayerState state) : m_state(std::move(state)) {
    OpenStores();
}

SimPlayer::~SimPlayer() {
    if (m_logFile >= 0) {
        (void)::close(m_logFile);  // every line of it is written already
    }
}

std::shared_ptr<SimPlayer> SimPlayer::Load(const std::filesystem::path& folder,
                                           std::string* error) {
    PlayerState state;
    if (!LoadPlayer(folder, &state, error)) {
        return nullptr;
    }
    // The constructor opens stores before m_folder can be set, so it gets a blank state here;
    // given the loaded one, it would first build that state's drives in memory.
    auto player = std::shared_ptr<SimPlayer>(new SimPlayer(PlayerState{}));
    {
        std::lock_guard<std::mutex> lock(player->m_mutex);
        player->m_folder = folder;
        player->m_state = std::move(state);
        player->m_stores.clear();
    }
    // OpenStores takes the mutex itself, so the block above has to end first.
    player->OpenStores();
    // A store that could not be opened leaves no entry in m_stores, so a null pointer here means
    // MakeStore failed for that drive.
    for (const Drive& d : player->m_state.drives) {
        DriveStore* s = player->Store(d.number);
        if (!s || !s->IsFileBacked()) {
            *error = "cannot open the media file of drive " + std::to_string(d.number);
            return nullptr;
        }
    }
    // MakeStore may just have named a drive's file. Without this save the next load would find the
    // name missing from the state but taken in the folder, and would start a new, empty file
    // beside it.
    if (!player->Save(error)) {
        return nullptr;
    }
    return player;
}

std::shared_ptr<SimPlayer> SimPlayer::Create(const std::filesystem::path& folder, PlayerState state,
                                             std::string* error) {
    // The state goes to disk first and is then read back, so a new player passes through the same
    // checks as an existing one.
    if (!SavePlayer(folder, state, error)) {
        return nullptr;
    }
    return Load(folder, error);
}

bool SimPlayer::IsPlain(const Drive& drive) const {
    return m_plainData && drive.type == kTypeData;
}

uint8_t SimPlayer::ErasedFill(const Drive& drive) const {
    return IsPlain(drive) ? kPlainFill : kErasedFill;
}

namespace {

// Something stands at path, a link included (even one that leads nowhere); a name that cannot be
// looked at is left to the open, which then fails.
bool NameTaken(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    return type != std::filesystem::file_type::not_found &&
           type != std::filesystem::file_type::none;
}

}  // namespace

// Writes the fill and the file name it settles on back into the drive, so callers pass the record
// they mean to keep. Null means the file could not be opened.
std::unique_ptr<DriveStore> SimPlayer::MakeStore(Drive& drive) {
    const bool plain = IsPlain(drive);
    if (plain) {
        drive.fill = kPlainFill;
    }
    // The player's own folder comes first; without one, only a plain drive that has left memory
    // gets a folder. An empty path stands for a store in memory.
    const std::filesystem::path folder =
        !m_folder.empty() ? m_folder
                          : (plain && !m_plainInMemory ? m_plainFolder : std::filesystem::path());
    if (folder.empty()) {
        return std::make_unique<DriveStore>(drive.sizeBytes, drive.fill);
    }
    // Drive 1 with tag 0x0A becomes drive01-tag0A.img; if that name is taken, drive01-tag0A-1.img
    // is tried, then -2, and so on. A drive that already has a name keeps it, and its file is
    // opened as it is.
    if (drive.file.empty()) {
        drive.file =
            plat::Format("drive%02u-tag%02X.img", unsigned{drive.number}, unsigned{drive.tag});
        // A name that another drive's file still has is not taken over, nor one a link holds
        // (even one that leads nowhere).
        for (unsigned n = 1; NameTaken(folder / drive.file); ++n) {
            drive.file = plat::Format("drive%02u-tag%02X-%u.img", unsigned{drive.number},
                                      unsigned{drive.tag}, n);
        }
    }
    bool ok = false;
    auto store =
        std::make_unique<DriveStore>(folder / drive.file, drive.sizeBytes, drive.fill, &ok);
    return ok ? std::move(store) : nullptr;
}

bool SimPlayer::KeepDataDrivesPlain(const std::filesystem::path& memoryFolder, std::string* error,
                                    PlainFiles when) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // These three members are set before any store is made, because IsPlain and MakeStore read
        // them to decide on fill and place.
        m_plainData = true;
        m_plainFolder = memoryFolder;
        m_plainInMemory = m_folder.empty() && when == PlainFiles::kOnDemand;
        if (!m_plainInMemory && !MakePlainFolderLocked(error)) {
            return false;
        }
        if (!MovePlainDataLocked(error)) {
            return false;
        }
    }
    // Runs after the lock is released, and records the file names that the move gave to the
    // drives.
    return Save(error);
}

bool SimPlayer::MakePlainFolderLocked(std::string* error) {
    std::error_code ec;
    // create_directories also returns false when the folder exists already, so only a set error
    // code counts as a failure.
    if (m_folder.empty() && !std::filesystem::create_directories(m_plainFolder, ec) && ec) {
        *error = "cannot create " + m_plainFolder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Swaps the stores one drive at a time. On failure the drives already moved stay moved, and the
// current one keeps its old store and name, since both are replaced only after its copy is
// complete.
bool SimPlayer::MovePlainDataLocked(std::string* error) {
    const std::filesystem::path folder = m_folder.empty() ? m_plainFolder : m_folder;
    std::vector<uint8_t> buffer;
    for (Drive& d : m_state.drives) {
        if (!IsPlain(d)) {
            continue;
        }
        auto it = m_stores.find(d.number);
        DriveStore* old = it == m_stores.end() ? nullptr : it->second.get();
        // The store stays if it is in a file exactly when files are wanted and its unwritten bytes
        // already read as 0; a second call therefore copies nothing.
        if (old && old->IsFileBacked() == !m_plainInMemory && old->Fill() == kPlainFill) {
            continue;  // already where and as it is kept
        }
        // The copy's cleared name makes MakeStore pick an unused one, so the old file, which still
        // holds the bytes to be copied, is not opened as the target.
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
            // The last step may be short: a drive of 2.5 MiB moves as 1 MiB, 1 MiB and 512 KiB.
            for (uint64_t at = 0; at < d.sizeBytes; at += kPlainCopyBytes) {
                const uint64_t n = std::min<uint64_t>(kPlainCopyBytes, d.sizeBytes - at);
                (void)old->Read(at, buffer.data(), n);  // within the drive
                // Only the first n bytes are tested, as after a short last step the rest of the
                // buffer still holds the previous chunk.
                const bool zero = std::all_of(buffer.begin(), buffer.begin() + n,
                                              [](uint8_t b) { return b == 0; });
                // Zeros are what the new store reads already.
                if (!zero && !store->Write(at, buffer.data(), n)) {
                    *error = "cannot write the file of data drive " + std::to_string(d.number);
                    return false;
                }
            }
        }
        const bool hadFile = old && old->IsFileBacked() && !d.file.empty();
        // Built now because d.file takes the new name below.
        const std::filesystem::path oldFile = folder / d.file;
        m_stores[d.number] = std::move(store);  // closes the old one
        if (hadFile && !m_folder.empty()) {
            std::error_code rec;
            // A file that cannot be removed costs only disk space: the drive no longer refers to
            // it, and MakeStore passes over names that are taken.
            std::filesystem::remove(oldFile, rec);
        }
        d.file = plain.file;
        d.fill = kPlainFill;
    }
    return true;
}

bool SimPlayer::DataDrivesInMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_plainInMemory;
}

std::filesystem::path SimPlayer::PlainDataFile(int lun) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto i = DataDriveIndexOfLun(lun);
    if (!m_plainData || !i) {
        return {};
    }
    if (m_plainInMemory) {
        // The first file asked for: from now on every data drive is kept in one.
        m_plainInMemory = false;
        std::string error;
        // The flag is cleared before this call because MakeStore and the check for stores already
        // in place both read it; left set, the drives would stay in memory.
        if (!MakePlainFolderLocked(&error) || !MovePlainDataLocked(&error)) {
            return {};  // a drive left without its file has none to show
        }
    }
    // Joining an empty name to the folder would return the folder itself as if it were the drive's
    // file.
    if (m_state.drives[*i].file.empty()) {
        return {};
    }
    return (m_folder.empty() ? m_plainFolder : m_folder) / m_state.drives[*i].file;
}

// Judges by the first sector alone, compared with the store's own fill value rather than a fixed
// byte. The first matching drive that has a store decides, and without one the answer is false.
bool SimPlayer::BootManagerBlankLocked() {
    for (const Drive& d : m_state.drives) {
        auto it = m_stores.find(d.number);
        if (d.type != kTypeSystem || d.tag != kBootManagerTag || it == m_stores.end() ||
            !it->second) {
            continue;
        }
        // The smaller of the two sizes keeps the read inside a drive that is shorter than one
        // sector.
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

// The callback runs with the mutex held, so it must work on the state it is given and not call
// methods of the player that lock.
void SimPlayer::Update(const std::function<void(PlayerState&)>& change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<Drive> before = m_state.drives;
        change(m_state);
        // Drives added or resized by the change get fresh stores; the others keep their bytes.
        std::map<uint8_t, std::unique_ptr<DriveStore>> stores;
        for (Drive& d : m_state.drives) {
            auto it = m_stores.find(d.number);
            // Number and size alone decide: a drive whose tag or version changed keeps its store,
            // while one that grew from 1 MiB to 2 MiB gets another.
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
        // Destroys the stores that were not carried over, so pointers obtained from Store for
        // those drives are no longer valid.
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

// The lock covers only the lookup. The pointer stays owned by m_stores and is good until that
// drive's store is replaced or dropped, for example by Update or a move to plain files.
DriveStore* SimPlayer::Store(uint8_t driveNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_stores.find(driveNumber);
    return it == m_stores.end() ? nullptr : it->second.get();
}

uint64_t SimPlayer::MemoryBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t total = 0;
    for (const auto& [number, store] : m_stores) {
        total += store ? store->MemoryBytes() : 0;
    }
    return total;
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
    // The bound keeps the tag within one byte: LUN 0 gives 0x0A, LUN 2 gives 0x2A and LUN 15 gives
    // 0xFA, but LUN 16 would give 0x10A, which the cast cuts to 0x0A, the tag of LUN 0.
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
    // Counting stops at the first gap: data drives tagged 0x0A, 0x1A and 0x3A make two LUNs. The
    // loop ends at 16 at the latest, where the lookup refuses the number.
    while (DataDriveIndexOfLun(n)) {
        ++n;
    }
    return n;
}

// --- presence ---

void SimPlayer::UpdatePresence() {
    // Nothing runs in the background, so each presence query calls this before it reads the mode
    // or the generation.
    if (m_away && plat::CurrentClock().NowMs() >= m_backAtMs) {
        m_away = false;
        m_state.mode = m_comebackMode;
        ++m_state.driveLetterIndex;  // the system hands out a new letter on the way back
        ++m_state.bootCount;
        // This is the second step of a restart: from generation 0, Reenumerate raises it to 1 on
        // leaving and the return makes it 2, so handles opened before or during the absence can be
        // told apart from new ones.
        ++m_generation;
        // Calls SavePlayer directly because the caller holds the mutex, which Save would try to
        // take again.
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

// The current mode stays in m_state until the return. With the clock at 10000 and a delay of 3000,
// the first query at 13000 or later applies the new mode; another call before then replaces both
// the mode and the time.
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
        // Changed in a copy only, so the running player still goes through its absence while the
        // folder already holds the mode it will return in.
        next.mode = mode;
        std::string error;
        (void)SavePlayer(m_folder, next, &error);  // only persistence is lost on failure
    }
}

void SimPlayer::SetPluggedIn(bool plugged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Repeating the current setting leaves the generation alone, so open handles stay valid.
    if (m_plugged != plugged) {
        m_plugged = plugged;
        ++m_generation;
    }
}

// --- faults and timing ---

void SimPlayer::AddFault(const ScsiFault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_faults and m_faultMatches run in parallel, one counter at the index of each fault, so they
    // must grow and be cleared together.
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

namespace {

// One line of a command log file: "<ms> <lun> <sender> <command block in hex> <outcome>", the
// sender "program" or "disk" (the host's disk driver), the outcome "status=<hex>",
// "error=<errno>" (the control call failed) or "killed".
constexpr const char* kProgramSender = "program";
constexpr const char* kDiskSender = "disk";

// An INQUIRY from a program at 1200 ms on LUN 0 that ends well gives "1200 0 program 120000002400
// status=00". A killed record says so even if other outcome fields are set. ParseLogLine accepts
// lower-case hex only, which is what is written here.
std::string LogLine(const CommandRecord& r) {
    std::string line = std::to_string(r.atMs) + " " + std::to_string(r.lun) + " " +
                       (r.byDiskDriver ? kDiskSender : kProgramSender) + " ";
    for (uint8_t b : r.cdb) {
        line += plat::Format("%02x", unsigned{b});
    }
    if (r.killed) {
        line += " killed";
    } else if (r.controlFailed) {
        line += " error=" + std::to_string(r.sysError);
    } else {
        line += plat::Format(" status=%02x", unsigned{r.status});
    }
    return line + "\n";
}

// Appends to the command block and sets only the flags that apply, so it needs a fresh record;
// after a false return the record may be partly filled.
bool ParseLogLine(const std::string& line, CommandRecord* r) {
    std::istringstream in(line);
    std::string sender;
    std::string cdb;
    std::string outcome;
    std::string more;
    // Exactly five words are accepted: a missing one fails the first read, and a sixth is caught
    // by reading once more.
    if (!(in >> r->atMs >> r->lun >> sender >> cdb >> outcome) || (in >> more) ||
        cdb.size() % 2 != 0 || (sender != kProgramSender && sender != kDiskSender)) {
        return false;
    }
    r->byDiskDriver = sender == kDiskSender;
    for (size_t i = 0; i < cdb.size(); i += 2) {
        const std::string byte = cdb.substr(i, 2);
        // Checked before the conversion because stoul throws on text without digits and would take
        // a sign, reading "+5" as 5.
        if (byte.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return false;
        }
        r->cdb.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    const auto number = [&](const char* prefix, int base, unsigned long* value) {
        const std::string p = prefix;
        if (outcome.compare(0, p.size(), p) != 0 || outcome.size() == p.size() ||
            outcome.find_first_not_of("0123456789abcdef", p.size()) != std::string::npos) {
            return false;
        }
        *value = std::stoul(outcome.substr(p.size()), nullptr, base);
        return true;
    };
    unsigned long value = 0;
    // "status=02" yields 2, while "status=100" is 256, more than the one-byte status can hold, and
    // ends in the refusal below.
    if (outcome == "killed") {
        r->killed = true;
    } else if (number("status=", 16, &value) && value <= 0xFF) {
        r->status = static_cast<uint8_t>(value);
    } else if (number("error=", 10, &value) && value <= 4095) {
        r->controlFailed = true;
        r->sysError = static_cast<int32_t>(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Writes straight to the descriptor without a buffer in the process, so a finished line survives
// the process being killed. The loop carries on after a partial write and retries one interrupted
// by a signal.
void SimPlayer::WriteLogLine(int fd, const CommandRecord& record) {
    const std::string line = LogLine(record);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written ends; the player goes on
        }
        done += static_cast<size_t>(n);
    }
}

bool SimPlayer::WriteCommandLog(const std::filesystem::path& file, std::string* error) {
    // O_TRUNC drops an earlier log, O_APPEND puts each write at the end, O_CLOEXEC keeps the
    // descriptor out of programs started from here, and O_NOFOLLOW makes the open fail if the name
    // is a symbolic link.
    const int fd = ::open(file.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    // Reached only with the new file open, so a failed call leaves a log already in progress as it
    // was.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logFile >= 0) {
        (void)::close(m_logFile);  // every line of it is written already
    }
    m_logFile = fd;
    return true;
}

bool SimPlayer::ReadCommandLog(const std::filesystem::path& file,
                               std::vector<CommandRecord>* records, std::string* error) {
    records->clear();
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read " + file.string();
        return false;
    }
    std::string line;
    // Lines count from 1 for the message. An empty line is refused like any other malformed one,
    // an empty file gives no records and succeeds, and on failure the records before the bad line
    // remain in the vector.
    for (int number = 1; std::getline(in, line); ++number) {
        CommandRecord r;
        if (!ParseLogLine(line, &r)) {
            *error = file.string() + ":" + std::to_string(number) + " is no command record";
            return false;
        }
        records->push_back(std::move(r));
    }
    return true;
}

// Hands out copies, so the caller can go through them while further commands are being logged.
std::vector<CommandRecord> SimPlayer::CommandLog(bool withDiskDriver) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (withDiskDriver) {
        return m_log;
    }
    std::vector<CommandRecord> sent;
    std::copy_if(m_log.begin(), m_log.end(), std::back_inserter(sent),
                 [](const CommandRecord& r) { return !r.byDiskDriver; });
    return sent;
}

void SimPlayer::ClearCommandLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Empties the list in memory only; lines already written to a log file stay there.
    m_log.clear();
}

// A negative code matches any second byte: CountCommands(0x12) counts every INQUIRY a program
// sent, while CountCommands(0xC1, 0x31) counts only chip resets. The disk driver's commands are
// left out.
int SimPlayer::CountCommands(int opcode, int code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_log.begin(), m_log.end(), [&](const CommandRecord& r) {
        return !r.byDiskDriver && r.opcode() == opcode && (code < 0 || r.code() == code);
    }));
}

void SimPlayer::SetWire(std::shared_ptr<WireModel> wire) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wire = std::move(wire);
}

// Returns shared ownership, so a caller still using the model keeps it alive if SetWire replaces
// it meanwhile.
std::shared_ptr<WireModel> SimPlayer::Wire() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wire;
}

}  // namespace sim
