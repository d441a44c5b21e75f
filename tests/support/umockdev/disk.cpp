#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

#include "plat/linux/sg_io_port.h"
#include "tests/support/umockdev/rig.h"

namespace krtest {

namespace rig {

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

}  // namespace rig

using namespace rig;
using Impl = UmockdevPlayer::Impl;

namespace {

// Host status of the SCSI mid-layer for a command that timed out (include/scsi/scsi_status.h).
constexpr unsigned char kDidTimeOut = 0x03;
constexpr unsigned char kDriverSense = 0x08;
constexpr uint32_t kMbrSize = 512;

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

}  // namespace

// --- the disks of the player's LUNs ---

fs::path Impl::FileOf(int lun) {
    const fs::path file = world->DataDriveFile(lun);
    return file.empty() ? bed->emptyMedium : file;
}

void Impl::Lead(Disk* d, const fs::path& file) {
    d->file = file;
    Replace(root / "dev" / d->name, file);
    if (d->node) {
        std::lock_guard<std::mutex> lock(d->node->mutex);
        d->node->file = file;
    }
}

void Impl::AddDisk(int lun, uint32_t generation) {
    Disk d;
    d.lun = lun;
    const int index = bed->nextDisk++;
    d.name = DiskName(index);
    const auto [major, minor] = DiskNumbers(index);
    const std::string address = std::to_string(bed->scsiHost) + ":0:0:" + std::to_string(lun);
    const sim::PlayerState state = world->Player().State();
    const sim::Inquiry& inquiry = state.mode == sim::Mode::Updater ? state.identity.updaterInquiry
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

void Impl::RemoveDisk(Disk* d) {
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
void Impl::ScanPartitions(Disk* d) {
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
    for (const PartitionEntry& e : ReadPartitions(mbr, drive->sectorSize, drive->sizeBytes / 512)) {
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
        fs::create_symlink(fs::relative(sys / "class" / "block", folder), folder / "subsystem", ec);
        fs::create_symlink(fs::relative(folder, sys / "class" / "block"),
                           sys / "class" / "block" / p.name, ec);
        d->partitions.push_back(p);
    }
}

int Impl::IndexOf(const std::string& name) {
    int index = -1;
    for (size_t i = 2; i < name.size(); ++i) {
        index = (index + 1) * 26 + (name[i] - 'a');
    }
    return index;
}

// A LUN whose medium changed (an allocation gave it a new size and new bytes): the node
// leads to its new file, and the partitions are read again, as the kernel does when a
// removable disk reports a medium change.
void Impl::RefreshDisk(Disk* d) {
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

// --- the disk's ioctls ---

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

}  // namespace krtest
