// The player in MTP mode as a USB device: the descriptors libmtp's probe reads (a still-image
// or vendor-specific interface with bulk in, bulk out and interrupt endpoints; the string
// descriptors; the Microsoft OS string descriptor and the extended descriptors it points to),
// the requests of the still-image class on the control endpoint, and the PTP responder behind
// the bulk endpoints, whose operations outside the PTP layer the world's MTP player answers.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cstring>

#include "plat/mtp.h"
#include "plat/text.h"
#include "sim/mtp_device.h"
#include "tests/support/umockdev/rig.h"

namespace krtest {

using namespace rig;
using Impl = UmockdevPlayer::Impl;

namespace {

// The function's endpoints and their packet sizes (high speed).
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kInterruptIn = 0x83;
constexpr uint16_t kBulkPacket = 512;
constexpr uint16_t kInterruptPacket = 64;
constexpr uint8_t kInterruptInterval = 8;
// The interface's class, subclass and protocol: still image (PIMA 15740), or vendor-specific.
constexpr uint8_t kStillImage[] = {0x06, 0x01, 0x01};
constexpr uint8_t kVendorSpecific[] = {0xFF, 0xFF, 0x00};
// String descriptor indices.
constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint8_t kSerialString = 3;
constexpr uint8_t kInterfaceString = 4;
constexpr uint8_t kOsString = 0xEE;
constexpr uint16_t kUsEnglish = 0x0409;
// The vendor request the OS string descriptor names, and the indices of its two descriptors.
constexpr uint8_t kMsVendorCode = 0x1C;
constexpr uint16_t kExtendedCompatId = 4;
constexpr uint16_t kExtendedProperties = 5;
// Standard and still-image class requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kCancelRequest = 0x64;
constexpr uint8_t kDeviceResetRequest = 0x66;
constexpr uint8_t kGetDeviceStatus = 0x67;
constexpr size_t kSetupBytes = 8;
// A player that restarts after it answered still sends that answer: it stays on the bus until
// the host read it, or this long (real time) when the host never does.
constexpr auto kLastAnswerGrace = std::chrono::milliseconds(500);
// The player's vendor operations, which its device info lists.
const std::vector<uint16_t> kPlayerOperations = {0x97F1, 0x97F2, 0x97F3, 0x97F4, 0x97F5};

Bytes StringDescriptor(const std::string& utf8) {
    Bytes d = {0, 3};
    for (wchar_t c : plat::FromUtf8(utf8)) {
        const auto code = static_cast<uint32_t>(c);
        if (code >= 0x10000) {
            Put16(&d, static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            Put16(&d, static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            Put16(&d, static_cast<uint16_t>(code));
        }
    }
    d.resize(std::min<size_t>(d.size(), 254));  // bLength is one byte
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// "MSFT100" and the vendor request that reads the extended descriptors.
Bytes OsStringDescriptor() {
    Bytes d = StringDescriptor("MSFT100");
    d.push_back(kMsVendorCode);
    d.push_back(0);
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// One function, interface 0, compatible with "MTP".
Bytes CompatIdDescriptor() {
    Bytes d;
    const uint32_t length = 16 + 24;
    for (int i = 0; i < 4; ++i) {
        d.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    Put16(&d, 0x0100);
    Put16(&d, kExtendedCompatId);
    d.push_back(1);             // one function
    d.insert(d.end(), 7, 0);    // reserved
    d.insert(d.end(), {0, 1});  // interface 0, reserved
    d.insert(d.end(), {'M', 'T', 'P', 0, 0, 0, 0, 0});
    d.insert(d.end(), 8, 0);  // no sub-compatible id
    d.insert(d.end(), 6, 0);  // reserved
    return d;
}

// The header of the extended properties, with no property.
Bytes ExtendedPropertiesDescriptor() {
    Bytes d = {10, 0, 0, 0};
    Put16(&d, 0x0100);
    Put16(&d, kExtendedProperties);
    Put16(&d, 0);
    return d;
}

}  // namespace

Bytes Impl::MtpDescriptors() const {
    const sim::Identity id = world->Player().State().identity;
    Bytes d = DeviceDescriptor(id.usbVendorId, id.mtpProductId, 0);
    d[14] = kManufacturerString;
    d[15] = kProductString;
    d[16] = kSerialString;
    const uint8_t* face = options.mtpInterface == UmockdevPlayer::MtpInterface::StillImage
                              ? kStillImage
                              : kVendorSpecific;
    Bytes c = ConfigDescriptor(face[0], {{kBulkIn, 2, kBulkPacket, 0},
                                         {kBulkOut, 2, kBulkPacket, 0},
                                         {kInterruptIn, 3, kInterruptPacket, kInterruptInterval}});
    // The interface descriptor follows the configuration's 9 bytes.
    c[9 + 6] = face[1];
    c[9 + 7] = face[2];
    c[9 + 8] = kInterfaceString;
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

std::unique_ptr<MtpFunction> Impl::MakeMtpFunction(uint32_t generation) {
    const sim::PlayerState state = world->Player().State();
    const sim::Identity& id = state.identity;
    const bool stillImage = options.mtpInterface == UmockdevPlayer::MtpInterface::StillImage;
    std::map<uint8_t, Bytes> strings = {
        {0, {4, 3, static_cast<uint8_t>(kUsEnglish), static_cast<uint8_t>(kUsEnglish >> 8)}},
        {kManufacturerString, StringDescriptor(id.mtpManufacturer)},
        {kProductString, StringDescriptor(id.playerInquiry.product)},
        {kSerialString, StringDescriptor(id.serialNumber)},
        // Only the still-image interface says "MTP" in its name.
        {kInterfaceString, StringDescriptor(stillImage ? "MTP" : id.playerInquiry.product)},
    };
    PtpIdentity identity{id.mtpManufacturer, id.playerInquiry.product, id.playerInquiry.revision,
                         id.serialNumber};
    PtpOperationHandler player =
        [this, generation](uint16_t code,
                           const std::vector<uint32_t>& params) -> std::optional<PtpAnswer> {
        plat::MtpResponse response;
        if (world->Mtp().Receive(sim::kMtpPlayerLocation, generation, code, params, &response) !=
            plat::MtpStatus::Ok) {
            return std::nullopt;
        }
        return PtpAnswer{response.code, response.params};
    };
    return std::make_unique<MtpFunction>(MtpFunction{
        MtpDescriptors(), std::move(strings),
        PtpResponder(std::move(identity), kPlayerOperations, std::move(player), kBulkPacket)});
}

bool Impl::MtpStillAnswering() {
    if (!usb || usb->kind != UsbKind::Mtp) {
        return false;
    }
    bool sending = false;
    {
        std::lock_guard<std::mutex> lock(usb->node->mutex);
        sending = usb->node->mtp && usb->node->mtp->ptp.Sending();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!sending) {
        mtpLeftAt.reset();
        return false;
    }
    if (!mtpLeftAt) {
        mtpLeftAt = now;
    }
    return now - *mtpLeftAt < kLastAnswerGrace;
}

bool Impl::MtpControl(Node* node, const uint8_t* setup, Bytes* answer) {
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const auto value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const auto index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    MtpFunction& f = *node->mtp;
    if (type == 0x80 && request == kGetDescriptor) {
        const uint8_t kind = static_cast<uint8_t>(value >> 8);
        const uint8_t number = static_cast<uint8_t>(value);
        if (kind == 1) {
            answer->assign(f.descriptors.begin(), f.descriptors.begin() + 18);
        } else if (kind == 2 && number == 0) {
            answer->assign(f.descriptors.begin() + 18, f.descriptors.end());
        } else if (kind == 3 && number == kOsString) {
            *answer = OsStringDescriptor();
        } else if (kind == 3 && f.strings.count(number)) {
            *answer = f.strings.at(number);
        } else {
            return false;
        }
        return true;
    }
    if ((type == 0x80 || type == 0x81 || type == 0x82) && request == kGetStatus) {
        *answer = {0, 0};  // self-powered off, no remote wake-up, no endpoint halted
        return true;
    }
    if ((type == 0xC0 || type == 0xC1) && request == kMsVendorCode) {
        if (index == kExtendedCompatId) {
            *answer = CompatIdDescriptor();
            return true;
        }
        if (index == kExtendedProperties) {
            *answer = ExtendedPropertiesDescriptor();
            return true;
        }
        return false;
    }
    if (type == 0x21 && request == kCancelRequest) {
        return true;  // nothing runs long enough here to be cancelled
    }
    if (type == 0x21 && request == kDeviceResetRequest) {
        f.ptp.Reset();
        return true;
    }
    if (type == 0xA1 && request == kGetDeviceStatus) {
        *answer = {4, 0};
        Put16(answer, kPtpOk);
        return true;
    }
    return false;  // a stall, as a device gives for a request it does not know
}

void Impl::FillInUrbs(Node* node) {
    for (auto& [client, state] : node->clients) {
        for (auto& urb : state.urbs) {
            if (urb->done || urb->endpoint != kBulkIn) {
                continue;  // the interrupt endpoint: this player sends no events
            }
            const size_t room = urb->buffer ? static_cast<size_t>(urb->buffer->data_len) : 0;
            const std::optional<Bytes> piece = node->mtp->ptp.Give(room);
            if (!piece) {
                return;
            }
            if (!piece->empty()) {
                std::memcpy(urb->buffer->data, piece->data(), piece->size());
            }
            urb->done = true;
            urb->status = 0;
            urb->actual = static_cast<int>(piece->size());
        }
    }
}

bool Impl::SubmitMtpUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client,
                        UMockdevIoctlData* urb, UMockdevIoctlData* buffer) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
    auto record = std::make_shared<Node::Urb>();
    record->data = urb;
    record->address = urb->client_addr;
    record->endpoint = u->endpoint;
    std::vector<uint16_t> received;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        Node::Client& state = node->clients[client];
        if (u->type == USBDEVFS_URB_TYPE_CONTROL && buffer &&
            static_cast<size_t>(buffer->data_len) >= kSetupBytes) {
            const uint8_t* setup = buffer->data;
            const size_t wanted = setup[6] | setup[7] << 8;
            Bytes answer;
            record->done = true;
            if (!MtpControl(node.get(), setup, &answer)) {
                record->status = -EPIPE;
            } else if (setup[0] & 0x80) {
                const size_t n = std::min(
                    {answer.size(), wanted, static_cast<size_t>(buffer->data_len) - kSetupBytes});
                std::memcpy(buffer->data + kSetupBytes, answer.data(), n);
                record->actual = static_cast<int>(n);
            } else {
                record->actual = static_cast<int>(wanted);
            }
            record->buffer = buffer;  // what goes back to the host
        } else if (u->type == USBDEVFS_URB_TYPE_BULK && u->endpoint == kBulkOut) {
            const size_t before = node->mtp->ptp.Operations().size();
            node->mtp->ptp.Take(buffer ? buffer->data : nullptr,
                                buffer ? static_cast<size_t>(buffer->data_len) : 0);
            const auto& all = node->mtp->ptp.Operations();
            received.assign(all.begin() + static_cast<long>(before), all.end());
            record->done = true;
            record->actual = u->buffer_length;
            if (buffer) {
                g_object_unref(buffer);
            }
        } else if ((u->type == USBDEVFS_URB_TYPE_BULK && u->endpoint == kBulkIn) ||
                   (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == kInterruptIn)) {
            record->buffer = buffer;  // filled when the device has something to send
        } else {
            if (buffer) {
                g_object_unref(buffer);
            }
            g_object_unref(urb);
            return false;
        }
        state.urbs.push_back(record);
        FillInUrbs(node.get());
    }
    Complete(client, 0, 0);
    if (!received.empty()) {
        {
            std::lock_guard<std::mutex> lock(countMutex);
            ptpOperations.insert(ptpOperations.end(), received.begin(), received.end());
            counts.ptpCommands += static_cast<int>(received.size());
        }
        // An operation may have sent the player away: the testbed follows before the host
        // looks again.
        Spawn([this] { Sync(); });
    }
    return true;
}

}  // namespace krtest
