#pragma once
// The vwin32 device of Windows 9x-style systems ("\\.\vwin32"), through which a program issues
// DOS IOCTLs (Int 21h function 440Dh, generic IOCTL for block devices): volume locks, the
// drive map of a letter and the device parameters. A call passes a register block of exact
// bytes (DIOC_REGISTERS, fields little-endian) as input and output; it succeeds when the
// control call does and the carry flag of the returned block is clear. A failed DOS call
// leaves its error code in AX.
//
// On this platform an address does not fit a 32-bit register: the memory that DS:EDX would
// point at (the drive map, the parameter block) travels beside the block.
//
// Thread safety: Open, Close and DeviceIoControl may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plat/block_device.h"
#include "plat/little_endian.h"

namespace plat {

inline constexpr const wchar_t* kVwin32DeviceName = L"\\\\.\\vwin32";
// The control code of a DOS IOCTL (VWIN32_DIOC_DOS_IOCTL).
inline constexpr uint32_t kVwin32DiocDosIoctl = 1;

// DIOC_REGISTERS.
inline constexpr size_t kDiocRegistersSize = 28;
inline constexpr size_t kDiocEbx = 0;
inline constexpr size_t kDiocEdx = 4;
inline constexpr size_t kDiocEcx = 8;
inline constexpr size_t kDiocEax = 12;
inline constexpr size_t kDiocEdi = 16;
inline constexpr size_t kDiocEsi = 20;
inline constexpr size_t kDiocFlags = 24;
inline constexpr uint32_t kDiocCarryFlag = 0x1;

// Int 21h function 440Dh and the parts of ECX: category in CH, minor code in CL.
inline constexpr uint32_t kDosGenericIoctl = 0x440D;
inline constexpr uint8_t kIoctlCategoryFat32 = 0x48;  // the FAT32-aware form of the calls
inline constexpr uint8_t kIoctlCategoryDisk = 0x08;
inline constexpr uint8_t kIoctlGetDeviceParams = 0x60;
inline constexpr uint8_t kIoctlLockLogical = 0x4A;
inline constexpr uint8_t kIoctlLockPhysical = 0x4B;
inline constexpr uint8_t kIoctlUnlockLogical = 0x6A;
inline constexpr uint8_t kIoctlUnlockPhysical = 0x6B;
inline constexpr uint8_t kIoctlGetDriveMap = 0x6F;

// DOS error codes a failed call leaves in AX.
inline constexpr uint16_t kDosErrInvalidFunction = 0x01;
inline constexpr uint16_t kDosErrAccessDenied = 0x05;
inline constexpr uint16_t kDosErrInvalidDrive = 0x0F;

// DRIVE_MAP_INFO (minor code 0x6F), 16 bytes.
inline constexpr size_t kDriveMapInfoSize = 16;
inline constexpr size_t kDriveMapAllocationLength = 0;
inline constexpr size_t kDriveMapInfoLength = 1;
inline constexpr size_t kDriveMapFlags = 2;
inline constexpr size_t kDriveMapInt13Unit = 3;
inline constexpr size_t kDriveMapAssociatedDrives = 4;  // 32 bits
inline constexpr size_t kDriveMapPartitionStart = 8;    // 64 bits
// Flags of a drive that only protected-mode drivers reach (logical, physical, protected-mode
// only, ejectable), and the Int 13h unit of a drive the BIOS does not know.
inline constexpr uint8_t kDriveMapProtectedModeRemovable = 0x0F;
inline constexpr uint8_t kNoInt13Unit = 0xFF;
// The first Int 13h unit of a hard disk.
inline constexpr uint8_t kFirstHardDiskUnit = 0x80;

// The parameter block of "get device parameters" (minor code 0x60): special functions, device
// type and attributes, then the cylinders, the media type and the BIOS parameter block.
inline constexpr size_t kDeviceParamsSize = 64;
inline constexpr size_t kDeviceParamsSpecialFunctions = 0;
inline constexpr size_t kDeviceParamsDeviceType = 1;
inline constexpr size_t kDeviceParamsCylinders = 4;  // 16 bits
inline constexpr size_t kDeviceParamsMediaType = 6;
inline constexpr size_t kDeviceParamsBytesPerSector = 7;    // 16 bits
inline constexpr size_t kDeviceParamsSectorsPerTrack = 20;  // 16 bits
inline constexpr size_t kDeviceParamsHeads = 22;            // 16 bits
inline constexpr size_t kDeviceParamsHiddenSectors = 24;    // 32 bits
inline constexpr size_t kDeviceParamsTotalSectors = 28;     // 32 bits
inline constexpr uint8_t kDeviceTypeFixedDisk = 5;

class Vwin32Device {
public:
    virtual ~Vwin32Device() = default;
    // Opens the device (no access, no sharing, delete on close).
    virtual SysResult Open(DevHandle* handle) = 0;
    virtual void Close(DevHandle handle) = 0;
    // DeviceIoControl with the register block as input and output buffer (`length` bytes, the
    // block is rewritten in place); `memory` is what DS:EDX addresses, empty for calls that
    // pass none. Not ok: the control call itself failed (a bad handle, a block too short).
    virtual SysResult DeviceIoControl(DevHandle handle, uint32_t code, uint8_t* registers,
                                      uint32_t length, std::span<uint8_t> memory) = 0;
};

// A system without the device (every Linux system): it cannot be opened.
class MissingVwin32Device final : public Vwin32Device {
public:
    SysResult Open(DevHandle* handle) override;
    void Close(DevHandle) override {}
    SysResult DeviceIoControl(DevHandle, uint32_t, uint8_t*, uint32_t, std::span<uint8_t>) override;
};

// The process's device (plat/services.h): the one installed at start-up, or a system without
// it.
Vwin32Device& CurrentVwin32Device();

}  // namespace plat
