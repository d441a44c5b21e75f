#include "tests/support/umockdev/umockdev_player.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/usbdevice_fs.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "plat/clock.h"
#include "plat/hid.h"
#include "plat/usb_bulk.h"
#include "plat/volumes.h"
#include "sim/fat_volume_files.h"
#include "sim/sim_world.h"

namespace krtest {

namespace fs = std::filesystem;

namespace {

// The player's place on the machine: SCSI hosts are numbered from here (lower ones belong to
// the machine's own controllers), and the USB device sits on port 4 of bus 1.
constexpr int kFirstScsiHost = 6;
constexpr int kUsbBus = 1;
constexpr int kPlayerPort = 4;
// The first disk the player gets: sda is the machine's own disk.
constexpr int kFirstDiskIndex = 1;
// hidraw's character major is given out at run time; this is a usual one.
constexpr int kHidrawMajor = 247;
constexpr int kUsbMajor = 189;
// How often the watcher looks at the world (real time): a player back from a restart shows up
// within a fraction of a scaled second.
constexpr auto kWatchPeriod = std::chrono::microseconds(500);
// A hidraw write that the device never takes is given up by the kernel after the USB control
// time-out (5 s), on the process clock.
constexpr uint64_t kHidWriteTimeoutMs = 5000;
// Host status of the SCSI mid-layer for a command that timed out (include/scsi/scsi_status.h).
constexpr unsigned char kDidTimeOut = 0x03;
constexpr unsigned char kDriverSense = 0x08;
constexpr uint32_t kMbrSize = 512;
constexpr uint16_t kUsbHubClass = 0x09;

// --- naming, as the kernel does it ---

// sda, ..., sdz, sdaa, ... for disk index 0, 1, ...
std::string DiskName(int index) {
    std::string suffix;
    for (int n = index;; n = n / 26 - 1) {
        suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
        if (n < 26) {
            break;
        }
    }
    return "sd" + suffix;
}

// The sd driver's block majors: 8, then 65-71, then 128-135, 16 disks each.
std::pair<int, int> DiskNumbers(int index) {
    const int group = index / 16;
    const int major = group == 0 ? 8 : group < 8 ? 64 + group : 120 + group;
    return {major, (index % 16) * 16};
}

std::string DevText(int major, int minor) {
    return std::to_string(major) + ":" + std::to_string(minor);
}

// --- the MBR, as the kernel reads it ---

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct PartitionEntry {
    int number = 0;       // the slot, 1-4
    uint64_t start = 0;   // 512-byte sectors
    uint64_t length = 0;  // 512-byte sectors
};

// The primary partitions of an MBR on a disk of `capacity` 512-byte sectors. A sector without
// 55 AA, or one whose boot indicators are neither 0 nor 0x80 (a FAT boot sector without a
// table), holds none; a partition that starts beyond the disk is left out, one that runs over
// its end is cut there.
std::vector<PartitionEntry> ReadPartitions(const uint8_t* mbr, uint32_t sectorSize,
                                           uint64_t capacity) {
    std::vector<PartitionEntry> parts;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return parts;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t boot = mbr[446 + 16 * i];
        if (boot != 0 && boot != 0x80) {
            return {};
        }
    }
    const uint64_t scale = sectorSize / 512;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = mbr + 446 + 16 * i;
        const uint64_t start = uint64_t{Le32(e + 8)} * scale;
        uint64_t length = uint64_t{Le32(e + 12)} * scale;
        if (e[4] == 0 || length == 0 || start >= capacity) {
            continue;
        }
        length = std::min(length, capacity - start);
        parts.push_back({i + 1, start, length});
    }
    return parts;
}

struct BiosGeometry {
    unsigned heads = 0;
    unsigned sectors = 0;
    unsigned cylinders = 0;
};

// The geometry the SCSI disk driver reports (HDIO_GETGEO): the heads and sectors per track
// with which the partition table's last partition ends where its LBA fields say it does, else
// the standard mapping of at most 1024 cylinders and 62 sectors per track, else 64 heads and
// 32 sectors (255 and 63 on disks of 64 GiB and more).
BiosGeometry KernelGeometry(uint64_t capacity, const uint8_t* mbr) {
    BiosGeometry g;
    bool found = false;
    if (mbr && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        const uint8_t* largest = nullptr;
        int largestCylinder = -1;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* e = mbr + 446 + 16 * i;
            const int cylinder = e[7] + ((e[6] & 0xC0) << 2);
            if (e[4] != 0 && cylinder > largestCylinder) {
                largestCylinder = cylinder;
                largest = e;
            }
        }
        if (largest) {
            const uint64_t endHead = largest[5];
            const uint64_t endSector = largest[6] & 0x3F;
            const uint64_t endCylinder = static_cast<uint64_t>(largestCylinder);
            const uint64_t logicalEnd = uint64_t{Le32(largest + 8)} + Le32(largest + 12);
            const uint64_t tail = endHead * endSector + endSector;
            if (endSector != 0) {
                uint64_t cylinder = endCylinder;
                if (cylinder * (endHead + 1) * endSector + tail != logicalEnd &&
                    logicalEnd >= tail) {
                    // Beyond cylinder 1023 the CHS fields wrap: take the cylinder from the LBA.
                    cylinder = (logicalEnd - tail) / (endHead + 1) / endSector;
                }
                if (cylinder * (endHead + 1) * endSector + tail == logicalEnd) {
                    g.heads = static_cast<unsigned>(endHead + 1);
                    g.sectors = static_cast<unsigned>(endSector);
                    g.cylinders = static_cast<unsigned>(capacity / (g.heads * g.sectors));
                    found = true;
                }
            }
        }
    }
    bool failed = false;
    if (!found) {
        uint64_t cylinders = 1024;
        uint64_t sectors = 62;
        uint64_t divisor = cylinders * sectors;
        uint64_t heads = capacity / divisor;
        if (capacity % divisor) {
            ++heads;
            divisor = cylinders * heads;
            sectors = capacity / divisor;
            if (capacity % divisor) {
                ++sectors;
                divisor = heads * sectors;
                cylinders = capacity / divisor;
            }
        }
        failed = cylinders == 0;
        g = {static_cast<unsigned>(heads), static_cast<unsigned>(sectors),
             static_cast<unsigned>(cylinders)};
    }
    if (failed || g.heads > 255 || g.sectors > 63) {
        const bool large = (capacity >> 11) > 65534;
        g.heads = large ? 255 : 64;
        g.sectors = large ? 63 : 32;
        const uint64_t most = 65535ull * 63 * 255;
        g.cylinders =
            capacity > most ? 65535u : static_cast<unsigned>(capacity / (g.heads * g.sectors));
    }
    return g;
}

// --- USB descriptors ---

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

Bytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t deviceClass) {
    Bytes d = {18, 0x01};
    Put16(&d, 0x0200);  // USB 2.0
    d.insert(d.end(), {deviceClass, 0, deviceClass == kUsbHubClass ? uint8_t{1} : uint8_t{0}, 64});
    Put16(&d, vendor);
    Put16(&d, product);
    Put16(&d, 0x0001);
    d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration
    return d;
}

struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // 2 bulk, 3 interrupt
    uint16_t maxPacket;
    uint8_t interval;
};

// One configuration with one interface; `extra` goes between the interface and its endpoints
// (a HID descriptor).
Bytes ConfigDescriptor(uint8_t interfaceClass, const std::vector<Endpoint>& endpoints,
                       const Bytes& extra = {}) {
    Bytes body = {9, 0x04, 0, 0, static_cast<uint8_t>(endpoints.size()), interfaceClass, 0, 0, 0};
    body.insert(body.end(), extra.begin(), extra.end());
    for (const Endpoint& e : endpoints) {
        body.insert(body.end(), {7, 0x05, e.address, e.attributes});
        Put16(&body, e.maxPacket);
        body.push_back(e.interval);
    }
    Bytes c = {9, 0x02};
    Put16(&c, static_cast<uint16_t>(9 + body.size()));
    c.insert(c.end(), {1, 1, 0, 0x80, 50});  // one interface, configuration 1, bus powered
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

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

// A GError's text, freed.
std::string TakeError(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

std::string UsbNodeName(int address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", kUsbBus, address);
    return text;
}

// True when the umockdev preload answers for /sys: a file made in the testbed's sys folder is
// seen under /sys.
bool PreloadActive(const fs::path& sys) {
    const fs::path marker = sys / "krvx-testbed-marker";
    std::ofstream(marker).flush();
    const bool seen = ::access("/sys/krvx-testbed-marker", F_OK) == 0;
    std::error_code ec;
    fs::remove(marker, ec);
    return seen;
}

// One device as the testbed is given it: its path under /sys, attributes (text and binary),
// links and udev properties.
using Pairs = std::vector<std::pair<std::string, std::string>>;
struct DeviceRecord {
    std::string path;  // "/devices/usb1/1-4"
    std::string subsystem;
    Pairs attributes;
    std::vector<std::pair<std::string, Bytes>> binary;
    Pairs links;
    Pairs properties;
};

constexpr const char* kRootHubPath = "/devices/usb1";

// The one testbed of the process. libmtp keeps one libusb context for the life of the
// process, and its list of devices follows the uevents of the testbed that existed when it
// started: so every player of a test program lives in this testbed, one after the other.
struct SharedTestbed {
    UMockdevTestbed* testbed = nullptr;
    fs::path root;
    fs::path sys;
    fs::path emptyMedium;  // what a LUN without a medium leads to
    fs::path gone;         // what the node of a device that went away leads to (nothing)
    bool inUse = false;
    // Names and numbers go on from player to player, as they do on a machine.
    int scsiHost = kFirstScsiHost - 1;
    int nextDisk = kFirstDiskIndex;
    int nextUsbAddress = 2;  // 1 is the root hub
    int nextHidraw = 0;
    int nextHidSequence = 1;
    std::atomic<int> machineDiskOpens{0};
    UMockdevIoctlBase* machineDisk = nullptr;

    // Adds one device with everything sysfs shows of it before its "add" uevent goes out, so
    // that a listener (libusb's hotplug monitor) never reads a device without its attributes.
    // Returns its sysfs path ("/sys/devices/..."), empty when the testbed refuses it.
    std::string AddRecord(const DeviceRecord& r) {
        std::string text = "P: " + r.path + "\nE: SUBSYSTEM=" + r.subsystem + "\n";
        for (const auto& [name, value] : r.properties) {
            text += "E: " + name + "=" + value + "\n";
        }
        for (const auto& [name, value] : r.attributes) {
            text += "A: " + name + "=" + value + "\n";
        }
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

    void AddMachineDisk();

    // The machine's USB root hub on bus 1; its node is a plain file nothing opens.
    void AddRootHub() {
        Bytes descriptors = DeviceDescriptor(0x1D6B, 0x0002, kUsbHubClass);
        const Bytes config = ConfigDescriptor(kUsbHubClass, {{0x81, 3, 4, 12}});
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        std::error_code ec;
        fs::create_directories(root / "dev" / "bus" / "usb" / "001", ec);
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
};

gboolean RefuseIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

void CountOpen(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    ++*static_cast<std::atomic<int>*>(data);
}

// The machine's own disk: a fixed SCSI disk sda of 1 MiB. Its node counts every open, so that
// a test sees whether anything reached for a disk that is not the player's.
void SharedTestbed::AddMachineDisk() {
    const fs::path image = root / "machine-disk.img";
    std::ofstream(image).flush();
    std::error_code ec;
    fs::resize_file(image, 1 << 20, ec);
    fs::create_symlink(image, root / "dev" / "sda", ec);
    machineDisk = umockdev_ioctl_base_new();
    g_signal_connect(machineDisk, "handle-ioctl", G_CALLBACK(RefuseIoctl), nullptr);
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
    fs::create_directories(sys / "devices" / "0:0:0:0" / "scsi_device" / "0:0:0:0", ec);
    (void)AddRecord({scsi + "/sda",
                     "block",
                     {{"dev", "8:0"}, {"removable", "0"}, {"ro", "0"}, {"size", "2048"}},
                     {},
                     {{"device", ".."}},
                     {{"DEVNAME", "/dev/sda"}, {"DEVTYPE", "disk"}}});
}

void RemoveTestbedFolder();

SharedTestbed* TheTestbed(std::string* error) {
    static std::mutex mutex;
    static SharedTestbed* bed = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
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
    fs::create_directories(made->root / "dev", ec);
    fs::create_directories(made->root / "proc" / "self", ec);
    made->emptyMedium = made->root / "no-medium";
    made->gone = made->root / "gone";
    std::ofstream(made->emptyMedium).flush();
    std::ofstream(made->root / "proc" / "self" / "mountinfo").flush();
    made->AddRootHub();
    made->AddMachineDisk();
    // The testbed lives as long as the process; its folder goes at exit.
    bed = made.release();
    std::atexit(RemoveTestbedFolder);
    return bed;
}

void RemoveTestbedFolder() {
    std::string unused;
    if (SharedTestbed* bed = TheTestbed(&unused)) {
        std::error_code ec;
        fs::remove_all(bed->root, ec);
    }
}

}  // namespace

// --- the rig ---

struct UmockdevPlayer::Impl {
    enum class NodeKind { Disk, Usb, Hidraw };

    // One node with an ioctl handler. A node outlives its device: a program that still holds
    // it open gets ENODEV, as from a device that went away.
    struct Node : std::enable_shared_from_this<Node> {
        NodeKind kind = NodeKind::Disk;
        Impl* impl = nullptr;
        std::string devnode;  // "/dev/sdb"
        int lun = 0;
        uint32_t generation = 0;  // the player's appearance it belongs to
        bool recovery = false;    // a USB node of the recovery-class device
        std::atomic<bool> gone{false};
        UMockdevIoctlBase* handler = nullptr;
        // Per open file: the simulated device file that takes its writes, and for usbfs the
        // URBs submitted and not yet reaped.
        struct Urb {
            UMockdevIoctlData* data = nullptr;  // the client's urb, resolved at submit
            gulong address = 0;
            bool done = false;
            int status = 0;
            int actual = 0;
        };
        struct Client {
            std::unique_ptr<plat::DeviceFile> file;
            std::unique_ptr<plat::HidDeviceFile> hidFile;
            std::list<std::shared_ptr<Urb>> urbs;  // in submit order
        };
        std::mutex mutex;
        std::map<UMockdevIoctlClient*, Client> clients;
        fs::path file;  // a disk's LUN file now (under `mutex`)
    };

    struct Partition {
        std::string name;
        std::string syspath;
        uint64_t start = 0;  // 512-byte sectors
    };

    struct Disk {
        int lun = 0;
        std::string name;
        std::string syspath;
        std::string scsiPath;
        fs::path file;  // the LUN's file the node leads to
        uint64_t sizeBytes = 0;
        std::vector<Partition> partitions;
        std::shared_ptr<Node> node;
    };

    struct UsbDevice {
        uint32_t generation = 0;
        bool hid = false;
        std::string syspath;
        std::string devnode;
        std::vector<std::string> extraNodes;  // the hidraw node
        std::shared_ptr<Node> node;
        std::shared_ptr<Node> hidraw;
    };

    sim::SimWorld* world = nullptr;
    SharedTestbed* bed = nullptr;
    UMockdevTestbed* testbed = nullptr;  // bed's
    fs::path root;
    fs::path sys;

    std::mutex syncMutex;  // the mirrored state and every change to the testbed
    bool stopping = false;
    uint32_t mscGeneration = 0;
    std::map<int, Disk> disks;  // by LUN
    std::optional<UsbDevice> usb;
    std::vector<std::shared_ptr<Node>> nodes;  // every node this player attached

    // The player's mounts the testbed's mountinfo lists.
    struct Mount {
        std::string point;
        std::string dev;   // "8:17"
        std::string name;  // "sdb1"
    };
    std::vector<Mount> mounts;

    // Writes the testbed's mountinfo: the player's listed mounts that are still mount points
    // in the process's real table (/proc/<pid>, which the testbed does not hold).
    void WriteMountInfoLocked() {
        if (mounts.empty()) {
            return;
        }
        std::ifstream real("/proc/" + std::to_string(::getpid()) + "/mountinfo");
        std::vector<std::string> points;
        for (std::string line; std::getline(real, line);) {
            std::istringstream fields(line);
            std::string id, parent, dev, at, point;
            if (fields >> id >> parent >> dev >> at >> point) {
                points.push_back(point);
            }
        }
        const size_t before = mounts.size();
        std::erase_if(mounts, [&](const Mount& m) {
            return std::find(points.begin(), points.end(), m.point) == points.end();
        });
        if (mounts.size() == before && !mountsChanged) {
            return;
        }
        mountsChanged = false;
        // Written beside and renamed over, so that a reader never sees half a table.
        std::ostringstream text;
        int id = 100;
        for (const Mount& m : mounts) {
            text << id++ << " 1 " << m.dev << " / " << m.point << " rw,relatime - vfat /dev/"
                 << m.name << " rw\n";
        }
        const fs::path table = root / "proc" / "self" / "mountinfo";
        std::ofstream(table.string() + ".new") << text.str();
        std::error_code ec;
        fs::rename(table.string() + ".new", table, ec);
    }
    bool mountsChanged = false;

    std::mutex countMutex;
    Counts counts;
    int machineDiskOpensBefore = 0;

    // Threads that answer requests off the handler thread: idle ones wait for work, and a new
    // one starts when all are busy (a slow command must not hold up the next request).
    std::mutex workMutex;
    std::condition_variable workWake;
    std::deque<std::function<void()>> work;
    std::vector<std::thread> workers;
    int idleWorkers = 0;
    bool stopWorkers = false;

    std::thread watcher;
    std::atomic<bool> stopWatcher{false};

    ~Impl() { Shutdown(); }

    // Stops following the world, waits for every answer in flight and takes the player's
    // devices out of the testbed (the testbed stays for the next player of the process).
    void Shutdown() {
        stopWatcher = true;
        if (watcher.joinable()) {
            watcher.join();
        }
        {
            std::lock_guard<std::mutex> lock(syncMutex);
            stopping = true;
        }
        {
            std::lock_guard<std::mutex> lock(workMutex);
            stopWorkers = true;  // what is queued still runs
        }
        workWake.notify_all();
        for (std::thread& t : workers) {
            t.join();
        }
        workers.clear();
        if (!testbed) {
            return;
        }
        std::lock_guard<std::mutex> lock(syncMutex);
        for (auto& [lun, d] : disks) {
            RemoveDisk(&d);
        }
        disks.clear();
        if (usb) {
            RemoveUsb();
        }
        for (const auto& node : nodes) {
            GError* error = nullptr;
            if (!umockdev_testbed_detach_ioctl(testbed, node->devnode.c_str(), &error)) {
                g_clear_error(&error);  // nothing left to answer anyway
            }
            std::lock_guard<std::mutex> nodeLock(node->mutex);
            for (auto& [client, state] : node->clients) {
                for (auto& urb : state.urbs) {
                    g_object_unref(urb->data);
                }
            }
            node->clients.clear();
            g_object_unref(node->handler);
        }
        nodes.clear();
        testbed = nullptr;
    }

    void Count(int Counts::*field) {
        std::lock_guard<std::mutex> lock(countMutex);
        ++(counts.*field);
    }

    void Spawn(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(workMutex);
            work.push_back(std::move(task));
            if (static_cast<size_t>(idleWorkers) < work.size()) {
                workers.emplace_back([this] { Work(); });
            }
        }
        workWake.notify_one();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(workMutex);
        for (;;) {
            ++idleWorkers;
            workWake.wait(lock, [this] { return stopWorkers || !work.empty(); });
            --idleWorkers;
            if (work.empty()) {
                return;  // stopping, and nothing left
            }
            std::function<void()> task = std::move(work.front());
            work.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // --- the testbed ---

    fs::path SysPath(const std::string& syspath) const {
        // add_device answers "/sys/devices/..."; the files are under the testbed's sys folder.
        return sys / fs::path(syspath).lexically_relative("/sys");
    }

    void Replace(const fs::path& link, const fs::path& target) {
        std::error_code ec;
        const fs::path temporary = link.string() + ".new";
        fs::remove(temporary, ec);
        fs::create_symlink(target, temporary, ec);
        fs::rename(temporary, link, ec);
    }

    // A node that is gone stays a dangling link in the testbed, so that an open of it fails
    // instead of falling through to the machine's own /dev.
    void Bury(const std::string& devnode) { Replace(root / devnode.substr(1), bed->gone); }

    std::shared_ptr<Node> Attach(NodeKind kind, const std::string& devnode, int lun,
                                 uint32_t generation, bool recovery);

    std::string AddRecord(const DeviceRecord& r) { return bed->AddRecord(r); }

    void RemoveDevice(const std::string& syspath) {
        if (syspath.empty()) {
            return;
        }
        umockdev_testbed_remove_device(testbed, syspath.c_str());
        // The testbed leaves the device's links in the bus, class and block folders behind;
        // a name that comes back (the USB device on the same port) needs them gone.
        std::error_code ec;
        std::vector<fs::path> folders = {sys / "block", sys / "dev" / "block",
                                         sys / "dev" / "char"};
        for (const char* kind : {"bus", "class"}) {
            for (const auto& e : fs::directory_iterator(sys / kind, ec)) {
                folders.push_back(std::string(kind) == "bus" ? e.path() / "devices" : e.path());
            }
        }
        for (const fs::path& folder : folders) {
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                if (e.is_symlink(ec) && !fs::exists(e.path(), ec)) {
                    fs::remove(e.path(), ec);
                }
            }
        }
    }

    // --- mass storage ---

    std::optional<sim::Drive> DriveOf(int lun) { return world->Player().DataDriveOfLun(lun); }

    fs::path FileOf(int lun) {
        const fs::path file = world->DataDriveFile(lun);
        return file.empty() ? bed->emptyMedium : file;
    }

    void Lead(Disk* d, const fs::path& file) {
        d->file = file;
        Replace(root / "dev" / d->name, file);
        if (d->node) {
            std::lock_guard<std::mutex> lock(d->node->mutex);
            d->node->file = file;
        }
    }

    void AddDisk(int lun, uint32_t generation) {
        Disk d;
        d.lun = lun;
        const int index = bed->nextDisk++;
        d.name = DiskName(index);
        const auto [major, minor] = DiskNumbers(index);
        const std::string address = std::to_string(bed->scsiHost) + ":0:0:" + std::to_string(lun);
        const sim::PlayerState state = world->Player().State();
        const sim::Inquiry& inquiry = state.mode == sim::Mode::Updater
                                          ? state.identity.updaterInquiry
                                          : state.identity.playerInquiry;
        // The node first: a program that sees the disk in sysfs must never open a /dev/sdX
        // that is not in the testbed (it would be the machine's own).
        d.node = Attach(NodeKind::Disk, "/dev/" + d.name, lun, generation, false);
        Lead(&d, FileOf(lun));
        const std::string scsiDevice = "/devices/" + address;
        d.scsiPath = AddRecord({scsiDevice,
                                "scsi",
                                {{"type", "0"},
                                 {"vendor", inquiry.vendor},
                                 {"model", inquiry.product},
                                 {"rev", inquiry.revision}},
                                {},
                                {},
                                {{"DEVTYPE", "scsi_device"}}});
        std::error_code ec;
        fs::create_directories(SysPath(d.scsiPath) / "scsi_device" / address, ec);
        const auto drive = DriveOf(lun);
        d.sizeBytes = drive ? drive->sizeBytes : 0;
        d.syspath = AddRecord({scsiDevice + "/" + d.name,
                               "block",
                               {{"dev", DevText(major, minor)},
                                {"removable", "1"},
                                {"ro", "0"},
                                {"size", std::to_string(d.sizeBytes / 512)}},
                               {},
                               {{"device", ".."}},
                               {{"DEVNAME", "/dev/" + d.name},
                                {"DEVTYPE", "disk"},
                                {"MAJOR", std::to_string(major)},
                                {"MINOR", std::to_string(minor)}}});
        ScanPartitions(&d);
        disks[lun] = std::move(d);
    }

    void RemoveDisk(Disk* d) {
        d->node->gone = true;
        RemoveDevice(d->scsiPath);  // its disk and partitions with it
        for (const Partition& p : d->partitions) {
            Bury("/dev/" + p.name);
        }
        Bury("/dev/" + d->name);
    }

    // The partitions the MBR on the LUN describes now, as the kernel's scan finds them. They
    // are written straight into the disk's folder: the testbed would list them in /sys/block
    // too, where the kernel lists only disks.
    void ScanPartitions(Disk* d) {
        std::error_code ec;
        for (const Partition& p : d->partitions) {
            fs::remove_all(SysPath(p.syspath), ec);
            fs::remove(sys / "class" / "block" / p.name, ec);
            Bury("/dev/" + p.name);
        }
        d->partitions.clear();
        uint8_t mbr[kMbrSize] = {};
        const auto drive = DriveOf(d->lun);
        std::ifstream in(d->file, std::ios::binary);
        if (!drive || !in.read(reinterpret_cast<char*>(mbr), sizeof mbr)) {
            return;
        }
        const auto [major, minor] = DiskNumbers(IndexOf(d->name));
        for (const PartitionEntry& e :
             ReadPartitions(mbr, drive->sectorSize, drive->sizeBytes / 512)) {
            Partition p;
            p.name = d->name + std::to_string(e.number);
            p.syspath = d->syspath + "/" + p.name;
            p.start = e.start;
            // Nothing here opens a partition node; one that is opened must not reach the
            // machine's own.
            Bury("/dev/" + p.name);
            const fs::path folder = SysPath(p.syspath);
            fs::create_directories(folder, ec);
            const std::string dev = DevText(major, minor + e.number);
            std::ofstream(folder / "dev") << dev << "\n";
            std::ofstream(folder / "partition") << e.number << "\n";
            std::ofstream(folder / "start") << e.start << "\n";
            std::ofstream(folder / "size") << e.length << "\n";
            std::ofstream(folder / "uevent")
                << "MAJOR=" << major << "\nMINOR=" << minor + e.number << "\nDEVNAME=" << p.name
                << "\nDEVTYPE=partition\nPARTN=" << e.number << "\n";
            fs::create_symlink(fs::relative(sys / "class" / "block", folder), folder / "subsystem",
                               ec);
            fs::create_symlink(fs::relative(folder, sys / "class" / "block"),
                               sys / "class" / "block" / p.name, ec);
            d->partitions.push_back(p);
        }
    }

    static int IndexOf(const std::string& name) {
        int index = -1;
        for (size_t i = 2; i < name.size(); ++i) {
            index = (index + 1) * 26 + (name[i] - 'a');
        }
        return index;
    }

    // A LUN whose medium changed (an allocation gave it a new size and new bytes): the node
    // leads to its new file, and the partitions are read again, as the kernel does when a
    // removable disk reports a medium change.
    void RefreshDisk(Disk* d) {
        const fs::path file = FileOf(d->lun);
        const auto drive = DriveOf(d->lun);
        const uint64_t size = drive ? drive->sizeBytes : 0;
        if (file == d->file && size == d->sizeBytes) {
            return;
        }
        d->sizeBytes = size;
        umockdev_testbed_set_attribute(testbed, d->syspath.c_str(), "size",
                                       std::to_string(size / 512).c_str());
        Lead(d, file);
        ScanPartitions(d);
    }

    // --- USB ---

    void AddUsb(bool hid, uint32_t generation) {
        const sim::PlayerState state = world->Player().State();
        const uint16_t vendor = state.identity.usbVendorId;
        const uint16_t product =
            hid ? state.identity.hidProductId : state.identity.recoveryProductId;
        const int address = bed->nextUsbAddress++;
        UsbDevice u;
        u.generation = generation;
        u.hid = hid;
        u.devnode = UsbNodeName(address);
        Bytes descriptors = DeviceDescriptor(vendor, product, 0);
        const Bytes report = HidReportDescriptor(sim::SimHidBus::kDefaultReportLength - 1);
        const Bytes config = hid ? ConfigDescriptor(0x03, {{0x81, 3, 64, 1}, {0x01, 3, 64, 1}},
                                                    {9, 0x21, 0x11, 0x01, 0, 1, 0x22,
                                                     static_cast<uint8_t>(report.size()),
                                                     static_cast<uint8_t>(report.size() >> 8)})
                                 : ConfigDescriptor(0xFF, {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}});
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        char number[8];
        std::snprintf(number, sizeof number, "%03d", address);
        const std::string sysname = std::to_string(kUsbBus) + "-" + std::to_string(kPlayerPort);
        std::ofstream(root / u.devnode.substr(1)).flush();
        u.node = Attach(NodeKind::Usb, u.devnode, 0, generation, !hid);
        const std::string device = std::string(kRootHubPath) + "/" + sysname;
        if (hid) {
            // The HID side first (it is only read when asked), then the USB device whose
            // uevent announces the player.
            const std::string name = "hidraw" + std::to_string(bed->nextHidraw++);
            std::ofstream(root / "dev" / name).flush();
            u.hidraw = Attach(NodeKind::Hidraw, "/dev/" + name, 0, generation, false);
            u.extraNodes.push_back("/dev/" + name);
        }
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
            (void)AddRecord(
                {hidDevice,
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
        usb = std::move(u);
    }

    void RemoveUsb() {
        usb->node->gone = true;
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

    // --- following the world ---

    void SyncLocked() {
        if (stopping) {
            return;
        }
        WriteMountInfoLocked();
        sim::SimPlayer& player = world->Player();
        const uint32_t generation = player.Generation();
        const bool msc = player.IsMscAttached();
        const int luns = msc ? player.LunCount() : 0;
        bool replaced = false;
        if (!disks.empty() && (!msc || generation != mscGeneration)) {
            for (auto& [lun, d] : disks) {
                RemoveDisk(&d);
            }
            disks.clear();
            replaced = true;
        }
        if (msc) {
            if (disks.empty()) {
                ++bed->scsiHost;  // a new attachment is a new SCSI host
                mscGeneration = generation;
            }
            for (auto it = disks.begin(); it != disks.end();) {
                if (it->first >= luns) {
                    RemoveDisk(&it->second);
                    it = disks.erase(it);
                } else {
                    RefreshDisk(&it->second);
                    ++it;
                }
            }
            for (int lun = 0; lun < luns; ++lun) {
                if (!disks.count(lun)) {
                    AddDisk(lun, generation);
                }
            }
        }
        sim::RecoveryRom& rom = world->Rom();
        const bool waiting = rom.IsWaitingForImage();
        const bool overHid = waiting && rom.RecoversOverHid();
        if (usb && (!waiting || overHid != usb->hid || usb->generation != generation)) {
            RemoveUsb();
            replaced = true;
        }
        if (waiting && !usb) {
            AddUsb(overHid, generation);
        }
        if (replaced) {
            Count(&Counts::reenumerations);
        }
    }

    void Sync() {
        std::lock_guard<std::mutex> lock(syncMutex);
        SyncLocked();
    }

    // --- answering the nodes ---

    static void Complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
    }

    // The `size` bytes the ioctl's argument points at (a reference to release); null, with the
    // ioctl answered EFAULT, when the caller's memory cannot be read.
    static UMockdevIoctlData* ResolveArgument(UMockdevIoctlClient* client, size_t size) {
        GError* error = nullptr;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (!out) {
            g_clear_error(&error);
            Complete(client, -1, EFAULT);
        }
        return out;
    }

    // Answers an ioctl whose argument points at `size` bytes with `value`.
    static void Answer(UMockdevIoctlClient* client, const void* value, size_t size) {
        UMockdevIoctlData* out = ResolveArgument(client, size);
        if (!out) {
            return;
        }
        std::memcpy(out->data, value, size);
        Complete(client, 0, 0);
        g_object_unref(out);
    }

    bool DiskIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void SgIo(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    bool UsbIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void SubmitUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void ReapUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void DiscardUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    bool HidrawWrite(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
};

namespace {

using Impl = UmockdevPlayer::Impl;

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    const auto node = raw->shared_from_this();
    switch (node->kind) {
        case Impl::NodeKind::Disk:
            return raw->impl->DiskIoctl(node, client);
        case Impl::NodeKind::Usb:
            return raw->impl->UsbIoctl(node, client);
        case Impl::NodeKind::Hidraw:
            // hidraw's own ioctls (report descriptor, raw info) are read from sysfs here.
            Impl::Complete(client, -1, ENOTTY);
            return TRUE;
    }
    return FALSE;
}

gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    const auto node = raw->shared_from_this();
    if (node->kind != Impl::NodeKind::Hidraw) {
        Impl::Complete(client, -1, EINVAL);
        return TRUE;
    }
    return raw->impl->HidrawWrite(node, client);
}

gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    // Nothing here is read through read(): the ROM sends no input reports.
    Impl::Complete(client, -1, EAGAIN);
    return TRUE;
}

void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* raw = static_cast<Impl::Node*>(data);
    std::lock_guard<std::mutex> lock(raw->mutex);
    auto it = raw->clients.find(client);
    if (it == raw->clients.end()) {
        return;
    }
    for (auto& urb : it->second.urbs) {
        g_object_unref(urb->data);
    }
    raw->clients.erase(it);
}

}  // namespace

std::shared_ptr<Impl::Node> Impl::Attach(NodeKind kind, const std::string& devnode, int lun,
                                         uint32_t generation, bool recovery) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->impl = this;
    node->devnode = devnode;
    node->lun = lun;
    node->generation = generation;
    node->recovery = recovery;
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(OnIoctl), node.get());
    g_signal_connect(node->handler, "handle-write", G_CALLBACK(OnWrite), node.get());
    g_signal_connect(node->handler, "handle-read", G_CALLBACK(OnRead), node.get());
    g_signal_connect(node->handler, "client-vanished", G_CALLBACK(OnVanished), node.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), node->handler, &error)) {
        ADD_FAILURE_AT(__FILE__, __LINE__)
            << "cannot attach " << devnode << ": " << TakeError(error);
    }
    nodes.push_back(node);
    return node;
}

// --- the disk ---

bool Impl::DiskIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request == SG_IO) {
        Count(&Counts::sgIo);
        SgIo(node, client);
        return TRUE;
    }
    Count(&Counts::blockIoctls);
    if (node->gone) {
        Complete(client, -1, ENODEV);
        return TRUE;
    }
    const auto drive = DriveOf(node->lun);
    const uint32_t sectorSize = drive ? drive->sectorSize : 512;
    const uint64_t bytes = drive ? drive->sizeBytes : 0;
    switch (request) {
        case BLKSSZGET: {
            const int size = static_cast<int>(sectorSize);
            Answer(client, &size, sizeof size);
            return TRUE;
        }
        case BLKGETSIZE64: {
            Answer(client, &bytes, sizeof bytes);
            return TRUE;
        }
        case BLKGETSIZE: {
            const unsigned long sectors = bytes / 512;
            Answer(client, &sectors, sizeof sectors);
            return TRUE;
        }
        case BLKROGET: {
            const int readOnly = 0;
            Answer(client, &readOnly, sizeof readOnly);
            return TRUE;
        }
        case HDIO_GETGEO: {
            uint8_t mbr[kMbrSize] = {};
            fs::path file;
            {
                std::lock_guard<std::mutex> lock(node->mutex);
                file = node->file;
            }
            std::ifstream in(file, std::ios::binary);
            if (!in.read(reinterpret_cast<char*>(mbr), sizeof mbr)) {
                std::memset(mbr, 0, sizeof mbr);
            }
            const BiosGeometry g = KernelGeometry(bytes / 512, mbr);
            hd_geometry geometry{};
            geometry.heads = static_cast<unsigned char>(g.heads);
            geometry.sectors = static_cast<unsigned char>(g.sectors);
            geometry.cylinders = static_cast<unsigned short>(g.cylinders);
            geometry.start = 0;  // the whole disk
            Answer(client, &geometry, sizeof geometry);
            return TRUE;
        }
        case BLKRRPART: {
            Count(&Counts::partitionScans);
            g_object_ref(client);
            Spawn([this, node, client] {
                {
                    std::lock_guard<std::mutex> lock(syncMutex);
                    auto it = disks.find(node->lun);
                    if (!stopping && !node->gone && it != disks.end() && it->second.node == node) {
                        ScanPartitions(&it->second);
                    }
                }
                Complete(client, node->gone ? -1 : 0, node->gone ? ENODEV : 0);
                g_object_unref(client);
            });
            return TRUE;
        }
        case BLKFLSBUF:
            Complete(client, 0, 0);  // nothing is cached between the node and the LUN's file
            return TRUE;
        default:
            Complete(client, -1, ENOTTY);
            return TRUE;
    }
}

void Impl::SgIo(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* header = ResolveArgument(client, sizeof(sg_io_hdr_t));
    if (!header) {
        return;
    }
    GError* error = nullptr;
    auto* h = reinterpret_cast<sg_io_hdr_t*>(header->data);
    if (h->interface_id != 'S' || h->iovec_count != 0 || h->cmd_len < 6 || h->cmd_len > 16) {
        g_object_unref(header);
        Complete(client, -1, EINVAL);
        return;
    }
    UMockdevIoctlData* cdb =
        umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr_t, cmdp), h->cmd_len, &error);
    UMockdevIoctlData* data = nullptr;
    const bool moves =
        h->dxfer_len != 0 && h->dxferp != nullptr &&
        (h->dxfer_direction == SG_DXFER_TO_DEV || h->dxfer_direction == SG_DXFER_FROM_DEV);
    if (cdb && moves) {
        data = umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr_t, dxferp), h->dxfer_len,
                                           &error);
    }
    UMockdevIoctlData* sense = nullptr;
    if (cdb && (!moves || data) && h->mx_sb_len != 0 && h->sbp != nullptr) {
        sense =
            umockdev_ioctl_data_resolve(header, offsetof(sg_io_hdr_t, sbp), h->mx_sb_len, &error);
    }
    if (!cdb || (moves && !data) || (h->mx_sb_len != 0 && h->sbp != nullptr && !sense)) {
        g_clear_error(&error);
        for (UMockdevIoctlData* d : {cdb, data, sense, header}) {
            if (d) {
                g_object_unref(d);
            }
        }
        Complete(client, -1, EFAULT);
        return;
    }
    g_object_ref(client);
    // The command runs off the testbed's handler thread: it may take the player's time.
    Spawn([this, node, client, header, cdb, data, sense] {
        auto* hdr = reinterpret_cast<sg_io_hdr_t*>(header->data);
        plat::ScsiRequest request;
        request.cdb = cdb->data;
        request.cdbLength = hdr->cmd_len;
        request.direction = !data                                     ? plat::DataDirection::None
                            : hdr->dxfer_direction == SG_DXFER_TO_DEV ? plat::DataDirection::Out
                                                                      : plat::DataDirection::In;
        request.data = data ? data->data : nullptr;
        request.dataLength = data ? hdr->dxfer_len : 0;
        request.timeoutSeconds = (hdr->timeout + 999) / 1000;
        plat::ScsiReply reply;
        sim::SimPlayer& player = world->Player();
        // A node of an earlier appearance of the player is a device that went away.
        const bool current = !node->gone && player.Generation() == node->generation;
        const plat::SysResult r =
            current ? player.Execute(node->lun, request, &reply) : plat::SysResult::Fail(ENODEV);
        Sync();  // a player that left with this command is gone when it returns
        long result = 0;
        int errorNumber = 0;
        hdr->status = 0;
        hdr->masked_status = 0;
        hdr->msg_status = 0;
        hdr->sb_len_wr = 0;
        hdr->host_status = 0;
        hdr->driver_status = 0;
        hdr->resid = 0;
        hdr->duration = 0;
        hdr->info = SG_INFO_OK;
        if (!r.ok && r.sysError == ETIMEDOUT) {
            hdr->host_status = kDidTimeOut;  // the mid-layer aborted the command
            hdr->info = SG_INFO_CHECK;
        } else if (!r.ok) {
            result = -1;
            errorNumber = r.sysError;
        } else {
            hdr->status = reply.status;
            hdr->resid = static_cast<int>(reply.residual);  // bytes the device never sent
            hdr->masked_status = static_cast<unsigned char>((reply.status >> 1) & 0x7F);
            if (reply.status != 0) {
                hdr->info = SG_INFO_CHECK;
            }
            if (sense && reply.senseLength != 0) {
                const size_t n = std::min<size_t>(reply.senseLength, hdr->mx_sb_len);
                std::memcpy(sense->data, reply.sense, n);
                hdr->sb_len_wr = static_cast<unsigned char>(n);
                hdr->driver_status = kDriverSense;
            }
        }
        Complete(client, result, errorNumber);
        for (UMockdevIoctlData* d : {cdb, data, sense, header}) {
            if (d) {
                g_object_unref(d);
            }
        }
        g_object_unref(client);
    });
}

// --- usbfs ---

bool Impl::UsbIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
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
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
            Complete(client, 0, 0);
            return TRUE;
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

void Impl::SubmitUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* urb = ResolveArgument(client, sizeof(usbdevfs_urb));
    if (!urb) {
        return;
    }
    GError* error = nullptr;
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
    const bool bulkOut = u->type == USBDEVFS_URB_TYPE_BULK && (u->endpoint & 0x80) == 0;
    if (!node->recovery || !bulkOut || u->buffer_length < 0) {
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
    Count(&Counts::urbs);
    auto record = std::make_shared<Node::Urb>();
    record->data = urb;
    record->address = urb->client_addr;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        Node::Client& state = node->clients[client];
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
                node->clients[client].urbs.remove(record);
                break;
            case plat::WriteOutcome::Status::TimedOut:
                break;  // in flight until discarded
            case plat::WriteOutcome::Status::Completed:
                record->done = true;
                record->actual = static_cast<int>(out.transferred);
                record->status = out.systemError == 0        ? 0
                                 : out.systemError == ENODEV ? -ENODEV
                                                             : -EPROTO;
                break;
        }
    }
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
        auto it = std::find_if(urbs.begin(), urbs.end(), [](const auto& u) { return u->done; });
        if (it != urbs.end()) {
            done = *it;
            urbs.erase(it);
        }
    }
    if (!done) {
        Complete(client, -1, node->gone ? ENODEV : EAGAIN);
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(done->data->data);
    u->status = done->status;
    u->actual_length = done->actual;
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (!slot || !umockdev_ioctl_data_set_ptr(slot, 0, done->data)) {
        g_clear_error(&error);
        Complete(client, -1, EFAULT);
    } else {
        Complete(client, 0, 0);
    }
    if (slot) {
        g_object_unref(slot);
    }
    g_object_unref(done->data);
}

void Impl::DiscardUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        for (auto& urb : node->clients[client].urbs) {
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

// --- hidraw ---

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

// --- the file access of the data volumes ---

namespace {

class RigVolumeFiles final : public plat::FileAccess {
public:
    RigVolumeFiles(Impl* impl, plat::FileAccess* host) : m_impl(impl), m_host(host) {}

    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        return m_host->OpenHostBase(base);
    }
    std::wstring HostBasePath() const override { return m_host->HostBasePath(); }

    plat::FsResult OpenVolume(wchar_t letter, std::unique_ptr<plat::VolumeFiles>* volume) override {
        const auto record = plat::CurrentVolumes().Resolve(letter);
        if (!record) {
            return plat::FsResult::kUnavailable;
        }
        // A mount of the volume node reads the file system where the kernel's partition
        // table puts that node: only the FAT volume found there can be had.
        std::optional<int> lun;
        std::optional<uint64_t> offset;
        {
            std::lock_guard<std::mutex> lock(m_impl->syncMutex);
            for (const auto& [n, d] : m_impl->disks) {
                if ("/dev/" + d.name != record->wholeDiskNode) {
                    continue;
                }
                lun = n;
                if (record->volumeNode == record->wholeDiskNode) {
                    offset = 0;
                }
                for (const auto& p : d.partitions) {
                    if ("/dev/" + p.name == record->volumeNode) {
                        offset = p.start * 512;
                    }
                }
            }
        }
        sim::FatVolume* fat = lun ? m_impl->world->DataVolume(*lun) : nullptr;
        if (!fat || offset != fat->ByteOffset()) {
            return plat::FsResult::kUnavailable;
        }
        sim::SimFileAccess access(m_host);
        access.AddVolume(letter, fat);
        return access.OpenVolume(letter, volume);
    }

private:
    Impl* m_impl;
    plat::FileAccess* m_host;
};

}  // namespace

// --- the public face ---

std::unique_ptr<UmockdevPlayer> UmockdevPlayer::Make(sim::SimWorld* world, std::string* error) {
    SharedTestbed* bed = TheTestbed(error);
    if (!bed) {
        return nullptr;
    }
    if (bed->inUse) {
        *error = "another player is in the testbed";
        return nullptr;
    }
    bed->inUse = true;
    auto impl = std::make_unique<Impl>();
    impl->world = world;
    impl->bed = bed;
    impl->testbed = bed->testbed;
    impl->root = bed->root;
    impl->sys = bed->sys;
    impl->machineDiskOpensBefore = bed->machineDiskOpens;
    {
        std::ofstream(bed->root / "proc" / "self" / "mountinfo").flush();
        impl->Sync();
    }
    Impl* raw = impl.get();
    impl->watcher = std::thread([raw] {
        while (!raw->stopWatcher) {
            raw->Sync();
            std::this_thread::sleep_for(kWatchPeriod);
        }
    });
    return std::unique_ptr<UmockdevPlayer>(new UmockdevPlayer(std::move(impl)));
}

UmockdevPlayer::UmockdevPlayer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

UmockdevPlayer::~UmockdevPlayer() {
    SharedTestbed* bed = m_impl->bed;
    m_impl.reset();
    bed->inUse = false;
}

void UmockdevPlayer::Sync() {
    m_impl->Sync();
}

std::string UmockdevPlayer::DiskOf(int lun) {
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    return it == m_impl->disks.end() ? std::string() : it->second.name;
}

std::optional<uint64_t> UmockdevPlayer::PartitionStart(int lun) {
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    if (it == m_impl->disks.end() || it->second.partitions.empty()) {
        return std::nullopt;
    }
    return it->second.partitions.front().start;
}

fs::path UmockdevPlayer::Root() const {
    return m_impl->root;
}

bool UmockdevPlayer::ListMount(int lun, int partition, const fs::path& point) {
    std::lock_guard<std::mutex> lock(m_impl->syncMutex);
    auto it = m_impl->disks.find(lun);
    if (it == m_impl->disks.end()) {
        return false;
    }
    const std::string name = it->second.name + std::to_string(partition);
    const auto p = std::find_if(it->second.partitions.begin(), it->second.partitions.end(),
                                [&](const Impl::Partition& q) { return q.name == name; });
    if (p == it->second.partitions.end()) {
        return false;
    }
    const auto [major, minor] = DiskNumbers(Impl::IndexOf(it->second.name));
    m_impl->mounts.push_back(
        {point.string(), std::to_string(major) + ":" + std::to_string(minor + partition), name});
    m_impl->mountsChanged = true;
    m_impl->WriteMountInfoLocked();
    return true;
}

UmockdevPlayer::Counts UmockdevPlayer::GetCounts() {
    std::lock_guard<std::mutex> lock(m_impl->countMutex);
    Counts counts = m_impl->counts;
    counts.machineDiskOpens = m_impl->bed->machineDiskOpens - m_impl->machineDiskOpensBefore;
    return counts;
}

std::unique_ptr<plat::FileAccess> UmockdevPlayer::VolumeFilesThrough(plat::FileAccess* host) {
    return std::make_unique<RigVolumeFiles>(m_impl.get(), host);
}

// --- the kernel's claims ---

int KernelClaims::Open(const char* path, int flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string disk = path;
    if ((flags & O_EXCL) && m_claims.count(disk)) {
        errno = EBUSY;
        return -1;
    }
    const int fd = plat::lnx::SysCalls::Open(path, flags);
    if (fd < 0) {
        return fd;
    }
    m_disks[fd] = disk;
    if (flags & O_EXCL) {
        m_claims[disk] = fd;
    }
    return fd;
}

int KernelClaims::Close(int fd) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_disks.find(fd);
        if (it != m_disks.end()) {
            auto claim = m_claims.find(it->second);
            if (claim != m_claims.end() && claim->second == fd) {
                m_claims.erase(claim);
            }
            m_disks.erase(it);
        }
    }
    return plat::lnx::SysCalls::Close(fd);
}

int KernelClaims::Ioctl(int fd, unsigned long request, void* arg) {
    if (request == BLKRRPART) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_disks.find(fd);
        if (it != m_disks.end()) {
            auto claim = m_claims.find(it->second);
            if (claim != m_claims.end() && claim->second != fd) {
                ++m_refused;
                errno = EBUSY;
                return -1;
            }
        }
    }
    return plat::lnx::SysCalls::Ioctl(fd, request, arg);
}

int KernelClaims::RefusedRescans() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

}  // namespace krtest
