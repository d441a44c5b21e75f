/*
 * Reads the kernel's block-device tree and mount table and turns them into a table of SCSI disks
 * with stable drive letters and physical drive numbers. A query takes m_mutex and calls Rescan,
 * which scans sysfs, updates the letters, then the numbers, and finally rebuilds the records;
 * DiskOfNode alone answers from the last scan. Letters must be settled before numbers, because new
 * disks are numbered in letter order. m_letters and m_numbers carry over from scan to scan, while
 * m_records and m_disks are rebuilt together and share their indexes. Attributes that cannot be
 * read become empty strings or fallbacks, so a disk that vanishes during a scan gives a thinner
 * record.
 */
#include "plat/linux/sysfs_volumes.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "plat/trace.h"

namespace plat::lnx {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kBackend = "sysfs";

// An attribute or table every disk has: one that cannot be read is told, with its errno.
std::ifstream OpenTable(const fs::path& file) {
    // A stream need not set errno when it fails to open, so it is cleared first: an old value
    // would otherwise be traced as the cause. If it is still 0 afterwards, EIO stands in for it.
    errno = 0;
    std::ifstream in(file);
    if (!in) {
        TraceErrno(kBackend, "open", file.string(), errno != 0 ? errno : EIO);
    }
    return in;
}

// Gives the first line without trailing blanks or carriage returns. A missing file and an empty
// one both give an empty string, so callers cannot tell them apart.
std::string ReadLine(const fs::path& file) {
    std::ifstream in = OpenTable(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

uint64_t ReadNumber(const fs::path& file, uint64_t fallback) {
    const std::string text = ReadLine(file);
    if (text.empty()) {
        return fallback;
    }
    try {
        // stoull throws on text that does not start with a number and on one too large for its
        // type; both end in the fallback, as an empty file does.
        return std::stoull(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

bool ParseAddress(const std::string& text, ScsiAddress* a) {
    int h = 0;
    int c = 0;
    int t = 0;
    int l = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "2:0:0:1" converts four items and passes, "2:0:0:1x"
    // converts five and "2:0:0" three, and both are refused. The caller's address is written only
    // on success, so a failed parse leaves it as it was.
    if (std::sscanf(text.c_str(), "%d:%d:%d:%d%c", &h, &c, &t, &l, &extra) != 4) {
        return false;
    }
    *a = {h, c, t, l};
    return true;
}

ScsiAddress AddressOf(const fs::path& diskDir) {
    ScsiAddress a;
    std::error_code ec;
    // .../device/scsi_device/<h:c:t:l> names the address; the device link's own name too.
    for (const auto& e : fs::directory_iterator(diskDir / "device" / "scsi_device", ec)) {
        if (ParseAddress(e.path().filename().string(), &a)) {
            return a;
        }
    }
    // The link is resolved because its own name is just "device"; the last component of the real
    // path is the one that may read as an address.
    const fs::path target = fs::canonical(diskDir / "device", ec);
    if (!ec) {
        (void)ParseAddress(target.filename().string(), &a);  // unknown stays -1
    }
    return a;
}

// A single negative part makes the address unknown. ScanSysfsDisks makes such a disk wait, so it
// gets no letter on the strength of a half-known place.
bool Known(const ScsiAddress& a) {
    return a.host >= 0 && a.channel >= 0 && a.target >= 0 && a.lun >= 0;
}

// The LUN is left out on purpose: two addresses that differ only there are units of the same
// target.
bool SameTarget(const ScsiAddress& a, const ScsiAddress& b) {
    return a.host == b.host && a.channel == b.channel && a.target == b.target;
}

// SCSI peripheral types the sd driver takes: direct access, optical memory, simplified direct
// access (RBC) and zoned block.
bool TakenBySd(const fs::path& scsiDevice) {
    std::ifstream in(scsiDevice / "type");  // a device going away has none: not waited for
    int type = -1;
    // A missing or unreadable type fails the extraction and gives false. The file is read as a
    // decimal number, so the text "14" is what matches 0x0E.
    return in >> type && (type == 0x00 || type == 0x07 || type == 0x0E || type == 0x14);
}

// Whether a lower LUN of the disk's target is a disk-type SCSI device that no disk of this
// scan belongs to: its disk is still on its way. The LUNs of a target are the siblings of the
// disk's SCSI device.
bool LowerLunPending(const fs::path& diskDir, const SysfsDisk& disk,
                     const std::vector<SysfsDisk>& disks) {
    std::error_code ec;
    // The parent folder is taken from the resolved path. The parent of the unresolved link would
    // be the disk's own block folder, which does not hold the target's LUNs.
    const fs::path scsiDevice = fs::canonical(diskDir / "device", ec);
    if (ec) {
        return false;
    }
    for (const auto& e : fs::directory_iterator(scsiDevice.parent_path(), ec)) {
        ScsiAddress sibling;
        if (!ParseAddress(e.path().filename().string(), &sibling) ||
            !SameTarget(sibling, disk.address) || sibling.lun >= disk.address.lun) {
            continue;
        }
        // With only 2:0:0:1 in the scan, a sibling folder 2:0:0:0 is not shown; if its type is one
        // sd takes, LUN 1 has to wait. A lower LUN of another type, such as a CD-ROM, holds
        // nothing up.
        const bool shown = std::any_of(disks.begin(), disks.end(),
                                       [&](const SysfsDisk& d) { return d.address == sibling; });
        if (!shown && TakenBySd(e.path())) {
            return true;
        }
    }
    return false;
}

bool AddressLess(const SysfsDisk& x, const SysfsDisk& y) {
    const auto& a = x.address;
    const auto& b = y.address;
    if (a.host != b.host)
        return a.host < b.host;
    if (a.channel != b.channel)
        return a.channel < b.channel;
    if (a.target != b.target)
        return a.target < b.target;
    if (a.lun != b.lun)
        return a.lun < b.lun;
    // The name settles ties, such as several disks whose address is unknown, so the order does not
    // depend on how the folder was listed. It compares as text: "sdaa" comes before "sdb".
    return x.name < y.name;
}

// A USB string descriptor holds at most 126 UTF-16 units: its UTF-8 form is shorter than this.
constexpr size_t kMaxUsbSerialBytes = 512;
// How far up from a SCSI device its USB device may be: interface, host, target and device
// lie between them.
constexpr int kMaxUsbDepth = 16;

// Undoes the octal escapes of mountinfo ("\040" for a blank).
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash, so i + 3 has to be a valid index. A
        // backslash with fewer behind it, or with characters that are not octal digits, is copied
        // unchanged.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.size() == 3 &&
                std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
                // Passes the three digits; the loop's own step passes the backslash. "MY\040DISK"
                // becomes "MY DISK", since octal 040 is 32, a blank.
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}
}  // namespace

std::vector<SysfsDisk> ScanSysfsDisks(const fs::path& sysfsRoot) {
    std::vector<SysfsDisk> disks;
    std::error_code ec;
    // If the listing fails, the iterator equals the end iterator: the failure is traced and the
    // result is an empty list, which Rescan treats as no disks present.
    const fs::directory_iterator blocks(sysfsRoot / "block", ec);
    if (ec) {
        TraceErrno(kBackend, "listing", (sysfsRoot / "block").string(), ec.value());
    }
    for (const auto& e : fs::directory_iterator(blocks)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sd", 0) != 0) {
            continue;  // only SCSI disks can be a player
        }
        SysfsDisk d;
        d.name = name;
        // An unreadable attribute counts as not removable, so the disk gets no letter in this
        // scan.
        d.removable = ReadLine(e.path() / "removable") == "1";
        d.address = AddressOf(e.path());
        d.devNumber = ReadLine(e.path() / "dev");
        std::error_code pec;
        for (const auto& p : fs::directory_iterator(e.path(), pec)) {
            const std::string pname = p.path().filename().string();
            // A partition is a subfolder that starts with the disk's name and has a "partition"
            // file; the disk's other entries, such as "queue", fail one test or the other.
            if (pname.rfind(name, 0) != 0 || !fs::exists(p.path() / "partition")) {
                continue;
            }
            SysfsPartition part;
            part.name = pname;
            part.number = static_cast<int>(ReadNumber(p.path() / "partition", 0));
            part.startSectors = ReadNumber(p.path() / "start", 0);
            part.devNumber = ReadLine(p.path() / "dev");
            d.partitions.push_back(part);
        }
        // Folder order is unspecified, and MakeRecord takes the first entry as the disk's volume.
        // Sorting by number rather than name keeps sdb2 ahead of sdb10.
        std::sort(
            d.partitions.begin(), d.partitions.end(),
            [](const SysfsPartition& a, const SysfsPartition& b) { return a.number < b.number; });
        disks.push_back(std::move(d));
    }
    // This needs a second pass: LowerLunPending asks whether a sibling's disk is in the scan,
    // which is known only once the list is complete. LUN 0 has no lower neighbour and skips the
    // check.
    for (SysfsDisk& d : disks) {
        d.waits = !Known(d.address) ||
                  (d.address.lun > 0 && LowerLunPending(sysfsRoot / "block" / d.name, d, disks));
    }
    std::sort(disks.begin(), disks.end(), AddressLess);
    return disks;
}

std::string UsbSerialAbove(const fs::path& diskDir) {
    std::error_code ec;
    // The climb has to start from the real device path, where the parent folders are the parent
    // devices; the path through the block folder would not lead past a USB device.
    fs::path at = fs::canonical(diskDir / "device", ec);
    if (ec) {
        return {};  // a disk still being added, or one going away
    }
    // Ends at the depth limit or at the root folder, which has no relative part; either way the
    // result is an empty serial.
    for (int depth = 0; depth < kMaxUsbDepth && at.has_relative_path(); ++depth) {
        if (fs::exists(at / "idVendor", ec)) {
            // The device itself: a serial number further up is its hub's, never its own.
            std::ifstream in(at / "serial");  // none: the device has no serial number
            std::string serial;
            std::getline(in, serial);
            if (!serial.empty() && serial.back() == '\r') {
                serial.pop_back();
            }
            // An overlong serial is dropped whole, not cut, so a shortened string is never taken
            // for the device's serial.
            return serial.size() <= kMaxUsbSerialBytes ? serial : std::string();
        }
        at = at.parent_path();
    }
    return {};
}

std::vector<fs::path> MountPointsOf(const fs::path& mountInfo, const std::string& majorMinor) {
    std::vector<fs::path> points;
    // An empty number means the disk's "dev" file could not be read; it can match no mount, so the
    // table is not opened.
    if (majorMinor.empty()) {
        return points;
    }
    std::ifstream in = OpenTable(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // In "36 25 8:17 / /media/a rw", the third field is the device number and the fifth the
        // mount point. Lines with fewer than five fields are skipped.
        if (!(fields >> id >> parent >> devno >> root >> point)) {
            continue;
        }
        if (devno == majorMinor) {
            points.emplace_back(Unescape(point));
        }
    }
    return points;
}

std::string MountFsTypeOf(const fs::path& mountInfo, const std::string& majorMinor) {
    if (majorMinor.empty()) {
        return {};
    }
    std::ifstream in = OpenTable(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno;
        if (!(fields >> id >> parent >> devno) || devno != majorMinor) {
            continue;
        }
        // Optional fields end with a lone "-"; the file-system type follows it.
        std::string field;
        while (fields >> field && field != "-") {
        }
        std::string type;
        // The loop also ends when the line runs out, so the dash is checked again. For "36 25 8:17
        // / /media/a rw shared:1 - vfat /dev/sdb1 rw" it stops at the dash and the next field is
        // "vfat".
        if (field == "-" && fields >> type) {
            return type;
        }
    }
    return {};
}

SysfsVolumes::SysfsVolumes(SysfsRoots roots) : m_roots(std::move(roots)) {}

// Builds everything but physicalDrive, which Rescan fills in. Letter 0 means the disk has none,
// and the kind follows from that alone. The volume is the first partition, or the whole disk when
// it has no partitions; if it is mounted more than once, the first mount listed is used.
VolumeRecord SysfsVolumes::MakeRecord(const SysfsDisk& disk, wchar_t letter) const {
    VolumeRecord r;
    r.letter = letter;
    r.kind = letter ? DriveKind::Removable : DriveKind::Fixed;
    r.wholeDiskNode = (m_roots.dev / disk.name).string();
    r.volumeNode = disk.partitions.empty() ? r.wholeDiskNode
                                           : (m_roots.dev / disk.partitions[0].name).string();
    r.address = disk.address;
    const std::string volumeDev =
        disk.partitions.empty() ? disk.devNumber : disk.partitions[0].devNumber;
    auto points = MountPointsOf(m_roots.mountInfo, volumeDev);
    if (!points.empty()) {
        r.mountPoint = points.front();
    }
    return r;
}

// Takes no lock itself: callers must hold m_mutex, since all four tables change here.
void SysfsVolumes::Rescan() {
    std::vector<SysfsDisk> disks = ScanSysfsDisks(m_roots.sysfs);
    // Letters of disks that went away are free again; the others keep theirs.
    for (auto it = m_letters.begin(); it != m_letters.end();) {
        // Disks are matched by name, so one that came back under its old name between two scans
        // keeps the letter. A disk that is no longer removable loses it.
        const bool present = std::any_of(disks.begin(), disks.end(), [&](const SysfsDisk& d) {
            return d.name == it->first && d.removable;
        });
        it = present ? std::next(it) : m_letters.erase(it);
    }
    for (const SysfsDisk& d : disks) {
        // Waiting only delays a first letter: a disk that already has one keeps it even if it
        // would have to wait now.
        if (!d.removable || d.waits || m_letters.count(d.name)) {
            continue;
        }
        // Takes the lowest free letter: with sdb on D and sdc on E, once sdb is gone the next new
        // disk gets D. When everything up to Z is in use the disk stays without a letter.
        for (wchar_t c = kFirstLetter; c <= L'Z'; ++c) {
            const bool used = std::any_of(m_letters.begin(), m_letters.end(),
                                          [c](const auto& kv) { return kv.second == c; });
            if (!used) {
                m_letters[d.name] = c;
                break;
            }
        }
    }
    // Physical drive numbers stay with their disks while they are present, as letters do: a
    // number taken in one scan and opened in the next is still that disk when others came or
    // went in between. Disks new to a scan take the lowest free numbers, lettered ones first in
    // letter order, then the others in address order.
    for (auto it = m_numbers.begin(); it != m_numbers.end();) {
        const bool present = std::any_of(disks.begin(), disks.end(),
                                         [&](const SysfsDisk& d) { return d.name == it->first; });
        it = present ? std::next(it) : m_numbers.erase(it);
    }
    std::vector<std::pair<SysfsDisk, wchar_t>> ordered;
    for (const SysfsDisk& d : disks) {
        auto it = m_letters.find(d.name);
        ordered.emplace_back(d, it == m_letters.end() ? wchar_t{0} : it->second);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        // Disks without a letter get a key above L'Z' and so sort last; the stable sort keeps them
        // in address order among themselves.
        const wchar_t la = a.second ? a.second : wchar_t{0x7FFF};
        const wchar_t lb = b.second ? b.second : wchar_t{0x7FFF};
        return la < lb;
    });
    for (const auto& [disk, letter] : ordered) {
        if (m_numbers.count(disk.name)) {
            continue;
        }
        // Finds the lowest gap: with 0 and 2 taken, the new disk gets 1.
        int number = 0;
        while (std::any_of(m_numbers.begin(), m_numbers.end(),
                           [number](const auto& kv) { return kv.second == number; })) {
            ++number;
        }
        m_numbers[disk.name] = number;
    }
    // Kept numbers need not follow letter order. If the unlettered sda has had 0 since an earlier
    // scan and sdb arrives with letter D, sdb gets 1 but stands first until this sort. The lookup
    // cannot fail, as every disk in the list has a number by now.
    std::stable_sort(ordered.begin(), ordered.end(), [this](const auto& a, const auto& b) {
        return m_numbers.at(a.first.name) < m_numbers.at(b.first.name);
    });
    m_records.clear();
    m_disks.clear();
    // Both lists grow in the same step, so index i means the same disk in each; the lookups that
    // go from a record to its disk depend on this.
    for (const auto& [disk, letter] : ordered) {
        VolumeRecord r = MakeRecord(disk, letter);
        r.physicalDrive = m_numbers.at(disk.name);
        m_records.push_back(r);
        m_disks.push_back(disk);
    }
}

uint32_t SysfsVolumes::LogicalDriveMask() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rescan();
    uint32_t mask = 0;
    for (const auto& kv : m_letters) {
        mask |= LetterBit(kv.second);
    }
    return mask;
}

DriveKind SysfsVolumes::DriveType(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rescan();
    for (const auto& r : m_records) {
        // Letter 0 marks the records of unlettered disks, so a query for 0 must be refused or it
        // would match the first of them.
        if (r.letter == letter && letter != 0) {
            return r.kind;
        }
    }
    return DriveKind::NoRootDir;
}

std::optional<VolumeRecord> SysfsVolumes::Resolve(wchar_t letter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rescan();
    for (const auto& r : m_records) {
        if (r.letter == letter && letter != 0) {
            return r;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> SysfsVolumes::RootPath(wchar_t letter) {
    // Resolve takes m_mutex, which is not recursive: locking it here as well would deadlock.
    auto r = Resolve(letter);
    if (!r || r->mountPoint.empty()) {
        return std::nullopt;
    }
    return r->mountPoint;
}

std::wstring SysfsVolumes::FileSystemName(wchar_t letter) {
    std::string node;
    std::string volumeDev;
    {
        // The lock covers only the scan and the copying of two strings. The mount table and the
        // device are read after it is released, so a slow disk does not block other queries.
        std::lock_guard<std::mutex> lock(m_mutex);
        Rescan();
        for (size_t i = 0; i < m_records.size(); ++i) {
            if (m_records[i].letter == letter && letter != 0) {
                const SysfsDisk& disk = m_disks[i];
                node = m_records[i].volumeNode;
                volumeDev = disk.partitions.empty() ? disk.devNumber : disk.partitions[0].devNumber;
            }
        }
    }
    // An unknown letter leaves volumeDev empty, which gives an empty type and ends in the return
    // below without touching a device.
    const std::string type = MountFsTypeOf(m_roots.mountInfo, volumeDev);
    if (type != "vfat" && type != "msdos") {
        return {};  // not mounted, or a file system that is not FAT
    }
    uint8_t sector[512] = {};
    errno = 0;
    std::ifstream in(node, std::ios::binary);
    // Anything short of the full 512 bytes counts as a failure, so a partly filled sector is never
    // interpreted.
    if (!in.read(reinterpret_cast<char*>(sector), sizeof sector)) {
        TraceErrno(kBackend, "reading the boot sector of", node, errno != 0 ? errno : EIO);
        return {};
    }
    return FatFileSystemName(sector, sizeof sector);
}

std::string SysfsVolumes::UsbSerialNumber(wchar_t letter) {
    std::string disk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Rescan();
        for (size_t i = 0; i < m_records.size(); ++i) {
            if (m_records[i].letter == letter && letter != 0) {
                disk = m_disks[i].name;
            }
        }
    }
    // Works on a copied name without the lock. If the disk has gone since the scan, its link no
    // longer resolves and the serial is empty.
    return disk.empty() ? std::string() : UsbSerialAbove(m_roots.sysfs / "block" / disk);
}

std::optional<VolumeRecord> SysfsVolumes::ResolvePhysical(int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rescan();
    for (const VolumeRecord& r : m_records) {
        // Numbers are unique among the present disks, so the first match is the only one.
        // Unlettered disks can be found this way too.
        if (r.physicalDrive == number) {
            return r;
        }
    }
    return std::nullopt;
}

std::vector<VolumeRecord> SysfsVolumes::Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rescan();
    return m_records;
}

std::optional<SysfsDisk> SysfsVolumes::DiskOfNode(const std::string& wholeDiskNode) {
    // There is no rescan here, so the answer fits the records handed out by the last query. Before
    // the first scan the lists are empty and nothing is found.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i].wholeDiskNode == wholeDiskNode) {
            return m_disks[i];
        }
    }
    return std::nullopt;
}

}  // namespace plat::lnx
