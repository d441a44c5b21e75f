// The HDS tests' in-memory folders with faults on demand, the device side that records every
// step, and the fixture that puts them around one transfer.
#pragma once

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/hds_transfer.h"
#include "core/updater.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"

namespace hdsfake {

using plat::EntryKind;
using plat::FsResult;
using plat::kFileAttrArchive;
using plat::kFileAttrHidden;
using plat::kFileAttrReadOnly;

// --- an in-memory file system with faults on demand ---

struct Node {
    // Files and folders share this type: a file uses data, a folder uses children. The default is
    // a file, so folders are made with NewFolder.
    EntryKind kind = EntryKind::kFile;
    std::string data;
    uint32_t attributes = kFileAttrArchive;
    // A vector keeps the order in which entries were added, so a test can place a file after a
    // subfolder and see whether the walk carries on. Unique names are not enforced here.
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;  // listing order
    bool openFails = false;  // a folder that cannot be opened
    // The folder opens but its entries cannot be read, which reaches a later error path than
    // openFails.
    bool listFails = false;
    // Who may change a folder: by default the process's own user alone.
    plat::FolderAccess access{0, true, false, false};
    bool accessUnknown = false;  // the backend cannot tell

    // Compares names exactly, case included, and gives null when there is no match. The shared
    // pointer keeps the node alive even if it is removed from the tree meanwhile.
    std::shared_ptr<Node> Child(const std::string& name) const {
        for (const auto& [n, node] : children) {
            if (n == name) {
                return node;
            }
        }
        return nullptr;
    }
    void Remove(const std::string& name) {
        std::erase_if(children, [&](const auto& c) { return c.first == name; });
    }
};

inline std::shared_ptr<Node> NewFolder() {
    auto n = std::make_shared<Node>();
    n->kind = EntryKind::kFolder;
    // Clears the archive bit a new node starts with; List adds the directory bit itself.
    n->attributes = 0;
    return n;
}

// A tree's directories and writers point to the same Faults, so a switch changed during a test
// also acts on objects that are already open.
struct Faults {
    bool unavailable = false;         // the volume is locked: nothing reaches it
    int writesLeft = -1;              // files that can still be written; -1 no limit
    // Matched by the bare name, without its folder, so a name listed here fails wherever in the
    // tree it is written.
    std::set<std::string> failWrite;  // names whose copy into this tree fails
    bool createFolderFails = false;
    bool flushFails = false;
};

class MemWriter final : public plat::FileWriter {
public:
    MemWriter(std::shared_ptr<Node> folder, std::string name, Faults* faults)
        : m_folder(std::move(folder)), m_name(std::move(name)), m_faults(faults) {}
    // Collects the bytes and succeeds whatever the faults say; refusals come at Commit. Until then
    // the file is not in the tree, so a writer dropped early leaves nothing behind.
    FsResult Write(const void* data, size_t size) override {
        m_data.append(static_cast<const char*>(data), size);
        return FsResult::kOk;
    }
    FsResult Commit(uint32_t attributes) override {
        if (m_faults->unavailable) {
            return FsResult::kUnavailable;
        }
        // Refusals are tested before the counter is lowered, so a file refused by name does not
        // use up a write. With writesLeft at 1, the first commit brings it to 0 and the next one
        // fails.
        if (m_faults->failWrite.count(m_name) || m_faults->writesLeft == 0) {
            return FsResult::kFailed;
        }
        // The test for a positive number leaves -1 untouched, so "no limit" stays that way however
        // many files are written.
        if (m_faults->writesLeft > 0) {
            --m_faults->writesLeft;
        }
        auto file = std::make_shared<Node>();
        file->data = m_data;
        file->attributes = attributes;
        m_folder->children.emplace_back(m_name, file);
        return FsResult::kOk;
    }

private:
    std::shared_ptr<Node> m_folder;
    std::string m_name;
    Faults* m_faults;
    std::string m_data;
};

class MemReader final : public plat::FileReader {
public:
    // Holds its own copy of the bytes, so a file deleted or changed after opening still reads as
    // it was.
    explicit MemReader(std::string data) : m_data(std::move(data)) {}
    // The end of the data shows as kOk with a count of 0. For "licence a", nine bytes, a buffer of
    // four gives 4, 4, 1 and then 0. The position cannot pass the end, so the subtraction does not
    // wrap.
    FsResult Read(void* buffer, size_t size, size_t* got) override {
        *got = std::min(size, m_data.size() - m_pos);
        std::copy_n(m_data.data() + m_pos, *got, static_cast<char*>(buffer));
        m_pos += *got;
        return FsResult::kOk;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
};

class MemDirectory final : public plat::Directory {
public:
    // Shares ownership of the node but borrows the faults, which must outlive the directory and
    // whatever is opened through it.
    MemDirectory(std::shared_ptr<Node> node, Faults* faults)
        : m_node(std::move(node)), m_faults(faults) {}

    // The entries are a snapshot, so a caller can delete files while going through them. On
    // failure the caller's list is left as it was.
    FsResult List(std::vector<plat::DirEntry>* entries) override {
        if (m_faults->unavailable) {
            return FsResult::kUnavailable;
        }
        if (m_node->listFails) {
            return FsResult::kFailed;
        }
        entries->clear();
        for (const auto& [name, node] : m_node->children) {
            const uint32_t attributes = node->kind == EntryKind::kFolder
                                            ? node->attributes | plat::kFileAttrDirectory
                                            : node->attributes;
            entries->push_back({name, node->kind, attributes});
        }
        return FsResult::kOk;
    }
    // The checks run from the volume to the name to the node, so a locked volume hides whether the
    // folder exists. The folder passes its own faults on to the child, which is how a fault
    // reaches the whole tree.
    FsResult OpenFolder(std::string_view name, std::unique_ptr<plat::Directory>* out) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        if (child->kind != EntryKind::kFolder) {
            return FsResult::kWrongType;
        }
        if (child->openFails) {
            return FsResult::kFailed;
        }
        *out = std::make_unique<MemDirectory>(child, m_faults);
        return FsResult::kOk;
    }
    // An existing name is reported before the create fault is looked at, so a caller that accepts
    // kExists can go on using a folder that is already there.
    FsResult CreateFolder(std::string_view name) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        if (m_node->Child(std::string(name))) {
            return FsResult::kExists;
        }
        if (m_faults->createFolderFails) {
            return FsResult::kFailed;
        }
        m_node->children.emplace_back(std::string(name), NewFolder());
        return FsResult::kOk;
    }
    // Just plain files open; a folder or an entry of kind kOther, such as a link, gives
    // kWrongType.
    FsResult OpenFile(std::string_view name, std::unique_ptr<plat::FileReader>* out) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        if (child->kind != EntryKind::kFile) {
            return FsResult::kWrongType;
        }
        *out = std::make_unique<MemReader>(child->data);
        return FsResult::kOk;
    }
    // An existing name is refused rather than overwritten, which is what makes a file already on
    // the player visible to the restore. Success adds nothing to the tree yet; the writer does
    // that when it commits.
    FsResult CreateFile(std::string_view name, std::unique_ptr<plat::FileWriter>* out) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        if (m_node->Child(std::string(name))) {
            return FsResult::kExists;
        }
        *out = std::make_unique<MemWriter>(m_node, std::string(name), m_faults);
        return FsResult::kOk;
    }
    // Ignores attributes, so hidden and read-only files can be deleted as well. An entry of kind
    // kOther goes too, but a folder is refused.
    FsResult DeleteFile(std::string_view name) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        if (child->kind == EntryKind::kFolder) {
            return FsResult::kWrongType;
        }
        m_node->Remove(std::string(name));
        return FsResult::kOk;
    }
    // A folder that still has anything in it is refused, so a file left behind on the host also
    // keeps its folder.
    FsResult RemoveFolder(std::string_view name) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        if (child->kind != EntryKind::kFolder || !child->children.empty()) {
            return FsResult::kFailed;
        }
        m_node->Remove(std::string(name));
        return FsResult::kOk;
    }
    FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        FsResult r = Check(name);
        if (r != FsResult::kOk) {
            return r;
        }
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        *attributes = child->attributes;
        return FsResult::kOk;
    }
    FsResult SetAttributes(std::string_view name, uint32_t attributes) override {
        auto child = m_node->Child(std::string(name));
        if (!child) {
            return FsResult::kNotFound;
        }
        child->attributes = attributes;
        return FsResult::kOk;
    }
    // A locked volume fails the flush as well, with the same result as the fault made for it.
    FsResult Flush() override {
        return m_faults->flushFails || m_faults->unavailable ? FsResult::kFailed : FsResult::kOk;
    }
    // With accessUnknown the caller's structure is not filled, so a test can tell "no answer" from
    // an answer that grants or denies something.
    FsResult GetFolderAccess(plat::FolderAccess* access) override {
        if (m_node->accessUnknown) {
            return FsResult::kUnavailable;
        }
        *access = m_node->access;
        return FsResult::kOk;
    }

private:
    // Availability is tested before the name, so on a locked volume even a bad name gives
    // kUnavailable.
    FsResult Check(std::string_view name) const {
        if (m_faults->unavailable) {
            return FsResult::kUnavailable;
        }
        return plat::IsSingleComponent(name) ? FsResult::kOk : FsResult::kBadName;
    }
    std::shared_ptr<Node> m_node;
    Faults* m_faults;
};

class MemVolumeFiles final : public plat::VolumeFiles {
public:
    MemVolumeFiles(std::shared_ptr<Node> root, Faults* faults) : m_root(std::move(root), faults) {}
    // The reference points into this object and ends with it, so the volume has to be kept for as
    // long as its root is in use.
    plat::Directory& Root() override { return m_root; }
    FsResult Flush() override { return m_root.Flush(); }

private:
    MemDirectory m_root;
};

class MemFileAccess final : public plat::FileAccess {
public:
    // Each call makes a new directory object over the same host node, so what one step writes is
    // there for the next.
    FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        if (hostBaseFails) {
            return FsResult::kFailed;
        }
        *base = std::make_unique<MemDirectory>(host, &hostFaults);
        return FsResult::kOk;
    }
    std::wstring HostBasePath() const override { return hostPath; }
    FsResult OpenVolume(wchar_t letter, std::unique_ptr<plat::VolumeFiles>* volume) override {
        auto it = volumes.find(letter);
        // A volume that does not exist and one that is locked look the same to the caller. The
        // missing letter is tested first, so asking for it does not create an entry among the
        // faults.
        if (it == volumes.end() || volumeFaults[letter].unavailable) {
            return FsResult::kUnavailable;
        }
        *volume = std::make_unique<MemVolumeFiles>(it->second, &volumeFaults[letter]);
        return FsResult::kOk;
    }

    std::shared_ptr<Node> host = NewFolder();
    Faults hostFaults;
    bool hostBaseFails = false;
    // Text for messages; the tree is reached through host and is not looked up by this path.
    std::wstring hostPath = L"/work";
    std::map<wchar_t, std::shared_ptr<Node>> volumes;
    // Open directories keep pointers to these entries. A std::map does not move its elements when
    // others are added, so the pointers stay valid.
    std::map<wchar_t, Faults> volumeFaults;
};

// --- the device side: records every step, and a locked volume refuses file access ---

class FakeVolume final : public CKrHdsVolumeAccess {
public:
    // The pointer lets Lock and Unlock switch file access on and off in the file system fake,
    // which ties the two sides together.
    explicit FakeVolume(MemFileAccess* files) : m_files(files) {}
    uint8_t GetProtocolVersion() override { return protocol; }
    int GetDataVolumeCount() override { return volumeCount; }
    int Lock() override {
        ops.push_back("Lock");
        // Takes the next planned result from the front, and 0 once none is left. With 0 and then
        // an error planned, the first lock succeeds, the second fails and a third would succeed
        // again.
        const int r = lockResults.empty() ? 0 : lockResults.front();
        if (!lockResults.empty()) {
            lockResults.erase(lockResults.begin());
        }
        // A failed lock leaves the volume's availability as it was.
        if (r == 0) {
            VolumeFaults().unavailable = true;
        }
        return r;
    }
    // Works without a lock before it. The sequences in these tests begin with Unlock, and that
    // call clears the unavailable state the fixture starts with.
    int Unlock() override {
        ops.push_back("Unlock");
        VolumeFaults().unavailable = false;
        return 0;
    }
    int Open() override {
        ops.push_back("Open");
        return 0;
    }
    int Close() override {
        ops.push_back("Close");
        return 0;
    }
    // The index chosen here decides which volume later locks, unlocks and letter requests refer
    // to.
    int SelectVolume(int index) override {
        ops.push_back("Select " + std::to_string(index));
        selected = index;
        return 0;
    }
    int Dismount() override {
        ops.push_back("Dismount");
        return 0;
    }
    wchar_t GetDriveLetter() override {
        ops.push_back("Letter");
        // Index 0 gives D and index 1 gives E, the same letters under which the fixture stores the
        // two volumes.
        return static_cast<wchar_t>(L'D' + selected);
    }
    int WriteRecoverImage() override {
        ops.push_back("WriteImage");
        return imageResult;
    }
    int GetChipSerialNumber(std::vector<uint8_t>* out) override {
        // Counted separately instead of being added to ops, so reading the serial number does not
        // disturb the step sequences the tests compare.
        ++serialReads;
        *out = serial;
        return serialResult;
    }
    std::string GetUsbSerialNumber() override { return usbSerial; }
    // The volume's sectors as a FAT volume holds them; nothing (zeros) where none is set.
    int ReadVolumeSector(uint32_t lba, std::vector<uint8_t>* sector) override {
        // Recorded before the result is decided, so a read that fails still appears among the
        // steps.
        ops.push_back("Read " + std::to_string(lba));
        if (sectorReadResult != 0) {
            return sectorReadResult;
        }
        // On success the caller gets a full sector of 512 bytes, even for an address the map does
        // not hold.
        const auto it = sectors.find(lba);
        *sector = it == sectors.end() ? std::vector<uint8_t>(kSectorBytes, 0) : it->second;
        return 0;
    }

    static constexpr size_t kSectorBytes = 512;
    // The first FAT follows directly after the reserved sectors, so this number is also its sector
    // address, seen as "Read 4" in kProbeVolume0.
    static constexpr uint32_t kReservedSectors = 4;
    // A FAT16 boot sector (4 reserved sectors, media byte 0xF8) and the first sector of its
    // first FAT, as a finished format leaves them.
    static std::map<uint32_t, std::vector<uint8_t>> FormattedSectors() {
        std::vector<uint8_t> boot(kSectorBytes, 0);
        // Numbers of two bytes are stored low byte first, so 0x00, 0x02 is 512. The sizes fit
        // together: 4 reserved sectors, 64 for the FATs and 32 for the root folder leave 32668, or
        // 8167 clusters of four. That is in the FAT16 range, and 32 sectors a FAT have room for
        // their entries.
        const uint8_t head[] = {0xEB,
                                0x3C,
                                0x90,
                                'M',
                                'S',
                                'D',
                                'O',
                                'S',
                                '5',
                                '.',
                                '0',
                                0x00,
                                0x02,  // 512 bytes a sector
                                4,     // sectors a cluster
                                kReservedSectors,
                                0x00,
                                2,  // two FATs
                                0x00,
                                0x02,  // 512 root entries
                                0x00,
                                0x80,  // 32768 sectors
                                0xF8,  // media
                                32,
                                0x00};  // 32 sectors a FAT
        std::copy(std::begin(head), std::end(head), boot.begin());
        // The two bytes 0x55 and 0xAA at the end of the 512 are the signature by which a boot
        // sector is recognised.
        boot[510] = 0x55;
        boot[511] = 0xAA;
        std::vector<uint8_t> fat(kSectorBytes, 0);
        // The first two FAT16 entries are reserved: entry 0 is 0xFFF8, whose low byte repeats the
        // media byte of the boot sector, and entry 1 is 0xFFFF. Changing the media byte in one
        // place means changing it in the other.
        fat[0] = 0xF8;
        fat[1] = fat[2] = fat[3] = 0xFF;
        return {{0, boot}, {kReservedSectors, fat}};
    }

    uint8_t protocol = 4;
    int volumeCount = 1;
    int selected = 0;
    int imageResult = 0;
    int sectorReadResult = 0;
    std::vector<uint8_t> serial;  // none: the player is known by its USB device's
    int serialResult = 0;
    std::string usbSerial = "F00D";
    int serialReads = 0;  // of the chip serial number
    std::map<uint32_t, std::vector<uint8_t>> sectors = FormattedSectors();
    std::vector<int> lockResults;  // results of the next locks, then 0
    // Steps of the device in the order they were called; tests compare whole sequences or just the
    // tail.
    std::vector<std::string> ops;

private:
    // Looked up anew on each call, so a lock after "Select 1" acts on E. A letter without faults
    // gets a default entry.
    Faults& VolumeFaults() { return m_files->volumeFaults[static_cast<wchar_t>(L'D' + selected)]; }
    MemFileAccess* m_files;
};

// --- helpers ---

inline std::shared_ptr<Node> Put(const std::shared_ptr<Node>& root, const std::string& path,
                                 const std::string& data, uint32_t attributes) {
    std::shared_ptr<Node> folder = root;
    size_t start = 0;
    // Goes through the folders before the last slash. For "x.hds/deep.hds/z.hds" the slashes are
    // at 5 and 14, so it enters x.hds, then deep.hds, and leaves start at 15, the beginning of the
    // file name.
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        auto next = folder->Child(part);
        // Missing folders are made on the way and existing ones reused, so several files can be
        // put into one folder with separate calls.
        if (!next) {
            next = NewFolder();
            folder->children.emplace_back(part, next);
        }
        folder = next;
    }
    auto file = std::make_shared<Node>();
    file->data = data;
    file->attributes = attributes;
    // Appended without looking for the same name, and at the end of the listing, so the order of
    // the Put calls is the order in which a walk meets the files.
    folder->children.emplace_back(path.substr(start), file);
    return file;
}

inline std::shared_ptr<Node> At(const std::shared_ptr<Node>& root, const std::string& path) {
    std::shared_ptr<Node> node = root;
    size_t start = 0;
    // A null root, or a part that is not found, ends the loop with null, so the result of one
    // lookup can be passed straight to another.
    while (node) {
        const size_t slash = path.find('/', start);
        // For the last part there is no slash, and npos as the length takes the rest of the text.
        node = node->Child(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return node;
}

// Every file under a folder as "path=data", for whole-tree comparisons; the file naming an HDS
// folder's owner is looked at by OwnerOf.
inline std::set<std::string> Files(const std::shared_ptr<Node>& folder,
                                   const std::string& prefix = "") {
    std::set<std::string> out;
    // A folder that is gone gives the same empty set as an empty one. A test that cares about the
    // difference has to look at the node itself.
    if (!folder) {
        return out;
    }
    for (const auto& [name, node] : folder->children) {
        // The empty prefix limits this to the top level; a file of that name in a subfolder would
        // be listed.
        if (prefix.empty() && name == CKrHdsTransfer::kOwnerFileName) {
            continue;
        }
        if (node->kind == EntryKind::kFolder) {
            // The path so far goes down as the prefix, giving entries like "x.hds/y.hds=licence
            // y". An empty folder leaves no trace in the set.
            auto sub = Files(node, prefix + name + "/");
            out.insert(sub.begin(), sub.end());
        } else {
            out.insert(prefix + name + "=" + node->data);
        }
    }
    return out;
}

// The player an HDS folder names as its owner; empty when it names none.
inline std::string OwnerOf(const std::shared_ptr<Node>& hds) {
    // Accepts a null folder, so it can be asked about an HDS folder that may not exist. An owner
    // file without content also gives the empty text.
    const auto file = hds ? hds->Child(std::string(CKrHdsTransfer::kOwnerFileName)) : nullptr;
    return file ? file->data : std::string();
}

// How the owner file names the players of these tests: by its USB device's serial number when
// the player tells none of its own.
inline const std::string kUsbPlayer = "USB serial number F00D\n";
// The serial number's bytes are written in hexadecimal: "A" is 0x41, and "BC" is 0x42 and 0x43,
// giving 4243.
inline const std::string kPlayerA = "serial number 41\n";    // serial "A"
inline const std::string kPlayerB = "serial number 4243\n";  // serial "BC"

using Ops = std::vector<std::string>;

// The lock is tried and given up again before the drive letter is asked for, since the volume's
// files cannot be reached while it is locked.
const Ops kFreeVolume0 = {"Unlock", "Close", "Select 0", "Lock", "Unlock", "Letter", "Close"};
// A save reads the boot sector and the first FAT's first sector while the volume is locked.
const Ops kProbeVolume0 = {"Unlock", "Close",  "Select 0", "Lock", "Read 0",
                           "Read 4", "Unlock", "Letter",   "Close"};

// The first list is taken by value, so shared constants such as kFreeVolume0 are extended as a
// copy and stay as they are.
inline Ops Concat(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HdsTransferTest : public ::testing::Test {
public:
    // The two folders are declared last but exist before this body runs, so they can be entered as
    // volumes D and E here. Tests keep using the same nodes directly to plant and inspect files.
    HdsTransferTest() : engine(&config), volume(&files) {
        engine.SetProgress(&progress);
        engine.SetLogger(&logger);
        files.volumes[L'D'] = player;
        files.volumes[L'E'] = second;
        // Locked by the update before the HDS step, as the device leaves it.
        files.volumeFaults[L'D'].unavailable = true;
    }

    // The steps of one update share what it settled before its erase, as the device keeps it.
    int Save() { return CKrHdsTransfer(&engine, &volume, &files, &run).SaveRestoreHds(0); }
    // Each step builds a new transfer object, so what one leaves for the next passes through run,
    // the fake device and the folders.
    int CheckKept() { return CKrHdsTransfer(&engine, &volume, &files, &run).CheckKeptSave(); }
    int Restore() { return CKrHdsTransfer(&engine, &volume, &files, &run).SaveRestoreHds(1); }
    // Takes no run, so the second volume's copy works without anything settled by a save.
    int Transfer() {
        return CKrHdsTransfer(&engine, &volume, &files).TransferSecondDataDriveContent();
    }
    // Looked up on each call because a restore may have removed the folder; the result is then
    // null.
    std::shared_ptr<Node> Hds() { return At(files.host, "HDS"); }
    // An earlier save of this test's player, as the save names it.
    void OwnHds(const std::string& owner = kUsbPlayer) {
        Put(files.host, "HDS/" + std::string(CKrHdsTransfer::kOwnerFileName), owner, 0);
    }
    bool Logged(const std::wstring& line) { return logger.Contains(line); }

    // The order of these members matters: the constructor passes the address of config to engine
    // and that of files to volume, so each must be declared before its user.
    CKrConfigInfo config;
    CKrUpdater engine;
    krtest::RecordingProgress progress;
    krtest::RecordingLogger logger;
    MemFileAccess files;
    FakeVolume volume;
    KrHdsRun run;
    std::shared_ptr<Node> player = NewFolder();
    std::shared_ptr<Node> second = NewFolder();
};

// A player as the save finds it: hidden licence files at the root and in a folder matching the
// pattern, a visible one, and hidden ones where the walk must not look.
inline void PlantPlayer(const std::shared_ptr<Node>& player) {
    // Four of these files qualify for a save: a, y, z and b. Each of the others misses one
    // condition: c.hds is not hidden, notes.txt does not match, and d.hds lies in a folder whose
    // name does not match.
    Put(player, "a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
    Put(player, "x.hds/y.hds", "licence y", kFileAttrHidden);
    Put(player, "x.hds/deep.hds/z.hds", "licence z", kFileAttrHidden | kFileAttrReadOnly);
    Put(player, "c.hds", "visible", kFileAttrArchive);
    Put(player, "data/d.hds", "not entered", kFileAttrHidden);
    Put(player, "notes.txt", "hidden but no match", kFileAttrHidden);
    // After the subfolder: the walk goes on in the parent.
    Put(player, "b.hds", "licence b", kFileAttrHidden);
}

// Written in the form Files() returns, so it can be compared directly with the HDS folder after a
// save or with the player after a restore.
const std::set<std::string> kSavedFiles = {"a.hds=licence a", "b.hds=licence b",
                                           "x.hds/deep.hds/z.hds=licence z",
                                           "x.hds/y.hds=licence y"};

}  // namespace hdsfake
