// The simulated player's SCSI target: every command block a host sends, with the faults set on
// demand, the command log and one handler per command.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "plat/clock.h"
#include "plat/text.h"
#include "sim/msc_commands.h"
#include "sim/msc_player.h"
#include "sim/msc_target_internal.h"

namespace sim {

using namespace target;  // the target's own constants and byte orders

// Builds fixed-format sense data with a vendor-specific key, where the 16-bit device code takes
// the two bytes that StandardSense gives to the additional sense code and its qualifier. The high
// byte goes first, so a code of 0x1234 is stored as 0x12 in byte 12 and 0x34 in byte 13.
std::vector<uint8_t> DeviceErrorSense(uint16_t deviceCode) {
    std::vector<uint8_t> s(kSenseBytes, 0);
    s[0] = kSenseFixedCurrent;
    s[2] = kSenseKeyVendor;
    s[7] = kSenseAdditionalLength;
    s[12] = static_cast<uint8_t>(deviceCode >> 8);
    s[13] = static_cast<uint8_t>(deviceCode);
    return s;
}

// The same layout as DeviceErrorSense, but with the caller's own sense key, for errors that the
// SCSI standard defines. Bytes that are not set here stay zero.
std::vector<uint8_t> StandardSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(kSenseBytes, 0);
    s[0] = kSenseFixedCurrent;
    s[2] = key;
    s[7] = kSenseAdditionalLength;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// ---------------------------------------------------------------------------------------------
// One exchange

std::optional<plat::SysResult> SimPlayer::Arrive(CommandRecord& record, bool programCommand,
                                                 std::optional<ScsiFault>* fault) {
    // The common entry of Execute and HostCommand. A returned value means that the exchange ended
    // here; the record has then been logged and moved from, so the caller must not use it again.
    // With nullopt the caller still owns the record and must log it, and must itself act on a
    // CheckCondition or ShortReply fault left in *fault.
    record.atMs = plat::CurrentClock().NowMs();
    uint64_t latency = 0;
    bool attached = false;
    {
        // The lock covers the look at the shared state and the fault counters, and is released
        // before the sleeps and the calls to Record below. Record takes m_mutex itself, so holding
        // it any longer would lock it twice on one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        UpdatePresence();
        attached = m_plugged && !m_away && IsMscMode(m_state.mode);
        // The configured latency applies to Execute's commands; those of HostCommand pass
        // programCommand as false and are held up by a Delay fault alone.
        latency = programCommand ? m_latencyMs : 0;
        // Faults are matched while the player is attached, so a command sent to an absent player
        // does not use up one of a fault's counted calls.
        if (attached) {
            *fault = MatchingFault(record);
        }
    }
    if (!attached) {
        record.controlFailed = true;
        record.sysError = ENODEV;
        Record(std::move(record));
        return plat::SysResult::Fail(ENODEV);  // the device is not on the bus
    }
    if (*fault && (*fault)->kind == ScsiFault::Kind::Kill) {
        record.killed = true;
        Record(std::move(record));  // in the log file before the process goes
        (void)::kill(::getpid(), SIGKILL);
    }
    // The latency and a Delay fault add up: 50 ms and 200 ms make 250 ms.
    const uint64_t delay =
        latency + ((*fault && (*fault)->kind == ScsiFault::Kind::Delay) ? (*fault)->delayMs : 0);
    const uint64_t timeoutMs = uint64_t{record.timeoutSeconds} * 1000;
    // A time-out of 0 seconds means no limit. With 1 second, a delay of 1200 ms sleeps 1000 ms and
    // fails with ETIMEDOUT, while a delay of exactly 1000 ms still goes through.
    if (timeoutMs != 0 && delay > timeoutMs) {
        // Slower than the command allows: the host gives up at its time-out.
        plat::SleepMs(timeoutMs);
        record.controlFailed = true;
        record.sysError = ETIMEDOUT;
        Record(std::move(record));
        return plat::SysResult::Fail(ETIMEDOUT);
    }
    if (delay) {
        plat::SleepMs(delay);
    }
    // Tested after the sleep, so a control failure also takes the configured latency before the
    // caller sees it.
    if (*fault && (*fault)->kind == ScsiFault::Kind::ControlFailure) {
        record.controlFailed = true;
        record.sysError = (*fault)->sysError;
        Record(std::move(record));
        return plat::SysResult::Fail((*fault)->sysError);
    }
    return std::nullopt;
}

plat::SysResult SimPlayer::Execute(int lun, const plat::ScsiRequest& request,
                                   plat::ScsiReply* reply) {
    // Taken before Arrive can sleep, so that the wire model is given the moment the request came
    // in and not the moment the device had finished with it.
    const auto arrived = WireModel::Clock::now();
    *reply = plat::ScsiReply{};
    CommandRecord record;
    record.lun = lun;
    record.cdb.assign(request.cdb, request.cdb + request.cdbLength);
    record.direction = request.direction;
    record.dataLength = request.dataLength;
    record.timeoutSeconds = request.timeoutSeconds;

    std::optional<ScsiFault> fault;
    // Here the command did not reach the device: the caller gets the system error, and *reply
    // stays as it was reset above.
    if (const std::optional<plat::SysResult> failed = Arrive(record, true, &fault)) {
        return *failed;
    }

    Outcome out;
    // A short reply must be cut to the fault's length, which the copy further down does. It
    // therefore gets no placeAt, and its data is taken from out.dataIn instead of being put into
    // the host's buffer by the handler.
    const bool shortReply = fault && fault->kind == ScsiFault::Kind::ShortReply;
    if (request.direction == plat::DataDirection::In && !shortReply) {
        out.placeAt = request.data;
    }
    // An injected check condition replaces the handler altogether, so the player's state and its
    // drives stay as they were.
    if (fault && fault->kind == ScsiFault::Kind::CheckCondition) {
        out.Fail(fault->sense);
    } else {
        // Handlers run under this lock and use m_state and m_stores without taking it themselves.
        // It ends with this block, before the work time is slept, so other threads can reach the
        // player during a long operation.
        std::lock_guard<std::mutex> lock(m_mutex);
        Answer(request, lun, &out);
    }
    if (out.workMs) {
        plat::SleepMs(out.workMs);
    }
    if (out.status == kStatusGood && request.direction == plat::DataDirection::In && request.data &&
        !out.placed) {
        // The host's buffer bounds the copy, and a reply may be shorter than what was asked for.
        // With dataLength 36 and 8 bytes in dataIn, n is 8 and the residual becomes 28.
        uint32_t n =
            std::min<uint32_t>(request.dataLength, static_cast<uint32_t>(out.dataIn.size()));
        if (shortReply) {
            n = std::min(n, fault->replyLength);
        }
        if (n) {
            std::memcpy(request.data, out.dataIn.data(), n);
        }
        reply->residual = request.dataLength - n;  // what the device did not send, the host knows
    }
    reply->status = out.status;
    // Sense data longer than the caller's buffer is cut, and senseLength reports what was really
    // copied.
    const size_t senseLength = std::min<size_t>(out.sense.size(), plat::kSenseBufferSize);
    reply->senseLength = static_cast<uint8_t>(senseLength);
    if (senseLength) {
        std::memcpy(reply->sense, out.sense.data(), senseLength);
    }
    record.status = out.status;
    // The record is moved away here; nothing below may read it.
    Record(std::move(record));
    if (const std::shared_ptr<WireModel> wire = Wire()) {
        // The request is on the wire for its command, its data (what went out, or what came
        // back) and its status.
        uint64_t moved = 0;
        if (request.direction == plat::DataDirection::Out) {
            moved = request.dataLength;
        } else if (request.direction == plat::DataDirection::In && out.status == kStatusGood) {
            // The residual is capped at dataLength so that the unsigned subtraction cannot wrap.
            // An In command that failed counts as zero bytes of data.
            moved = request.dataLength - std::min(reply->residual, request.dataLength);
        }
        wire->Carry(moved, arrived);
    }
    // Done last, once the reply is filled in, the command logged and the wire time spent, so the
    // host gets the status of the command that makes the player change. SaveQuietly is the
    // alternative branch: it follows a vendor write command that succeeded, unless its handler set
    // keepsDescription.
    if (out.reenumerateAs) {
        Reenumerate(*out.reenumerateAs);
    } else if (out.status == kStatusGood && request.cdbLength > 1 &&
               request.cdb[0] == cmd::kVendorOut && !out.keepsDescription) {
        SaveQuietly();  // a state change the next run must see
    }
    // Ok says that the exchange took place, even when the device refused the command; the caller
    // must look at reply->status for that.
    return plat::SysResult::Ok();
}

// Finds the fault to apply to this command and counts the match. The caller holds m_mutex, as the
// counters are shared. m_faultMatches runs parallel to m_faults and needs an entry for each fault.
std::optional<ScsiFault> SimPlayer::MatchingFault(const CommandRecord& record) {
    for (size_t i = 0; i < m_faults.size(); ++i) {
        const ScsiFault& f = m_faults[i];
        // A negative opcode, code or LUN in the fault matches any command.
        if ((f.opcode >= 0 && f.opcode != record.opcode()) ||
            (f.code >= 0 && f.code != record.code()) || (f.lun >= 0 && f.lun != record.lun)) {
            continue;
        }
        // Calls are counted from 1 and also when the fault does not fire yet. With nthCall 2 and
        // times 3 it fires on matching calls 2, 3 and 4; with times 0 it fires from call 2 on
        // without end. Returning at the first fault that fires leaves the later ones in the list
        // uncounted for this command.
        const int seen = ++m_faultMatches[i];
        if (seen >= f.nthCall && (f.times == 0 || seen < f.nthCall + f.times)) {
            return f;
        }
    }
    return std::nullopt;
}

plat::SysResult SimPlayer::HostCommand(int lun, const std::vector<uint8_t>& cdb,
                                       plat::DataDirection direction, uint32_t dataLength,
                                       uint32_t timeoutSeconds, uint32_t* replyLimit) {
    // Runs a disk driver's command through the same presence check, faults and log as Execute, but
    // calls no handler and moves no data. The result tells the caller whether its own transfer may
    // go ahead.
    CommandRecord record;
    record.byDiskDriver = true;
    record.lun = lun;
    record.cdb = cdb;
    record.direction = direction;
    record.dataLength = dataLength;
    record.timeoutSeconds = timeoutSeconds;
    std::optional<ScsiFault> fault;
    if (const std::optional<plat::SysResult> failed = Arrive(record, false, &fault)) {
        return *failed;
    }
    if (fault && fault->kind == ScsiFault::Kind::CheckCondition) {
        // The disk driver turns a command the device failed into an I/O error of the call.
        record.status = kStatusCheckCondition;
        Record(std::move(record));
        return plat::SysResult::Fail(EIO);
    }
    // *replyLimit is written for a short-reply fault alone, so the caller has to set it to the
    // full length beforehand. The smaller of the two lengths is taken, so the limit never exceeds
    // the request.
    if (fault && fault->kind == ScsiFault::Kind::ShortReply && replyLimit) {
        *replyLimit = std::min(fault->replyLength, dataLength);
    }
    Record(std::move(record));
    return plat::SysResult::Ok();
}

uint64_t SimPlayer::HostBlockIo(int lun, bool write, uint64_t at, uint64_t bytes,
                                uint32_t sectorSize, plat::SysResult* failure) {
    *failure = plat::SysResult::Ok();
    // Without this test the divisions by sectorSize below would divide by zero.
    if (sectorSize == 0) {
        return bytes;  // no sectors to address: nothing the device could refuse
    }
    // Splits one block transfer into READ(10) or WRITE(10) commands, as their block count is a
    // 16-bit field. The return value is the number of bytes the device accepted, counted from
    // `at`; on an error it covers the pieces before the failed one. With zero bytes no command is
    // sent.
    const uint64_t pieceBytes = uint64_t{kMaxBlocksPerCommand} * sectorSize;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t n = std::min(pieceBytes, bytes - done);
        const uint64_t lba = (at + done) / sectorSize;
        // Rounded up to whole sectors: 1000 bytes with 512-byte sectors make (1000 + 511) / 512 =
        // 2 blocks.
        const auto blocks = static_cast<uint16_t>((n + sectorSize - 1) / sectorSize);
        std::vector<uint8_t> cdb(kRead10CdbLength, 0);
        cdb[0] = write ? cmd::kWrite10 : cmd::kRead10;
        // The block address goes into bytes 2 to 5, high byte first: 0x01020304 is stored as 01 02
        // 03 04. The block count follows in bytes 7 and 8 in the same order.
        for (int i = 0; i < 4; ++i) {
            cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        }
        cdb[7] = static_cast<uint8_t>(blocks >> 8);
        cdb[8] = static_cast<uint8_t>(blocks);
        // Starts at the whole piece, because HostCommand lowers it for a short-reply fault and
        // otherwise leaves it alone.
        uint32_t limit = static_cast<uint32_t>(n);
        const plat::SysResult r =
            HostCommand(lun, cdb, write ? plat::DataDirection::Out : plat::DataDirection::In,
                        static_cast<uint32_t>(n), kDiskCommandTimeoutSeconds, &limit);
        if (!r.ok) {
            *failure = r;
            return done;
        }
        // A read cut short is an I/O error and its piece does not count, unlike a short write,
        // which is reported below as a smaller count without an error.
        if (limit < n && !write) {
            *failure = plat::SysResult::Fail(EIO);
            return done;
        }
        done += limit;
        if (limit < n) {
            return done;  // a short write: the call moves what the device took
        }
    }
    return bytes;
}

plat::SysResult SimPlayer::HostTestUnitReady(int lun) {
    // TEST UNIT READY is six zero bytes, its opcode being 0, so the zero-filled vector is already
    // the complete command.
    constexpr size_t kTestUnitReadyCdbLength = 6;
    return HostCommand(lun, std::vector<uint8_t>(kTestUnitReadyCdbLength, 0),
                       plat::DataDirection::None, 0, kDiskCommandTimeoutSeconds, nullptr);
}

void SimPlayer::Record(CommandRecord record) {
    // Takes m_mutex, so callers must not hold it. The file line and the entry in m_log are written
    // under one lock, which keeps both in the same order when several threads send commands.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logFile >= 0) {
        WriteLogLine(m_logFile, record);
    }
    m_log.push_back(std::move(record));
}

// ---------------------------------------------------------------------------------------------
// Which handler answers

void SimPlayer::Answer(const plat::ScsiRequest& request, int lun, Outcome* out) {
    // Runs with m_mutex held by Execute. The two checks on the length come before cdb[0] and
    // cdb[1] are read, and a vendor handler can count on kVendorCdbLength bytes being there.
    if (!request.cdb || request.cdbLength == 0) {
        out->Reject();
        return;
    }
    const uint8_t opcode = request.cdb[0];
    const bool vendor = opcode == cmd::kVendorIn || opcode == cmd::kVendorOut;
    if (vendor && request.cdbLength < kVendorCdbLength) {
        out->DeviceError(kDevErrInvalidRequest);
        return;
    }
    // Standard commands are told apart by the opcode, vendor commands by the code in the second
    // byte. An unknown command is refused in its family's own way: a device error code for vendor
    // commands, Reject for the others.
    const Handler handler =
        vendor ? VendorHandler(opcode, request.cdb[1]) : StandardHandler(opcode);
    if (!handler) {
        if (vendor) {
            out->DeviceError(kDevErrInvalidRequest);
        } else {
            out->Reject();
        }
        return;
    }
    (this->*handler)(request, lun, out);
}

// A null result means that the opcode is not supported; Answer turns it into the refusal.
SimPlayer::Handler SimPlayer::StandardHandler(uint8_t opcode) {
    switch (opcode) {
        case cmd::kTestUnitReady:
            return &SimPlayer::OnTestUnitReady;
        case cmd::kInquiry:
            return &SimPlayer::OnInquiry;
        case cmd::kReadCapacity10:
            return &SimPlayer::OnReadCapacity;
        case cmd::kRead10:
            return &SimPlayer::OnRead10;
        case cmd::kWrite10:
            return &SimPlayer::OnWrite10;
        default:
            return nullptr;
    }
}

SimPlayer::Handler SimPlayer::VendorHandler(uint8_t opcode, uint8_t code) {
    if (opcode == cmd::kVendorIn) {
        switch (code) {
            case cmd::kGetProtocolVersion:
                return &SimPlayer::OnGetProtocolVersion;
            case cmd::kGetLogicalMediaInfo:
                return &SimPlayer::OnGetLogicalMediaInfo;
            case cmd::kGetLogicalTable:
                return &SimPlayer::OnGetLogicalTable;
            case cmd::kGetLogicalDriveInfo:
                return &SimPlayer::OnGetLogicalDriveInfo;
            case cmd::kReadLogicalDriveSector:
                return &SimPlayer::OnReadLogicalDriveSector;
            case cmd::kGetChipMajorRevId:
                return &SimPlayer::OnGetChipMajorRevId;
            case cmd::kGetChipSerialNumber:
                return &SimPlayer::OnGetChipSerialNumber;
            case cmd::kGetRomRevId:
                return &SimPlayer::OnGetRomRevId;
            case cmd::kGetJanusStatus:
                return &SimPlayer::OnGetJanusStatus;
            case cmd::kGetDeviceProperties:
                return &SimPlayer::OnGetDeviceProperties;
            default:
                return nullptr;
        }
    }
    // Any opcode but kVendorIn ends up here, so callers must pass one of the two vendor opcodes,
    // as Answer does. The same code number is looked up separately for each direction.
    switch (code) {
        case cmd::kAllocateLogicalMedia:
            return &SimPlayer::OnAllocateLogicalMedia;
        case cmd::kEraseLogicalMedia:
            return &SimPlayer::OnEraseLogicalMedia;
        case cmd::kSetLogicalDriveInfo:
            return &SimPlayer::OnSetLogicalDriveInfo;
        case cmd::kWriteLogicalDriveSector:
            return &SimPlayer::OnWriteLogicalDriveSector;
        case cmd::kEraseLogicalDrive:
            return &SimPlayer::OnEraseLogicalDrive;
        case cmd::kChipReset:
            return &SimPlayer::OnChipReset;
        case cmd::kInitializeJanus:
            return &SimPlayer::OnInitializeJanus;
        case cmd::kResetToRecovery:
            return &SimPlayer::OnResetToRecovery;
        case cmd::kInitializeDataStore:
            return &SimPlayer::OnInitializeDataStore;
        case cmd::kResetToUpdater:
            return &SimPlayer::OnResetToUpdater;
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Standard commands, on the data drive behind the LUN

void SimPlayer::OnTestUnitReady(const plat::ScsiRequest&, int lun, Outcome* out) {
    if (!DataDriveIndexOfLun(lun)) {
        out->NoMedium();
    }
}

void SimPlayer::OnInquiry(const plat::ScsiRequest&, int, Outcome* out) {
    // The player introduces itself under another identity in updater mode. No drive is needed
    // behind the LUN, so a host can identify the device even where the other standard commands
    // report no medium.
    const Inquiry& id = m_state.mode == Mode::Updater ? m_state.identity.updaterInquiry
                                                      : m_state.identity.playerInquiry;
    std::vector<uint8_t>& r = out->dataIn;
    r.assign(kInquirySize, 0);
    r[0] = 0x00;  // direct-access block device
    r[1] = 0x80;  // removable medium
    r[2] = 0x02;
    r[3] = 0x02;
    // The additional length counts the bytes after this one, hence the whole size less the five
    // bytes 0 to 4.
    r[4] = kInquirySize - 5;
    PutText(r, 8, 8, id.vendor);
    PutText(r, 16, 16, id.product);
    PutText(r, 32, 4, id.revision);
}

void SimPlayer::OnReadCapacity(const plat::ScsiRequest&, int lun, Outcome* out) {
    const auto drive = DataDriveIndexOfLun(lun);
    if (!drive) {
        out->NoMedium();
        return;
    }
    const Drive& d = m_state.drives[*drive];
    const uint64_t sectors = d.sectorSize ? d.sizeBytes / d.sectorSize : 0;
    out->dataIn.assign(8, 0);
    // The reply holds the address of the last sector, not the number of sectors: 1024000 bytes in
    // sectors of 512 are 2000 sectors, answered as 1999. An empty drive answers 0, since
    // subtracting 1 would wrap, and a larger address is capped at what 32 bits hold.
    PutBe32(out->dataIn, 0,
            sectors == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu)));
    PutBe32(out->dataIn, 4, d.sectorSize);
}

void SimPlayer::OnRead10(const plat::ScsiRequest& request, int lun, Outcome* out) {
    DriveStore* store = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    if (LunRange(request, lun, &store, &offset, &bytes, out)) {
        out->PlaceRead(store, offset, bytes);
    }
}

void SimPlayer::OnWrite10(const plat::ScsiRequest& request, int lun, Outcome* out) {
    DriveStore* store = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    if (LunRange(request, lun, &store, &offset, &bytes, out)) {
        (void)store->Write(offset, request.data, bytes);  // range checked by LunRange
    }
}

bool SimPlayer::LunRange(const plat::ScsiRequest& request, int lun, DriveStore** store,
                         uint64_t* offset, uint64_t* bytes, Outcome* out) {
    // Turns the block address and count of a READ(10) or WRITE(10) into a byte range of the
    // drive's store. On false the refusal is already in *out, and the range must not be used even
    // though the pointers may have been written.
    if (request.cdbLength < kRead10CdbLength) {
        out->Reject();
        return false;
    }
    const auto drive = DataDriveIndexOfLun(lun);
    if (!drive) {
        out->NoMedium();
        return false;
    }
    const Drive& d = m_state.drives[*drive];
    const uint64_t lba = Be32(request.cdb + 2);
    const uint64_t blocks = Be16(request.cdb + 7);
    *offset = lba * d.sectorSize;
    *bytes = blocks * d.sectorSize;
    *store = m_stores.count(d.number) ? m_stores[d.number].get() : nullptr;
    // The offset is compared first so that the subtraction cannot wrap. On a drive of 1048576
    // bytes with 512-byte sectors, block 2040 starts at 1044480 and leaves 4096 bytes, so 16
    // blocks (8192 bytes) are refused. The range must also fit the host's buffer, and a drive with
    // no store gets the same error.
    if (!*store || *offset > d.sizeBytes || *bytes > d.sizeBytes - *offset ||
        *bytes > request.dataLength) {
        out->Fail(StandardSense(cmd::kSenseKeyIllegalRequest, kAscLbaOutOfRange));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Vendor queries

bool SimPlayer::SectorRange(const uint8_t* cdb, const plat::ScsiRequest& request, bool write,
                            DriveStore** store, uint64_t* offset, uint64_t* bytes, Outcome* out) {
    // The vendor counterpart of LunRange: the drive is chosen by its number in the command and not
    // by the LUN, the address has 64 bits and the count 32. Failures are device error codes, and
    // the output pointers are left untouched then.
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
    // Compared in sectors, because a 64-bit start could overflow once multiplied by the sector
    // size. After this test start is at most total, so the products below stay within the drive's
    // size. A sector size of 0 gives a total of 0, which lets through nothing but an empty range
    // at 0.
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

void SimPlayer::OnGetProtocolVersion(const plat::ScsiRequest&, int, Outcome* out) {
    out->dataIn = {
        m_state.mode == Mode::Limited ? kLimitedProtocol : m_state.identity.protocolVersion, 0};
}

void SimPlayer::OnGetLogicalMediaInfo(const plat::ScsiRequest& request, int lun, Outcome* out) {
    const Identity& id = m_state.identity;
    std::vector<uint8_t>& r = out->dataIn;
    const uint8_t type = request.cdb[2];
    // Types listed in kZeroMediaInfo are answered by AnswerZeros before the switch is reached; it
    // gets the host's data length because the type alone does not set the reply's size.
    if (AnswerZeros(std::begin(kZeroMediaInfo), std::end(kZeroMediaInfo), type, request.dataLength,
                    &r)) {
        return;
    }
    switch (type) {
        case cmd::kMediaCapacity:
            r.assign(8, 0);
            PutBe64(r, 0, m_state.mediaSizeBytes);
            return;
        case cmd::kMediaType:
            r.assign(4, 0);
            r[0] = static_cast<uint8_t>(id.mediaType);
            return;
        case cmd::kMediaType9Flag: {
            // A LUN with no entry in m_type9 reports 1; a 0 has to be stored explicitly.
            const auto it = m_type9.find(lun);
            r = {static_cast<uint8_t>(it == m_type9.end() || it->second ? 1 : 0)};
            return;
        }
        case cmd::kMediaNandPageSize:
            r.assign(4, 0);
            PutBe32(r, 0, id.nandPageSize);
            return;
        case cmd::kMediaNandManufacturerId:
            r.assign(4, 0);
            PutBe32(r, 0, id.nandManufacturerId);
            return;
        case cmd::kMediaNandId:
            r = id.nandId;
            // The reply has a fixed size of 8 bytes: a shorter ID is padded with zeros, a longer
            // one is cut.
            r.resize(8, 0);
            return;
        case cmd::kMediaChipSelectCount:
            r.assign(4, 0);
            PutBe32(r, 0, id.chipSelectCount);
            return;
        default:
            out->DeviceError(kDevErrInvalidMediaInfo);
            return;
    }
}

void SimPlayer::OnGetLogicalTable(const plat::ScsiRequest& request, int, Outcome* out) {
    const size_t max = request.cdb[2];
    // The host names the number of entries it has room for, but the first two bytes give the
    // number of all drives. With 5 drives and a limit of 2 the header says 5 and two entries
    // follow, so a host can ask again with a larger limit.
    const size_t n = std::min(max, m_state.drives.size());
    std::vector<uint8_t>& r = out->dataIn;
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
}

void SimPlayer::OnGetLogicalDriveInfo(const plat::ScsiRequest& request, int, Outcome* out) {
    const Drive* d = DriveByNumber(request.cdb[2]);
    if (!d) {
        out->DeviceError(kDevErrInvalidDriveNumber);
        return;
    }
    std::vector<uint8_t>& r = out->dataIn;
    const uint8_t type = request.cdb[3];
    if (AnswerZeros(std::begin(kZeroDriveInfo), std::end(kZeroDriveInfo), type, request.dataLength,
                    &r)) {
        return;
    }
    switch (type) {
        case cmd::kDriveSectorSize:
            r.assign(4, 0);
            PutBe32(r, 0, d->sectorSize);
            return;
        case cmd::kDriveSectorCount:
            r.assign(8, 0);
            // The same whole-sector count that SectorRange checks against, so a trailing part of a
            // sector is neither reported nor addressable.
            PutBe64(r, 0, d->sectorSize ? d->sizeBytes / d->sectorSize : 0);
            return;
        case cmd::kDriveComponentVersion:
        case cmd::kDriveProductVersion: {
            // Both versions share one layout of three 16-bit numbers, high byte first; the type
            // merely selects the source.
            const Version& v =
                type == cmd::kDriveComponentVersion ? d->componentVersion : d->productVersion;
            r.assign(kVersionReplyBytes, 0);
            PutBe16(r, 0, v.major);
            PutBe16(r, 2, v.minor);
            PutBe16(r, 4, v.revision);
            return;
        }
        default:
            out->DeviceError(kDevErrInvalidDriveInfo);
            return;
    }
}

void SimPlayer::OnReadLogicalDriveSector(const plat::ScsiRequest& request, int, Outcome* out) {
    DriveStore* store = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    if (SectorRange(request.cdb, request, false, &store, &offset, &bytes, out)) {
        out->PlaceRead(store, offset, bytes);
    }
}

void SimPlayer::OnGetChipMajorRevId(const plat::ScsiRequest&, int, Outcome* out) {
    out->dataIn.assign(2, 0);
    PutBe16(out->dataIn, 0, m_state.identity.chipId);
}

void SimPlayer::OnGetChipSerialNumber(const plat::ScsiRequest& request, int, Outcome* out) {
    const std::string& serial = m_state.identity.serialNumber;
    // Capped at 255 because the length reply has a single byte for it. Both queries use this
    // count, so the length announced matches the characters sent: a 16-character serial number
    // answers 0x10 0x00 first and then its 16 bytes.
    const size_t count = std::min<size_t>(serial.size(), 0xFF);
    if (request.cdb[2] == 0) {
        // The byte count comes first, in the high byte of the 16-bit length.
        out->dataIn.assign(2, 0);
        out->dataIn[0] = static_cast<uint8_t>(count);
    } else if (request.cdb[2] == 1) {
        out->dataIn.assign(serial.begin(), serial.begin() + static_cast<long>(count));
    } else {
        out->DeviceError(kDevErrInvalidRequest);
    }
}

void SimPlayer::OnGetRomRevId(const plat::ScsiRequest&, int, Outcome* out) {
    out->dataIn.assign(2, 0);
    PutBe16(out->dataIn, 0, m_state.identity.romRevision);
}

void SimPlayer::OnGetJanusStatus(const plat::ScsiRequest&, int, Outcome* out) {
    out->dataIn = {static_cast<uint8_t>(m_state.janusStatus ? 1 : 0)};
}

void SimPlayer::OnGetDeviceProperties(const plat::ScsiRequest& request, int, Outcome* out) {
    const uint8_t property = request.cdb[2];
    if (property > 1) {
        out->DeviceError(kDevErrInvalidRequest);
        return;
    }
    out->dataIn.assign(4, 0);
    // This value goes out low byte first, whereas the chip and ROM revisions above go out high
    // byte first. Property 0 is the external RAM size and 1 the internal; anything higher was
    // refused above.
    PutLe32(out->dataIn, 0,
            property == 0 ? m_state.identity.externalRamSize : m_state.identity.internalRamSize);
}

}  // namespace sim
