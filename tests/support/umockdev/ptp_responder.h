#pragma once
// The player's MTP function as its firmware speaks it on the USB bulk pipes: PTP containers
// (command, data and response, little-endian) in a session whose transaction ids it checks, the
// datasets a host reads when it opens the device (device info, storages, the properties it
// lists), and every other operation handed to the player's own answers. An operation the player
// does not know gets "operation not supported", as a device gives.
//
// It knows nothing of USB: the rig feeds it what the host writes to the bulk OUT endpoint and
// takes from it what the device sends on bulk IN, one USB transfer at a time (a transfer ends
// with a short packet, so one whose length is a multiple of the packet size is followed by a
// zero-length one). Not safe for several threads: the rig's node lock guards it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace krtest::rig {

// PTP response codes this function gives.
inline constexpr uint16_t kPtpOk = 0x2001;
inline constexpr uint16_t kPtpSessionNotOpen = 0x2003;
inline constexpr uint16_t kPtpInvalidTransactionId = 0x2004;
inline constexpr uint16_t kPtpOperationNotSupported = 0x2005;
inline constexpr uint16_t kPtpInvalidStorageId = 0x2008;
inline constexpr uint16_t kPtpDevicePropNotSupported = 0x200A;
inline constexpr uint16_t kPtpInvalidParameter = 0x201D;
inline constexpr uint16_t kPtpSessionAlreadyOpen = 0x201E;
inline constexpr uint16_t kMtpInvalidObjectPropCode = 0xA801;

// The operations a host sends on its way in and out.
inline constexpr uint16_t kPtpGetDeviceInfo = 0x1001;
inline constexpr uint16_t kPtpOpenSession = 0x1002;
inline constexpr uint16_t kPtpCloseSession = 0x1003;

// Who the device says it is (UTF-8; the wire carries UTF-16).
struct PtpIdentity {
    std::string manufacturer;
    std::string model;
    std::string deviceVersion;
    std::string serialNumber;
};

struct PtpAnswer {
    uint16_t code = kPtpOk;
    std::vector<uint32_t> params;
};

// The player's own answer to an operation outside the PTP layer; nullopt when it sends none
// (the host waits in vain).
using PtpOperationHandler =
    std::function<std::optional<PtpAnswer>(uint16_t code, const std::vector<uint32_t>& params)>;

class PtpResponder {
public:
    PtpResponder(PtpIdentity identity, std::vector<uint16_t> playerOperations,
                 PtpOperationHandler player, uint16_t packetSize);

    // Bytes the host wrote to the bulk OUT endpoint; a container that is whole is answered.
    void Take(const uint8_t* data, size_t length);
    // What the device sends for an IN request of `length` bytes: at most that much of the
    // transfer under way; nullopt while it has nothing to send.
    std::optional<std::vector<uint8_t>> Give(size_t length);
    // True while an answer waits to be read.
    bool Sending() const { return !m_in.empty(); }
    // A USB reset: the session ends, and what was in the pipes is lost.
    void Reset();
    // Every operation code the device received, in order.
    const std::vector<uint16_t>& Operations() const { return m_operations; }

private:
    void Command(uint16_t code, uint32_t transaction, const std::vector<uint32_t>& params);
    std::optional<PtpAnswer> Answer(uint16_t code, const std::vector<uint32_t>& params,
                                    std::vector<uint8_t>* data);
    std::vector<uint8_t> DeviceInfo() const;
    void Send(uint16_t type, uint16_t code, uint32_t transaction, const std::vector<uint8_t>& body);

    PtpIdentity m_identity;
    std::vector<uint16_t> m_playerOperations;
    PtpOperationHandler m_player;
    uint16_t m_packetSize;
    std::vector<uint8_t> m_out;             // the start of a container not yet whole
    std::deque<std::vector<uint8_t>> m_in;  // transfers to send, in order
    size_t m_sent = 0;                      // bytes of the first one sent already
    bool m_sessionOpen = false;
    uint32_t m_nextTransaction = 0;
    std::vector<uint16_t> m_operations;
};

}  // namespace krtest::rig
