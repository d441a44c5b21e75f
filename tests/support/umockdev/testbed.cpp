/*
 * Builds the fake machine that the simulated players are plugged into: one umockdev testbed per
 * process, with a USB root hub and a fixed disk sda. TheTestbed makes it on the first call, checks
 * that the preload answers for /sys, lays out the folders and then adds the hub and the disk.
 * Devices reach sysfs through AddRecord, which turns a DeviceRecord into umockdev's text format.
 * The result, good or bad, is kept in statics behind a mutex, and an exit handler deletes the
 * folder tree. The small helpers at the top format device numbers, hex ids, error texts and USB
 * node names.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/support/umockdev/rig.h"

namespace krtest::rig {

// The form of sysfs "dev" files: 8 and 16 give "8:16".
std::string DevText(int major, int minor) {
    return std::to_string(major) + ":" + std::to_string(minor);
}

// Lower case with leading zeros, as sysfs writes USB ids: 0x2 gives "0002". Four digits and the
// terminator fit the buffer for every uint16_t.
std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

std::string Hex4Upper(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// Takes ownership of the error and frees it, so the caller's pointer must not be used afterwards.
// A null error is accepted and gives a fixed text.
std::string TakeError(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Three digits with leading zeros, as usbfs names its nodes: address 7 ends in "/007".
std::string UsbNodeName(int address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", kUsbBus, address);
    return text;
}

// True when the umockdev preload answers for /sys: a file made in the testbed's sys folder is
// seen under /sys.
static bool PreloadActive(const fs::path& sys) {
    const fs::path marker = sys / "krvx-testbed-marker";
    // The temporary stream is closed at the end of this statement, so the marker exists before
    // access() looks for it.
    std::ofstream(marker).flush();
    const bool seen = ::access("/sys/krvx-testbed-marker", F_OK) == 0;
    std::error_code ec;
    // Removed on either outcome, so that the marker does not stay in the testbed's sysfs. The
    // error code keeps a failed removal from throwing.
    fs::remove(marker, ec);
    return seen;
}

// Returns the device's path under /sys, or an empty string after recording a test failure;
// RemoveDevice accepts that empty string. Names and values go into the text as they are, one entry
// per line, so a line break in a value would end its entry early.
std::string SharedTestbed::AddRecord(const DeviceRecord& r) {
    std::string text = "P: " + r.path + "\nE: SUBSYSTEM=" + r.subsystem + "\n";
    for (const auto& [name, value] : r.properties) {
        text += "E: " + name + "=" + value + "\n";
    }
    for (const auto& [name, value] : r.attributes) {
        text += "A: " + name + "=" + value + "\n";
    }
    // Binary attributes are written as two hex digits per byte with nothing between them: the
    // bytes 0x12 0x01 become "1201".
    for (const auto& [name, bytes] : r.binary) {
        text += "H: " + name + "=";
        for (uint8_t b : bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            text += hex;
        }
        text += "\n";
    }
    for (const auto& [name, target] : r.links) {
        text += "L: " + name + "=" + target + "\n";
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        ADD_FAILURE() << "the testbed refuses " << r.path << ": " << TakeError(error);
        return {};
    }
    return "/sys" + r.path;
}

void SharedTestbed::AddRootHub() {
    // The sysfs "descriptors" file holds the device descriptor with the configuration descriptor
    // directly behind it, so the two are joined in that order.
    Bytes descriptors = DeviceDescriptor(0x1D6B, 0x0002, kUsbHubClass);
    const Bytes config = ConfigDescriptor(kUsbHubClass, {{0x81, 3, 4, 12}});
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    std::error_code ec;
    fs::create_directories(root / "dev" / "bus" / "usb" / "001", ec);
    // The leading slash has to go: joining a path with an absolute one drops the left side, and
    // the file would be created in the real /dev instead of below root.
    std::ofstream(root / UsbNodeName(1).substr(1)).flush();
    (void)AddRecord({kRootHubPath,
                     "usb",
                     {{"busnum", "1"},
                      {"devnum", "1"},
                      {"speed", "480"},
                      {"bConfigurationValue", "1"},
                      {"idVendor", "1d6b"},
                      {"idProduct", "0002"},
                      {"dev", DevText(kUsbMajor, 0)}},
                     {{"descriptors", descriptors}},
                     {},
                     {{"DEVNAME", UsbNodeName(1)},
                      {"DEVTYPE", "usb_device"},
                      {"BUSNUM", "001"},
                      {"DEVNUM", "001"}}});
}

// TRUE tells umockdev that the request has been answered. ENOTTY is what a kernel driver returns
// for an ioctl it does not know.
static gboolean RefuseIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

// The counter is atomic because this runs in umockdev's handler while tests read the count from
// their own threads. The pointer passed at connect time must be to exactly this atomic type.
static void CountOpen(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    ++*static_cast<std::atomic<int>*>(data);
}

// The machine's own disk: a fixed SCSI disk sda of 1 MiB. Its node counts every open, so that
// a test sees whether anything reached for a disk that is not the player's.
void SharedTestbed::AddMachineDisk() {
    const fs::path image = root / "machine-disk.img";
    std::ofstream(image).flush();
    std::error_code ec;
    // resize_file needs an existing file, hence the empty one made above. 1 << 20 is 1048576
    // bytes, which is 2048 sectors of 512 bytes and must agree with the "size" attribute in the
    // record below.
    fs::resize_file(image, 1 << 20, ec);
    fs::create_symlink(image, root / "dev" / "sda", ec);
    machineDisk = umockdev_ioctl_base_new();
    g_signal_connect(machineDisk, "handle-ioctl", G_CALLBACK(RefuseIoctl), nullptr);
    // The handler keeps the address of a member, so the SharedTestbed must stay where it is in
    // memory. TheTestbed creates it on the heap and does not move the object.
    g_signal_connect(machineDisk, "client-connected", G_CALLBACK(CountOpen), &machineDiskOpens);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, "/dev/sda", machineDisk, &error)) {
        ADD_FAILURE() << "cannot attach /dev/sda: " << TakeError(error);
    }
    const std::string scsi = "/devices/0:0:0:0";
    (void)AddRecord({scsi,
                     "scsi",
                     {{"type", "0"}, {"vendor", "ATA"}, {"model", "Machine"}},
                     {},
                     {},
                     {{"DEVTYPE", "scsi_device"}}});
    // A real SCSI device has a scsi_device folder below its own, repeating its address. It is made
    // by hand here, after the record has created the device.
    fs::create_directories(sys / "devices" / "0:0:0:0" / "scsi_device" / "0:0:0:0", ec);
    (void)AddRecord({scsi + "/sda",
                     "block",
                     {{"dev", "8:0"}, {"removable", "0"}, {"ro", "0"}, {"size", "2048"}},
                     {},
                     {{"device", ".."}},
                     {{"DEVNAME", "/dev/sda"}, {"DEVTYPE", "disk"}}});
}

static void RemoveTestbedFolder();

SharedTestbed* TheTestbed(std::string* error) {
    static std::mutex mutex;
    static SharedTestbed* bed = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    // The first outcome is final: later calls return the same bed, or null with the same reason,
    // and do not try again.
    if (bed || !failure.empty()) {
        *error = failure;
        return bed;
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (!testbed) {
        failure = "umockdev cannot make a testbed";
        *error = failure;
        return nullptr;
    }
    auto made = std::make_unique<SharedTestbed>();
    made->testbed = testbed;
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    gchar* sys = umockdev_testbed_get_sys_dir(testbed);
    made->root = root;
    made->sys = sys;
    // Both strings were copied into paths above, and the getters hand over ownership of the
    // originals.
    g_free(root);
    g_free(sys);
    if (!PreloadActive(made->sys)) {
        failure =
            "umockdev's preload library is not active: run under umockdev-wrapper (with the "
            "sanitizer runtime first in LD_PRELOAD)";
        *error = failure;
        g_object_unref(testbed);
        return nullptr;
    }
    // The preload is in this process now; the tools the tests run (mtools, fsck.fat) are no
    // part of the testbed and run as they are, without it or the sanitizer runtime.
    ::unsetenv("LD_PRELOAD");
    std::error_code ec;
    // AddMachineDisk puts its sda link into this dev folder, so the folder must exist before that
    // call.
    fs::create_directories(made->root / "dev", ec);
    fs::create_directories(made->root / "proc" / "self", ec);
    // The two paths differ on purpose: emptyMedium gets an empty file just below, while nothing is
    // created at gone here.
    made->emptyMedium = made->root / "no-medium";
    made->gone = made->root / "gone";
    std::ofstream(made->emptyMedium).flush();
    std::ofstream(made->root / "proc" / "self" / "mountinfo").flush();
    made->AddRootHub();
    made->AddMachineDisk();
    // The testbed lives as long as the process; its folder goes at exit.
    bed = made.release();
    // Registered after the statics of TheTestbed were constructed, so at exit the handler runs
    // before they are destroyed and can still call TheTestbed.
    std::atexit(RemoveTestbedFolder);
    return bed;
}

static void RemoveTestbedFolder() {
    std::string unused;
    if (SharedTestbed* bed = TheTestbed(&unused)) {
        std::error_code ec;
        // The error-code form is used because an exception leaving an exit handler would terminate
        // the process.
        fs::remove_all(bed->root, ec);
    }
}

}  // namespace krtest::rig
