/*
 * Answers DOS IOCTL calls the way a vwin32 device would, with a simulated bus and player behind
 * it. DeviceIoControl checks the handle and the register block, logs the call and passes it to
 * Dos, which picks the request out of the registers, serves locks itself and leaves the rest to
 * DriveMap and DeviceParams. The outcome travels back in the carry flag and AX. The public methods
 * take m_mutex and the private ones run under it; the mutex is not recursive, so a private method
 * must not call a public one.
 */
#include "sim/vwin32_device.h"

#include <algorithm>
#include <cerrno>

#include "sim/aspi_library.h"

namespace sim {

namespace {

// "Volume not locked": an unlock of a drive nobody locked.
constexpr uint16_t kDosErrNotLocked = 0xB0;
// The log keeps this many of the latest calls.
constexpr size_t kKeptCalls = 4096;
// The translated geometry a protected-mode disk driver reports.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr uint32_t kMaxCylinders = 0xFFFF;

// The registers are stored little-endian, so the second byte of ECX is CH, which carries the
// category, and the first is CL, which carries the minor code.
uint8_t Category(const uint8_t* registers) {
    return registers[plat::kDiocEcx + 1];
}

uint8_t Minor(const uint8_t* registers) {
    return registers[plat::kDiocEcx];
}

}  // namespace

SimVwin32Device::SimVwin32Device(MscBus* bus, std::shared_ptr<SimPlayer> player)
    : m_bus(bus), m_player(std::move(player)) {}

plat::SysResult SimVwin32Device::Open(plat::DevHandle* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_openFailures > 0) {
        --m_openFailures;
        *handle = plat::kInvalidHandle;
        return plat::SysResult::Fail(m_openError);
    }
    *handle = m_nextHandle++;
    // Numbers only count up, so a closed handle is not handed out again and its later use fails
    // with EBADF.
    m_handles.insert(*handle);
    return plat::SysResult::Ok();
}

// Locks belong to letters, not handles: closing a handle leaves them held. An unknown handle is
// ignored.
void SimVwin32Device::Close(plat::DevHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.erase(handle);
}

// Failures come on two levels. A bad handle, code or register block fails the call itself and is
// not logged; a request that DOS refuses still returns Ok, with the carry flag set and the error
// in AX.
plat::SysResult SimVwin32Device::DeviceIoControl(plat::DevHandle handle, uint32_t code,
                                                 uint8_t* registers, uint32_t length,
                                                 std::span<uint8_t> memory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handles.count(handle)) {
        return plat::SysResult::Fail(EBADF);
    }
    if (code != plat::kVwin32DiocDosIoctl || !registers || length < plat::kDiocRegistersSize) {
        return plat::SysResult::Fail(EINVAL);
    }
    if (m_calls.size() == kKeptCalls) {
        m_calls.erase(m_calls.begin());
    }
    // The copy is taken before Dos runs because a failure overwrites AX in the caller's block. The
    // carry mark starts false and is set below if the call fails.
    m_calls.push_back({{registers, registers + plat::kDiocRegistersSize}, memory.size(), false});

    uint16_t error = 0;
    // The flags are loaded whole and stored back with just the carry changed, so the caller's
    // other bits survive.
    uint32_t flags = plat::LoadLe32(registers + plat::kDiocFlags);
    if (Dos(registers, memory, &error)) {
        flags &= ~plat::kDiocCarryFlag;
    } else {
        flags |= plat::kDiocCarryFlag;
        plat::StoreLe16(registers + plat::kDiocEax, error);
        m_calls.back().carry = true;
    }
    plat::StoreLe32(registers + plat::kDiocFlags, flags);
    return plat::SysResult::Ok();
}

bool SimVwin32Device::Dos(const uint8_t* registers, std::span<uint8_t> memory, uint16_t* error) {
    const uint8_t category = Category(registers);
    // A category refused through RefuseCategory gives the same error as an unknown function, so
    // the caller cannot tell the two apart.
    if (plat::LoadLe16(registers + plat::kDiocEax) != plat::kDosGenericIoctl ||
        (category != plat::kIoctlCategoryFat32 && category != plat::kIoctlCategoryDisk) ||
        m_refused.count(category)) {
        *error = plat::kDosErrInvalidFunction;
        return false;
    }
    const uint8_t drive = registers[plat::kDiocEbx];
    if (drive == 0 || drive > 26) {
        *error = plat::kDosErrInvalidDrive;
        return false;
    }
    // BL counts drives from 1: 3 becomes 'C' and 26 becomes 'Z'. Zero, which DOS uses for the
    // default drive, was turned away above.
    const wchar_t letter = static_cast<wchar_t>(L'A' + drive - 1);
    if ((m_bus->LogicalDriveMask() & plat::LetterBit(letter)) == 0) {
        *error = plat::kDosErrInvalidDrive;
        return false;
    }
    DropLocksOfGoneLetters();
    switch (Minor(registers)) {
        case plat::kIoctlLockLogical:
        case plat::kIoctlLockPhysical:
            ++m_locks[letter];
            return true;
        case plat::kIoctlUnlockLogical:
        case plat::kIoctlUnlockPhysical: {
            auto it = m_locks.find(letter);
            if (it == m_locks.end()) {
                *error = kDosErrNotLocked;
                return false;
            }
            // Erasing at zero keeps every stored depth positive. After two locks, the first unlock
            // leaves depth 1 and the second removes the entry; a third finds nothing and fails.
            if (--it->second == 0) {
                m_locks.erase(it);
            }
            return true;
        }
        case plat::kIoctlGetDriveMap:
            return DriveMap(letter, memory, error);
        case plat::kIoctlGetDeviceParams:
            return DeviceParams(letter, memory, error);
        default:
            *error = plat::kDosErrInvalidFunction;
            return false;
    }
}

bool SimVwin32Device::DriveMap(wchar_t letter, std::span<uint8_t> memory, uint16_t* error) {
    // The caller says how much room it gave; a block too short to hold the map gets none.
    if (memory.size() < plat::kDriveMapInfoSize ||
        memory[plat::kDriveMapAllocationLength] < plat::kDriveMapInfoSize) {
        *error = plat::kDosErrInvalidFunction;
        return false;
    }
    DriveMapAnswer answer;
    // The most specific answer wins: one set for the letter, then one set for the LUN, then the
    // player default, then the system disk. A letter that fits none of these keeps the defaults of
    // DriveMapAnswer.
    if (auto it = m_letterMaps.find(letter); it != m_letterMaps.end()) {
        answer = it->second;
    } else if (const int lun = LunOf(letter); lun >= 0) {
        auto p = m_playerMaps.find(lun);
        answer = p != m_playerMaps.end()
                     ? p->second
                     : DriveMapAnswer{plat::kDriveMapProtectedModeRemovable,
                                      static_cast<uint8_t>(kFirstPlayerInt13Unit + lun)};
    } else if (m_bus->DriveType(letter) == plat::DriveKind::Fixed) {
        answer = {0, plat::kFirstHardDiskUnit};
    }
    memory[plat::kDriveMapInfoLength] = plat::kDriveMapInfoSize;
    memory[plat::kDriveMapFlags] = answer.flags;
    memory[plat::kDriveMapInt13Unit] = answer.int13Unit;
    plat::StoreLe32(memory.data() + plat::kDriveMapAssociatedDrives, plat::LetterBit(letter));
    std::fill(memory.begin() + plat::kDriveMapPartitionStart,
              memory.begin() + plat::kDriveMapInfoSize, 0);
    return true;
}

bool SimVwin32Device::DeviceParams(wchar_t letter, std::span<uint8_t> memory, uint16_t* error) {
    const int lun = LunOf(letter);
    // Empty both for a letter outside the player and for a LUN that has no data drive; either way
    // the caller gets an invalid-drive error.
    const auto drive = lun >= 0 ? m_player->DataDriveOfLun(lun) : std::nullopt;
    if (!drive) {
        *error = plat::kDosErrInvalidDrive;  // only the player's disks are modelled
        return false;
    }
    if (memory.size() < plat::kDeviceParamsTotalSectors + 4) {
        *error = plat::kDosErrInvalidFunction;
        return false;
    }
    const uint32_t sectorSize = drive->sectorSize;
    const uint64_t sectors = sectorSize ? drive->sizeBytes / sectorSize : 0;
    // One cylinder is 255 * 63 = 16065 sectors. A 2 MB drive with 512-byte sectors has 4096 of
    // them, which divides to 0 and is raised to 1; the upper bound keeps the count within its
    // 16-bit field. The total sector count below is stored separately and is not rounded to
    // cylinders.
    const uint32_t cylinders = static_cast<uint32_t>(
        std::clamp<uint64_t>(sectors / (kHeads * kSectorsPerTrack), 1, kMaxCylinders));
    memory[plat::kDeviceParamsDeviceType] = plat::kDeviceTypeFixedDisk;
    plat::StoreLe16(memory.data() + plat::kDeviceParamsCylinders, static_cast<uint16_t>(cylinders));
    memory[plat::kDeviceParamsMediaType] = 0;
    plat::StoreLe16(memory.data() + plat::kDeviceParamsBytesPerSector,
                    static_cast<uint16_t>(sectorSize));
    plat::StoreLe16(memory.data() + plat::kDeviceParamsSectorsPerTrack, kSectorsPerTrack);
    plat::StoreLe16(memory.data() + plat::kDeviceParamsHeads, kHeads);
    plat::StoreLe32(memory.data() + plat::kDeviceParamsHiddenSectors, 0);
    plat::StoreLe32(memory.data() + plat::kDeviceParamsTotalSectors,
                    static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX)));
    return true;
}

// Asks the bus each time instead of remembering letters, so an answer follows a LUN whose letter
// has changed.
int SimVwin32Device::LunOf(wchar_t letter) {
    const int luns = m_player->LunCount();
    for (int lun = 0; lun < luns; ++lun) {
        if (m_bus->LetterOf(m_player, lun) == letter) {
            return lun;
        }
    }
    return -1;
}

void SimVwin32Device::DropLocksOfGoneLetters() {
    const uint32_t mask = m_bus->LogicalDriveMask();
    std::erase_if(m_locks,
                  [mask](const auto& entry) { return (mask & plat::LetterBit(entry.first)) == 0; });
}

// A second call replaces the failures still pending, and a count of zero cancels them.
void SimVwin32Device::FailOpen(int32_t sysError, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openError = sysError;
    m_openFailures = times;
}

void SimVwin32Device::RefuseCategory(uint8_t category, bool refuse) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (refuse) {
        m_refused.insert(category);
    } else {
        m_refused.erase(category);
    }
}

// Keyed by LUN, so the answer stays with the disk when its letter changes. An answer given through
// SetDriveMap for that letter still takes precedence.
void SimVwin32Device::SetPlayerDriveMap(int lun, DriveMapAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playerMaps[lun] = answer;
}

void SimVwin32Device::SetDriveMap(wchar_t letter, DriveMapAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_letterMaps[letter] = answer;
}

bool SimVwin32Device::IsLocked(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without this, a letter that has left the bus would count as locked until the next DOS call
    // cleared it.
    DropLocksOfGoneLetters();
    return m_locks.count(letter) != 0;
}

std::vector<Vwin32Call> SimVwin32Device::Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void SimVwin32Device::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

int SimVwin32Device::OpenHandleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_handles.size());
}

}  // namespace sim
