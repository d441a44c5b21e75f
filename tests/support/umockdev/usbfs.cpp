/*
 * Plays the kernel's usbfs for a simulated player on a umockdev test bed. AddUsb builds the
 * descriptors, makes the device node and announces the sysfs record; RemoveUsb ends what is in
 * flight and takes it all down again. In between, UsbIoctl answers the host's requests on that
 * node. A URB goes through SubmitUrb into its client's queue, can be marked done there, by
 * DiscardUrb or by RemoveUsb, and leaves through ReapUrb. The queues are shared between calls, so
 * they are touched only under the node's mutex.
 */
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/umockdev/rig.h"

namespace krtest {

namespace rig {

// USB descriptors are little-endian whatever the host is: 0x0200 is appended as 0x00, 0x02.
void Put16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

Bytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t deviceClass) {
    Bytes d = {18, 0x01};
    Put16(&d, 0x0200);  // USB 2.0
    // The protocol byte is 1 for a hub, which at high speed means a single transaction translator.
    // The 64 is endpoint 0's packet size.
    d.insert(d.end(), {deviceClass, 0, deviceClass == kUsbHubClass ? uint8_t{1} : uint8_t{0}, 64});
    Put16(&d, vendor);
    Put16(&d, product);
    Put16(&d, 0x0001);
    d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration
    return d;
}

// Lays out configuration, interface, extra, then endpoints. Class descriptors such as HID's must
// sit between the interface and its endpoints, which is where extra lands.
Bytes ConfigDescriptor(uint8_t interfaceClass, const std::vector<Endpoint>& endpoints,
                       const Bytes& extra) {
    Bytes body = {9, 0x04, 0, 0, static_cast<uint8_t>(endpoints.size()), interfaceClass, 0, 0, 0};
    body.insert(body.end(), extra.begin(), extra.end());
    for (const Endpoint& e : endpoints) {
        body.insert(body.end(), {7, 0x05, e.address, e.attributes});
        Put16(&body, e.maxPacket);
        body.push_back(e.interval);
    }
    Bytes c = {9, 0x02};
    // The total length covers this 9-byte header too, so the body has to be built first. With two
    // endpoints and no extra: 9 + (9 + 2 * 7) = 32.
    Put16(&c, static_cast<uint16_t>(9 + body.size()));
    c.insert(c.end(), {1, 1, 0, 0x80, 50});  // one interface, configuration 1, bus powered
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

}  // namespace rig

using namespace rig;
using Impl = UmockdevPlayer::Impl;

// --- the player's USB device ---

void Impl::AddUsb(UsbKind kind, uint32_t generation) {
    const sim::PlayerState state = world->Player().State();
    const bool hid = kind == UsbKind::Hid;
    const uint16_t vendor = state.identity.usbVendorId;
    const uint16_t product = hid                    ? state.identity.hidProductId
                             : kind == UsbKind::Mtp ? state.identity.mtpProductId
                                                    : state.identity.recoveryProductId;
    // Each attach takes a new address, so a player that comes back gets a new device node, as
    // after a real replug.
    const int address = bed->nextUsbAddress++;
    UsbDevice u;
    u.generation = generation;
    u.kind = kind;
    u.devnode = UsbNodeName(address);
    Bytes descriptors;
    if (kind == UsbKind::Mtp) {
        descriptors = MtpDescriptors();
    } else {
        descriptors = DeviceDescriptor(vendor, product, 0);
        // Vendor-specific interface with one bulk pipe each way: 0x01 is OUT, 0x81 is IN (bit 7
        // set), and 512 is the high-speed bulk packet size.
        const Bytes config = hid ? HidConfigDescriptor()
                                 : ConfigDescriptor(0xFF, {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}});
        descriptors.insert(descriptors.end(), config.begin(), config.end());
    }
    char number[8];
    std::snprintf(number, sizeof number, "%03d", address);
    const std::string sysname = std::to_string(kUsbBus) + "-" + std::to_string(kPlayerPort);
    // Opening the stream creates an empty file for the node. The leading slash is dropped because
    // joining an absolute path would discard root.
    std::ofstream(root / u.devnode.substr(1)).flush();
    u.node = Attach(NodeKind::Usb, u.devnode, 0, generation, kind == UsbKind::Recovery);
    // Set before the record below announces the device, and under the mutex because SubmitUrb
    // reads it there to choose between the MTP and the recovery path.
    if (kind == UsbKind::Mtp) {
        std::lock_guard<std::mutex> lock(u.node->mutex);
        u.node->mtp = MakeMtpFunction(generation);
    }
    const std::string device = std::string(kRootHubPath) + "/" + sysname;
    if (hid) {
        // The HID side first (it is only read when asked), then the USB device whose
        // uevent announces the player.
        AttachHidraw(&u, generation);
    }
    // The minor number follows the kernel's numbering of 128 devices per bus: address 5 on bus 1
    // gives 4.
    u.syspath = AddRecord({device,
                           "usb",
                           {{"busnum", std::to_string(kUsbBus)},
                            {"devnum", std::to_string(address)},
                            {"speed", "480"},
                            {"bConfigurationValue", "1"},
                            {"idVendor", Hex4(vendor)},
                            {"idProduct", Hex4(product)},
                            {"devpath", std::to_string(kPlayerPort)},
                            {"dev", DevText(kUsbMajor, (kUsbBus - 1) * 128 + address - 1)}},
                           {{"descriptors", descriptors}},
                           {},
                           {{"DEVNAME", u.devnode},
                            {"DEVTYPE", "usb_device"},
                            {"BUSNUM", "001"},
                            {"DEVNUM", number},
                            {"PRODUCT", Hex4(vendor) + "/" + Hex4(product) + "/1"}}});
    if (hid) {
        AddHidRecords(u, device, sysname, vendor, product);
    }
    usb = std::move(u);
}

void Impl::RemoveUsb() {
    // Set before the sweep: from here UsbIoctl refuses everything but the capabilities and reaping
    // with ENODEV.
    usb->node->gone = true;
    {
        // The kernel kills what was in flight when a device goes, and those URBs can still be
        // reaped: a host waiting for an answer learns that the device is gone.
        std::lock_guard<std::mutex> lock(usb->node->mutex);
        for (auto& [client, state] : usb->node->clients) {
            for (auto& urb : state.urbs) {
                // URBs that finished earlier keep their real result.
                if (!urb->done) {
                    urb->done = true;
                    urb->status = -ESHUTDOWN;
                    urb->actual = 0;
                }
            }
        }
    }
    if (usb->hidraw) {
        usb->hidraw->gone = true;
    }
    RemoveDevice(usb->syspath);
    for (const std::string& n : usb->extraNodes) {
        Bury(n);
    }
    Bury(usb->devnode);
    usb.reset();
}

// --- usbfs ---

bool Impl::UsbIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    // These requests are answered before the check for a removed device. The capabilities promise
    // reaping after a disconnect, and the host needs it to collect the URBs that RemoveUsb ended.
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            Answer(client, &caps, sizeof caps);
            return TRUE;
        }
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:
            ReapUrb(node, client);
            return TRUE;
        default:
            break;
    }
    if (node->gone) {
        Complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        // Accepted without keeping any state, so claiming an interface twice succeeds as well.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
            Complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RESET: {
            // A reset ends an MTP device's session and empties its pipes.
            std::lock_guard<std::mutex> lock(node->mutex);
            if (node->mtp) {
                node->mtp->ptp.Reset();
            }
            Complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            Complete(client, -1, ENODATA);  // no kernel driver is bound to the interface
            return TRUE;
        case USBDEVFS_CONTROL:
            Complete(client, -1, EPIPE);  // the ROM stalls every request it does not know
            return TRUE;
        case USBDEVFS_SUBMITURB:
            SubmitUrb(node, client);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            DiscardUrb(node, client);
            return TRUE;
        default:
            Complete(client, -1, ENOTTY);
            return TRUE;
    }
}

// Two results are kept apart: the ioctl's own says whether the URB was accepted, while the
// transfer's outcome waits in the record until ReapUrb hands it over.
void Impl::SubmitUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* urb = ResolveArgument(client, sizeof(usbdevfs_urb));
    if (!urb) {
        return;
    }
    GError* error = nullptr;
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
    const bool bulkOut = u->type == USBDEVFS_URB_TYPE_BULK && (u->endpoint & 0x80) == 0;
    bool mtp = false;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        mtp = node->mtp != nullptr;
    }
    // Without an MTP function only bulk OUT on a recovery node is taken, so a bulk read from 0x81
    // there gets EINVAL. A negative length must be refused before the cast to gsize turns it into
    // a huge one.
    if ((!mtp && (!node->recovery || !bulkOut)) || u->buffer_length < 0) {
        g_object_unref(urb);
        Complete(client, -1, EINVAL);
        return;
    }
    UMockdevIoctlData* buffer = nullptr;
    if (u->buffer_length > 0) {
        buffer = umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(u->buffer_length), &error);
        if (!buffer) {
            g_clear_error(&error);
            g_object_unref(urb);
            Complete(client, -1, EFAULT);
            return;
        }
    }
    if (mtp) {
        if (!SubmitMtpUrb(node, client, urb, buffer)) {
            Complete(client, -1, EINVAL);
        }
        return;
    }
    Count(&Counts::urbs);
    auto record = std::make_shared<Node::Urb>();
    record->data = urb;
    // The URB's address in the client's own memory is what DiscardUrb later matches against.
    record->address = urb->client_addr;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        Node::Client& state = node->clients[client];
        // One file per client, opened at its first URB and kept for the following ones. If opening
        // fails it stays null, and the next URB tries again.
        if (!state.file) {
            int32_t openError = 0;
            state.file = world->RecoveryClassBus().Open(world->RecoveryClassBus().DevicePath(),
                                                        plat::kProbeOpen, &openError);
        }
        state.urbs.push_back(record);
    }
    // The ROM takes the bytes at once (answered here, see HidrawWrite); a URB that it never
    // takes stays in flight until the host discards it.
    plat::DeviceFile* file = nullptr;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        file = node->clients[client].file.get();
    }
    plat::WriteOutcome out;
    if (!file) {
        out.systemError = ENODEV;
    } else {
        // Written without holding the mutex, so a slow write does not block other calls on this
        // node.
        out = file->Write(buffer ? buffer->data : nullptr, static_cast<uint32_t>(u->buffer_length),
                          0);
    }
    long result = 0;
    int errorNumber = 0;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        switch (out.status) {
            case plat::WriteOutcome::Status::SubmitFailed:
                result = -1;
                errorNumber = out.systemError ? out.systemError : EIO;
                // A URB that was refused must not be reaped later, so it leaves the queue and the
                // error goes to the ioctl itself.
                node->clients[client].urbs.remove(record);
                break;
            case plat::WriteOutcome::Status::TimedOut:
                break;  // in flight until discarded
            case plat::WriteOutcome::Status::Completed:
                record->done = true;
                record->actual = static_cast<int>(out.transferred);
                // A transfer error still lets the ioctl return 0: a system error of EIO, for
                // example, reaches the host as status -EPROTO when it reaps.
                record->status = out.systemError == 0        ? 0
                                 : out.systemError == ENODEV ? -ENODEV
                                                             : -EPROTO;
                break;
        }
    }
    // Only a refused URB is released here; a queued one keeps its reference until ReapUrb drops
    // it.
    if (result != 0) {
        g_object_unref(record->data);
    }
    if (buffer) {
        g_object_unref(buffer);
    }
    Complete(client, result, errorNumber);
}

void Impl::ReapUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    std::shared_ptr<Node::Urb> done;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        auto& urbs = node->clients[client].urbs;
        // Takes the first finished URB in submission order and skips those in flight: with A
        // pending and B done, B is returned.
        auto it = std::find_if(urbs.begin(), urbs.end(), [](const auto& u) { return u->done; });
        if (it != urbs.end()) {
            done = *it;
            // Erased under the same lock as the search, so two reaps cannot return, and release,
            // the same URB.
            urbs.erase(it);
        }
    }
    if (!done) {
        // A removed device reports ENODEV only once its finished URBs have all been collected.
        Complete(client, -1, node->gone ? ENODEV : EAGAIN);
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(done->data->data);
    u->status = done->status;
    u->actual_length = done->actual;
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    // The host recognises its URB by address, so its pointer is set to the URB it submitted, not
    // to a new one.
    if (!slot || !umockdev_ioctl_data_set_ptr(slot, 0, done->data)) {
        g_clear_error(&error);
        Complete(client, -1, EFAULT);
    } else {
        Complete(client, 0, 0);
    }
    if (slot) {
        g_object_unref(slot);
    }
    if (done->buffer) {
        g_object_unref(done->buffer);
    }
    g_object_unref(done->data);
}

void Impl::DiscardUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    // The argument is the URB's address itself, copied as a number and never followed.
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        for (auto& urb : node->clients[client].urbs) {
            // A discarded URB stays queued: the host still has to reap it, and sees -ENOENT with 0
            // bytes.
            if (urb->address == address && !urb->done) {
                urb->done = true;
                urb->status = -ENOENT;  // unlinked by the host
                urb->actual = 0;
                found = true;
            }
        }
    }
    // The kernel answers EINVAL for a URB that has completed already: it is reaped as it is.
    Complete(client, found ? 0 : -1, found ? 0 : EINVAL);
}

}  // namespace krtest
