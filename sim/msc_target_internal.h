// What the simulated player's SCSI target files share: the answer sizes, the sense bytes and
// the byte orders of its command blocks and replies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/msc_commands.h"
#include "sim/msc_player.h"

namespace sim::target {

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseKeyNotReady = 0x02;
constexpr uint8_t kSenseKeyVendor = 0x09;  // the device's own error code follows
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscMediumNotPresent = 0x3A;
constexpr size_t kSenseBytes = 18;
constexpr uint8_t kSenseFixedCurrent = 0x70;
constexpr uint8_t kSenseAdditionalLength = 0x0A;
constexpr uint32_t kInquirySize = 96;
constexpr uint8_t kVendorCdbLength = 16;
constexpr uint8_t kRead10CdbLength = 10;
constexpr uint8_t kLimitedProtocol = 2;
constexpr uint32_t kDataSectorSize = 512;
constexpr uint32_t kSystemSectorSize = 2048;
constexpr uint32_t kAllocationEntryBytes = 11;
constexpr uint32_t kAllocationRequestEntryBytes = 10;
constexpr uint32_t kVersionReplyBytes = 52;

// Information types the program never reads: answered with zeros of their length (0: the
// length the host asked for).
struct ZeroAnswer {
    uint8_t type;
    uint32_t length;
};
constexpr ZeroAnswer kZeroMediaInfo[] = {{0, 2}, {5, 1}, {7, 4}, {8, 0}};
constexpr ZeroAnswer kZeroDriveInfo[] = {{1, 4}, {3, 4}, {5, 4},  {2, 8},
                                         {6, 1}, {9, 1}, {10, 2}, {11, 0}};

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}
inline void PutBe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
}
inline void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void PutText(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) {
        b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    }
}
// The zero answer of an information type the program never reads; false for any other type.
inline bool AnswerZeros(const ZeroAnswer* begin, const ZeroAnswer* end, uint8_t type,
                        uint32_t askedLength, std::vector<uint8_t>* reply) {
    const auto it =
        std::find_if(begin, end, [type](const ZeroAnswer& z) { return z.type == type; });
    if (it == end) {
        return false;
    }
    reply->assign(it->length ? it->length : askedLength, 0);
    return true;
}

}  // namespace sim::target

namespace sim {

// What one command did: the status, sense and reply, and what the player does after it.
struct SimPlayer::Outcome {
    uint8_t status = target::kStatusGood;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> dataIn;  // the bytes the device returns
    // Sector reads may put their bytes straight into the host's buffer (no fault cuts the
    // reply short); `placed` then says they are there and dataIn stays empty.
    uint8_t* placeAt = nullptr;
    bool placed = false;
    // The command left the description as it was (sector data lives in the media files), so
    // a folder player need not write player.json again.
    bool keepsDescription = false;
    std::optional<Mode> reenumerateAs;
    uint64_t workMs = 0;  // how long the device works on the command

    void Fail(std::vector<uint8_t> s) {
        status = target::kStatusCheckCondition;
        sense = std::move(s);
        dataIn.clear();
    }
    void DeviceError(uint16_t code) { Fail(DeviceErrorSense(code)); }
    void Reject() { Fail(StandardSense(cmd::kSenseKeyIllegalRequest, cmd::kAscInvalidOpcode)); }
    void NoMedium() {
        Fail(StandardSense(target::kSenseKeyNotReady, target::kAscMediumNotPresent));
    }
    // The caller checked the range against the drive and the host's buffer.
    void PlaceRead(const DriveStore* store, uint64_t offset, uint64_t bytes) {
        if (placeAt) {
            (void)store->Read(offset, placeAt, bytes);
            placed = true;
        } else {
            dataIn.resize(bytes);
            (void)store->Read(offset, dataIn.data(), bytes);
        }
    }
};

}  // namespace sim
