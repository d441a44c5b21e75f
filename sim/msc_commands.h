#pragma once
// The command blocks the simulated player's SCSI target answers, by name: the operation codes
// (CDB byte 0), the vendor commands (CDB byte 1 of the two vendor operation codes) and the
// information types the query commands select.
#include <cstdint>

namespace sim::cmd {

// --- operation codes ---
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kReadCapacity10 = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kVendorIn = 0xC0;   // the reply comes from the device
inline constexpr uint8_t kVendorOut = 0xC1;  // the data, if any, goes to the device

// --- vendor commands with a reply (kVendorIn) ---
inline constexpr uint8_t kGetProtocolVersion = 0x00;
inline constexpr uint8_t kGetLogicalMediaInfo = 0x02;  // [2] information type
inline constexpr uint8_t kGetLogicalTable = 0x05;      // [2] most entries
inline constexpr uint8_t kGetLogicalDriveInfo = 0x12;  // [2] drive, [3] information type
inline constexpr uint8_t kReadLogicalDriveSector = 0x13;
inline constexpr uint8_t kGetChipMajorRevId = 0x30;
inline constexpr uint8_t kGetChipSerialNumber = 0x32;  // [2] 0 its length, 1 the number
inline constexpr uint8_t kGetRomRevId = 0x37;
inline constexpr uint8_t kGetJanusStatus = 0x40;
inline constexpr uint8_t kGetDeviceProperties = 0x45;  // [2] 0 external RAM, 1 internal RAM

// --- vendor commands without a reply (kVendorOut) ---
inline constexpr uint8_t kAllocateLogicalMedia = 0x06;  // [2] entries, 10 data bytes each
inline constexpr uint8_t kEraseLogicalMedia = 0x07;     // [2] 1: spare the Janus drive
inline constexpr uint8_t kSetLogicalDriveInfo = 0x20;   // [2] drive, [3] type, [4-9] version
inline constexpr uint8_t kWriteLogicalDriveSector = 0x23;
inline constexpr uint8_t kEraseLogicalDrive = 0x2F;  // [2] drive
inline constexpr uint8_t kChipReset = 0x31;
inline constexpr uint8_t kInitializeJanus = 0x41;
inline constexpr uint8_t kResetToRecovery = 0x42;
inline constexpr uint8_t kInitializeDataStore = 0x43;
inline constexpr uint8_t kResetToUpdater = 0x44;

// --- the sense of a command block the target does not know ---
inline constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
inline constexpr uint8_t kAscInvalidOpcode = 0x20;

// --- media information types (kGetLogicalMediaInfo) ---
inline constexpr uint8_t kMediaCapacity = 1;
inline constexpr uint8_t kMediaType = 6;
inline constexpr uint8_t kMediaType9Flag = 9;
inline constexpr uint8_t kMediaNandPageSize = 11;
inline constexpr uint8_t kMediaNandManufacturerId = 12;
inline constexpr uint8_t kMediaNandId = 13;
inline constexpr uint8_t kMediaChipSelectCount = 14;

// --- drive information types (kGetLogicalDriveInfo, kSetLogicalDriveInfo) ---
inline constexpr uint8_t kDriveSectorSize = 0;
inline constexpr uint8_t kDriveSectorCount = 4;
inline constexpr uint8_t kDriveComponentVersion = 7;
inline constexpr uint8_t kDriveProductVersion = 8;

}  // namespace sim::cmd
