#pragma once
// The simulated player as a mass-storage device: its state (sim/player_state.h), the bytes of
// its logical drives, its SCSI target executing every command block, its presence on the bus
// (resets make it vanish and come back later on the process clock), faults on demand and the
// log of every command it received.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/block_device.h"
#include "sim/msc_store.h"
#include "sim/player_state.h"
#include "sim/wire_model.h"

namespace sim {

// Device error codes the simulated firmware reports in its sense data (bytes 12-13).
enum : uint16_t {
    kDevErrInvalidDriveNumber = 0x101,
    kDevErrInvalidDriveInfo = 0x105,
    kDevErrSectorOutOfBounds = 0x106,
    kDevErrMediaNotAllocated = 0x10E,
    kDevErrInvalidMediaInfo = 0x204,
    kDevErrAllocationTooLarge = 0x205,
    kDevErrInvalidRequest = 0x20B,
};

// Fixed-format sense data of a failed vendor command: 0x70, sense key byte 9, 18 bytes, the
// device error code big-endian at bytes 12-13.
std::vector<uint8_t> DeviceErrorSense(uint16_t deviceCode);
// Fixed-format sense with a standard key and additional sense code.
std::vector<uint8_t> StandardSense(uint8_t key, uint8_t asc, uint8_t ascq = 0);

// One command block the player received.
struct CommandRecord {
    int lun = 0;
    std::vector<uint8_t> cdb;
    plat::DataDirection direction = plat::DataDirection::None;
    uint32_t dataLength = 0;
    uint32_t timeoutSeconds = 0;
    uint8_t status = 0;          // SCSI status it answered with
    bool controlFailed = false;  // the request never reached the device logic
    int32_t sysError = 0;        // the control call's error when it failed
    bool killed = false;         // the process was killed as it arrived (ScsiFault::Kind::Kill)
    uint64_t atMs = 0;           // the process clock when it arrived
    bool byDiskDriver = false;   // sent by the host's disk driver on its own (HostCommand)
    uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
    uint8_t code() const { return cdb.size() > 1 ? cdb[1] : 0; }
};

// A fault on demand for commands that match (opcode = CDB byte 0, code = CDB byte 1 for vendor
// commands; -1 matches any).
struct ScsiFault {
    enum class Kind {
        CheckCondition,  // answers CHECK CONDITION with `sense`
        ControlFailure,  // the control call fails with `sysError`
        ShortReply,      // transfers only `replyLength` data-in bytes
        Delay,           // answers after `delayMs` of the process clock; beyond the
                         // command's time-out the control call fails with ETIMEDOUT
        Kill,            // the process that runs the player is killed (SIGKILL) as the
                         // command arrives, before the player acts on it: a host that dies,
                         // or is killed, at exactly this command
    };
    Kind kind = Kind::CheckCondition;
    int opcode = -1;
    int code = -1;
    int lun = -1;     // -1: any LUN
    int nthCall = 1;  // the first matching call (1-based) that fails
    int times = 1;    // matching calls from there on that fail (0: every one)
    std::vector<uint8_t> sense = DeviceErrorSense(kDevErrInvalidRequest);
    int32_t sysError = 5;  // EIO
    uint32_t replyLength = 0;
    uint64_t delayMs = 0;
};

// Hostlink, limited and updater mode: the player is a mass-storage device.
bool IsMscMode(Mode mode);

// The mode a reset to recovery ends in: the chip families 7D00 and 7E00 recover over HID, the
// others as a recovery-class device.
Mode RecoveryModeOf(const Identity& identity);

class SimPlayer {
public:
    // Delays of the device's own work, on the process clock.
    static constexpr uint64_t kReenumerationDelayMs = 3000;    // a reset until it is back
    static constexpr uint64_t kDefaultJanusInitMs = 5000;      // InitializeJanus
    static constexpr uint64_t kDefaultDataStoreInitMs = 5000;  // InitializeDataStore
    static constexpr uint8_t kFirstDataDriveTag = 0x0A;
    static constexpr uint8_t kDataDriveTagStep = 0x10;
    static constexpr uint8_t kJanusTag = 0x0B;
    static constexpr uint8_t kBootManagerTag = 0x50;
    // Drive types of the allocation table.
    static constexpr uint8_t kTypeData = 0;
    static constexpr uint8_t kTypeSystem = 1;
    static constexpr uint8_t kTypeHidden = 2;
    // What an erased drive reads as.
    static constexpr uint8_t kErasedFill = 0xFF;

    // A player held in memory.
    explicit SimPlayer(PlayerState state);
    // A player in a folder (player.json and one media file per drive); nullptr with a reason.
    static std::shared_ptr<SimPlayer> Load(const std::filesystem::path& folder, std::string* error);
    // Creates a folder player from a state (media files are created when first written).
    static std::shared_ptr<SimPlayer> Create(const std::filesystem::path& folder, PlayerState state,
                                             std::string* error);
    ~SimPlayer();
    SimPlayer(const SimPlayer&) = delete;
    SimPlayer& operator=(const SimPlayer&) = delete;

    // --- state ---
    // A copy of the state (thread-safe).
    PlayerState State() const;
    // Changes the state under the player's lock (tests set modes, versions, the table).
    void Update(const std::function<void(PlayerState&)>& change);
    // Writes player.json of a folder player; true for a memory player.
    bool Save(std::string* error);
    const std::filesystem::path& Folder() const { return m_folder; }

    // --- media ---
    // The bytes of a drive by its number (nullptr when there is no such drive).
    DriveStore* Store(uint8_t driveNumber);
    // The memory all drives' bytes take in this process (what a measurement of the host's own
    // memory leaves out).
    uint64_t MemoryBytes() const;
    // The data drive behind LUN i (the drive tagged 0x0A + 16 * i), or nullopt.
    std::optional<Drive> DataDriveOfLun(int lun) const;
    // LUNs the player presents in its current mode (0 when it is not a mass-storage device).
    int LunCount() const;
    // The file view of a data volume (sim/sim_world.h) runs mtools and fsck.fat on the drive's
    // own bytes, so from now on every data drive (type 0) keeps them as they are in a plain
    // file: the player folder's media file, or one in `memoryFolder` for a memory player, with
    // unwritten bytes reading as 0. Bytes already written move over.
    //
    // kOnDemand, for a memory player: its data drives read as 0 where unwritten as well, but
    // stay in memory until PlainDataFile first asks for a file; then the bytes of every data
    // drive move into files of `memoryFolder`, where they stay. A folder player's are in its
    // media files either way.
    enum class PlainFiles { kNow, kOnDemand };
    bool KeepDataDrivesPlain(const std::filesystem::path& memoryFolder, std::string* error,
                             PlainFiles when = PlainFiles::kNow);
    // The plain file of the data drive behind LUN i (empty when there is none, or when the
    // drive's bytes cannot be put into one).
    std::filesystem::path PlainDataFile(int lun);
    // True while the plain data drives are kept in memory (PlainFiles::kOnDemand, no file
    // asked for yet).
    bool DataDrivesInMemory() const;

    // --- presence ---
    // True while the player is on the bus as a mass-storage device (hostlink, limited or
    // updater mode, and not inside a re-enumeration).
    bool IsMscAttached();
    // True while on the bus in any mode.
    bool IsAttached();
    // Counts how often it (re)appeared; the bus gives new letters when this changes.
    uint32_t Generation();
    // Drops off the bus and comes back in `mode` after `delayMs`.
    void Reenumerate(Mode mode, uint64_t delayMs = kReenumerationDelayMs);
    // Unplugged for good / plugged back in.
    void SetPluggedIn(bool plugged);

    // --- SCSI target ---
    // Executes one request for a LUN. Not ok: the control call failed.
    plat::SysResult Execute(int lun, const plat::ScsiRequest& request, plat::ScsiReply* reply);
    // A command the host's disk driver sends on its own for a data LUN: READ(10) and WRITE(10)
    // for the sectors a block read or write moves (the data itself moves through the bus), TEST
    // UNIT READY when the disk or its file system is opened. Logged, and open to the faults
    // set for it, like the commands a program sends. Ok when the device took it; else the
    // error the host's call fails with: EIO for a CHECK CONDITION, the control call's own
    // error, ETIMEDOUT past `timeoutSeconds`. A short reply sets *replyLimit to the bytes it
    // lets through (untouched otherwise).
    plat::SysResult HostCommand(int lun, const std::vector<uint8_t>& cdb,
                                plat::DataDirection direction, uint32_t dataLength,
                                uint32_t timeoutSeconds, uint32_t* replyLimit);
    // The host's block read or write of `bytes` from byte `at` of a LUN's disk, as its disk
    // driver sends it: READ(10) or WRITE(10) commands of at most kMaxBlocksPerCommand blocks
    // of `sectorSize`, every one inside the disk. Returns how many bytes the commands took
    // before one failed (its error in *failure) or a write ended short; all of them when none
    // did. A read the device answers with fewer bytes than asked is a failed one (EIO), as the
    // disk driver takes a short data-in transfer inside the disk.
    uint64_t HostBlockIo(int lun, bool write, uint64_t at, uint64_t bytes, uint32_t sectorSize,
                         plat::SysResult* failure);
    // The TEST UNIT READY of a disk being opened.
    plat::SysResult HostTestUnitReady(int lun);
    // What the disk driver puts into one READ(10) or WRITE(10) to a USB disk (usb-storage's
    // default max_sectors), and how long it gives one command (sd's default time-out).
    static constexpr uint32_t kMaxBlocksPerCommand = 240;
    static constexpr uint32_t kDiskCommandTimeoutSeconds = 30;

    // --- faults and timing ---
    void AddFault(const ScsiFault& fault);
    void ClearFaults();
    // Latency of every command a program sends (process-clock ms), 0 by default. A command
    // slower than its time-out fails as the host's control call would (ETIMEDOUT).
    void SetCommandLatency(uint64_t ms);
    void SetJanusInitDelay(uint64_t ms);
    void SetDataStoreInitDelay(uint64_t ms);
    // LUNs whose media-information type 9 answer is false.
    void SetType9Flag(int lun, bool flag);
    // The wire every request of this player travels (its SCSI requests and the host's sector
    // I/O on its disks); null, the default, for none.
    void SetWire(std::shared_ptr<WireModel> wire);
    std::shared_ptr<WireModel> Wire() const;

    // --- command log ---
    // The commands programs sent, in order; withDiskDriver adds the host disk driver's own
    // (HostCommand) where they came.
    std::vector<CommandRecord> CommandLog(bool withDiskDriver = false) const;
    void ClearCommandLog();
    // From now on every command is also written to `file` (replaced) as it is logged, one line
    // each: what a test of a program that runs the player in its own process reads afterwards,
    // also after the process was killed. False with a reason when the file cannot be made.
    bool WriteCommandLog(const std::filesystem::path& file, std::string* error);
    // The records of such a file (lun, command block, outcome, time); false with a reason when
    // it cannot be read or holds a line of another form.
    static bool ReadCommandLog(const std::filesystem::path& file,
                               std::vector<CommandRecord>* records, std::string* error);
    // How many commands with this opcode (and code, for vendor commands) programs sent.
    int CountCommands(int opcode, int code = -1) const;

private:
    // --- the SCSI target (msc_target.cpp): one handler per command ---
    struct Outcome;
    using Handler = void (SimPlayer::*)(const plat::ScsiRequest& request, int lun, Outcome* out);
    std::optional<ScsiFault> MatchingFault(const CommandRecord& record);
    // What every command meets before the device logic: the player's presence, the fault that
    // takes it, the time it takes (the command latency for a program's command, and a delay
    // fault's), its time-out. The failure of the control call (logged), or nullopt with the
    // fault that answers it in *fault.
    std::optional<plat::SysResult> Arrive(CommandRecord& record, bool programCommand,
                                          std::optional<ScsiFault>* fault);
    void Record(CommandRecord record);
    static void WriteLogLine(int fd, const CommandRecord& record);
    void Answer(const plat::ScsiRequest& request, int lun, Outcome* out);
    static Handler StandardHandler(uint8_t opcode);
    static Handler VendorHandler(uint8_t opcode, uint8_t code);
    void OnTestUnitReady(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnInquiry(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnReadCapacity(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnRead10(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnWrite10(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetProtocolVersion(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetLogicalMediaInfo(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetLogicalTable(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetLogicalDriveInfo(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnReadLogicalDriveSector(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetChipMajorRevId(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetChipSerialNumber(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetRomRevId(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetJanusStatus(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnGetDeviceProperties(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnAllocateLogicalMedia(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnEraseLogicalMedia(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnSetLogicalDriveInfo(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnWriteLogicalDriveSector(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnEraseLogicalDrive(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnChipReset(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnInitializeJanus(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnResetToRecovery(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnInitializeDataStore(const plat::ScsiRequest& request, int lun, Outcome* out);
    void OnResetToUpdater(const plat::ScsiRequest& request, int lun, Outcome* out);
    // The bytes of the LUN's data drive that a READ(10) or WRITE(10) addresses; false with the
    // sense set when there is no medium or the range or the buffer does not fit.
    bool LunRange(const plat::ScsiRequest& request, int lun, DriveStore** store, uint64_t* offset,
                  uint64_t* bytes, Outcome* out);
    // The drive bytes a sector command (read or write drive sectors) addresses; false with the
    // device error set when the drive or the range does not exist or the buffer cannot hold it.
    bool SectorRange(const uint8_t* cdb, const plat::ScsiRequest& request, bool write,
                     DriveStore** store, uint64_t* offset, uint64_t* bytes, Outcome* out);
    // The drives an allocation request asks for, sized as the device sizes them.
    bool PlanAllocation(const plat::ScsiRequest& request, std::vector<Drive>* drives, Outcome* out);
    std::map<uint8_t, std::unique_ptr<DriveStore>> KeepUnchangedDrives(std::vector<Drive>* drives);
    void ReplaceMediaFiles(std::vector<Drive>* drives,
                           std::map<uint8_t, std::unique_ptr<DriveStore>>* stores);
    // Erases one drive's bytes and versions.
    void EraseDrive(Drive* drive);

    Drive* DriveByNumber(uint8_t number);
    std::optional<size_t> DataDriveIndexOfLun(int lun) const;
    void OpenStores();
    std::unique_ptr<DriveStore> MakeStore(Drive& drive);
    bool MakePlainFolderLocked(std::string* error);
    // Every plain data drive into the store it is kept in now (a file, or memory while
    // m_plainInMemory), with its bytes.
    bool MovePlainDataLocked(std::string* error);
    bool IsPlain(const Drive& drive) const;
    uint8_t ErasedFill(const Drive& drive) const;
    bool BootManagerBlankLocked();
    void UpdatePresence();
    void SaveQuietly();

    mutable std::mutex m_mutex;
    PlayerState m_state;
    std::filesystem::path m_folder;  // empty for a memory player
    std::map<uint8_t, std::unique_ptr<DriveStore>> m_stores;
    std::vector<CommandRecord> m_log;
    int m_logFile = -1;  // WriteCommandLog's file
    std::vector<ScsiFault> m_faults;
    std::vector<int> m_faultMatches;  // matching calls seen per fault
    std::map<int, bool> m_type9;
    uint64_t m_latencyMs = 0;
    std::shared_ptr<WireModel> m_wire;
    uint64_t m_janusInitMs = kDefaultJanusInitMs;
    uint64_t m_dataStoreInitMs = kDefaultDataStoreInitMs;
    bool m_plugged = true;
    bool m_away = false;
    uint64_t m_backAtMs = 0;
    Mode m_comebackMode = Mode::None;
    uint32_t m_generation = 0;
    bool m_plainData = false;
    std::filesystem::path m_plainFolder;  // data drive files of a memory player
    bool m_plainInMemory = false;         // PlainFiles::kOnDemand, no file made yet
};

}  // namespace sim
