#pragma once
// The host-side file copies of the mass-storage device: the player's HDS (licence) files saved
// to the host folder "HDS" before a reformat and copied back afterwards, and the second data
// volume filled from the host folder "recover" or from a raw image.
//
// The HDS files are the user's licence data and exist nowhere else: a save that cannot copy
// every one of them completely fails before anything is erased, and the host copies go only
// after every one is back on the player and the volume is flushed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "plat/file_access.h"

class CKrUpdater;
class CKrProgress;

// What the copies need of the device and its transport. The device implements it over its
// own members; every lock and unlock passes the device's media-uninitialised flag, every volume
// selection its updater-mode flag.
class CKrHdsVolumeAccess {
public:
    virtual ~CKrHdsVolumeAccess() = default;
    virtual uint8_t GetProtocolVersion() = 0;  // CKrUsbMscDev::GetProtocolVersion
    virtual int GetDataVolumeCount() = 0;      // m_dataVolumeCount
    [[nodiscard]] virtual int Lock() = 0;      // CKrScsi::Lock (m_mediaUninitialized)
    [[nodiscard]] virtual int Unlock() = 0;    // CKrScsi::Unlock (m_mediaUninitialized)
    [[nodiscard]] virtual int Open() = 0;      // CKrScsi::Open
    [[nodiscard]] virtual int Close() = 0;     // CKrScsi::Close
    // CKrScsi::FindVolume (index, m_updaterMode), then CKrScsi::Open.
    [[nodiscard]] virtual int SelectVolume(int index) = 0;
    [[nodiscard]] virtual int Dismount() = 0;  // CKrScsi::Dismount
    virtual wchar_t GetDriveLetter() = 0;      // the transport's drive letter
    // Sector `lba` of the selected volume (counted from the volume's start) into *sector, which
    // gets the volume's sector size: 0, or the transport's error.
    [[nodiscard]] virtual int ReadVolumeSector(uint32_t lba, std::vector<uint8_t>* sector) = 0;
    // CKrFormatter (engine, data drive 1, transport, "CKrFormatter")::WriteImage of the
    // configured image file.
    [[nodiscard]] virtual int WriteRecoverImage() = 0;
    // The player's chip serial number into *serial: empty when the player has none or its
    // protocol cannot tell it. 0, or the error of a read the player did not answer.
    [[nodiscard]] virtual int GetChipSerialNumber(std::vector<uint8_t>* serial) {
        serial->clear();
        return 0;
    }
    // The serial number string of the USB device that carries the player's first volume, as
    // its device descriptor gives it; empty when it has none or it cannot be found.
    virtual std::string GetUsbSerialNumber() { return {}; }
};

// What one update settles about the HDS folder before it erases anything, for the restore after
// the erase: whose player it is and whether the folder holds that player's files. The device
// keeps one for the update it carries; the save, or the look before an erase that no save
// precedes, settles it, and the restore uses it up.
struct KrHdsRun {
    bool settled = false;
    // The player's name as the owner file holds it: its chip serial number, else the serial
    // number of its USB device; empty when it tells neither or its serial number could not be
    // read.
    std::wstring player;
    bool folderSeen = false;  // the HDS folder was there when the run settled
    bool restore = false;     // the restore puts back what the HDS folder holds
};

class CKrHdsTransfer : public CKrBase {
public:
    // Walks deeper than this are refused: deeper than any player's folders, and a damaged FAT
    // whose folder points back at its parent stops here instead of recursing without end.
    static constexpr int kMaxFolderDepth = 16;
    // The attribute selection of the second-volume copy: every file, whatever its bits.
    static constexpr uint32_t kRecoverFileSelection = plat::kFileAttrCopied | plat::kFileAttrNormal;

    // None of them is owned; all must outlive the object. Without a run the object keeps its
    // own, for one call.
    CKrHdsTransfer(CKrUpdater* engine, CKrHdsVolumeAccess* volume, plat::FileAccess* files,
                   KrHdsRun* run = nullptr);
    CKrHdsTransfer(const CKrHdsTransfer&) = delete;
    CKrHdsTransfer& operator=(const CKrHdsTransfer&) = delete;

    // restore 0 saves the hidden "*.hds" files of volume 0 to the host folder "HDS"; 1 copies
    // them back and removes the folder. A save that did not copy every file fails, and the
    // caller must not erase: -36 (or the transport's error for a sector) when the player's volume
    // could not be read, -13 when the host folder could not take the copies. A volume whose
    // sectors hold no FAT file system (never formatted, or a format that stopped before its first
    // FAT was written) holds no files: the save finds none and keeps what an earlier save left,
    // for this update's restore. A save joins what an earlier save of the same player left: once
    // it is complete, a player's file replaces its earlier copy and every other copy stays, so
    // that the restore puts back both. A restore that did not put every file back gives -13 (or
    // the lock's error) and keeps the host folder; a file the volume already held is not
    // replaced, and its host copy stays unless the two hold the same bytes.
    // The folder belongs to the player whose files it holds (kOwnerFileName names it): a save
    // never joins another player's files (-13), a restore takes only the player's own and never
    // removes another's, and a folder that another user owns or may write to is never saved into
    // nor restored from (-13).
    // Whose the folder is, and whether it may be used, is settled once per run before anything
    // is erased: by the save, or by CheckKeptSave where no save precedes the erase; the restore
    // reads nothing of the player and goes by what was settled (a restore called on its own
    // settles first). A kept save that cannot go back (one whose player cannot be told, of a
    // player that tells no serial number, or in a folder that may not be used) fails the
    // settling with -13 and the reason in the log, and is neither joined, restored nor removed.
    [[nodiscard]] int SaveRestoreHds(int restore);
    // Before an erase that a restore follows without a save: settles the HDS folder as above.
    // The player's name is read only when the folder is there. 0 below protocol 4.
    [[nodiscard]] int CheckKeptSave();
    // Gives volume 1 its content; 0 when the player has one data volume.
    [[nodiscard]] int TransferSecondDataDriveContent();
    // Copies (or with countOnly counts) the entries of `source` matching `pattern` whose
    // attributes share a bit with `attributeMask` into `destination` (may be null only with
    // countOnly), walking matching folders when `recurse` is set. Returns how many it took:
    // candidates when counting, files that really arrived (or were already there, never
    // replaced) when copying; -13 when a folder of the walk cannot be read or the walk is
    // deeper than kMaxFolderDepth.
    [[nodiscard]] int CopyFolder(plat::Directory& source, plat::Directory* destination,
                                 int countOnly, int recurse, std::string_view pattern,
                                 uint32_t attributeMask);
    // Deletes every file (not folder) of `folder` matching `pattern`; returns how many went.
    [[nodiscard]] int DeleteFiles(plat::Directory& folder, std::string_view pattern);

    // The host folder names under the base folder.
    static constexpr std::string_view kHdsFolderName = "HDS";
    static constexpr std::string_view kHdsPattern = "*.hds";
    // Where a save copies the player's files before they join the HDS folder.
    static constexpr std::string_view kStagingFolderName = "HDS.saving";
    // The file of the HDS folder that names the player its files came from (never a name the
    // copies take).
    static constexpr std::string_view kOwnerFileName = "player.txt";
    // What the owner file holds for a player that tells no serial number: no player's name, so
    // that no later run takes the files for its own.
    static constexpr std::string_view kNoSerialOwner = "no serial number";

private:
    [[nodiscard]] int CopyLevel(plat::Directory& source, plat::Directory* destination,
                                int countOnly, int recurse, std::string_view pattern,
                                uint32_t attributeMask, int depth);
    // The host copies a restore may delete: the files the volume holds with the same bytes.
    struct Confirmed {
        std::string name;  // of the folder; empty for the top
        std::vector<std::string> files;
        std::vector<Confirmed> folders;
    };
    // Saves the player's files into the staging folder, then merges them into the HDS folder.
    [[nodiscard]] int SaveThroughStaging(plat::Directory& playerRoot, plat::Directory& base);
    // Adds a complete save to the HDS folder; `saved` is how many files it holds.
    [[nodiscard]] int MergeSave(plat::Directory& staging, plat::Directory& base, int saved);
    // Copies every file of `from` into `into`, replacing the copy of the same name (FAT names
    // ignore case) and keeping every other; false when anything could not be taken.
    bool MergeFolder(plat::Directory& from, plat::Directory& into, int depth);
    // True (and logged) when the HDS folder of an earlier save of this player holds HDS files.
    bool EarlierSaveHoldsFiles(plat::Directory& base, const std::wstring& hdsPath);
    // Whose files an open HDS folder holds.
    enum class Owner {
        kThisPlayer,
        kNobody,       // no owner named and no HDS files in it: free to take
        kOtherPlayer,  // the log names it
        kUnknown,      // HDS files of a player no file names, or one that tells no serial number
        kUntrusted,    // another user owns it or may write to it, or it cannot be read
    };
    // With `say`, logs why the folder is not this player's.
    Owner OwnerOf(plat::Directory& hds, const std::wstring& hdsPath, bool say = true);
    // Names this player as the owner of an HDS folder that has none.
    bool ClaimFolder(plat::Directory& hds);
    // Removes the owner's name and the folder once nothing else is left in it.
    void RemoveEmptyHdsFolder(plat::Directory& base, plat::Directory& hds);
    // Settles the run (KrHdsRun) before anything is erased; `saving` when a save follows.
    [[nodiscard]] int SettleRun(bool saving);
    // Frees volume 0 for file access while proving it lockable, then saves or restores.
    [[nodiscard]] int TransferOnVolume0(int restore);
    // "serial number 3031..." from the chip serial number, else "USB serial number ..." from
    // the USB device's; none when the player tells neither or the read fails.
    void ReadPlayerName();
    // The owner file's text for this player, and the player as the log names it.
    std::string OwnerText() const;
    std::wstring PlayerText() const;
    // Whose the kept save in `hdsPath` is, and where it stays.
    void LogKept(const std::wstring& hdsPath) const;
    void LogKeptEarlierSave(const std::wstring& hdsPath) const;
    void LogOwner(const std::wstring& hdsPath) const;
    // Says what to do with a kept save the update stops for before its erase: -13.
    [[nodiscard]] int RefuseKeptSave(const std::wstring& hdsPath) const;
    // Empties and removes a folder; false when anything of it stays.
    bool RemoveTree(plat::Directory& parent, std::string_view name, int depth);
    // Collects the restored copies whose file on the volume has the same bytes; false (and
    // logged) when a file there differs or cannot be compared.
    bool ConfirmRestored(plat::Directory& hds, plat::Directory& volume, int depth,
                         Confirmed* confirmed);
    // Deletes the confirmed copies and the folders that become empty.
    void DeleteConfirmed(plat::Directory& folder, const Confirmed& confirmed);
    // Whether the locked volume 0 holds a FAT file system: its boot sector describes one, and
    // its first FAT begins with the media byte and the reserved entry a format writes there.
    // 0, or the error of a sector that could not be read.
    [[nodiscard]] int ProbeFatVolume(bool* holdsFat);
    [[nodiscard]] int SaveHds(wchar_t letter, bool holdsFat);
    [[nodiscard]] int RestoreHds(wchar_t letter);
    // The restore's steps. The host folders of the kept save the run settled on: false (and
    // logged) when they cannot be opened or the folder is no longer this player's; *hds stays
    // null when there is nothing to restore.
    bool OpenKeptSave(std::unique_ptr<plat::Directory>* base,
                      std::unique_ptr<plat::Directory>* hds);
    // Copies the kept save onto the volume and flushes it: false (and logged) unless every file
    // arrived. *differing when a file the volume already held is not the same as its copy.
    bool PutBack(wchar_t letter, plat::Directory& hds, Confirmed* confirmed, bool* differing);
    // The host copies once every file is back: the confirmed ones go, the folder with them
    // when nothing else is left.
    void RemoveRestoredCopies(plat::Directory& base, plat::Directory& hds,
                              const Confirmed& confirmed);
    [[nodiscard]] int CopyRecoverFolder(wchar_t letter);
    std::wstring HostFolderPath(std::string_view name) const;
    void Log(const std::wstring& line) const { KrEngineLog(m_engine, line); }
    CKrProgress& Progress() const { return KrEngineProgress(m_engine); }

    CKrUpdater* m_engine;
    CKrHdsVolumeAccess* m_volume;
    plat::FileAccess* m_files;
    KrHdsRun m_ownRun;
    KrHdsRun* m_run;  // the update's, or m_ownRun
};
