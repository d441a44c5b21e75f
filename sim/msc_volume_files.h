#pragma once
// File access to the data volumes of simulated players on a bus, as the system's file layer
// gives it on a player's drive letter. A volume opened for files is copied out of the player's
// LUN into an image file, reached there through mtools (sim::FatVolume, so that mtools and
// fsck.fat can check what the program wrote), and copied back into the LUN when it is flushed
// and when it is released, as a mount is synced when it goes. While it is open the volume
// counts as in use: the bus refuses to lock it; a locked volume cannot be opened for files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file_access.h"

namespace sim {

class MscBus;

class MscVolumeFiles final : public plat::FileAccess {
public:
    // host: the host side (base folder); workFolder: where the volume images are kept while
    // a volume is open (and for the test helpers).
    MscVolumeFiles(MscBus* bus, plat::FileAccess* host, std::filesystem::path workFolder);
    ~MscVolumeFiles() override;
    MscVolumeFiles(const MscVolumeFiles&) = delete;
    MscVolumeFiles& operator=(const MscVolumeFiles&) = delete;

    // --- faults, per letter ---
    // The volume cannot be opened for files at all (not mountable).
    void SetOpenable(wchar_t letter, bool openable);
    // After `files` more files were written to the volume, every further one fails (a full
    // volume); -1 ends the fault.
    void FailFilesAfter(wchar_t letter, int files);
    // Its flush fails (the files may not have reached the medium).
    void SetFlushFails(wchar_t letter, bool fails);

    // --- test helpers, straight on the LUN's bytes ---
    // A fresh FAT file system on the whole LUN, without a partition table (fatBits 16 or 32).
    bool Format(wchar_t letter, int fatBits, std::string* error);
    bool Plant(wchar_t letter, std::string_view path, std::string_view content,
               uint32_t attributes);
    std::optional<std::string> ReadFile(wchar_t letter, std::string_view path);
    std::optional<uint32_t> Attributes(wchar_t letter, std::string_view path);
    // Every path on the volume ("a.hds", "x.hds/", "x.hds/y.hds"), sorted; empty when the
    // LUN holds no FAT volume.
    std::vector<std::string> ListAll(wchar_t letter);
    // fsck.fat -n of the volume.
    bool Check(wchar_t letter, std::string* report);
    // How often a volume was opened for files.
    int OpenCount() const { return m_opens; }

    // --- plat::FileAccess ---
    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override;
    std::wstring HostBasePath() const override;
    plat::FsResult OpenVolume(wchar_t driveLetter,
                              std::unique_ptr<plat::VolumeFiles>* volume) override;

private:
    struct Faults {
        bool openable = true;
        int filesLeft = -1;
        bool flushFails = false;
    };
    class OpenedVolume;

    // Copies the LUN into an image file; its FAT volume's byte offset, nullopt when the LUN
    // is not there or holds no FAT volume.
    std::optional<uint64_t> Export(wchar_t letter, const std::filesystem::path& image);
    bool Import(wchar_t letter, const std::filesystem::path& image);
    std::filesystem::path ImagePath(wchar_t letter, std::string_view use) const;
    // Runs `body` on a FAT view of the LUN, written back when `writes` is set.
    template <typename Body>
    auto WithVolume(wchar_t letter, bool writes, Body body) -> decltype(body(nullptr));

    MscBus* m_bus;
    plat::FileAccess* m_host;
    std::filesystem::path m_work;
    std::map<wchar_t, Faults> m_faults;
    int m_opens = 0;
};

}  // namespace sim
