#include "core/hds_transfer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/config_info.h"
#include "core/error_codes.h"
#include "core/updater.h"
#include "core/vendor_commands.h"
#include "plat/little_endian.h"
#include "plat/mbr.h"
#include "plat/text.h"

namespace {

// Players below this protocol keep no HDS files.
constexpr uint8_t kHdsMinProtocolVersion = 4;

// Status codes of the stages announced here.
constexpr int kStageLockingDrives = 3;
constexpr int kStageLoadingContent = 73;
constexpr int kStageSavingLicenseData = 75;
constexpr int kStageRestoringLicenseData = 76;
// The licence-data stages are sized for the usual handful of files.
constexpr int kLicenseDataStageSteps = 6;

using plat::FsResult;

std::wstring Wide(std::string_view utf8) {
    return plat::FromUtf8(utf8);
}

// The player's names ignore case, the host's do not: the host may hold one file of the
// player's under two spellings.
bool SameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return fold(x) == fold(y); });
}

// Chunk of a content comparison.
constexpr size_t kCompareChunkBytes = 64 * 1024;
// The owner file holds one player's name: anything longer is no file of this program's.
constexpr size_t kOwnerFileMaxBytes = 4096;
// How the owner file names a player: by its chip serial number, else by its USB device's.
constexpr std::string_view kChipSerialName = "serial number ";
constexpr std::string_view kUsbSerialName = "USB serial number ";

// Whether an owner file's text names a player the way this program names one.
bool NamesAPlayer(std::string_view text) {
    for (const std::string_view prefix : {kChipSerialName, kUsbSerialName}) {
        if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// A USB serial number as one line of printable text: any other byte, and the backslash, as
// \xNN, so that two serial numbers never give the same text.
std::wstring UsbSerialText(std::string_view serial) {
    std::wstring out;
    for (const char c : serial) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<wchar_t>(b);
        } else {
            out += plat::WFormat(L"\\x%02X", unsigned{b});
        }
    }
    return out;
}

// A name read from the owner file, fit for a log line.
std::wstring Printable(std::string_view text) {
    std::wstring out;
    for (const char c : text) {
        out += (c >= 0x20 && c < 0x7F) ? static_cast<wchar_t>(c) : L'?';
    }
    return out;
}

// Reads until `size` bytes or the end of the file.
bool ReadFull(plat::FileReader& reader, unsigned char* buffer, size_t size, size_t* got) {
    *got = 0;
    while (*got < size) {
        size_t n = 0;
        if (reader.Read(buffer + *got, size - *got, &n) != FsResult::kOk) {
            return false;
        }
        if (n == 0) {
            break;
        }
        *got += n;
    }
    return true;
}

bool SameContent(plat::Directory& a, plat::Directory& b, std::string_view name) {
    std::unique_ptr<plat::FileReader> ra;
    std::unique_ptr<plat::FileReader> rb;
    if (a.OpenFile(name, &ra) != FsResult::kOk || b.OpenFile(name, &rb) != FsResult::kOk) {
        return false;
    }
    std::vector<unsigned char> ba(kCompareChunkBytes);
    std::vector<unsigned char> bb(kCompareChunkBytes);
    for (;;) {
        size_t na = 0;
        size_t nb = 0;
        if (!ReadFull(*ra, ba.data(), ba.size(), &na) ||
            !ReadFull(*rb, bb.data(), bb.size(), &nb) || na != nb ||
            !std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin())) {
            return false;
        }
        if (na < ba.size()) {
            return true;
        }
    }
}

// The player's side of a save, watched: every failure of a read there (a folder that cannot be
// listed or opened, a file that cannot be read) is noted, so that a save that fails can say
// whether the player's volume or the host's folder failed it.
class WatchedReader final : public plat::FileReader {
public:
    WatchedReader(std::unique_ptr<plat::FileReader> inner, bool* failed)
        : m_inner(std::move(inner)), m_failed(failed) {}
    FsResult Read(void* buffer, size_t size, size_t* got) override {
        return Note(m_inner->Read(buffer, size, got));
    }

private:
    FsResult Note(FsResult r) {
        *m_failed = *m_failed || r != FsResult::kOk;
        return r;
    }
    std::unique_ptr<plat::FileReader> m_inner;
    bool* m_failed;
};

class WatchedDirectory final : public plat::Directory {
public:
    WatchedDirectory(plat::Directory& inner, bool* failed) : m_inner(inner), m_failed(failed) {}
    FsResult List(std::vector<plat::DirEntry>* entries) override {
        return Note(m_inner.List(entries));
    }
    FsResult OpenFolder(std::string_view name, std::unique_ptr<plat::Directory>* folder) override {
        std::unique_ptr<plat::Directory> inner;
        const FsResult r = Note(m_inner.OpenFolder(name, &inner));
        if (r == FsResult::kOk) {
            folder->reset(new WatchedDirectory(std::move(inner), m_failed));
        }
        return r;
    }
    FsResult OpenFile(std::string_view name, std::unique_ptr<plat::FileReader>* reader) override {
        std::unique_ptr<plat::FileReader> inner;
        const FsResult r = Note(m_inner.OpenFile(name, &inner));
        if (r == FsResult::kOk) {
            *reader = std::make_unique<WatchedReader>(std::move(inner), m_failed);
        }
        return r;
    }
    FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        return Note(m_inner.GetAttributes(name, attributes));
    }
    // A save never writes to the player.
    FsResult CreateFolder(std::string_view) override { return FsResult::kFailed; }
    FsResult CreateFile(std::string_view, std::unique_ptr<plat::FileWriter>*) override {
        return FsResult::kFailed;
    }
    FsResult DeleteFile(std::string_view) override { return FsResult::kFailed; }
    FsResult RemoveFolder(std::string_view) override { return FsResult::kFailed; }
    FsResult SetAttributes(std::string_view, uint32_t) override { return FsResult::kFailed; }
    FsResult Flush() override { return m_inner.Flush(); }

private:
    WatchedDirectory(std::unique_ptr<plat::Directory> owned, bool* failed)
        : m_owned(std::move(owned)), m_inner(*m_owned), m_failed(failed) {}
    // Every other answer is a failure of the player's volume; a name that is no single path
    // component, or is not there, is the walk's own business.
    FsResult Note(FsResult r) {
        *m_failed = *m_failed || r == FsResult::kFailed || r == FsResult::kUnavailable;
        return r;
    }
    std::unique_ptr<plat::Directory> m_owned;  // a subfolder this one opened
    plat::Directory& m_inner;
    bool* m_failed;
};

// Where a FAT boot sector keeps its reserved sectors and media byte; the reserved entries a
// format writes first into each FAT: the media byte, then all ones.
constexpr size_t kReservedSectorsAt = 14;
constexpr size_t kFatMediaByteAt = 21;
constexpr uint8_t kReservedEntryByte = 0xFF;
constexpr uint8_t kFatPartitionTypes[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};

// The first sector of the first partition, when `sector` is a partition table whose first
// entry is a FAT partition; 0 otherwise.
uint32_t FatPartitionStart(const std::vector<uint8_t>& sector) {
    plat::DriveLayout layout;
    if (sector.size() < plat::kMbrBytes ||
        !plat::ReadLayoutFromMbr(sector.data(), static_cast<uint32_t>(sector.size()), &layout)) {
        return 0;
    }
    const plat::PartitionInfo& first = layout.entries[0];
    if (std::find(std::begin(kFatPartitionTypes), std::end(kFatPartitionTypes),
                  first.partitionType) == std::end(kFatPartitionTypes)) {
        return 0;
    }
    return first.hiddenSectors;  // the sectors before it: where it starts
}

}  // namespace

CKrHdsTransfer::CKrHdsTransfer(CKrUpdater* engine, CKrHdsVolumeAccess* volume,
                               plat::FileAccess* files, KrHdsRun* run)
    : CKrBase("CKrHdsTransfer"),
      m_engine(engine),
      m_volume(volume),
      m_files(files),
      m_run(run ? run : &m_ownRun) {}

std::wstring CKrHdsTransfer::HostFolderPath(std::string_view name) const {
    return plat::JoinHostPath(m_files->HostBasePath(), Wide(name));
}

// --- HDS save and restore ---

int CKrHdsTransfer::SaveRestoreHds(int restore) {
    if (m_volume->GetProtocolVersion() < kHdsMinProtocolVersion) {
        return 0;
    }
    if (!restore) {
        // Whose files these are, and whether the kept save may be joined, before any is touched.
        if (const int r = SettleRun(true); r != 0) {
            return r;
        }
        return TransferOnVolume0(0);
    }
    // The restore goes by what its run settled before the erase, and uses it up.
    const int settled = m_run->settled ? 0 : SettleRun(false);
    const int result = settled != 0 ? settled : TransferOnVolume0(1);
    *m_run = KrHdsRun{};
    return result;
}

int CKrHdsTransfer::CheckKeptSave() {
    if (m_volume->GetProtocolVersion() < kHdsMinProtocolVersion) {
        return 0;
    }
    return SettleRun(false);
}

int CKrHdsTransfer::TransferOnVolume0(int restore) {
    Progress().SetStage(kStageLockingDrives, m_volume->GetDataVolumeCount() + 1);

    // Free volume 0 for file access while proving it lockable. The unlock, close and selection
    // are not looked at: whatever went wrong there shows in the lock.
    (void)m_volume->Unlock();
    (void)m_volume->Close();
    (void)m_volume->SelectVolume(0);
    const int lock = m_volume->Lock();
    if (lock != 0) {
        return lock;
    }
    // What the volume holds is read from its own sectors while it is locked: a volume the
    // system cannot open for files may hold no file system at all, or one it failed to read,
    // and only the first holds no licence files.
    bool holdsFat = true;
    const int probe = restore ? 0 : ProbeFatVolume(&holdsFat);
    // A volume the unlock leaves locked cannot be opened for files, and the copy says so.
    (void)m_volume->Unlock();
    const wchar_t letter = m_volume->GetDriveLetter();
    (void)m_volume->Close();
    if (probe != 0) {
        Log(plat::WFormat(L"    Cannot read volume %c:.", letter));
        (void)m_volume->SelectVolume(0);  // locked again for the rest of the update, as below
        (void)m_volume->Lock();           // the probe's error is the one to report
        return probe;
    }

    return restore ? RestoreHds(letter) : SaveHds(letter, holdsFat);
}

int CKrHdsTransfer::SettleRun(bool saving) {
    // Settled only where the update may go on: a restore after a refusal settles again.
    *m_run = KrHdsRun{};
    const std::wstring hdsPath = HostFolderPath(kHdsFolderName);
    std::unique_ptr<plat::Directory> base;
    if (m_files->OpenHostBase(&base) != FsResult::kOk) {
        // Whether it holds a kept save cannot be told.
        Log(plat::WFormat(L"    Cannot open folder %s.", m_files->HostBasePath()));
        return kErrCannotWriteFirmwareData;
    }
    std::unique_ptr<plat::Directory> hds;
    const FsResult open = base->OpenFolder(kHdsFolderName, &hds);
    m_run->folderSeen = open != FsResult::kNotFound;
    if (!saving && !m_run->folderSeen) {
        m_run->settled = true;
        return 0;  // nothing kept, and nothing to name
    }
    ReadPlayerName();
    if (!m_run->folderSeen) {
        m_run->settled = true;
        return 0;
    }
    // A kept save that will not go back onto this player stops the update here, while the
    // player still holds whatever it holds.
    const auto refuse = [&] { return RefuseKeptSave(hdsPath); };
    if (open != FsResult::kOk) {
        // Something that is not a plain folder: never read through, written through or removed.
        Log(plat::WFormat(L"    Cannot open folder %s.", hdsPath));
        return refuse();
    }
    const Owner owner = OwnerOf(*hds, hdsPath);
    if (owner == Owner::kUnknown || owner == Owner::kUntrusted) {
        return refuse();
    }
    if (m_run->player.empty() && owner != Owner::kNobody) {
        // Any player's files may be there, this player's among them.
        Log(
            plat::WFormat(L"    Without the player's serial number the HDS files in %s cannot "
                          L"be told to be its own.",
                          hdsPath));
        return refuse();
    }
    // Another player's files stay for that player: this run neither joins nor restores them.
    m_run->restore = owner != Owner::kOtherPlayer;
    m_run->settled = true;
    return 0;
}

int CKrHdsTransfer::ProbeFatVolume(bool* holdsFat) {
    *holdsFat = false;
    std::vector<uint8_t> boot;
    if (const int r = m_volume->ReadVolumeSector(0, &boot); r != 0) {
        return r;
    }
    uint32_t start = 0;
    if (!plat::FatVolumeSpace(boot.data(), boot.size())) {
        // A transport that addresses the whole disk (the legacy systems') sees its partition
        // table first: the volume starts where its first FAT partition does.
        start = FatPartitionStart(boot);
        if (start == 0) {
            return 0;  // neither a FAT boot sector nor a table that points at one
        }
        if (const int r = m_volume->ReadVolumeSector(start, &boot); r != 0) {
            return r;
        }
    }
    const std::optional<plat::VolumeSpace> space = plat::FatVolumeSpace(boot.data(), boot.size());
    if (!space) {
        return 0;  // no FAT boot sector
    }
    // The first FAT lies behind the reserved sectors, counted in the volume's own sector size.
    const uint64_t fatByte =
        uint64_t{plat::LoadLe16(boot.data() + kReservedSectorsAt)} * space->bytesPerSector;
    const uint64_t lba = start + fatByte / boot.size();
    if (lba > UINT32_MAX) {
        return 0;
    }
    std::vector<uint8_t> fat;
    if (const int r = m_volume->ReadVolumeSector(static_cast<uint32_t>(lba), &fat); r != 0) {
        return r;
    }
    const size_t at = static_cast<size_t>(fatByte % boot.size());
    // A format writes the boot sector first and the FATs after it: until the first FAT's
    // reserved entries are there, nothing was ever stored on the volume.
    *holdsFat = at + 1 < fat.size() && fat[at] == boot[kFatMediaByteAt] &&
                fat[at + 1] == kReservedEntryByte;
    return 0;
}

int CKrHdsTransfer::SaveHds(wchar_t letter, bool holdsFat) {
    int result = 0;
    {
        std::unique_ptr<plat::VolumeFiles> volume;
        std::unique_ptr<plat::Directory> base;
        const std::wstring hdsPath = HostFolderPath(kHdsFolderName);
        if (!holdsFat) {
            // Never formatted, or a format that stopped before its end (an update that stopped
            // between its erase and its restore): no licence files are on it. The copies of
            // that update may be the only ones left, and this update's restore puts them back.
            Log(plat::WFormat(L"    Volume %c: holds no FAT file system: no HDS files to save.",
                              letter));
            Progress().SetStage(kStageSavingLicenseData, kLicenseDataStageSteps);
            if (m_files->OpenHostBase(&base) == FsResult::kOk) {
                (void)EarlierSaveHoldsFiles(*base, hdsPath);  // it only says so in the log
            }
        } else if (m_files->OpenVolume(letter, &volume) != FsResult::kOk) {
            // A FAT file system the system cannot open may hold every licence file.
            Log(plat::WFormat(L"    Cannot open volume %c: for files.", letter));
            result = kErrCannotReadSector;
        } else if (m_files->OpenHostBase(&base) != FsResult::kOk) {
            Log(plat::WFormat(L"    Cannot open folder %s.", m_files->HostBasePath()));
            result = kErrCannotWriteFirmwareData;
        } else {
            result = SaveThroughStaging(volume->Root(), *base);
        }
    }  // the volume is released (and a private mount undone) before it is locked again

    // Volume 0 stays locked for the rest of the update, also after a failed save.
    (void)m_volume->SelectVolume(0);  // a volume that is not there fails the lock
    const int lock = m_volume->Lock();
    return result != 0 ? result : lock;
}

int CKrHdsTransfer::SaveThroughStaging(plat::Directory& playerRoot, plat::Directory& base) {
    bool playerFailed = false;
    WatchedDirectory volumeRoot(playerRoot, &playerFailed);
    // The player's files go to a folder of their own first. The copies of an earlier save may
    // be the only ones of files the player no longer holds (a restore that stopped partway):
    // they are touched only once this save is complete, and only where the player holds a
    // file of the same name.
    const std::wstring stagingPath = HostFolderPath(kStagingFolderName);
    std::unique_ptr<plat::Directory> staging;
    if (!RemoveTree(base, kStagingFolderName, 0)) {
        // What an interrupted save left must not mix with this one, and a folder that is a
        // link is never written through.
        Log(plat::WFormat(L"    Cannot empty folder %s.", stagingPath));
        return kErrCannotWriteFirmwareData;
    }
    if (base.CreateFolder(kStagingFolderName) != FsResult::kOk ||
        base.OpenFolder(kStagingFolderName, &staging) != FsResult::kOk) {
        Log(plat::WFormat(L"    Cannot create folder %s.", stagingPath));
        return kErrCannotWriteFirmwareData;
    }

    Progress().SetStage(kStageSavingLicenseData, kLicenseDataStageSteps);
    const int candidates =
        CopyFolder(volumeRoot, nullptr, 1, 1, kHdsPattern, plat::kFileAttrHidden);
    const int copied = candidates < 0 ? candidates
                                      : CopyFolder(volumeRoot, staging.get(), 0, 1, kHdsPattern,
                                                   plat::kFileAttrHidden);
    // The copies must be on the host's disk before the player is erased.
    const bool flushed = copied >= 0 && staging->Flush() == FsResult::kOk;
    int result = 0;
    if (candidates < 0 || copied != candidates || !flushed) {
        Log(plat::WFormat(L"    Saved %d of %d HDS files to %s.", copied < 0 ? 0 : copied,
                          candidates < 0 ? 0 : candidates, stagingPath));
        result = playerFailed ? kErrCannotReadSector : kErrCannotWriteFirmwareData;
    } else {
        result = MergeSave(*staging, base, candidates);
    }
    staging.reset();
    // Complete or not, the player still holds every file it had: nothing of the staging
    // folder is needed any more.
    (void)RemoveTree(base, kStagingFolderName, 0);
    return result;
}

int CKrHdsTransfer::MergeSave(plat::Directory& staging, plat::Directory& base, int saved) {
    const std::wstring hdsPath = HostFolderPath(kHdsFolderName);
    std::unique_ptr<plat::Directory> hds;
    FsResult open = base.OpenFolder(kHdsFolderName, &hds);
    if (open == FsResult::kNotFound && base.CreateFolder(kHdsFolderName) == FsResult::kOk) {
        open = base.OpenFolder(kHdsFolderName, &hds);
    }
    if (open != FsResult::kOk) {
        // Something that is not a plain folder: never written through, never removed.
        Log(plat::WFormat(L"    Cannot open folder %s.", hdsPath));
        return kErrCannotWriteFirmwareData;
    }
    // Looked at again before anything is written into it. The run has said whose a folder it
    // found is; one that has changed since says why.
    Owner owner = OwnerOf(*hds, hdsPath, false);
    if (!m_run->folderSeen || owner == Owner::kUnknown || owner == Owner::kUntrusted) {
        owner = OwnerOf(*hds, hdsPath);
    }
    switch (owner) {
        case Owner::kThisPlayer:
            break;
        case Owner::kNobody:
            // Named before the first file arrives: a save that stops halfway still has an owner.
            if (!ClaimFolder(*hds)) {
                Log(plat::WFormat(L"    Cannot write %s in %s.", Wide(kOwnerFileName), hdsPath));
                return kErrCannotWriteFirmwareData;
            }
            break;
        case Owner::kOtherPlayer:
        case Owner::kUnknown:
            // Two players' files in one folder cannot be told apart again: the other player's
            // save stays as it is, for that player's next update.
            Log(plat::WFormat(L"    The HDS files of %s are not added to them.", PlayerText()));
            return RefuseKeptSave(hdsPath);
        case Owner::kUntrusted:
            return kErrCannotWriteFirmwareData;
    }
    if (!MergeFolder(staging, *hds, 0) || hds->Flush() != FsResult::kOk) {
        Log(plat::WFormat(L"    Cannot add the HDS files to %s.", hdsPath));
        return kErrCannotWriteFirmwareData;
    }
    // Whatever the update does next, the restore puts back what the folder now holds.
    m_run->restore = true;
    if (CopyFolder(*hds, nullptr, 1, 1, kHdsPattern, plat::kFileAttrHidden) > saved) {
        LogKeptEarlierSave(hdsPath);
    }
    return 0;
}

bool CKrHdsTransfer::MergeFolder(plat::Directory& from, plat::Directory& into, int depth) {
    std::vector<plat::DirEntry> incoming;
    std::vector<plat::DirEntry> present;
    if (depth > kMaxFolderDepth || from.List(&incoming) != FsResult::kOk ||
        into.List(&present) != FsResult::kOk) {
        return false;
    }
    for (const auto& e : incoming) {
        // The player's names ignore case: an earlier copy under another case is the same file.
        std::vector<const plat::DirEntry*> same;
        for (const auto& p : present) {
            if (SameNameIgnoringAsciiCase(p.name, e.name)) {
                same.push_back(&p);
            }
        }
        if (e.kind == plat::EntryKind::kFolder) {
            std::string name = e.name;
            for (const plat::DirEntry* p : same) {
                if (p->kind != plat::EntryKind::kFolder) {
                    return false;  // an earlier file where the player has a folder: both stay
                }
                name = p->name;
            }
            std::unique_ptr<plat::Directory> sub;
            std::unique_ptr<plat::Directory> subInto;
            if (same.empty() && into.CreateFolder(name) != FsResult::kOk) {
                return false;
            }
            if (from.OpenFolder(e.name, &sub) != FsResult::kOk ||
                into.OpenFolder(name, &subInto) != FsResult::kOk ||
                !MergeFolder(*sub, *subInto, depth + 1)) {
                return false;
            }
            continue;
        }
        if (e.kind != plat::EntryKind::kFile) {
            continue;  // nothing else is ever saved
        }
        for (const plat::DirEntry* p : same) {
            // The player's file replaces its earlier copy; a folder of that name holds files
            // the player may not have, and stays.
            if (p->kind != plat::EntryKind::kFile || into.DeleteFile(p->name) != FsResult::kOk) {
                return false;
            }
        }
        if (into.CopyFileIn(from, e.name) != FsResult::kOk) {
            return false;
        }
    }
    return true;
}

bool CKrHdsTransfer::EarlierSaveHoldsFiles(plat::Directory& base, const std::wstring& hdsPath) {
    std::unique_ptr<plat::Directory> earlier;
    // Another player's files are kept for that player; the run has said so.
    if (!m_run->restore || base.OpenFolder(kHdsFolderName, &earlier) != FsResult::kOk ||
        CopyFolder(*earlier, nullptr, 1, 1, kHdsPattern, plat::kFileAttrHidden) <= 0) {
        return false;
    }
    LogKeptEarlierSave(hdsPath);
    return true;
}

void CKrHdsTransfer::ReadPlayerName() {
    m_run->player.clear();
    std::vector<uint8_t> serial;
    if (m_volume->GetChipSerialNumber(&serial) != 0) {
        // Nor named by its USB device instead: named one way in this run and the other way in
        // the next, one player would be two.
        Log(L"    Cannot read the player's serial number.");
        return;
    }
    if (!serial.empty()) {
        // As the device details show it.
        m_run->player = Wide(kChipSerialName) + KrSerialText(serial);
        return;
    }
    // Every mass-storage device carries one in its USB descriptor, whatever its protocol tells.
    const std::string usb = m_volume->GetUsbSerialNumber();
    if (!usb.empty()) {
        m_run->player = Wide(kUsbSerialName) + UsbSerialText(usb);
    }
}

std::string CKrHdsTransfer::OwnerText() const {
    return m_run->player.empty() ? std::string(kNoSerialOwner) : plat::ToUtf8(m_run->player);
}

std::wstring CKrHdsTransfer::PlayerText() const {
    return m_run->player.empty() ? std::wstring(L"a player that tells no serial number")
                                 : L"player " + m_run->player;
}

int CKrHdsTransfer::RefuseKeptSave(const std::wstring& hdsPath) const {
    Log(
        plat::WFormat(L"    Nothing is erased: put the HDS files in %s back onto their player by "
                      L"hand, or move the folder away, then update again.",
                      hdsPath));
    return kErrCannotWriteFirmwareData;
}

void CKrHdsTransfer::LogOwner(const std::wstring& hdsPath) const {
    Log(plat::WFormat(L"    The HDS files in %s belong to %s.", hdsPath, PlayerText()));
}

void CKrHdsTransfer::LogKept(const std::wstring& hdsPath) const {
    Log(plat::WFormat(L"    The HDS files are kept in %s.", hdsPath));
    LogOwner(hdsPath);
}

void CKrHdsTransfer::LogKeptEarlierSave(const std::wstring& hdsPath) const {
    Log(plat::WFormat(L"    Keeping the HDS files of an earlier save in %s.", hdsPath));
    LogOwner(hdsPath);
}

CKrHdsTransfer::Owner CKrHdsTransfer::OwnerOf(plat::Directory& hds, const std::wstring& hdsPath,
                                              bool say) {
    const auto note = [&](const std::wstring& line) {
        if (say) {
            Log(line);
        }
    };
    // The program runs as root: files another user could put there would reach the player as
    // its licences.
    plat::FolderAccess access;
    if (hds.GetFolderAccess(&access) != FsResult::kOk) {
        note(plat::WFormat(L"    Cannot tell who owns folder %s: it is not used.", hdsPath));
        return Owner::kUntrusted;
    }
    if (!access.ownedByProcessUser) {
        note(
            plat::WFormat(L"    Folder %s belongs to user %u, not to this program's user: it is "
                          L"not used.",
                          hdsPath, access.ownerId));
        return Owner::kUntrusted;
    }
    if (access.groupWritable || access.worldWritable) {
        note(plat::WFormat(L"    Other users may write to folder %s: it is not used.", hdsPath));
        return Owner::kUntrusted;
    }
    std::unique_ptr<plat::FileReader> reader;
    const FsResult open = hds.OpenFile(kOwnerFileName, &reader);
    if (open == FsResult::kNotFound) {
        const int files = CopyFolder(hds, nullptr, 1, 1, kHdsPattern, plat::kFileAttrHidden);
        if (files < 0) {
            return Owner::kUntrusted;  // CopyFolder said what it could not read
        }
        if (files == 0) {
            return Owner::kNobody;
        }
        note(plat::WFormat(L"    The HDS files in %s belong to a player that no %s names.", hdsPath,
                           Wide(kOwnerFileName)));
        return Owner::kUnknown;
    }
    std::string text(kOwnerFileMaxBytes + 1, '\0');
    size_t got = 0;
    if (open != FsResult::kOk ||
        !ReadFull(*reader, reinterpret_cast<unsigned char*>(text.data()), text.size(), &got) ||
        got > kOwnerFileMaxBytes) {
        note(plat::WFormat(L"    Cannot read %s in folder %s: it is not used.",
                           Wide(kOwnerFileName), hdsPath));
        return Owner::kUntrusted;
    }
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text == OwnerText()) {
        return Owner::kThisPlayer;
    }
    if (text == kNoSerialOwner) {
        note(
            plat::WFormat(L"    The HDS files in %s belong to a player that tells no serial "
                          L"number.",
                          hdsPath));
        return Owner::kUnknown;
    }
    if (!NamesAPlayer(text)) {
        note(
            plat::WFormat(L"    The HDS files in %s belong to a player that %s does not name: "
                          L"%s.",
                          hdsPath, Wide(kOwnerFileName), Printable(text)));
        return Owner::kUnknown;
    }
    note(plat::WFormat(L"    The HDS files in %s belong to player %s.", hdsPath, Printable(text)));
    return Owner::kOtherPlayer;
}

bool CKrHdsTransfer::ClaimFolder(plat::Directory& hds) {
    std::unique_ptr<plat::FileWriter> writer;
    const std::string text = OwnerText() + "\n";
    return hds.CreateFile(kOwnerFileName, &writer) == FsResult::kOk &&
           writer->Write(text.data(), text.size()) == FsResult::kOk &&
           writer->Commit(0) == FsResult::kOk && hds.Flush() == FsResult::kOk;
}

void CKrHdsTransfer::RemoveEmptyHdsFolder(plat::Directory& base, plat::Directory& hds) {
    std::vector<plat::DirEntry> entries;
    if (hds.List(&entries) != FsResult::kOk) {
        return;  // kept, and so is its owner's name
    }
    for (const plat::DirEntry& e : entries) {
        if (e.name != kOwnerFileName) {
            return;  // copies the restore did not take stay with their owner's name
        }
    }
    if (!entries.empty() && hds.DeleteFile(kOwnerFileName) != FsResult::kOk) {
        return;
    }
    (void)base.RemoveFolder(kHdsFolderName);  // what cannot go stays, owned by nobody
}

int CKrHdsTransfer::RestoreHds(wchar_t letter) {
    Progress().SetStage(kStageRestoringLicenseData, kLicenseDataStageSteps);
    std::unique_ptr<plat::Directory> base;
    std::unique_ptr<plat::Directory> hds;
    Confirmed confirmed;
    bool differing = false;
    bool complete = OpenKeptSave(&base, &hds);
    if (complete && hds) {
        complete = PutBack(letter, *hds, &confirmed, &differing);
    }

    // Prove the volume still lockable after the copy.
    (void)m_volume->Open();  // a volume that cannot be opened fails the lock
    const int lock = m_volume->Lock();
    (void)m_volume->Unlock();  // the dismount below ends the file system's use of it anyway
    (void)m_volume->Close();

    const std::wstring hdsPath = HostFolderPath(kHdsFolderName);
    int result = lock;
    if (complete && lock == 0) {
        if (hds) {
            RemoveRestoredCopies(*base, *hds, confirmed);
            hds.reset();
        }
        if (differing) {
            LogKept(hdsPath);
        }
    } else {
        if (hds) {
            LogKept(hdsPath);
        }
        if (result == 0) {
            result = kErrCannotWriteFirmwareData;
        }
    }

    (void)m_volume->SelectVolume(0);  // the result is the lock's, as before the dismount
    (void)m_volume->Dismount();
    (void)m_volume->Close();
    return result;
}

bool CKrHdsTransfer::OpenKeptSave(std::unique_ptr<plat::Directory>* base,
                                  std::unique_ptr<plat::Directory>* hds) {
    if (!m_run->restore) {
        return true;  // nothing of this player's is kept: a folder there stays as it is
    }
    const std::wstring hdsPath = HostFolderPath(kHdsFolderName);
    if (m_files->OpenHostBase(base) != FsResult::kOk) {
        Log(plat::WFormat(L"    Cannot open folder %s.", m_files->HostBasePath()));
        LogKept(hdsPath);
        return false;
    }
    if ((*base)->OpenFolder(kHdsFolderName, hds) != FsResult::kOk) {
        // Gone, or no plain folder any more, since the run settled on it: never read through,
        // never removed.
        hds->reset();
        Log(plat::WFormat(L"    Cannot open folder %s.", hdsPath));
        return false;
    }
    switch (OwnerOf(**hds, hdsPath)) {
        case Owner::kThisPlayer:
        case Owner::kNobody:
            return true;
        case Owner::kOtherPlayer:
        case Owner::kUnknown:
            // Changed since the run settled on it: nothing of it is restored, and it stays.
            LogKept(hdsPath);
            break;
        case Owner::kUntrusted:
            break;
    }
    hds->reset();
    return false;
}

bool CKrHdsTransfer::PutBack(wchar_t letter, plat::Directory& hds, Confirmed* confirmed,
                             bool* differing) {
    std::unique_ptr<plat::VolumeFiles> volume;
    if (m_files->OpenVolume(letter, &volume) != FsResult::kOk) {
        Log(plat::WFormat(L"    Cannot open volume %c: for files.", letter));
        return false;
    }
    const int candidates = CopyFolder(hds, nullptr, 1, 1, kHdsPattern, plat::kFileAttrHidden);
    const int copied =
        candidates < 0 ? candidates
                       : CopyFolder(hds, &volume->Root(), 0, 1, kHdsPattern, plat::kFileAttrHidden);
    // Flushed before the host copies may go: until then the files may live only in the host's
    // memory of the player's volume.
    const bool flushed = volume->Flush() == FsResult::kOk;
    if (candidates < 0 || copied != candidates || !flushed) {
        Log(plat::WFormat(L"    Restored %d of %d HDS files.", copied < 0 ? 0 : copied,
                          candidates < 0 ? 0 : candidates));
        return false;
    }
    // A file the volume already held was not replaced: its host copy goes only when the two
    // hold the same bytes.
    *differing = !ConfirmRestored(hds, volume->Root(), 0, confirmed);
    return true;
}  // released (a private mount undone) before the volume is locked

void CKrHdsTransfer::RemoveRestoredCopies(plat::Directory& base, plat::Directory& hds,
                                          const Confirmed& confirmed) {
    DeleteConfirmed(hds, confirmed);
    // A folder that still holds files the restore did not take stays.
    RemoveEmptyHdsFolder(base, hds);
}

bool CKrHdsTransfer::RemoveTree(plat::Directory& parent, std::string_view name, int depth) {
    std::unique_ptr<plat::Directory> dir;
    const FsResult open = parent.OpenFolder(name, &dir);
    if (open == FsResult::kNotFound) {
        return true;
    }
    if (open != FsResult::kOk || depth >= kMaxFolderDepth) {
        return false;
    }
    std::vector<plat::DirEntry> entries;
    if (dir->List(&entries) != FsResult::kOk) {
        return false;
    }
    for (const auto& e : entries) {
        // A link is removed itself, never what it points to.
        const bool gone = e.kind == plat::EntryKind::kFolder
                              ? RemoveTree(*dir, e.name, depth + 1)
                              : dir->DeleteFile(e.name) == FsResult::kOk;
        if (!gone) {
            return false;
        }
    }
    dir.reset();
    return parent.RemoveFolder(name) == FsResult::kOk;
}

bool CKrHdsTransfer::ConfirmRestored(plat::Directory& hds, plat::Directory& volume, int depth,
                                     Confirmed* confirmed) {
    std::vector<plat::DirEntry> entries;
    if (depth > kMaxFolderDepth || hds.List(&entries) != FsResult::kOk) {
        return false;
    }
    bool all = true;
    for (const auto& e : entries) {
        if (!plat::MatchesPattern(e.name, kHdsPattern)) {
            continue;  // the restore took nothing from it
        }
        if (e.kind == plat::EntryKind::kFolder) {
            std::unique_ptr<plat::Directory> sub;
            std::unique_ptr<plat::Directory> subVolume;
            Confirmed inner;
            inner.name = e.name;
            if (hds.OpenFolder(e.name, &sub) != FsResult::kOk ||
                volume.OpenFolder(e.name, &subVolume) != FsResult::kOk) {
                all = false;
                continue;
            }
            all = ConfirmRestored(*sub, *subVolume, depth + 1, &inner) && all;
            confirmed->folders.push_back(std::move(inner));
        } else if (e.kind == plat::EntryKind::kFile &&
                   (e.attributes & plat::kFileAttrHidden) != 0) {
            if (SameContent(hds, volume, e.name)) {
                confirmed->files.push_back(e.name);
            } else {
                Log(plat::WFormat(L"    %s differs from the file already on the player.",
                                  Wide(e.name)));
                all = false;
            }
        }
    }
    return all;
}

void CKrHdsTransfer::DeleteConfirmed(plat::Directory& folder, const Confirmed& confirmed) {
    for (const std::string& name : confirmed.files) {
        (void)folder.DeleteFile(name);  // a copy that will not go does no harm
    }
    for (const Confirmed& inner : confirmed.folders) {
        std::unique_ptr<plat::Directory> sub;
        if (folder.OpenFolder(inner.name, &sub) == FsResult::kOk) {
            DeleteConfirmed(*sub, inner);
            sub.reset();
            (void)folder.RemoveFolder(inner.name);  // stays when it still holds something
        }
    }
}

// --- second data volume ---

int CKrHdsTransfer::TransferSecondDataDriveContent() {
    if (m_volume->GetDataVolumeCount() <= 1) {
        return 0;
    }
    (void)m_volume->Unlock();
    (void)m_volume->Close();
    (void)m_volume->SelectVolume(1);  // a volume that is not there fails the lock
    const int lock = m_volume->Lock();
    (void)m_volume->Unlock();  // a volume left locked cannot be opened for files
    const wchar_t letter = m_volume->GetDriveLetter();
    (void)m_volume->Close();
    if (lock != 0) {
        return kErrCannotLock;
    }

    const CKrConfigInfo* config = KrEngineConfig(m_engine);
    const int result = (config && config->GetUseRecoverImage()) ? m_volume->WriteRecoverImage()
                                                                : CopyRecoverFolder(letter);
    (void)m_volume->SelectVolume(0);  // leaves volume 0 selected for the steps after
    (void)m_volume->Close();
    return result;
}

int CKrHdsTransfer::CopyRecoverFolder(wchar_t letter) {
    const CKrConfigInfo* config = KrEngineConfig(m_engine);
    const std::wstring folderName = config ? config->GetRecoverFolderName() : L"recover";
    const std::string folder = plat::ToUtf8(folderName);

    std::unique_ptr<plat::Directory> base;
    std::unique_ptr<plat::Directory> source;
    if (m_files->OpenHostBase(&base) != FsResult::kOk ||
        base->OpenFolder(folder, &source) != FsResult::kOk) {
        Log(plat::WFormat(L"    Cannot open folder %s.",
                          plat::JoinHostPath(m_files->HostBasePath(), folderName)));
        return kErrCannotWriteFirmwareData;
    }
    bool complete = false;
    {
        std::unique_ptr<plat::VolumeFiles> volume;
        if (m_files->OpenVolume(letter, &volume) != FsResult::kOk) {
            Log(plat::WFormat(L"    Cannot open volume %c: for files.", letter));
            return kErrCannotWriteFirmwareData;
        }
        const int candidates = CopyFolder(*source, nullptr, 1, 1, "*.*", kRecoverFileSelection);
        if (candidates < 0) {
            return kErrCannotWriteFirmwareData;
        }
        Progress().SetStage(kStageLoadingContent, candidates);
        const int copied = CopyFolder(*source, &volume->Root(), 0, 1, "*.*", kRecoverFileSelection);
        const bool flushed = volume->Flush() == FsResult::kOk;
        complete = copied == candidates && flushed;
        if (!complete) {
            Log(plat::WFormat(L"    Copied %d of %d files.", copied < 0 ? 0 : copied, candidates));
        }
    }  // released (a private mount undone) before the volume is locked
    if (!complete) {
        return kErrCannotWriteFirmwareData;
    }
    (void)m_volume->Open();  // a volume that cannot be opened fails the lock
    const int lock = m_volume->Lock();
    (void)m_volume->Unlock();  // the device unlocks every drive at the end of the update
    (void)m_volume->Close();
    return lock;
}

// --- the walk ---

int CKrHdsTransfer::CopyFolder(plat::Directory& source, plat::Directory* destination, int countOnly,
                               int recurse, std::string_view pattern, uint32_t attributeMask) {
    if (!countOnly && !destination) {
        return kErrBadRequest;
    }
    return CopyLevel(source, destination, countOnly, recurse, pattern, attributeMask, 0);
}

int CKrHdsTransfer::CopyLevel(plat::Directory& source, plat::Directory* destination, int countOnly,
                              int recurse, std::string_view pattern, uint32_t attributeMask,
                              int depth) {
    std::vector<plat::DirEntry> entries;
    if (source.List(&entries) != FsResult::kOk) {
        Log(L"    Cannot read a folder.");
        return kErrCannotWriteFirmwareData;
    }
    int count = 0;
    for (const auto& e : entries) {
        if (!plat::MatchesPattern(e.name, pattern)) {
            continue;  // folder names too: only matching folders are entered
        }
        if (e.kind == plat::EntryKind::kFolder) {
            if (!recurse) {
                continue;  // a folder is no file to copy
            }
            std::unique_ptr<plat::Directory> sub;
            if (depth + 1 > kMaxFolderDepth) {
                Log(plat::WFormat(L"    Folder %s is nested too deep.", Wide(e.name)));
                return kErrCannotWriteFirmwareData;
            }
            if (source.OpenFolder(e.name, &sub) != FsResult::kOk) {
                // Its files cannot be counted, so nothing can prove them copied.
                Log(plat::WFormat(L"    Cannot open folder %s.", Wide(e.name)));
                return kErrCannotWriteFirmwareData;
            }
            std::unique_ptr<plat::Directory> subDestination;
            if (!countOnly) {
                // A folder already there is entered as it is.
                (void)destination->CreateFolder(e.name);
                if (destination->OpenFolder(e.name, &subDestination) != FsResult::kOk) {
                    // Nothing of it can arrive; the counts then differ.
                    Log(plat::WFormat(L"    Cannot create folder %s.", Wide(e.name)));
                    continue;
                }
            }
            const int sub_count = CopyLevel(*sub, subDestination.get(), countOnly, recurse, pattern,
                                            attributeMask, depth + 1);
            if (sub_count < 0) {
                return sub_count;
            }
            count += sub_count;
            continue;
        }
        if (e.kind != plat::EntryKind::kFile || (e.attributes & attributeMask) == 0) {
            continue;  // links and special files are never followed nor copied
        }
        if (countOnly) {
            ++count;
            continue;
        }
        const FsResult copy = destination->CopyFileIn(source, e.name);
        (void)Progress().StepStage(1);  // its answer (keep going) matters to waits only
        if (copy == FsResult::kOk || copy == FsResult::kExists) {
            ++count;  // a file already there is not replaced and counts as copied
        } else {
            Log(plat::WFormat(L"    Cannot copy %s (%s).", Wide(e.name),
                              Wide(plat::FsResultName(copy))));
        }
    }
    return count;
}

int CKrHdsTransfer::DeleteFiles(plat::Directory& folder, std::string_view pattern) {
    std::vector<plat::DirEntry> entries;
    if (folder.List(&entries) != FsResult::kOk) {
        return 0;
    }
    int count = 0;
    for (const auto& e : entries) {
        if (e.kind != plat::EntryKind::kFolder && plat::MatchesPattern(e.name, pattern) &&
            folder.DeleteFile(e.name) == FsResult::kOk) {
            ++count;
        }
    }
    return count;
}
