#pragma once
// The vwin32 device of a simulated Windows 9x-style system (plat/vwin32.h): the DOS IOCTLs of
// function 440Dh on the letters of a mass-storage bus. A player's letters are protected-mode
// removable drives whose drive map names the Int 13h unit the ASPI library reports for their
// LUN (0x81 + LUN); a fixed letter is the system disk (unit 0x80); any other removable letter
// is a drive the BIOS does not know (unit 0xFF). Locks nest per letter, logical and physical
// alike, and end with their letter. Both categories (0x48 and 0x08) are understood unless a
// test refuses one; a player's letter answers its device parameters from its LUN.
//
// Every call is logged with its register block as received. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "plat/vwin32.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"

namespace sim {

struct DriveMapAnswer {
    uint8_t flags = plat::kDriveMapProtectedModeRemovable;
    uint8_t int13Unit = plat::kNoInt13Unit;
};

struct Vwin32Call {
    std::vector<uint8_t> registers;  // as received
    size_t memorySize = 0;           // the bytes DS:EDX addressed
    bool carry = false;              // the call failed with the carry set
};

class SimVwin32Device final : public plat::Vwin32Device {
public:
    SimVwin32Device(MscBus* bus, std::shared_ptr<SimPlayer> player);

    // --- plat::Vwin32Device ---
    plat::SysResult Open(plat::DevHandle* handle) override;
    void Close(plat::DevHandle handle) override;
    plat::SysResult DeviceIoControl(plat::DevHandle handle, uint32_t code, uint8_t* registers,
                                    uint32_t length, std::span<uint8_t> memory) override;

    // --- the system's answers ---
    // The next `times` opens fail with `sysError`.
    void FailOpen(int32_t sysError, int times = 1);
    // Calls of this category end with the carry set, as on a system that knows only the other.
    void RefuseCategory(uint8_t category, bool refuse = true);
    // What the drive map of a player's LUN says, instead of the default.
    void SetPlayerDriveMap(int lun, DriveMapAnswer answer);
    // What the drive map of a letter says, instead of anything else.
    void SetDriveMap(wchar_t letter, DriveMapAnswer answer);

    // --- what tests read ---
    bool IsLocked(wchar_t letter);
    std::vector<Vwin32Call> Calls();
    void ClearCalls();
    int OpenHandleCount();

private:
    // The answer to one DOS call; false with a DOS error for the carry.
    bool Dos(const uint8_t* registers, std::span<uint8_t> memory, uint16_t* error);
    bool DriveMap(wchar_t letter, std::span<uint8_t> memory, uint16_t* error);
    bool DeviceParams(wchar_t letter, std::span<uint8_t> memory, uint16_t* error);
    // The LUN of a player letter, or -1.
    int LunOf(wchar_t letter);
    void DropLocksOfGoneLetters();

    MscBus* m_bus;
    std::shared_ptr<SimPlayer> m_player;
    std::mutex m_mutex;
    std::set<plat::DevHandle> m_handles;
    plat::DevHandle m_nextHandle = 1;
    int32_t m_openError = 0;
    int m_openFailures = 0;
    std::set<uint8_t> m_refused;
    std::map<int, DriveMapAnswer> m_playerMaps;
    std::map<wchar_t, DriveMapAnswer> m_letterMaps;
    std::map<wchar_t, int> m_locks;  // lock depth per letter
    std::vector<Vwin32Call> m_calls;
};

}  // namespace sim
