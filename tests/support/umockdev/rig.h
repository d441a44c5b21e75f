#pragma once
// The parts of the umockdev rig (umockdev_player.h) that its files share: the one testbed of
// the process, the USB descriptors and names as the kernel makes them, and the rig's state.
// Each concern has its file: the testbed and the machine's own devices (testbed.cpp), following
// the world and answering nodes (umockdev_player.cpp), the disks (disk.cpp), usbfs (usbfs.cpp),
// hidraw (hidraw.cpp), the MTP player's USB function (mtp_usb.cpp) with its PTP responder
// (ptp_responder.h), the data volumes' files (volume_files.cpp), the kernel's claims
// (kernel_claims.cpp).
#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plat/hid.h"
#include "plat/usb_bulk.h"
#include "sim/sim_world.h"
#include "tests/support/umockdev/ptp_responder.h"
#include "tests/support/umockdev/umockdev_player.h"

namespace krtest {

namespace fs = std::filesystem;

namespace rig {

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
constexpr uint16_t kUsbHubClass = 0x09;
constexpr const char* kRootHubPath = "/devices/usb1";

using Bytes = std::vector<uint8_t>;

// --- names, as the kernel gives them ---

// sda, ..., sdz, sdaa, ... for disk index 0, 1, ...
std::string DiskName(int index);
// The sd driver's block major and first minor of a disk index.
std::pair<int, int> DiskNumbers(int index);
std::string DevText(int major, int minor);
std::string UsbNodeName(int address);
std::string Hex4(uint16_t v);
std::string Hex4Upper(uint16_t v);
// A GError's text, freed.
std::string TakeError(GError* error);

// --- USB descriptors ---

void Put16(Bytes* b, uint16_t v);
Bytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t deviceClass);

struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // 2 bulk, 3 interrupt
    uint16_t maxPacket;
    uint8_t interval;
};

// One configuration with one interface; `extra` goes between the interface and its endpoints
// (a HID descriptor).
Bytes ConfigDescriptor(uint8_t interfaceClass, const std::vector<Endpoint>& endpoints,
                       const Bytes& extra = {});

// --- the testbed ---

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
    std::string AddRecord(const DeviceRecord& r);
    // The machine's own fixed disk sda, whose node counts its opens.
    void AddMachineDisk();
    // The machine's USB root hub on bus 1; its node is a plain file nothing opens.
    void AddRootHub();
};

// The process's testbed, made on first use; null with the reason when it cannot be.
SharedTestbed* TheTestbed(std::string* error);

// What the player is on USB.
enum class UsbKind { Recovery, Hid, Mtp };

// The player's MTP function (mtp_usb.cpp): the string descriptors its control endpoint gives
// (index 0: the languages) and the PTP responder of its bulk pipes.
struct MtpFunction {
    Bytes descriptors;  // the device descriptor, then the configuration
    std::map<uint8_t, Bytes> strings;
    PtpResponder ptp;
};

}  // namespace rig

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
        uint32_t generation = 0;                // the player's appearance it belongs to
        bool recovery = false;                  // a USB node of the recovery-class device
        std::unique_ptr<rig::MtpFunction> mtp;  // a USB node of the MTP player (under `mutex`)
        std::atomic<bool> gone{false};
        UMockdevIoctlBase* handler = nullptr;
        // Per open file: the simulated device file that takes its writes, and for usbfs the
        // URBs submitted and not yet reaped.
        struct Urb {
            UMockdevIoctlData* data = nullptr;    // the client's urb, resolved at submit
            UMockdevIoctlData* buffer = nullptr;  // its buffer, kept for an answer to come
            gulong address = 0;
            uint8_t endpoint = 0;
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
        rig::UsbKind kind = rig::UsbKind::Recovery;
        std::string syspath;
        std::string devnode;
        std::vector<std::string> extraNodes;  // the hidraw node
        std::shared_ptr<Node> node;
        std::shared_ptr<Node> hidraw;
    };

    sim::SimWorld* world = nullptr;
    rig::SharedTestbed* bed = nullptr;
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

    void WriteMountInfoLocked();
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

    void Shutdown();

    void Count(int Counts::*field) {
        std::lock_guard<std::mutex> lock(countMutex);
        ++(counts.*field);
    }

    void Spawn(std::function<void()> task);

    void Work();

    // --- the testbed ---

    fs::path SysPath(const std::string& syspath) const {
        // add_device answers "/sys/devices/..."; the files are under the testbed's sys folder.
        return sys / fs::path(syspath).lexically_relative("/sys");
    }

    void Replace(const fs::path& link, const fs::path& target);

    // A node that is gone stays a dangling link in the testbed, so that an open of it fails
    // instead of falling through to the machine's own /dev.
    void Bury(const std::string& devnode) { Replace(root / devnode.substr(1), bed->gone); }

    std::shared_ptr<Node> Attach(NodeKind kind, const std::string& devnode, int lun,
                                 uint32_t generation, bool recovery);

    std::string AddRecord(const rig::DeviceRecord& r) { return bed->AddRecord(r); }

    void RemoveDevice(const std::string& syspath);

    // --- mass storage ---

    std::optional<sim::Drive> DriveOf(int lun) { return world->Player().DataDriveOfLun(lun); }

    fs::path FileOf(int lun);

    void Lead(Disk* d, const fs::path& file);

    void AddDisk(int lun, uint32_t generation);

    void RemoveDisk(Disk* d);

    void ScanPartitions(Disk* d);

    static int IndexOf(const std::string& name);

    void RefreshDisk(Disk* d);

    // --- USB ---

    void AddUsb(rig::UsbKind kind, uint32_t generation);
    // The HID parts of the ROM's device (hidraw.cpp).
    static rig::Bytes HidConfigDescriptor();
    void AttachHidraw(UsbDevice* u, uint32_t generation);
    void AddHidRecords(const UsbDevice& u, const std::string& device, const std::string& sysname,
                       uint16_t vendor, uint16_t product);

    void RemoveUsb();

    // --- following the world ---

    void SyncLocked();

    void Sync() {
        std::lock_guard<std::mutex> lock(syncMutex);
        SyncLocked();
    }

    // --- answering the nodes ---

    static void Complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
    }

    static UMockdevIoctlData* ResolveArgument(UMockdevIoctlClient* client, size_t size);

    static void Answer(UMockdevIoctlClient* client, const void* value, size_t size);

    bool DiskIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void SgIo(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    bool UsbIoctl(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void SubmitUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void ReapUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    void DiscardUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);
    bool HidrawWrite(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client);

    // --- the MTP player's USB function (mtp_usb.cpp) ---

    rig::Bytes MtpDescriptors() const;
    std::unique_ptr<rig::MtpFunction> MakeMtpFunction(uint32_t generation);
    // Whether the MTP device still sends an answer it gave before it left: the firmware
    // answers a reset before it restarts, so the host reads the answer first.
    bool MtpStillAnswering();
    // A URB to the MTP device; false when it is none of its endpoints' (EINVAL).
    bool SubmitMtpUrb(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client,
                      UMockdevIoctlData* urb, UMockdevIoctlData* buffer);
    // Hands what the device has to send to the IN URBs waiting for it (node lock held).
    static void FillInUrbs(Node* node);
    // The MTP device's answer on its control endpoint; false: it stalls.
    bool MtpControl(Node* node, const uint8_t* setup, rig::Bytes* answer);
    UmockdevPlayer::Options options;
    std::vector<uint16_t> ptpOperations;                             // under countMutex
    std::optional<std::chrono::steady_clock::time_point> mtpLeftAt;  // under syncMutex
};

}  // namespace krtest
