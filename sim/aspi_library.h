#pragma once
// The ASPI library of a simulated Windows 9x-style system (plat/aspi.h): two host adapters,
// adapter 0 the system's own with nothing on it and adapter 1 the player's, whose logical units
// at target 0 are the player's LUNs. SC_EXEC_SCSI_CMD goes to the player's SCSI target;
// SC_GET_DISK_INFO gives each unit an Int 13h drive (0x81 + LUN unless a test sets another).
// Requests complete at once, or are answered SS_PENDING first and completed from the library's
// own thread, which then sets the request's event.
//
// Everything the system could answer wrongly can be made wrong: the library missing, an entry
// point missing, the support information, the adapter count, a request's status, the disk
// information. Every block received is logged as bytes. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/aspi.h"
#include "sim/msc_player.h"

namespace sim {

// The Int 13h drive of the player's LUN 0 (LUN i has this + i); 0x80 is the system disk's.
inline constexpr uint8_t kFirstPlayerInt13Unit = 0x81;

enum class AspiCompletion { AtOnce, PendingFirst };

class SimAspiLibrary final : public plat::AspiLoader, public plat::AspiModule {
public:
    static constexpr uint8_t kSystemAdapter = 0;
    static constexpr uint8_t kPlayerAdapter = 1;
    static constexpr uint8_t kAdapterCount = 2;
    // The log keeps this many of the latest requests: a whole update sends thousands.
    static constexpr size_t kKeptRequests = 4096;

    explicit SimAspiLibrary(std::shared_ptr<SimPlayer> player);
    // Requests still pending end as aborted; the library's thread is joined.
    ~SimAspiLibrary() override;
    SimAspiLibrary(const SimAspiLibrary&) = delete;
    SimAspiLibrary& operator=(const SimAspiLibrary&) = delete;

    // --- plat::AspiLoader ---
    plat::AspiModule* LoadedModule() override;
    plat::AspiModule* LoadModule(int32_t* systemError) override;
    // --- plat::AspiModule ---
    SupportInfoProc GetSupportInfoProc() override;
    SendCommandProc GetSendCommandProc() override;

    // --- the system's answers ---
    // Without the library every load fails (ENOENT); a loaded one stays loaded.
    void SetLibraryPresent(bool present);
    // An entry point the library lacks ("GetASPI32SupportInfo", "SendASPI32Command").
    void RemoveEntryPoint(const std::string& name);
    // The support word GetASPI32SupportInfo answers instead of SS_COMP and the adapter count.
    void SetSupportInfo(std::optional<uint32_t> word);
    // The HA_Count SC_HA_INQUIRY reports instead of the real one.
    void SetReportedAdapterCount(std::optional<uint8_t> count);
    void SetCompletion(AspiCompletion completion);
    // The Int 13h drive SC_GET_DISK_INFO reports for a LUN of the player.
    void SetInt13Drive(int lun, uint8_t drive);
    // The next `times` requests of this code (SC_HA_INQUIRY, SC_GET_DISK_INFO,
    // SC_EXEC_SCSI_CMD) end with `status` without reaching any device.
    void FailRequests(uint8_t command, uint8_t status, int times = 1);
    // Called whenever the host counts its adapters (SC_HA_INQUIRY), the moment a real system
    // has looked at its buses: the world brings its device tree up to date there.
    void SetBusScanHook(std::function<void()> hook);

    // --- what tests read ---
    int LoadCount();
    // The request blocks as they were received, in order (the last kKeptRequests).
    std::vector<std::vector<uint8_t>> Requests();
    // The data-out bytes each of those requests carried (the buffer up to SRB_BufLen of a
    // data-out SC_EXEC_SCSI_CMD; empty for any other request).
    std::vector<std::vector<uint8_t>> DataOut();
    void ClearRequests();
    // SC_EXEC_SCSI_CMD requests that were answered SS_PENDING first.
    int PendingCount();

private:
    uint32_t SupportInfo();
    uint32_t Send(const plat::AspiSrbPtr& srb);
    uint8_t HaInquiry(plat::AspiSrb& srb);
    uint8_t DiskInfo(plat::AspiSrb& srb);
    // Checks an SC_EXEC_SCSI_CMD block's address; SS_COMP when the player's unit is there.
    uint8_t ExecTarget(const plat::AspiSrb& srb, int* lun);
    // Runs the request on the player and writes its status, sense and data.
    void Execute(plat::AspiSrb& srb, int lun);
    void Complete(plat::AspiSrb& srb, uint8_t status);
    void Worker();

    std::shared_ptr<SimPlayer> m_player;
    std::mutex m_mutex;
    bool m_present = true;
    bool m_loaded = false;
    int m_loads = 0;
    std::vector<std::string> m_missingEntries;
    std::optional<uint32_t> m_supportInfo;
    std::optional<uint8_t> m_reportedAdapters;
    AspiCompletion m_completion = AspiCompletion::AtOnce;
    std::map<int, uint8_t> m_int13Drives;
    std::map<uint8_t, std::pair<uint8_t, int>> m_failures;  // command -> status, times
    std::function<void()> m_busScan;
    std::deque<std::vector<uint8_t>> m_requests;
    std::deque<std::vector<uint8_t>> m_dataOut;
    int m_pending = 0;

    // The library's thread and the pending requests it completes, in order.
    std::condition_variable m_wake;
    std::deque<std::pair<plat::AspiSrbPtr, int>> m_queue;
    bool m_stopping = false;
    std::thread m_worker;
};

}  // namespace sim
