// The HDS save and restore and the second-volume copy against in-memory folders, so that every
// failure of a folder, a file or the volume can be made to happen where it hurts most.
#include "core/hds_transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/updater.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"

namespace {

using plat::EntryKind;
using plat::FsResult;
using plat::kFileAttrArchive;
using plat::kFileAttrHidden;
using plat::kFileAttrReadOnly;

// --- an in-memory file system with faults on demand ---

struct Node {
    EntryKind kind = EntryKind::kFile;
    std::string data;
    uint32_t attributes = kFileAttrArchive;
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;  // listing order
    bool openFails = false;  // a folder that cannot be opened
    bool listFails = false;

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

std::shared_ptr<Node> NewFolder() {
    auto n = std::make_shared<Node>();
    n->kind = EntryKind::kFolder;
    n->attributes = 0;
    return n;
}

struct Faults {
    bool unavailable = false;         // the volume is locked: nothing reaches it
    int writesLeft = -1;              // files that can still be written; -1 no limit
    std::set<std::string> failWrite;  // names whose copy into this tree fails
    bool createFolderFails = false;
    bool flushFails = false;
};

class MemWriter final : public plat::FileWriter {
public:
    MemWriter(std::shared_ptr<Node> folder, std::string name, Faults* faults)
        : m_folder(std::move(folder)), m_name(std::move(name)), m_faults(faults) {}
    FsResult Write(const void* data, size_t size) override {
        m_data.append(static_cast<const char*>(data), size);
        return FsResult::kOk;
    }
    FsResult Commit(uint32_t attributes) override {
        if (m_faults->unavailable) {
            return FsResult::kUnavailable;
        }
        if (m_faults->failWrite.count(m_name) || m_faults->writesLeft == 0) {
            return FsResult::kFailed;
        }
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
    explicit MemReader(std::string data) : m_data(std::move(data)) {}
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
    MemDirectory(std::shared_ptr<Node> node, Faults* faults)
        : m_node(std::move(node)), m_faults(faults) {}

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
    FsResult Flush() override {
        return m_faults->flushFails || m_faults->unavailable ? FsResult::kFailed : FsResult::kOk;
    }

private:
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
    plat::Directory& Root() override { return m_root; }
    FsResult Flush() override { return m_root.Flush(); }

private:
    MemDirectory m_root;
};

class MemFileAccess final : public plat::FileAccess {
public:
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
        if (it == volumes.end() || volumeFaults[letter].unavailable) {
            return FsResult::kUnavailable;
        }
        *volume = std::make_unique<MemVolumeFiles>(it->second, &volumeFaults[letter]);
        return FsResult::kOk;
    }

    std::shared_ptr<Node> host = NewFolder();
    Faults hostFaults;
    bool hostBaseFails = false;
    std::wstring hostPath = L"/work";
    std::map<wchar_t, std::shared_ptr<Node>> volumes;
    std::map<wchar_t, Faults> volumeFaults;
};

// --- the device side: records every step, and a locked volume refuses file access ---

class FakeVolume final : public CKrHdsVolumeAccess {
public:
    explicit FakeVolume(MemFileAccess* files) : m_files(files) {}
    uint8_t GetProtocolVersion() override { return protocol; }
    int GetDataVolumeCount() override { return volumeCount; }
    int Lock() override {
        ops.push_back("Lock");
        const int r = lockResults.empty() ? 0 : lockResults.front();
        if (!lockResults.empty()) {
            lockResults.erase(lockResults.begin());
        }
        if (r == 0) {
            VolumeFaults().unavailable = true;
        }
        return r;
    }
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
        return static_cast<wchar_t>(L'D' + selected);
    }
    int WriteRecoverImage() override {
        ops.push_back("WriteImage");
        return imageResult;
    }
    // The volume's sectors as a FAT volume holds them; nothing (zeros) where none is set.
    int ReadVolumeSector(uint32_t lba, std::vector<uint8_t>* sector) override {
        ops.push_back("Read " + std::to_string(lba));
        if (sectorReadResult != 0) {
            return sectorReadResult;
        }
        const auto it = sectors.find(lba);
        *sector = it == sectors.end() ? std::vector<uint8_t>(kSectorBytes, 0) : it->second;
        return 0;
    }

    static constexpr size_t kSectorBytes = 512;
    static constexpr uint32_t kReservedSectors = 4;
    // A FAT16 boot sector (4 reserved sectors, media byte 0xF8) and the first sector of its
    // first FAT, as a finished format leaves them.
    static std::map<uint32_t, std::vector<uint8_t>> FormattedSectors() {
        std::vector<uint8_t> boot(kSectorBytes, 0);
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
        boot[510] = 0x55;
        boot[511] = 0xAA;
        std::vector<uint8_t> fat(kSectorBytes, 0);
        fat[0] = 0xF8;
        fat[1] = fat[2] = fat[3] = 0xFF;
        return {{0, boot}, {kReservedSectors, fat}};
    }

    uint8_t protocol = 4;
    int volumeCount = 1;
    int selected = 0;
    int imageResult = 0;
    int sectorReadResult = 0;
    std::map<uint32_t, std::vector<uint8_t>> sectors = FormattedSectors();
    std::vector<int> lockResults;  // results of the next locks, then 0
    std::vector<std::string> ops;

private:
    Faults& VolumeFaults() { return m_files->volumeFaults[static_cast<wchar_t>(L'D' + selected)]; }
    MemFileAccess* m_files;
};

// --- helpers ---

std::shared_ptr<Node> Put(const std::shared_ptr<Node>& root, const std::string& path,
                          const std::string& data, uint32_t attributes) {
    std::shared_ptr<Node> folder = root;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = path.substr(start, slash - start);
        auto next = folder->Child(part);
        if (!next) {
            next = NewFolder();
            folder->children.emplace_back(part, next);
        }
        folder = next;
    }
    auto file = std::make_shared<Node>();
    file->data = data;
    file->attributes = attributes;
    folder->children.emplace_back(path.substr(start), file);
    return file;
}

std::shared_ptr<Node> At(const std::shared_ptr<Node>& root, const std::string& path) {
    std::shared_ptr<Node> node = root;
    size_t start = 0;
    while (node) {
        const size_t slash = path.find('/', start);
        node = node->Child(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return node;
}

// Every file under a folder as "path=data", for whole-tree comparisons.
std::set<std::string> Files(const std::shared_ptr<Node>& folder, const std::string& prefix = "") {
    std::set<std::string> out;
    if (!folder) {
        return out;
    }
    for (const auto& [name, node] : folder->children) {
        if (node->kind == EntryKind::kFolder) {
            auto sub = Files(node, prefix + name + "/");
            out.insert(sub.begin(), sub.end());
        } else {
            out.insert(prefix + name + "=" + node->data);
        }
    }
    return out;
}

using Ops = std::vector<std::string>;

const Ops kFreeVolume0 = {"Unlock", "Close", "Select 0", "Lock", "Unlock", "Letter", "Close"};
// A save reads the boot sector and the first FAT's first sector while the volume is locked.
const Ops kProbeVolume0 = {"Unlock", "Close",  "Select 0", "Lock", "Read 0",
                           "Read 4", "Unlock", "Letter",   "Close"};

Ops Concat(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HdsTransferTest : public ::testing::Test {
public:
    HdsTransferTest() : engine(&config), volume(&files) {
        engine.SetProgress(&progress);
        engine.SetLogger(&logger);
        files.volumes[L'D'] = player;
        files.volumes[L'E'] = second;
        // Locked by the update before the HDS step, as the device leaves it.
        files.volumeFaults[L'D'].unavailable = true;
    }

    int Save() { return CKrHdsTransfer(&engine, &volume, &files).SaveRestoreHds(0); }
    int Restore() { return CKrHdsTransfer(&engine, &volume, &files).SaveRestoreHds(1); }
    int Transfer() {
        return CKrHdsTransfer(&engine, &volume, &files).TransferSecondDataDriveContent();
    }
    std::shared_ptr<Node> Hds() { return At(files.host, "HDS"); }
    bool Logged(const std::wstring& line) { return logger.Contains(line); }

    CKrConfigInfo config;
    CKrUpdater engine;
    krtest::RecordingProgress progress;
    krtest::RecordingLogger logger;
    MemFileAccess files;
    FakeVolume volume;
    std::shared_ptr<Node> player = NewFolder();
    std::shared_ptr<Node> second = NewFolder();
};

// A player as the save finds it: hidden licence files at the root and in a folder matching the
// pattern, a visible one, and hidden ones where the walk must not look.
void PlantPlayer(const std::shared_ptr<Node>& player) {
    Put(player, "a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
    Put(player, "x.hds/y.hds", "licence y", kFileAttrHidden);
    Put(player, "x.hds/deep.hds/z.hds", "licence z", kFileAttrHidden | kFileAttrReadOnly);
    Put(player, "c.hds", "visible", kFileAttrArchive);
    Put(player, "data/d.hds", "not entered", kFileAttrHidden);
    Put(player, "notes.txt", "hidden but no match", kFileAttrHidden);
    // After the subfolder: the walk goes on in the parent.
    Put(player, "b.hds", "licence b", kFileAttrHidden);
}

const std::set<std::string> kSavedFiles = {"a.hds=licence a", "b.hds=licence b",
                                           "x.hds/deep.hds/z.hds=licence z",
                                           "x.hds/y.hds=licence y"};

// --- protocol guard ---

TEST_F(HdsTransferTest, BelowProtocolFourNothingIsTouched) {
    PlantPlayer(player);
    volume.protocol = 3;
    for (int restore : {0, 1}) {
        EXPECT_EQ(CKrHdsTransfer(&engine, &volume, &files).SaveRestoreHds(restore), 0);
    }
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_TRUE(progress.Calls().empty());
    EXPECT_EQ(Hds(), nullptr);
}

// --- save ---

TEST_F(HdsTransferTest, SaveCopiesHiddenHdsFilesWithAttributesAndLocksVolumeZeroAgain) {
    PlantPlayer(player);
    const auto before = Files(player);

    ASSERT_EQ(Save(), 0);

    EXPECT_EQ(Files(Hds()), kSavedFiles);
    EXPECT_EQ(At(Hds(), "a.hds")->attributes, kFileAttrHidden | kFileAttrArchive);
    EXPECT_EQ(At(Hds(), "x.hds/deep.hds/z.hds")->attributes, kFileAttrHidden | kFileAttrReadOnly);
    EXPECT_EQ(Files(player), before) << "a save takes nothing from the player";
    EXPECT_EQ(volume.ops, Concat(kProbeVolume0, {"Select 0", "Lock"}));
    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 3, 2}, {"SetStage", 75, 6},
                                                      {"StepStage", 1},   {"StepStage", 1},
                                                      {"StepStage", 1},   {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

TEST_F(HdsTransferTest, SaveThatCannotLockVolumeZeroReturnsTheLockErrorAndTouchesNothing) {
    PlantPlayer(player);
    volume.lockResults = {kErrCannotLock};
    EXPECT_EQ(Save(), kErrCannotLock);
    EXPECT_EQ(Hds(), nullptr);
    EXPECT_EQ(volume.ops, (Ops{"Unlock", "Close", "Select 0", "Lock"}));
}

// The player's files replace their earlier copies (under any case of their names); the copies
// of files the player does not hold stay, so that the next restore puts those back too.
TEST_F(HdsTransferTest, SaveReplacesTheEarlierCopiesOfThePlayersFilesAndKeepsTheOthers) {
    PlantPlayer(player);
    Put(files.host, "HDS/a.hds", "stale a", kFileAttrHidden | kFileAttrReadOnly);
    Put(files.host, "HDS/B.HDS", "stale b", kFileAttrHidden);
    Put(files.host, "HDS/x.hds/y.hds", "stale y", kFileAttrHidden);
    Put(files.host, "HDS/other.hds", "only here", kFileAttrHidden);
    Put(files.host, "HDS/x.hds/w.hds", "only here too", kFileAttrHidden);
    Put(files.host, "HDS/old/readme", "anything", kFileAttrArchive);

    ASSERT_EQ(Save(), 0);
    std::set<std::string> expected = kSavedFiles;
    expected.insert({"other.hds=only here", "x.hds/w.hds=only here too", "old/readme=anything"});
    EXPECT_EQ(Files(Hds()), expected);
    EXPECT_EQ(At(files.host, "HDS.saving"), nullptr) << "no staging folder left behind";
    EXPECT_TRUE(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."));
}

// Until the new save is complete, the copies of an earlier one are left exactly as they were.
TEST_F(HdsTransferTest, AFailedSaveLeavesAnEarlierSaveAsItWas) {
    struct Fault {
        const char* what;
        std::function<void()> arrange;
        int error;
    };
    const std::vector<Fault> faults = {
        {"one copy fails", [&] { files.hostFaults.failWrite = {"y.hds"}; },
         kErrCannotWriteFirmwareData},
        {"the host runs full", [&] { files.hostFaults.writesLeft = 2; },
         kErrCannotWriteFirmwareData},
        {"the host cannot flush", [&] { files.hostFaults.flushFails = true; },
         kErrCannotWriteFirmwareData},
        {"a player folder cannot be listed",
         [&] { At(player, "x.hds/deep.hds")->listFails = true; }, kErrCannotReadSector},
    };
    for (const auto& [what, arrange, error] : faults) {
        SCOPED_TRACE(what);
        player->children.clear();
        files.host->children.clear();
        files.hostFaults = Faults{};
        PlantPlayer(player);
        Put(files.host, "HDS/a.hds", "earlier a", kFileAttrHidden);
        Put(files.host, "HDS/x.hds/y.hds", "earlier y", kFileAttrHidden);
        Put(files.host, "HDS/lost.hds", "only here", kFileAttrHidden);
        arrange();
        const auto before = Files(Hds());

        EXPECT_EQ(Save(), error);
        files.hostFaults = Faults{};
        EXPECT_EQ(Files(Hds()), before);
    }
}

// An update saved, erased and then stopped: the host copies are the only ones left. The next
// update finds a player without HDS files and must not replace those copies by nothing.
TEST_F(HdsTransferTest, SaveOfAPlayerWithoutHdsFilesKeepsAnEarlierSave) {
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    player->children.clear();  // the erase of the update that then stopped

    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Files(Hds()), kSavedFiles);
    EXPECT_TRUE(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."));

    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(player), kSavedFiles);
}

struct SaveFault {
    const char* name;
    std::function<void(HdsTransferTest&)> arrange;
    int error = kErrCannotWriteFirmwareData;  // -36 where the player's volume failed it
};

class HdsSaveFaultTest : public HdsTransferTest, public ::testing::WithParamInterface<SaveFault> {};

// Whatever goes wrong, the save fails before the caller erases, with a code that says which
// side failed it, the player keeps every file, and volume 0 is locked again as the update
// expects it.
TEST_P(HdsSaveFaultTest, FailsWithItsCodeAndThePlayerKeepsItsFiles) {
    PlantPlayer(player);
    GetParam().arrange(*this);
    const auto before = Files(player);

    EXPECT_EQ(Save(), GetParam().error);

    EXPECT_EQ(Files(player), before);
    ASSERT_GE(volume.ops.size(), 2u);
    EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Lock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HdsSaveFaultTest,
    ::testing::Values(
        SaveFault{"VolumeCannotBeOpenedForFiles",
                  [](HdsTransferTest& fx) { fx.files.volumes.erase(L'D'); }, kErrCannotReadSector},
        SaveFault{"HostBaseCannotBeOpened",
                  [](HdsTransferTest& fx) { fx.files.hostBaseFails = true; }},
        SaveFault{"HdsFolderCannotBeCreated",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.createFolderFails = true; }},
        SaveFault{"OneCopyFails",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.failWrite = {"y.hds"}; }},
        SaveFault{"HostRunsFull", [](HdsTransferTest& fx) { fx.files.hostFaults.writesLeft = 2; }},
        SaveFault{"HostCannotFlush",
                  [](HdsTransferTest& fx) { fx.files.hostFaults.flushFails = true; }},
        SaveFault{"PlayerFolderCannotBeOpened",
                  [](HdsTransferTest& fx) { At(fx.player, "x.hds")->openFails = true; },
                  kErrCannotReadSector},
        SaveFault{"PlayerFolderCannotBeListed",
                  [](HdsTransferTest& fx) { At(fx.player, "x.hds/deep.hds")->listFails = true; },
                  kErrCannotReadSector},
        SaveFault{"PlayerRootCannotBeListed",
                  [](HdsTransferTest& fx) { fx.player->listFails = true; }, kErrCannotReadSector},
        SaveFault{"VolumeSectorsCannotBeRead",
                  [](HdsTransferTest& fx) { fx.volume.sectorReadResult = kErrScsiCommandFailed; },
                  kErrScsiCommandFailed},
        SaveFault{"HiddenFileNameIsNotOneComponent",
                  [](HdsTransferTest& fx) {
                      Put(fx.player, "e.hds", "", 0);
                      fx.player->children.back().first = "../../etc/e.hds";
                      fx.player->children.back().second->attributes = kFileAttrHidden;
                  }},
        SaveFault{"FolderNestedWithoutEnd",
                  [](HdsTransferTest& fx) {
                      std::string path;
                      for (int i = 0; i <= CKrHdsTransfer::kMaxFolderDepth; ++i) {
                          path += "n.hds/";
                      }
                      Put(fx.player, path + "f.hds", "deep", kFileAttrHidden);
                  }},
        SaveFault{"HdsIsNotAFolder",
                  [](HdsTransferTest& fx) {
                      auto link = Put(fx.files.host, "HDS", "-> /etc", 0);
                      link->kind = EntryKind::kOther;
                  }},
        SaveFault{"EarlierSaveCannotBeEmptied",
                  [](HdsTransferTest& fx) {
                      Put(fx.files.host, "HDS/x.hds/y.hds", "stale", kFileAttrHidden);
                      At(fx.files.host, "HDS/x.hds")->listFails = true;
                  }}),
    [](const auto& param) { return std::string(param.param.name); });

// A volume whose sectors hold no FAT file system (a factory-new data area, a format that stopped
// before its first FAT) holds no licence files, whatever its file view says: the save finds
// none, succeeds, and keeps an earlier save, which the restore after the format puts back.
TEST_F(HdsTransferTest, AVolumeWithoutAFatHoldsNoHdsFilesAndAnEarlierSaveComesBack) {
    struct Case {
        const char* what;
        std::function<void(std::map<uint32_t, std::vector<uint8_t>>&)> sectors;
    };
    const std::vector<Case> cases = {
        {"never formatted", [](auto& s) { s.clear(); }},
        {"erased to ones",
         [](auto& s) {
             s.clear();
             s[0] = s[FakeVolume::kReservedSectors] =
                 std::vector<uint8_t>(FakeVolume::kSectorBytes, 0xFF);
         }},
        {"stopped after its boot sector", [](auto& s) { s.erase(FakeVolume::kReservedSectors); }},
        {"a first FAT of another media byte",
         [](auto& s) { s[FakeVolume::kReservedSectors][0] = 0xF0; }},
    };
    for (const Case& c : cases) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (earlier ? ", an earlier save" : ", no save"));
            files.host->children.clear();
            player->children.clear();
            logger.Clear();
            volume.sectors = FakeVolume::FormattedSectors();
            if (earlier) {
                Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden);
                Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
            }
            // What the file view shows of it counts for nothing.
            Put(player, "stale.hds", "not a file of this volume", kFileAttrHidden);
            c.sectors(volume.sectors);

            ASSERT_EQ(Save(), 0);
            EXPECT_TRUE(Logged(L"    Volume D: holds no FAT file system: no HDS files to save."));
            EXPECT_EQ(At(files.host, "HDS/stale.hds"), nullptr);
            EXPECT_EQ(Logged(L"    Keeping the HDS files of an earlier save in /work/HDS."),
                      earlier);
            ASSERT_GE(volume.ops.size(), 2u);
            EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Lock"}));

            player->children.clear();  // the format
            ASSERT_EQ(Restore(), 0);
            const std::set<std::string> restored =
                earlier ? std::set<std::string>{"a.hds=licence a", "x.hds/y.hds=licence y"}
                        : std::set<std::string>{};
            EXPECT_EQ(Files(player), restored);
            EXPECT_EQ(Hds(), nullptr);
        }
    }
}

// A transport of the legacy systems reads the whole disk: its first sector is the partition
// table, and the volume whose FAT is looked at starts where the table's first entry says.
TEST_F(HdsTransferTest, AVolumeBehindThePartitionTableOfItsDiskIsFoundAndSaved) {
    constexpr uint32_t kStart = 63;
    std::vector<uint8_t> mbr(FakeVolume::kSectorBytes, 0);
    mbr[0x1BE + 4] = 0x06;  // FAT16
    mbr[0x1BE + 8] = kStart;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const auto formatted = FakeVolume::FormattedSectors();
    volume.sectors = {
        {0, mbr},
        {kStart, formatted.at(0)},
        {kStart + FakeVolume::kReservedSectors, formatted.at(FakeVolume::kReservedSectors)}};
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Files(Hds()), kSavedFiles);

    volume.sectors.erase(kStart + FakeVolume::kReservedSectors);  // a format stopped there
    files.host->children.clear();
    ASSERT_EQ(Save(), 0);
    EXPECT_EQ(Hds(), nullptr) << "nothing to save";
}

TEST_F(HdsTransferTest, AFolderLinkOnTheHostIsNeverWrittenThrough) {
    PlantPlayer(player);
    auto link = Put(files.host, "HDS", "", 0);
    link->kind = EntryKind::kOther;
    EXPECT_EQ(Save(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(At(files.host, "HDS"), link) << "left as it was, neither removed nor followed";
    EXPECT_TRUE(Logged(L"    Cannot open folder /work/HDS."));
}

// --- restore ---

class HdsRestoreTest : public HdsTransferTest {
protected:
    HdsRestoreTest() {
        // The volume was formatted: empty and locked.
        Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
        Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
        Put(files.host, "HDS/b.hds", "licence b", kFileAttrHidden);
    }
};

TEST_F(HdsRestoreTest, PutsTheFilesBackHiddenThenRemovesTheHostCopies) {
    ASSERT_EQ(Restore(), 0);

    EXPECT_EQ(Files(player), (std::set<std::string>{"a.hds=licence a", "b.hds=licence b",
                                                    "x.hds/y.hds=licence y"}));
    EXPECT_EQ(At(player, "x.hds/y.hds")->attributes, kFileAttrHidden);
    EXPECT_EQ(Hds(), nullptr);
    EXPECT_EQ(volume.ops, Concat(kFreeVolume0, {"Open", "Lock", "Unlock", "Close", "Select 0",
                                                "Dismount", "Close"}));
    const std::vector<krtest::ProgressCall> stages = {{"SetStage", 3, 2},
                                                      {"SetStage", 76, 6},
                                                      {"StepStage", 1},
                                                      {"StepStage", 1},
                                                      {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

// A file the volume already holds is not replaced and counts as restored; its host copy goes
// only when the two hold the same bytes.
TEST_F(HdsRestoreTest, AFileAlreadyOnThePlayerIsNotReplacedAndItsCopyStaysUnlessTheSame) {
    struct Case {
        const char* onPlayer;
        bool copyKept;
    };
    for (const Case& c : {Case{"the player's own", true}, Case{"licence a", false}}) {
        SCOPED_TRACE(c.onPlayer);
        player->children.clear();
        files.host->children.clear();
        logger.Clear();
        Put(files.host, "HDS/a.hds", "licence a", kFileAttrHidden | kFileAttrArchive);
        Put(files.host, "HDS/x.hds/y.hds", "licence y", kFileAttrHidden);
        Put(player, "a.hds", c.onPlayer, kFileAttrHidden);

        ASSERT_EQ(Restore(), 0);
        EXPECT_EQ(At(player, "a.hds")->data, c.onPlayer) << "not replaced";
        EXPECT_EQ(At(player, "x.hds/y.hds")->data, "licence y");
        if (c.copyKept) {
            EXPECT_EQ(Files(Hds()), (std::set<std::string>{"a.hds=licence a"}));
            EXPECT_TRUE(Logged(L"    The HDS files are kept in /work/HDS."));
        } else {
            EXPECT_EQ(Hds(), nullptr);
            EXPECT_FALSE(Logged(L"    The HDS files are kept in /work/HDS."));
        }
    }
}

TEST_F(HdsRestoreTest, WithoutAnHdsFolderNothingIsRestoredAndNothingElseIsWalked) {
    files.host->children.clear();
    Put(files.host, "other.hds/f.hds", "not licence data of this run", kFileAttrHidden);
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(player->children.empty());
}

TEST_F(HdsRestoreTest, LeavesNonHiddenFilesItDidNotTakeInTheHostFolder) {
    Put(files.host, "HDS/visible.hds", "not restored", kFileAttrArchive);
    ASSERT_EQ(Restore(), 0);
    EXPECT_EQ(Files(Hds()), (std::set<std::string>{"visible.hds=not restored"}));
    EXPECT_EQ(At(player, "visible.hds"), nullptr);
}

struct RestoreFault {
    const char* name;
    std::function<void(HdsTransferTest&)> arrange;
    int expected;
};

class HdsRestoreFaultTest : public HdsRestoreTest,
                            public ::testing::WithParamInterface<RestoreFault> {};

TEST_P(HdsRestoreFaultTest, KeepsEveryHostCopyAndSaysWhere) {
    GetParam().arrange(*this);
    const auto saved = Files(Hds());

    EXPECT_EQ(Restore(), GetParam().expected);

    EXPECT_EQ(Files(Hds()), saved);
    EXPECT_TRUE(Logged(L"    The HDS files are kept in /work/HDS."));
    // The volume is still left dismounted and closed.
    EXPECT_EQ(Ops(volume.ops.end() - 3, volume.ops.end()), (Ops{"Select 0", "Dismount", "Close"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HdsRestoreFaultTest,
    ::testing::Values(
        RestoreFault{"VolumeNotMountableAfterFormat",
                     [](HdsTransferTest& fx) { fx.files.volumes.erase(L'D'); },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"VolumeRunsFull",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].writesLeft = 1; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"OneCopyFails",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].failWrite = {"b.hds"}; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"FlushFails",
                     [](HdsTransferTest& fx) { fx.files.volumeFaults[L'D'].flushFails = true; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"HostSubfolderCannotBeOpened",
                     [](HdsTransferTest& fx) { At(fx.files.host, "HDS/x.hds")->openFails = true; },
                     kErrCannotWriteFirmwareData},
        RestoreFault{"LockAfterTheCopyFails",
                     [](HdsTransferTest& fx) {
                         fx.volume.lockResults = {0, kErrCannotLock};
                     },
                     kErrCannotLock}),
    [](const auto& param) { return std::string(param.param.name); });

struct HostPathCase {
    const wchar_t* base;
    const wchar_t* logged;
};

class HdsFolderPathTest : public HdsRestoreTest,
                          public ::testing::WithParamInterface<HostPathCase> {};

TEST_P(HdsFolderPathTest, HdsFolderIsUnderTheBaseWithOneSeparator) {
    files.hostPath = GetParam().base;
    files.volumes.erase(L'D');
    EXPECT_EQ(Restore(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(Logged(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HdsFolderPathTest,
    ::testing::Values(HostPathCase{L"/", L"    The HDS files are kept in /HDS."},
                      HostPathCase{L"/tools", L"    The HDS files are kept in /tools/HDS."},
                      HostPathCase{L"/tools/", L"    The HDS files are kept in /tools/HDS."}));

// --- the round trip on the fake: what the save took comes back ---

TEST_F(HdsTransferTest, SaveEraseRestoreGivesThePlayerItsLicenceFilesBack) {
    PlantPlayer(player);
    ASSERT_EQ(Save(), 0);
    player->children.clear();  // the erase and the format
    ASSERT_EQ(Restore(), 0);
    std::set<std::string> expected = kSavedFiles;
    EXPECT_EQ(Files(player), expected);
    EXPECT_EQ(At(player, "x.hds/deep.hds/z.hds")->attributes, kFileAttrHidden | kFileAttrReadOnly);
    EXPECT_EQ(Hds(), nullptr);
}

// --- second data volume ---

class SecondVolumeTest : public HdsTransferTest {
protected:
    SecondVolumeTest() {
        volume.volumeCount = 2;
        files.volumeFaults[L'E'].unavailable = true;  // locked by the update
        Put(files.host, "recover/music.mp3", "song", kFileAttrArchive);
        Put(files.host, "recover/docs/readme.txt", "text", kFileAttrArchive);
        Put(files.host, "recover/noext", "plain", plat::kFileAttrNormal);
        auto link = Put(files.host, "recover/link", "-> /etc/shadow", kFileAttrArchive);
        link->kind = EntryKind::kOther;
    }
};

const Ops kFreeVolume1 = {"Unlock", "Close", "Select 1", "Lock", "Unlock", "Letter", "Close"};

TEST_F(SecondVolumeTest, OneDataVolumeTouchesNothing) {
    volume.volumeCount = 1;
    EXPECT_EQ(Transfer(), 0);
    EXPECT_TRUE(volume.ops.empty());
    EXPECT_TRUE(second->children.empty());
}

TEST_F(SecondVolumeTest, VolumeThatCannotBeLockedGivesMinus31AndNothingIsCopied) {
    volume.lockResults = {kErrDeviceIoControlFailed};
    EXPECT_EQ(Transfer(), kErrCannotLock);
    EXPECT_TRUE(second->children.empty());
    EXPECT_EQ(volume.ops, kFreeVolume1);
}

TEST_F(SecondVolumeTest, RecoverFolderIsCopiedWithoutLinksAndTheVolumeProvedLockable) {
    ASSERT_EQ(Transfer(), 0);
    EXPECT_EQ(Files(second),
              (std::set<std::string>{"docs/readme.txt=text", "music.mp3=song", "noext=plain"}));
    EXPECT_EQ(volume.ops,
              Concat(kFreeVolume1, {"Open", "Lock", "Unlock", "Close", "Select 0", "Close"}));
    const std::vector<krtest::ProgressCall> stages = {
        {"SetStage", 73, 3}, {"StepStage", 1}, {"StepStage", 1}, {"StepStage", 1}};
    EXPECT_EQ(progress.Calls(), stages);
}

TEST_F(SecondVolumeTest, RawImageGoesToTheFormatterAndItsErrorIsTheResult) {
    config.m_useRecoverImage = 1;
    volume.imageResult = kErrCannotOpenFirmwareFile;
    EXPECT_EQ(Transfer(), kErrCannotOpenFirmwareFile);
    EXPECT_EQ(volume.ops, Concat(kFreeVolume1, {"WriteImage", "Select 0", "Close"}));
    EXPECT_TRUE(second->children.empty());
}

TEST_F(SecondVolumeTest, MissingRecoverFolderIsAnErrorNotAWalkOfTheBase) {
    files.host->Remove("recover");
    Put(files.host, "elsewhere/private.txt", "not for the player", kFileAttrArchive);
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
    EXPECT_TRUE(second->children.empty());
    EXPECT_TRUE(Logged(L"    Cannot open folder /work/recover."));
}

TEST_F(SecondVolumeTest, ACopyThatFailsIsNotCounted) {
    files.volumeFaults[L'E'].failWrite = {"music.mp3"};
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
    EXPECT_EQ(Ops(volume.ops.end() - 2, volume.ops.end()), (Ops{"Select 0", "Close"}));
}

TEST_F(SecondVolumeTest, VolumeThatCannotBeOpenedForFilesIsAnError) {
    files.volumes.erase(L'E');
    EXPECT_EQ(Transfer(), kErrCannotWriteFirmwareData);
}

// --- the two host-side operations on their own ---

TEST_F(HdsTransferTest, CopyFolderCountsCandidatesThenOnlyTheCopiesThatArrived) {
    PlantPlayer(player);
    auto target = NewFolder();
    Faults targetFaults;
    targetFaults.failWrite = {"b.hds"};
    MemDirectory source(player, &files.volumeFaults[L'E']);
    MemDirectory destination(target, &targetFaults);
    CKrHdsTransfer transfer(&engine, &volume, &files);

    EXPECT_EQ(transfer.CopyFolder(source, nullptr, 1, 1, "*.hds", kFileAttrHidden), 4);
    EXPECT_TRUE(target->children.empty());
    EXPECT_EQ(transfer.CopyFolder(source, &destination, 0, 1, "*.hds", kFileAttrHidden), 3);
    EXPECT_EQ(transfer.CopyFolder(source, nullptr, 1, 0, "*.hds", kFileAttrHidden), 2)
        << "without recursion only the root's files";
}

TEST_F(HdsTransferTest, DeleteFilesDeletesMatchingFilesButNoFolders) {
    auto folder = NewFolder();
    Put(folder, "a.hds", "", kFileAttrHidden);
    Put(folder, "B.HDS", "", kFileAttrReadOnly);
    Put(folder, "keep.txt", "", kFileAttrArchive);
    Put(folder, "sub.hds/inner.hds", "", kFileAttrHidden);
    Faults faults;
    MemDirectory dir(folder, &faults);

    EXPECT_EQ(CKrHdsTransfer(&engine, &volume, &files).DeleteFiles(dir, "*.hds"), 2);
    EXPECT_EQ(Files(folder), (std::set<std::string>{"keep.txt=", "sub.hds/inner.hds="}));
}

}  // namespace
