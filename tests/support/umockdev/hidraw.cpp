#include <cerrno>
#include <cstdio>
#include <fstream>

#include "plat/clock.h"
#include "tests/support/umockdev/rig.h"

namespace krtest {

namespace rig {

// The boot ROM's HID report descriptor: a vendor collection with a command report (id 1) and
// a data report (id 2), both `payload` bytes, and an input report of the same size.
Bytes HidReportDescriptor(uint16_t payload) {
    const auto count = static_cast<uint8_t>(payload);
    return {0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
            0x09, 0x01,        // usage 1
            0xA1, 0x01,        // collection (application)
            0x85, 0x01, 0x75, 0x08, 0x95, count, 0x09, 0x01, 0x91, 0x02,  // id 1: output
            0x85, 0x02, 0x75, 0x08, 0x95, count, 0x09, 0x01, 0x91, 0x02,  // id 2: output
            0x85, 0x03, 0x75, 0x08, 0x95, count, 0x09, 0x01, 0x81, 0x02,  // id 3: input
            0xC0};
}

}  // namespace rig

using namespace rig;
using Impl = UmockdevPlayer::Impl;

namespace {

// A hidraw write that the device never takes is given up by the kernel after the USB control
// time-out (5 s), on the process clock.
constexpr uint64_t kHidWriteTimeoutMs = 5000;

}  // namespace

// The boot ROM's USB configuration: one HID interface with its interrupt endpoints in and out,
// and the HID descriptor that gives the length of its report descriptor.
Bytes Impl::HidConfigDescriptor() {
    const Bytes report = HidReportDescriptor(sim::SimHidBus::kDefaultReportLength - 1);
    return ConfigDescriptor(0x03, {{0x81, 3, 64, 1}, {0x01, 3, 64, 1}},
                            {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(report.size()),
                             static_cast<uint8_t>(report.size() >> 8)});
}

void Impl::AttachHidraw(UsbDevice* u, uint32_t generation) {
    const std::string name = "hidraw" + std::to_string(bed->nextHidraw++);
    std::ofstream(root / "dev" / name).flush();
    u->hidraw = Attach(NodeKind::Hidraw, "/dev/" + name, 0, generation, false);
    u->extraNodes.push_back("/dev/" + name);
}

// The HID side of the USB device at `device` (sysfs name `sysname`): its interface, the HID
// device with the report descriptor, and the hidraw device of the node AttachHidraw made.
void Impl::AddHidRecords(const UsbDevice& u, const std::string& device, const std::string& sysname,
                         uint16_t vendor, uint16_t product) {
    const Bytes report = HidReportDescriptor(sim::SimHidBus::kDefaultReportLength - 1);
    const std::string iface = device + "/" + sysname + ":1.0";
    (void)AddRecord({iface,
                     "usb",
                     {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "03"}},
                     {},
                     {},
                     {{"DEVTYPE", "usb_interface"}}});
    char hidName[40];
    std::snprintf(hidName, sizeof hidName, "0003:%s:%s.%04X", Hex4Upper(vendor).c_str(),
                  Hex4Upper(product).c_str(), bed->nextHidSequence++);
    const std::string hidDevice = iface + "/" + hidName;
    (void)AddRecord({hidDevice,
                     "hid",
                     {},
                     {{"report_descriptor", report}},
                     {},
                     {{"HID_ID", "0003:0000" + Hex4Upper(vendor) + ":0000" + Hex4Upper(product)},
                      {"HID_NAME", "KRVX ROM"}}});
    const std::string name = u.extraNodes.front().substr(5);
    (void)AddRecord({hidDevice + "/hidraw/" + name,
                     "hidraw",
                     {{"dev", DevText(kHidrawMajor, bed->nextHidraw - 1)}},
                     {},
                     {{"device", "../.."}},
                     {{"DEVNAME", "/dev/" + name}}});
}

// --- the node ---

bool Impl::HidrawWrite(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    Count(&Counts::hidReports);
    if (node->gone) {
        Complete(client, -1, ENODEV);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    plat::HidDeviceFile* file = nullptr;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        Node::Client& state = node->clients[client];
        if (!state.hidFile) {
            int32_t openError = 0;
            state.hidFile =
                world->HidBus().Open(world->HidBus().DevicePath(), plat::kProbeOpen, &openError);
        }
        file = state.hidFile.get();
    }
    // The ROM takes a report at once (answered here: a completion from another thread costs
    // the caller far more time than the report itself); a report it never takes blocks the
    // writer until the kernel gives up, off this thread.
    const plat::WriteOutcome out =
        file ? file->Write(arg->data, static_cast<uint32_t>(arg->data_len), 0)
             : plat::WriteOutcome{plat::WriteOutcome::Status::Completed, 0, ENODEV};
    if (out.status == plat::WriteOutcome::Status::TimedOut) {
        g_object_ref(client);
        Spawn([client] {
            plat::SleepMs(kHidWriteTimeoutMs);
            Complete(client, -1, ETIMEDOUT);
            g_object_unref(client);
        });
    } else if (out.status == plat::WriteOutcome::Status::SubmitFailed || out.systemError != 0) {
        Complete(client, -1, out.systemError ? out.systemError : EIO);
    } else {
        Complete(client, static_cast<long>(out.transferred), 0);
    }
    return TRUE;
}

}  // namespace krtest
