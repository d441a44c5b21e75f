#pragma once
// The ASPI for Win32 library (WNASPI32) of Windows 9x-style systems, through which the legacy
// transport sends its SCSI requests: the library is loaded once per process and offers two
// entry points, the support information and the sending of a request block. Request blocks
// are exact byte images (fields little-endian, offsets below), as the library reads them.
//
// On this platform an address does not fit the blocks' 32-bit pointer fields (the data buffer
// of SC_EXEC_SCSI_CMD, the completion event of SRB_EVENT_NOTIFY): those fields stay 0 and what
// they would name travels beside the block in AspiSrb. The request is shared, so that one the
// caller has given up on still has its memory when the library finishes it.
//
// Thread safety: a module may be called from any thread; a pending request is completed from
// the library's own thread, which writes the block and then sets the event.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "plat/event.h"
#include "plat/little_endian.h"

namespace plat {

inline constexpr const wchar_t* kAspiLibraryName = L"WNASPI32.DLL";

// Request codes (SRB_Cmd, byte 0 of every block).
inline constexpr uint8_t kScHaInquiry = 0x00;
inline constexpr uint8_t kScExecScsiCmd = 0x02;
inline constexpr uint8_t kScGetDiskInfo = 0x06;

// Request status (SRB_Status, byte 1 of every block; the high byte of the support word).
inline constexpr uint8_t kSsPending = 0x00;
inline constexpr uint8_t kSsComp = 0x01;
inline constexpr uint8_t kSsAborted = 0x02;
inline constexpr uint8_t kSsErr = 0x04;
inline constexpr uint8_t kSsInvalidCmd = 0x80;
inline constexpr uint8_t kSsInvalidHa = 0x81;
inline constexpr uint8_t kSsNoDevice = 0x82;
inline constexpr uint8_t kSsNoAdapters = 0xE8;

// SRB_Flags of SC_EXEC_SCSI_CMD.
inline constexpr uint8_t kSrbDirIn = 0x08;
inline constexpr uint8_t kSrbDirOut = 0x10;
inline constexpr uint8_t kSrbEventNotify = 0x40;

// Host adapter status (SRB_HaStat) of a request that never reached its target.
inline constexpr uint8_t kHaStatSelectionTimeout = 0x11;
// Target status (SRB_TargStat) of a request the device answered with sense data.
inline constexpr uint8_t kTargStatCheckCondition = 0x02;

// The header every block starts with.
inline constexpr size_t kSrbCmd = 0;
inline constexpr size_t kSrbStatus = 1;
inline constexpr size_t kSrbHaId = 2;
inline constexpr size_t kSrbFlags = 3;

// SC_HA_INQUIRY: the number of host adapters and the identity of one.
inline constexpr size_t kSrbHaInquirySize = 60;
inline constexpr size_t kSrbHaCount = 8;
inline constexpr size_t kSrbHaScsiId = 9;
inline constexpr size_t kSrbHaManagerId = 10;   // 16 characters
inline constexpr size_t kSrbHaIdentifier = 26;  // 16 characters
inline constexpr size_t kSrbHaIdLength = 16;

// SC_GET_DISK_INFO: how the system reaches one logical unit as a disk.
inline constexpr size_t kSrbDiskInfoSize = 24;
inline constexpr size_t kSrbDiskTarget = 8;
inline constexpr size_t kSrbDiskLun = 9;
inline constexpr size_t kSrbDiskDriveFlags = 10;
inline constexpr size_t kSrbDiskInt13Drive = 11;
inline constexpr size_t kSrbDiskHeads = 12;
inline constexpr size_t kSrbDiskSectors = 13;

// SC_EXEC_SCSI_CMD: one SCSI request.
inline constexpr size_t kSrbExecSize = 80;
inline constexpr size_t kSrbExecTarget = 8;
inline constexpr size_t kSrbExecLun = 9;
inline constexpr size_t kSrbExecBufLen = 12;      // 32 bits
inline constexpr size_t kSrbExecBufPointer = 16;  // 32 bits; 0 here, see AspiSrb::buffer
inline constexpr size_t kSrbExecSenseLen = 20;
inline constexpr size_t kSrbExecCdbLen = 21;
inline constexpr size_t kSrbExecHaStat = 22;
inline constexpr size_t kSrbExecTargStat = 23;
inline constexpr size_t kSrbExecPostProc = 24;  // 32 bits; 0 here, see AspiSrb::postEvent
inline constexpr size_t kSrbExecCdb = 48;
inline constexpr size_t kSrbExecCdbSize = 16;
inline constexpr size_t kSrbExecSenseArea = 64;
inline constexpr size_t kSrbExecSenseAreaSize = 16;
// The sense bytes a request asks for: the fixed-format header up to the additional codes.
inline constexpr uint8_t kSrbSenseLength = 14;

// One request as the library holds it: the block's bytes and what its pointer fields name.
struct AspiSrb {
    explicit AspiSrb(size_t blockSize) : block(blockSize, 0) {}
    std::vector<uint8_t> block;
    // The data buffer of SC_EXEC_SCSI_CMD: data-out bytes on entry, data-in bytes on return.
    // The library moves at most SRB_BufLen bytes and never more than it holds.
    std::vector<uint8_t> buffer;
    // Set by the library when a request it answered SS_PENDING has ended (SRB_EVENT_NOTIFY).
    EventPtr postEvent;
};
using AspiSrbPtr = std::shared_ptr<AspiSrb>;

// The loaded library. Its entry points are what GetProcAddress finds: an empty function when
// the library lacks one.
class AspiModule {
public:
    // GetASPI32SupportInfo: the status (SS_COMP when ready) in bits 8-15, the number of host
    // adapters in bits 0-7.
    using SupportInfoProc = std::function<uint32_t()>;
    // SendASPI32Command: the request's status; SS_PENDING when it goes on in the background
    // (the block's status byte and the event tell its end).
    using SendCommandProc = std::function<uint32_t(const AspiSrbPtr& srb)>;

    virtual ~AspiModule() = default;
    virtual SupportInfoProc GetSupportInfoProc() = 0;
    virtual SendCommandProc GetSendCommandProc() = 0;
};

// The system's loader of the library.
class AspiLoader {
public:
    virtual ~AspiLoader() = default;
    // The library when this process has loaded it already (it stays loaded), else null.
    virtual AspiModule* LoadedModule() = 0;
    // Loads the library; null with the system's error when the system has none.
    virtual AspiModule* LoadModule(int32_t* systemError) = 0;
};

// A system without the library (every Linux system): the load fails as LoadLibrary does for a
// file that is not there.
class MissingAspiLibrary final : public AspiLoader {
public:
    AspiModule* LoadedModule() override { return nullptr; }
    AspiModule* LoadModule(int32_t* systemError) override;
};

// The process's loader (plat/services.h): the one installed at start-up, or a system without
// the library.
AspiLoader& CurrentAspiLoader();

}  // namespace plat
