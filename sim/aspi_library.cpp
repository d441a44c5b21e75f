/*
 * Plays an ASPI manager in front of a simulated player and answers each request by writing status
 * and results into its own block. Send logs the request, applies a scripted failure if one is set,
 * answers inquiries and disk information itself, and checks the address of a SCSI command before
 * running it. That command runs on the caller's thread or, through m_queue, on a single worker
 * thread. m_mutex guards settings, logs and queue, and is not held while the player executes a
 * command or the bus-scan hook runs.
 */
#include "sim/aspi_library.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr const char* kSupportInfoEntry = "GetASPI32SupportInfo";
constexpr const char* kSendCommandEntry = "SendASPI32Command";
// What the adapters call themselves in SC_HA_INQUIRY.
constexpr const char* kManagerId = "ASPI for WIN32";
constexpr const char* kAdapterNames[SimAspiLibrary::kAdapterCount] = {"ATAPI", "USB Storage"};
// The host adapter's own SCSI id.
constexpr uint8_t kAdapterScsiId = 7;
// Disk information of a unit: the system reaches it through Int 13h, with this translation.
constexpr uint8_t kDiskFlagsInt13 = 0x01;
constexpr uint8_t kTranslatedHeads = 255;
constexpr uint8_t kTranslatedSectors = 63;
// Host adapter status of a request that timed out on the bus.
constexpr uint8_t kHaStatTimeout = 0x09;

// Cuts text longer than `width`, and writes neither padding nor a terminator: bytes after a
// shorter text keep what the block held. The caller must have checked that the block reaches `at`
// + `width`.
void PutText(std::vector<uint8_t>& block, size_t at, const char* text, size_t width) {
    const size_t n = std::min(std::strlen(text), width);
    std::memcpy(block.data() + at, text, n);
}

}  // namespace

SimAspiLibrary::SimAspiLibrary(std::shared_ptr<SimPlayer> player) : m_player(std::move(player)) {}

SimAspiLibrary::~SimAspiLibrary() {
    std::deque<std::pair<plat::AspiSrbPtr, int>> left;
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing its
        // wait condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The thread exists only once a request has been answered as pending.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // The thread is gone: what it did not reach ends as aborted, so that no waiter hangs.
    left.swap(m_queue);
    for (auto& [srb, lun] : left) {
        Complete(*srb, plat::kSsAborted);
    }
}

// --- plat::AspiLoader ---------------------------------------------------------------------------

plat::AspiModule* SimAspiLibrary::LoadedModule() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loaded ? this : nullptr;
}

plat::AspiModule* SimAspiLibrary::LoadModule(int32_t* systemError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present) {
        if (systemError) {
            *systemError = ENOENT;
        }
        return nullptr;
    }
    // Counts successful calls, including those made when the module is already loaded. The pointer
    // returned is this object, so the caller does not own it.
    ++m_loads;
    m_loaded = true;
    return this;
}

// --- plat::AspiModule ---------------------------------------------------------------------------

plat::AspiModule::SupportInfoProc SimAspiLibrary::GetSupportInfoProc() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::count(m_missingEntries.begin(), m_missingEntries.end(), kSupportInfoEntry)) {
        return {};
    }
    // The function captures `this` and must not be called after the library is destroyed. Removing
    // the entry point later does not disable a function already handed out.
    return [this] { return SupportInfo(); };
}

plat::AspiModule::SendCommandProc SimAspiLibrary::GetSendCommandProc() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::count(m_missingEntries.begin(), m_missingEntries.end(), kSendCommandEntry)) {
        return {};
    }
    return [this](const plat::AspiSrbPtr& srb) { return Send(srb); };
}

uint32_t SimAspiLibrary::SupportInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The status sits in the second byte and the adapter count in the lowest. A word set by
    // SetSupportInfo replaces both.
    return m_supportInfo.value_or(uint32_t{plat::kSsComp} << 8 | kAdapterCount);
}

uint32_t SimAspiLibrary::Send(const plat::AspiSrbPtr& srb) {
    // The block must reach past the flags byte, because Complete reads that byte without a check
    // of its own. A request refused here is not logged.
    if (!srb || srb->block.size() <= plat::kSrbFlags) {
        return plat::kSsInvalidCmd;  // not even a header to answer in
    }
    const uint8_t command = srb->block[plat::kSrbCmd];
    std::function<void()> busScan;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both logs are trimmed and extended together, so entry i of Requests and entry i of
        // DataOut belong to the same request. The block is copied before any status is written
        // into it.
        if (m_requests.size() == kKeptRequests) {
            m_requests.pop_front();
            m_dataOut.pop_front();
        }
        m_requests.push_back(srb->block);
        std::vector<uint8_t> out;
        if (command == plat::kScExecScsiCmd && srb->block.size() >= plat::kSrbExecSize &&
            (srb->block[plat::kSrbFlags] & plat::kSrbDirOut)) {
            // The length the block claims is capped by the real buffer: a claim of 4096 with a
            // 512-byte buffer logs 512 bytes.
            const uint32_t length =
                std::min<uint32_t>(plat::LoadLe32(srb->block.data() + plat::kSrbExecBufLen),
                                   static_cast<uint32_t>(srb->buffer.size()));
            out.assign(srb->buffer.begin(), srb->buffer.begin() + length);
        }
        m_dataOut.push_back(std::move(out));
        auto failure = m_failures.find(command);
        // The entry counts down and is erased at zero, so a `times` of 2 fails two requests and
        // lets the third through.
        if (failure != m_failures.end() && failure->second.second > 0) {
            const uint8_t status = failure->second.first;
            if (--failure->second.second == 0) {
                m_failures.erase(failure);
            }
            srb->block[plat::kSrbStatus] = status;
            return status;
        }
        if (command == plat::kScHaInquiry) {
            // The hook is copied here and called after the lock is released, since it may call
            // back into this object and m_mutex is not recursive.
            busScan = m_busScan;
        }
    }
    // Only SC_EXEC_SCSI_CMD goes on past the switch; the other codes are answered on the spot,
    // whatever completion mode is set.
    switch (command) {
        case plat::kScHaInquiry: {
            if (busScan) {
                // Runs before the inquiry is answered, so an adapter count the hook sets already
                // shows in this reply.
                busScan();
            }
            const uint8_t status = HaInquiry(*srb);
            srb->block[plat::kSrbStatus] = status;
            return status;
        }
        case plat::kScGetDiskInfo: {
            const uint8_t status = DiskInfo(*srb);
            srb->block[plat::kSrbStatus] = status;
            return status;
        }
        case plat::kScExecScsiCmd:
            break;
        default:
            srb->block[plat::kSrbStatus] = plat::kSsInvalidCmd;
            return plat::kSsInvalidCmd;
    }

    int lun = 0;
    // A bad address ends the request at once, even in PendingFirst mode.
    if (const uint8_t status = ExecTarget(*srb, &lun); status != plat::kSsComp) {
        Complete(*srb, status);
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_completion == AspiCompletion::PendingFirst) {
            ++m_pending;
            // The pending status is written while the lock is held. The worker needs the same lock
            // to take the request, so it cannot store a final status that this line would then
            // overwrite.
            srb->block[plat::kSrbStatus] = plat::kSsPending;
            m_queue.emplace_back(srb, lun);
            if (!m_worker.joinable()) {
                m_worker = std::thread([this] { Worker(); });
            }
            m_wake.notify_all();
            // Returns the constant and does not reread the block, which the worker may have
            // completed by now.
            return plat::kSsPending;
        }
    }
    Execute(*srb, lun);
    return srb->block[plat::kSrbStatus];
}

uint8_t SimAspiLibrary::HaInquiry(plat::AspiSrb& srb) {
    if (srb.block.size() < plat::kSrbHaInquirySize) {
        return plat::kSsInvalidCmd;
    }
    const uint8_t adapter = srb.block[plat::kSrbHaId];
    // The real count is the limit, not the reported one: with 5 reported, adapter 2 is still
    // refused.
    if (adapter >= kAdapterCount) {
        return plat::kSsInvalidHa;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        srb.block[plat::kSrbHaCount] = m_reportedAdapters.value_or(kAdapterCount);
    }
    srb.block[plat::kSrbHaScsiId] = kAdapterScsiId;
    PutText(srb.block, plat::kSrbHaManagerId, kManagerId, plat::kSrbHaIdLength);
    PutText(srb.block, plat::kSrbHaIdentifier, kAdapterNames[adapter], plat::kSrbHaIdLength);
    return plat::kSsComp;
}

uint8_t SimAspiLibrary::DiskInfo(plat::AspiSrb& srb) {
    if (srb.block.size() < plat::kSrbDiskInfoSize) {
        return plat::kSsInvalidCmd;
    }
    const uint8_t adapter = srb.block[plat::kSrbHaId];
    if (adapter >= kAdapterCount) {
        return plat::kSsInvalidHa;
    }
    const int lun = srb.block[plat::kSrbDiskLun];
    if (adapter != kPlayerAdapter || srb.block[plat::kSrbDiskTarget] != 0 ||
        !m_player->IsMscAttached() || lun >= m_player->LunCount()) {
        return plat::kSsNoDevice;
    }
    // Locked only after the player has been asked, so that no call into it is made under m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto drive = m_int13Drives.find(lun);
    srb.block[plat::kSrbDiskDriveFlags] = kDiskFlagsInt13;
    // A drive set for the LUN wins; otherwise LUN 1, for example, gets 0x81 + 1 = 0x82.
    srb.block[plat::kSrbDiskInt13Drive] = drive != m_int13Drives.end()
                                              ? drive->second
                                              : static_cast<uint8_t>(kFirstPlayerInt13Unit + lun);
    srb.block[plat::kSrbDiskHeads] = kTranslatedHeads;
    srb.block[plat::kSrbDiskSectors] = kTranslatedSectors;
    return plat::kSsComp;
}

// Execute relies on the size check made here for its reads and writes in the block. `lun` is
// meaningful only when SS_COMP is returned, as it is stored before the unit is known to exist.
uint8_t SimAspiLibrary::ExecTarget(const plat::AspiSrb& srb, int* lun) {
    if (srb.block.size() < plat::kSrbExecSize) {
        return plat::kSsInvalidCmd;
    }
    const uint8_t adapter = srb.block[plat::kSrbHaId];
    if (adapter >= kAdapterCount) {
        return plat::kSsInvalidHa;
    }
    *lun = srb.block[plat::kSrbExecLun];
    if (adapter != kPlayerAdapter || srb.block[plat::kSrbExecTarget] != 0 ||
        !m_player->IsMscAttached() || *lun >= m_player->LunCount()) {
        return plat::kSsNoDevice;
    }
    return plat::kSsComp;
}

void SimAspiLibrary::Execute(plat::AspiSrb& srb, int lun) {
    uint8_t* block = srb.block.data();
    const uint8_t flags = block[plat::kSrbFlags];
    const uint32_t length = std::min<uint32_t>(plat::LoadLe32(block + plat::kSrbExecBufLen),
                                               static_cast<uint32_t>(srb.buffer.size()));
    plat::ScsiRequest request;
    request.cdb = block + plat::kSrbExecCdb;
    request.cdbLength =
        std::min<uint8_t>(block[plat::kSrbExecCdbLen], static_cast<uint8_t>(plat::kSrbExecCdbSize));
    // A request without data has no direction, whatever its flags say; with data, anything not
    // marked as out counts as in.
    request.direction = length == 0                  ? plat::DataDirection::None
                        : (flags & plat::kSrbDirOut) ? plat::DataDirection::Out
                                                     : plat::DataDirection::In;
    request.data = srb.buffer.data();
    request.dataLength = length;
    request.timeoutSeconds = 0;  // an ASPI request carries no time-out of its own

    plat::ScsiReply reply;
    const plat::SysResult result = m_player->Execute(lun, request, &reply);
    // The command never got a SCSI status, so only the host adapter status is filled in: a
    // time-out keeps its own code, and any other error reads as a selection time-out.
    if (!result.ok) {
        block[plat::kSrbExecHaStat] =
            result.sysError == ETIMEDOUT ? kHaStatTimeout : plat::kHaStatSelectionTimeout;
        Complete(srb, plat::kSsErr);
        return;
    }
    if (reply.status != 0) {
        block[plat::kSrbExecTargStat] = reply.status;
        // The smallest of three limits wins, which keeps the copy inside the block: if the caller
        // allows 8 bytes and the reply has 18, at most 8 are copied.
        const size_t senseLength = std::min<size_t>(
            {block[plat::kSrbExecSenseLen], reply.senseLength, plat::kSrbExecSenseAreaSize});
        std::memcpy(block + plat::kSrbExecSenseArea, reply.sense, senseLength);
        Complete(srb, plat::kSsErr);
        return;
    }
    Complete(srb, plat::kSsComp);
}

// Must come last for a request: the status is stored before the event is set, because a woken
// waiter may read the block at once. The event is set only if the flag asks for it and there is
// one.
void SimAspiLibrary::Complete(plat::AspiSrb& srb, uint8_t status) {
    srb.block[plat::kSrbStatus] = status;
    if ((srb.block[plat::kSrbFlags] & plat::kSrbEventNotify) && srb.postEvent) {
        srb.postEvent->Set();
    }
}

void SimAspiLibrary::Worker() {
    for (;;) {
        std::pair<plat::AspiSrbPtr, int> next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping takes precedence over queued work; the destructor aborts what is left.
            if (m_stopping) {
                return;
            }
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs without the lock, so Send can queue more meanwhile. With one worker, requests
        // complete in the order they were queued.
        Execute(*next.first, next.second);
    }
}

// --- the system's answers -----------------------------------------------------------------------

void SimAspiLibrary::SetLibraryPresent(bool present) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_present = present;
}

void SimAspiLibrary::RemoveEntryPoint(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_missingEntries.push_back(name);
}

void SimAspiLibrary::SetSupportInfo(std::optional<uint32_t> word) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_supportInfo = word;
}

void SimAspiLibrary::SetReportedAdapterCount(std::optional<uint8_t> count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportedAdapters = count;
}

void SimAspiLibrary::SetCompletion(AspiCompletion completion) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Affects later requests only; those already queued stay with the worker.
    m_completion = completion;
}

void SimAspiLibrary::SetInt13Drive(int lun, uint8_t drive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_int13Drives[lun] = drive;
}

void SimAspiLibrary::FailRequests(uint8_t command, uint8_t status, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier entry for the same command; the counts do not add up.
    m_failures[command] = {status, times};
}

void SimAspiLibrary::SetBusScanHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busScan = std::move(hook);
}

int SimAspiLibrary::LoadCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loads;
}

std::vector<std::vector<uint8_t>> SimAspiLibrary::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_requests.begin(), m_requests.end()};
}

std::vector<std::vector<uint8_t>> SimAspiLibrary::DataOut() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_dataOut.begin(), m_dataOut.end()};
}

void SimAspiLibrary::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_dataOut.clear();
    // Resets the count but leaves m_queue alone, so requests still waiting are completed as usual.
    m_pending = 0;
}

int SimAspiLibrary::PendingCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A running total since the last ClearRequests; it does not fall when a request completes.
    return m_pending;
}

}  // namespace sim
