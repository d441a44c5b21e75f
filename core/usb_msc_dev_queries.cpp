// One wrapper per whole-device vendor command: build the command on the stack, refuse it when
// the player's device software does not know it, send it, read the reply into the caller's
// variable. On any failure the caller's variable keeps its value and nothing is retried.
#include <cstring>

#include "core/drive.h"
#include "core/error_codes.h"
#include "core/scsi.h"
#include "core/usb_msc_dev.h"
#include "core/vendor_commands.h"

namespace {

// The device-software generations each guarded command needs. Protocol 4 players do not
// answer the NAND details, the serial number or the RAM sizes; protocol 2 is the limited
// player.
bool NandDetailsKnown(uint8_t protocol) {
    return protocol == 3 || protocol >= 5;
}
bool ResetsKnown(uint8_t protocol) {
    return protocol >= 3;
}
bool JanusKnown(uint8_t protocol) {
    return protocol >= 4;
}

// Media information of one type into a value of the caller, only when the reader succeeds.
template <typename Value, typename Reader>
int MediaInfo(CKrScsi* transport, int32_t infoType, Value* out, Reader reader) {
    CKrGetLogicalMediaInfo command(infoType, 0, "CKrGetLogicalMediaInfo");
    return KrSendAndRead(transport, command, [&](CKrGetLogicalMediaInfo& c) {
        Value value{};
        const int r = (c.*reader)(&value);
        if (r == 0) {
            *out = value;
        }
        return r;
    });
}

}  // namespace

int CKrUsbMscDev::GetMediaType(uint32_t* type) {
    return MediaInfo(Transport(), kMediaInfoType, type, &CKrGetLogicalMediaInfo::GetMediaType);
}

int CKrUsbMscDev::GetMediaCapacity(uint64_t* bytes) {
    return MediaInfo(Transport(), kMediaInfoCapacity, bytes,
                     &CKrGetLogicalMediaInfo::GetMediaCapacity);
}

int CKrUsbMscDev::GetNandPageSize(uint32_t* bytes) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    return MediaInfo(Transport(), kMediaInfoNandPageSize, bytes,
                     &CKrGetLogicalMediaInfo::GetNandPageSize);
}

int CKrUsbMscDev::GetNandManufacturerId(uint32_t* id) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    return MediaInfo(Transport(), kMediaInfoNandManufacturerId, id,
                     &CKrGetLogicalMediaInfo::GetNandManufacturerId);
}

int CKrUsbMscDev::GetNandId(uint32_t id[2]) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    CKrGetLogicalMediaInfo command(kMediaInfoNandId, 0, "CKrGetLogicalMediaInfo");
    return KrSendAndRead(Transport(), command, [&](CKrGetLogicalMediaInfo& c) {
        uint32_t value[2] = {0, 0};
        const int r = c.GetNandId(value);
        if (r == 0) {
            id[0] = value[0];
            id[1] = value[1];
        }
        return r;
    });
}

int CKrUsbMscDev::GetChipSelectCount(uint32_t* count) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    return MediaInfo(Transport(), kMediaInfoChipSelectCount, count,
                     &CKrGetLogicalMediaInfo::GetChipSelectCount);
}

int CKrUsbMscDev::GetChipSerialNumberLength(uint16_t* length) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    CKrGetChipSerialNumber command(0, 0, "CKrGetChipSerialNumber");
    return KrSendAndRead(Transport(), command, [&](CKrGetChipSerialNumber& c) {
        uint16_t value = 0;
        const int r = c.GetSerialNumberLength(&value);
        if (r == 0) {
            *length = value;
        }
        return r;
    });
}

int CKrUsbMscDev::GetChipSerialNumber(CKrByteArray* serial) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    // The caller sized the array with the length the player gave.
    CKrGetChipSerialNumber command(1, serial->GetCount(), "CKrGetChipSerialNumber");
    return KrSendAndRead(Transport(), command,
                         [&](CKrGetChipSerialNumber& c) { return c.GetSerialNumber(serial); });
}

int CKrUsbMscDev::EraseLogicalMedia(int preserveJanus) {
    CKrEraseLogicalMedia command("CKrEraseLogicalMedia");
    command.SetPreserveJanus(preserveJanus);
    const int r = KrSend(Transport(), command);
    if (r == 0) {
        // From here on every lock, unlock and format is told the media has no file system.
        m_mediaUninitialized = 1;
    }
    return r;
}

int CKrUsbMscDev::GetChipMajorRevId(uint16_t* id) {
    CKrGetChipMajorRevId command("CKrGetChipMajorRevId");
    return KrSendAndRead(Transport(), command, [&](CKrGetChipMajorRevId& c) {
        uint16_t value = 0;
        const int r = c.GetChipMajorRevId(&value);
        if (r == 0) {
            *id = value;
        }
        return r;
    });
}

int CKrUsbMscDev::GetROMRevId(uint16_t* id) {
    CKrGetROMRevId command("CKrGetROMRevId");
    return KrSendAndRead(Transport(), command, [&](CKrGetROMRevId& c) {
        uint16_t value = 0;
        const int r = c.GetROMRevId(&value);
        if (r == 0) {
            *id = value;
        }
        return r;
    });
}

namespace {

int DeviceProperty(CKrScsi* transport, int32_t property, int* out) {
    CKrGetDeviceProperties command(property, "CKrGetDeviceInfo");
    return KrSendAndRead(transport, command, [&](CKrGetDeviceProperties& c) {
        uint32_t value = 0;
        const int r = c.GetProperty(&value);
        if (r == 0) {
            *out = static_cast<int>(value);
        }
        return r;
    });
}

}  // namespace

int CKrUsbMscDev::GetExternalRamSize(int* megabytes) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    return DeviceProperty(Transport(), 0, megabytes);
}

int CKrUsbMscDev::GetVirtualRamSize(int* megabytes) {
    if (!NandDetailsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    return DeviceProperty(Transport(), 1, megabytes);
}

int CKrUsbMscDev::GetAllocationTable(KrAllocationTable* table) {
    CKrGetLogicalTable command(kMaxAllocationEntries, "CKrGetLogicalTable");
    return KrSendAndRead(Transport(), command,
                         [&](CKrGetLogicalTable& c) { return c.GetTable(table); });
}

int CKrUsbMscDev::AllocateLogicalMedia(KrAllocationTable table) {
    CKrAllocateLogicalMedia command(&table, "CKrAllocateLogicalMedia");
    return KrSend(Transport(), command);
}

int CKrUsbMscDev::ResetToRecovery() {
    if (!ResetsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    CKrResetToRecovery command("CKrResetToRecovery");
    const int r = KrSend(Transport(), command);
    if (r == 0) {
        AbandonTransportHandle();
    }
    return r;
}

int CKrUsbMscDev::ResetToUpdater() {
    if (!ResetsKnown(GetProtocolVersion())) {
        return kErrNotSupported;
    }
    CKrResetToUpdater command(0, "CKrResetToUpdater");
    const int r = KrSend(Transport(), command);
    if (r == 0) {
        AbandonTransportHandle();
    }
    return r;
}

int CKrUsbMscDev::GetJanusStatus(uint8_t* status) {
    if (!JanusKnown(GetProtocolVersion())) {
        *status = 0;  // older players have no Janus store to initialise
        return 0;
    }
    CKrGetJanusStatus command("CKrGetJanusStatus");
    return KrSendAndRead(Transport(), command, [&](CKrGetJanusStatus& c) {
        bool value = false;
        const int r = c.GetJanusStatus(&value);
        if (r == 0) {
            *status = value ? 1 : 0;
        }
        return r;
    });
}

int CKrUsbMscDev::GetUpdaterNandVersion(CKrVersionInfo* version) {
    CKrGetLogicalTable tableCommand(kMaxAllocationEntries, "CKrGetLogicalTable");
    KrAllocationTable table{};
    if (const int r = KrSendAndRead(Transport(), tableCommand,
                                    [&](CKrGetLogicalTable& c) { return c.GetTable(&table); });
        r != 0) {
        return r;
    }
    const uint16_t count = KrTableEntryCount(table);
    const KrAllocationEntry* updater = nullptr;
    for (uint16_t i = 0; i < count && !updater; ++i) {
        if (table.entries[i].tag == kTagUpdaterAlt) {
            updater = &table.entries[i];
        }
    }
    if (!updater || updater->driveNumber == kNoDriveNumber) {
        return kErrSetupDiClassDevs;  // the code the engine's caller expects for "no updater"
    }
    CKrGetLogicalDriveInfo info(updater->driveNumber, kDriveInfoComponentVersion,
                                kDriveInfoVersionReplySize, "CKrGetLogicalDriveInfo");
    return KrSendAndRead(Transport(), info,
                         [&](CKrGetLogicalDriveInfo& c) { return c.GetComponentVersion(version); });
}

void CKrUsbMscDev::AbandonTransportHandle() {
    if (Transport()) {
        m_transport->AbandonHandle();
    }
}

CKrScsi* CKrUsbMscDev::Transport() {
    // An initialisation given up while its worker still hangs in the system keeps the
    // transport: nothing else may use it until the worker has ended.
    JoinInitWorker();
    return m_transport;
}
