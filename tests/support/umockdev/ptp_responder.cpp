#include "tests/support/umockdev/ptp_responder.h"

#include <algorithm>
#include <utility>

#include "plat/text.h"

namespace krtest::rig {

namespace {

using Bytes = std::vector<uint8_t>;

// Container types of the USB still-image class.
constexpr uint16_t kCommandBlock = 1;
constexpr uint16_t kDataBlock = 2;
constexpr uint16_t kResponseBlock = 3;
constexpr size_t kHeaderBytes = 12;  // length, type, code, transaction id
constexpr size_t kMaxParams = 5;

// The operations of the PTP layer itself.
constexpr uint16_t kGetStorageIds = 0x1004;
constexpr uint16_t kGetStorageInfo = 0x1005;
constexpr uint16_t kGetDevicePropDesc = 0x1014;
constexpr uint16_t kGetDevicePropValue = 0x1015;
constexpr uint16_t kGetObjectPropsSupported = 0x9801;
constexpr uint16_t kGetObjectPropDesc = 0x9802;

// MTP's vendor extension id and the version of the standard the device follows (1.00).
constexpr uint32_t kMicrosoftExtension = 6;
constexpr uint16_t kVersion100 = 100;
// The one storage: its id, its kind (fixed RAM, hierarchical) and its size.
constexpr uint32_t kStorageId = 0x00010001;
constexpr uint16_t kFixedRam = 0x0003;
constexpr uint16_t kHierarchical = 0x0002;
constexpr uint64_t kStorageBytes = 8ull << 20;
// The battery level property, a percentage.
constexpr uint16_t kBatteryLevel = 0x5001;
constexpr uint8_t kBatteryPercent = 80;
// Object sizes are 64-bit wide; the player plays MP3 and WMA files.
constexpr uint16_t kObjectSize = 0xDC04;
constexpr uint16_t kMp3 = 0x3009;
constexpr uint16_t kWma = 0xB901;
constexpr uint16_t kUint8 = 0x0002;
constexpr uint16_t kUint64 = 0x0008;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void Put8(Bytes* b, uint8_t v) {
    b->push_back(v);
}

void Put16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes* b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

void Put64(Bytes* b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
}

void PutArray16(Bytes* b, const std::vector<uint16_t>& items) {
    Put32(b, static_cast<uint32_t>(items.size()));
    for (uint16_t v : items) {
        Put16(b, v);
    }
}

// A PTP string: the count of UTF-16 units with the terminating zero (at most 255), the units,
// the zero. The empty string is the count 0 alone.
void PutString(Bytes* b, const std::string& utf8) {
    std::vector<uint16_t> units;
    for (wchar_t c : plat::FromUtf8(utf8)) {
        const auto code = static_cast<uint32_t>(c);
        if (code >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(code));
        }
    }
    if (units.empty()) {
        Put8(b, 0);
        return;
    }
    units.resize(std::min<size_t>(units.size(), 254));
    Put8(b, static_cast<uint8_t>(units.size() + 1));
    for (uint16_t u : units) {
        Put16(b, u);
    }
    Put16(b, 0);
}

}  // namespace

PtpResponder::PtpResponder(PtpIdentity identity, std::vector<uint16_t> playerOperations,
                           PtpOperationHandler player, uint16_t packetSize)
    : m_identity(std::move(identity)),
      m_playerOperations(std::move(playerOperations)),
      m_player(std::move(player)),
      m_packetSize(packetSize) {}

void PtpResponder::Take(const uint8_t* data, size_t length) {
    m_out.insert(m_out.end(), data, data + length);
    while (m_out.size() >= kHeaderBytes) {
        const uint32_t size = Le32(m_out.data());
        if (size < kHeaderBytes) {
            m_out.clear();  // no container: what came is dropped, as a device resyncs
            return;
        }
        if (m_out.size() < size) {
            return;  // the rest is still to come
        }
        const uint16_t type = Le16(m_out.data() + 4);
        const uint16_t code = Le16(m_out.data() + 6);
        const uint32_t transaction = Le32(m_out.data() + 8);
        std::vector<uint32_t> params;
        for (size_t at = kHeaderBytes;
             type == kCommandBlock && at + 4 <= size && params.size() < kMaxParams; at += 4) {
            params.push_back(Le32(m_out.data() + at));
        }
        m_out.erase(m_out.begin(), m_out.begin() + size);
        // A data block from the host belongs to an operation this device does not take data
        // for: it was answered already and the data is dropped.
        if (type == kCommandBlock) {
            Command(code, transaction, params);
        }
    }
}

void PtpResponder::Command(uint16_t code, uint32_t transaction,
                           const std::vector<uint32_t>& params) {
    m_operations.push_back(code);
    // Outside a session only the device info and the session's opening are answered; inside
    // one, every command carries the next transaction id.
    if (code == kPtpOpenSession) {
        if (m_sessionOpen) {
            Send(kResponseBlock, kPtpSessionAlreadyOpen, transaction, {});
        } else if (params.empty() || params[0] == 0) {
            Send(kResponseBlock, kPtpInvalidParameter, transaction, {});
        } else {
            m_sessionOpen = true;
            m_nextTransaction = transaction + 1;
            Send(kResponseBlock, kPtpOk, transaction, {});
        }
        return;
    }
    if (!m_sessionOpen && code != kPtpGetDeviceInfo) {
        Send(kResponseBlock, kPtpSessionNotOpen, transaction, {});
        return;
    }
    if (m_sessionOpen) {
        if (transaction != m_nextTransaction) {
            Send(kResponseBlock, kPtpInvalidTransactionId, transaction, {});
            return;
        }
        ++m_nextTransaction;
    }
    Bytes data;
    bool hasData = false;
    std::optional<PtpAnswer> answer;
    if (code == kPtpCloseSession) {
        m_sessionOpen = false;
        answer = PtpAnswer{};
    } else {
        answer = Answer(code, params, &data);
        hasData = answer && answer->code == kPtpOk && !data.empty();
    }
    if (!answer) {
        return;  // the player never answers this one
    }
    if (hasData) {
        Send(kDataBlock, code, transaction, data);
    }
    Bytes body;
    for (uint32_t p : answer->params) {
        Put32(&body, p);
    }
    Send(kResponseBlock, answer->code, transaction, body);
}

std::optional<PtpAnswer> PtpResponder::Answer(uint16_t code, const std::vector<uint32_t>& params,
                                              Bytes* data) {
    auto param = [&params](size_t i) { return i < params.size() ? params[i] : 0; };
    switch (code) {
        case kPtpGetDeviceInfo:
            *data = DeviceInfo();
            return PtpAnswer{};
        case kGetStorageIds:
            Put32(data, 1);
            Put32(data, kStorageId);
            return PtpAnswer{};
        case kGetStorageInfo:
            if (param(0) != kStorageId) {
                return PtpAnswer{kPtpInvalidStorageId, {}};
            }
            Put16(data, kFixedRam);
            Put16(data, kHierarchical);
            Put16(data, 0);  // read and write
            Put64(data, kStorageBytes);
            Put64(data, kStorageBytes / 2);
            Put32(data, 0xFFFFFFFF);  // no count of objects
            PutString(data, "Internal memory");
            PutString(data, "");
            return PtpAnswer{};
        case kGetDevicePropDesc:
            if (param(0) != kBatteryLevel) {
                return PtpAnswer{kPtpDevicePropNotSupported, {}};
            }
            Put16(data, kBatteryLevel);
            Put16(data, kUint8);
            Put8(data, 0);  // read only
            Put8(data, 100);
            Put8(data, kBatteryPercent);
            Put8(data, 1);  // a range: 0 to 100 in steps of 10
            Put8(data, 0);
            Put8(data, 100);
            Put8(data, 10);
            return PtpAnswer{};
        case kGetDevicePropValue:
            if (param(0) != kBatteryLevel) {
                return PtpAnswer{kPtpDevicePropNotSupported, {}};
            }
            Put8(data, kBatteryPercent);
            return PtpAnswer{};
        case kGetObjectPropsSupported:
            PutArray16(data, {kObjectSize});
            return PtpAnswer{};
        case kGetObjectPropDesc:
            if (param(0) != kObjectSize) {
                return PtpAnswer{kMtpInvalidObjectPropCode, {}};
            }
            Put16(data, kObjectSize);
            Put16(data, kUint64);
            Put8(data, 0);   // read only
            Put64(data, 0);  // default value
            Put32(data, 0);  // no group
            Put8(data, 0);   // no form
            return PtpAnswer{};
        default:
            return m_player(code, params);
    }
}

Bytes PtpResponder::DeviceInfo() const {
    Bytes b;
    Put16(&b, kVersion100);
    Put32(&b, kMicrosoftExtension);
    Put16(&b, kVersion100);
    PutString(&b, "microsoft.com: 1.0; ");
    Put16(&b, 0);  // standard mode
    std::vector<uint16_t> operations = {
        kPtpGetDeviceInfo,   kPtpOpenSession,          kPtpCloseSession,
        kGetStorageIds,      kGetStorageInfo,          kGetDevicePropDesc,
        kGetDevicePropValue, kGetObjectPropsSupported, kGetObjectPropDesc};
    operations.insert(operations.end(), m_playerOperations.begin(), m_playerOperations.end());
    PutArray16(&b, operations);
    PutArray16(&b, {});  // events
    PutArray16(&b, {kBatteryLevel});
    PutArray16(&b, {});  // capture formats
    PutArray16(&b, {kMp3, kWma});
    PutString(&b, m_identity.manufacturer);
    PutString(&b, m_identity.model);
    PutString(&b, m_identity.deviceVersion);
    PutString(&b, m_identity.serialNumber);
    return b;
}

void PtpResponder::Send(uint16_t type, uint16_t code, uint32_t transaction, const Bytes& body) {
    Bytes block;
    Put32(&block, static_cast<uint32_t>(kHeaderBytes + body.size()));
    Put16(&block, type);
    Put16(&block, code);
    Put32(&block, transaction);
    block.insert(block.end(), body.begin(), body.end());
    const bool endsOnPacket = block.size() % m_packetSize == 0;
    m_in.push_back(std::move(block));
    if (endsOnPacket) {
        m_in.emplace_back();  // the zero-length packet that ends the transfer
    }
}

std::optional<Bytes> PtpResponder::Give(size_t length) {
    if (m_in.empty()) {
        return std::nullopt;
    }
    Bytes& front = m_in.front();
    const size_t n = std::min(length, front.size() - m_sent);
    Bytes piece(front.begin() + static_cast<long>(m_sent),
                front.begin() + static_cast<long>(m_sent + n));
    m_sent += n;
    if (m_sent == front.size()) {
        m_in.pop_front();
        m_sent = 0;
    }
    return piece;
}

void PtpResponder::Reset() {
    m_out.clear();
    m_in.clear();
    m_sent = 0;
    m_sessionOpen = false;
}

}  // namespace krtest::rig
