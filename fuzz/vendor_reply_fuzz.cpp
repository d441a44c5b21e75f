// Every vendor and standard command's reading of a reply the device sent, whatever its length
// and bytes, and the text made of the sense data of a failed command.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/config_info.h"
#include "core/scsi.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "core/version_info.h"
#include "fuzz/fuzz_support.h"

namespace {

// Device error texts for some codes only, as the string tables have them.
class SomeTexts final : public CKrBaseToResource {
public:
    // Multiples of 3, zero included, fail and leave the text untouched: 9 returns -65, while 10
    // gives "device error 10". Both outcomes are thus reachable from the sense bytes.
    int GetDeviceErrorString(int deviceCode, std::wstring* text, int) override {
        if (deviceCode % 3 == 0) {
            return -65;  // no text of its own
        }
        *text = L"device error " + std::to_wstring(deviceCode);
        return 0;
    }
    int LoadString(int, std::wstring* text) override {
        text->clear();
        return 0;
    }
};

// True only when the command accepted the reply, which is what lets the callers go on to the
// getters. The local array ends with this call, before those getters run, so a command cannot lean
// on the raw pointer it was given.
template <typename Command>
bool Take(Command& command, const std::vector<uint8_t>& reply) {
    auto array = krfuzz::ByteArrayOf(reply);
    return command.TakeResponse(array.get()) == 0;
}

// Runs one command per input. The selector, argument and length are taken first and everything
// left becomes the reply, so the length a command is told and the size of the reply vary
// independently.
void ReadEveryReply(FuzzedDataProvider& in) {
    const uint8_t which = in.ConsumeIntegral<uint8_t>();
    const uint8_t arg = in.ConsumeIntegral<uint8_t>();
    const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
    const std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();
    // Remainders 0 to 12 pick a command and 13 falls to the sense data branch; a selector of 27
    // gives 13, for example.
    switch (which % 14) {
        case 0: {
            CKrGetProtocolVersion c("CKrGetProtocolVersion");
            uint8_t v = 0;
            if (Take(c, reply)) {
                (void)c.GetProtocolVersion(&v);
            }
            break;
        }
        case 1: {
            // The last entry lets a raw byte through as the type: 15 % 8 is 7, so type 15 is asked
            // for, while 9 % 8 is 1 and picks kMediaInfoType.
            const int32_t types[] = {kMediaInfoCapacity,           kMediaInfoType,
                                     kMediaInfoType9Flag,          kMediaInfoNandPageSize,
                                     kMediaInfoNandManufacturerId, kMediaInfoNandId,
                                     kMediaInfoChipSelectCount,    arg};
            CKrGetLogicalMediaInfo c(types[arg % 8], length, "CKrGetLogicalMediaInfo");
            // The constructor can already record an error for its arguments; the reply is then not
            // offered at all.
            if (c.GetLastError() == 0 && Take(c, reply)) {
                uint64_t capacity = 0;
                uint32_t value = 0;
                bool flag = false;
                // Every getter is called whatever type was requested, so those that do not fit the
                // reply are exercised too.
                uint32_t id[2] = {};
                (void)c.GetMediaCapacity(&capacity);
                (void)c.GetMediaType(&value);
                (void)c.GetType9Flag(&flag);
                (void)c.GetNandPageSize(&value);
                (void)c.GetNandManufacturerId(&value);
                (void)c.GetNandId(id);
                (void)c.GetChipSelectCount(&value);
            }
            break;
        }
        case 2: {
            CKrGetLogicalTable c(arg, "CKrGetLogicalTable");
            // Zeroed because the request below is built even when GetTable fails, and it must not
            // read indeterminate values.
            KrAllocationTable table{};
            if (c.GetLastError() == 0 && Take(c, reply)) {
                (void)c.GetTable(&table);
                // What was read is sent back as a request.
                CKrAllocateLogicalMedia request(&table, "CKrAllocateLogicalMedia");
                request.BuildCommand();
            }
            break;
        }
        case 3: {
            // The argument serves as both the drive and the selector: 9 % 5 is 4, so drive 9 is
            // asked for type 9.
            const int32_t types[] = {kDriveInfoSectorSize, kDriveInfoSectorCount,
                                     kDriveInfoComponentVersion, kDriveInfoProductVersion, arg};
            CKrGetLogicalDriveInfo c(arg, types[arg % 5], length, "CKrGetLogicalDriveInfo");
            if (c.GetLastError() == 0 && Take(c, reply)) {
                uint32_t size = 0;
                uint64_t count = 0;
                // Stays default constructed if both version getters fail, and is turned into text
                // all the same.
                CKrVersionInfo version;
                (void)c.GetSectorSize(&size);
                (void)c.GetSectorCount(&count);
                (void)c.GetComponentVersion(&version);
                (void)c.GetProductVersion(&version);
                (void)version.ToString();
            }
            break;
        }
        case 4: {
            CKrReadLogicalDriveSector c(arg, 512, 0, length % 16, "CKrReadLogicalDriveSector");
            // Sized to the sector count passed above: a length of 35 gives 3 sectors and 1536
            // bytes, and a multiple of 16 gives an empty array.
            CKrByteArray out(length % 16 * 512);
            if (c.GetLastError() == 0 && Take(c, reply)) {
                (void)c.GetData(&out);
            }
            break;
        }
        case 5: {
            CKrGetChipMajorRevId c("CKrGetChipMajorRevId");
            uint16_t id = 0;
            if (Take(c, reply)) {
                (void)c.GetChipMajorRevId(&id);
            }
            break;
        }
        case 6: {
            // Folds the argument to 0, 1 or 2, while the length goes in unchanged.
            CKrGetChipSerialNumber c(arg % 3, length, "CKrGetChipSerialNumber");
            if (c.GetLastError() == 0 && Take(c, reply)) {
                uint16_t n = 0;
                // As large as the requested length, which can be zero, and not as large as the
                // reply.
                CKrByteArray out(length);
                (void)c.GetSerialNumberLength(&n);
                (void)c.GetSerialNumber(&out);
            }
            break;
        }
        case 7: {
            CKrGetROMRevId c("CKrGetROMRevId");
            uint16_t id = 0;
            if (Take(c, reply)) {
                (void)c.GetROMRevId(&id);
            }
            break;
        }
        case 8: {
            CKrGetJanusStatus c("CKrGetJanusStatus");
            bool status = false;
            if (Take(c, reply)) {
                (void)c.GetJanusStatus(&status);
            }
            break;
        }
        case 9: {
            // The property number is the raw byte, so values the command does not know get in as
            // well.
            CKrGetDeviceProperties c(arg, "CKrGetDeviceProperties");
            uint32_t value = 0;
            if (c.GetLastError() == 0 && Take(c, reply)) {
                (void)c.GetProperty(&value);
            }
            break;
        }
        case 10: {
            CKrScsiInquiry c("CKrScsiInquiry");
            // Left uninitialised, since it is only a destination and nothing here reads it back.
            uint8_t data[kInquiryDataSize];
            if (Take(c, reply)) {
                (void)c.GetInquiryData(data);
            }
            break;
        }
        case 11: {
            CKrReadCapacity c("CKrReadCapacity");
            uint32_t capacity[2] = {};
            if (Take(c, reply)) {
                (void)c.GetCapacity(capacity);
            }
            break;
        }
        case 12: {
            CKrRead c(0, length % 16, 512, "CKrRead");
            // Matches the 0 to 15 blocks of 512 bytes requested above, so a zero count goes with
            // an empty array.
            CKrByteArray out(length % 16 * 512);
            if (c.GetLastError() == 0 && Take(c, reply)) {
                (void)c.GetData(&out);
            }
            break;
        }
        default: {
            // The sense bytes of a failed command and the text the error record shows.
            static CKrConfigInfo config;
            // These objects are built on the first run that gets here and then kept for the
            // process. The engine holds the address of config, which is declared first and so is
            // destroyed after it.
            static SomeTexts texts;
            static CKrUpdater engine(&config);
            engine.SetResource(&texts);
            // Made anew each run, so sense data from an earlier input cannot show up in this one.
            CKrScsi_Nt transport(&engine);
            // The count is a single byte, so it is capped before the cast: a reply of 300 bytes
            // passes 255, where a bare cast would wrap to 44.
            const uint8_t n = static_cast<uint8_t>(std::min<size_t>(reply.size(), 255));
            transport.SetSenseData(reply.data(), n);
            uint16_t code = 0;
            (void)transport.GetSenseDeviceErrorCode(&code);
            (void)transport.GetSenseText();
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ReadEveryReply(in);
    return 0;
}
