/*
 * Gives file access to a simulated LUN by copying its whole store into an image file in the work
 * folder, running FAT code on that image and copying it back. Export and Import are the two
 * directions, and both look the store up by letter again, so a LUN that has gone is noticed. An
 * opened volume keeps its image until it is destroyed, while the helper calls make and remove one
 * each time. Changes reach the LUN only through Import, which must run before the image is
 * removed.
 */
#include "sim/msc_volume_files.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "sim/fat_volume_files.h"
#include "sim/msc_bus.h"
#include "sim/msc_store.h"

namespace sim {

namespace {
// Bytes moved per read or write between a LUN and its image file.
constexpr uint64_t kCopyChunkBytes = 1024 * 1024;
}  // namespace

// A volume opened for files: its image, the FAT view over it, and the write-back.
class MscVolumeFiles::OpenedVolume final : public plat::VolumeFiles {
public:
    // Expects an image that Export has already filled. The faults are applied once here, so later
    // setter calls affect only later opens.
    OpenedVolume(MscVolumeFiles* owner, wchar_t letter, std::filesystem::path image,
                 uint64_t offset, const Faults& faults)
        : m_owner(owner), m_letter(letter), m_image(std::move(image)), m_fat(m_image, offset) {
        m_fat.FailFilesAfter(faults.filesLeft);
        m_fat.SetFlushFails(faults.flushFails);
        m_root = m_fat.OpenRoot();
        m_owner->m_bus->SetFileOpen(m_letter, true);
    }
    ~OpenedVolume() override {
        m_root.reset();
        // Released as a mount is: what was written reaches the medium.
        (void)m_owner->Import(m_letter, m_image);  // a LUN that went away keeps nothing
        // Cleared after the write-back, so the bus counts the volume as open until its bytes are
        // on the LUN.
        m_owner->m_bus->SetFileOpen(m_letter, false);
        std::error_code ec;
        std::filesystem::remove(m_image, ec);
    }
    plat::Directory& Root() override { return *m_root; }
    plat::FsResult Flush() override {
        // A simulated failure skips this write-back only; the destructor still copies the image.
        if (m_fat.FlushFails()) {
            return plat::FsResult::kFailed;
        }
        return m_owner->Import(m_letter, m_image) ? plat::FsResult::kOk : plat::FsResult::kFailed;
    }
    plat::FsResult QuerySpace(plat::VolumeSpace* space) override { return m_fat.QuerySpace(space); }

private:
    // Not owned: the destructor calls back into it, so it must outlive every volume it hands out.
    MscVolumeFiles* m_owner;
    wchar_t m_letter;
    // Declared before m_fat, which is constructed from this member after the parameter has been
    // moved away.
    std::filesystem::path m_image;
    FatVolume m_fat;
    std::unique_ptr<plat::Directory> m_root;
};

MscVolumeFiles::MscVolumeFiles(MscBus* bus, plat::FileAccess* host,
                               std::filesystem::path workFolder)
    : m_bus(bus), m_host(host), m_work(std::move(workFolder)) {}

MscVolumeFiles::~MscVolumeFiles() = default;

void MscVolumeFiles::SetOpenable(wchar_t letter, bool openable) {
    m_faults[letter].openable = openable;
}

// The stored count is not used up here: each open hands the full number to its own FatVolume.
void MscVolumeFiles::FailFilesAfter(wchar_t letter, int files) {
    m_faults[letter].filesLeft = files;
}

void MscVolumeFiles::SetFlushFails(wchar_t letter, bool fails) {
    m_faults[letter].flushFails = fails;
}

// Letter E with use "open" gives lun-E-open.img. The use keeps a helper call from overwriting the
// image of a volume that is open on the same letter.
std::filesystem::path MscVolumeFiles::ImagePath(wchar_t letter, std::string_view use) const {
    return m_work /
           ("lun-" + std::string(1, static_cast<char>(letter)) + "-" + std::string(use) + ".img");
}

// Returns where the FAT volume starts in the image, or nothing if the copy fails or no volume is
// found. A partial image may remain then, so callers remove it in either case.
std::optional<uint64_t> MscVolumeFiles::Export(wchar_t letter, const std::filesystem::path& image) {
    DriveStore* store = m_bus->DiskStore(letter);
    if (!store) {
        return std::nullopt;
    }
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> buffer;
    for (uint64_t at = 0; at < store->Size(); at += kCopyChunkBytes) {
        // The last chunk may be short: a store of 2.5 MiB moves as 1 MiB, 1 MiB and 512 KiB.
        const uint64_t n = std::min(kCopyChunkBytes, store->Size() - at);
        buffer.resize(n);
        if (!store->Read(at, buffer.data(), n)) {
            return std::nullopt;
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    }
    // Closing flushes the stream, so the check below also catches late write errors, and the
    // search for the volume sees the complete file.
    out.close();
    if (!out) {
        return std::nullopt;
    }
    return FindFatVolumeOffset(image);
}

// The store's size sets the length, so extra bytes in the image are ignored. A missing or short
// image fails, but chunks written before the failure stay on the LUN.
bool MscVolumeFiles::Import(wchar_t letter, const std::filesystem::path& image) {
    DriveStore* store = m_bus->DiskStore(letter);
    if (!store) {
        return false;
    }
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> buffer;
    for (uint64_t at = 0; at < store->Size(); at += kCopyChunkBytes) {
        const uint64_t n = std::min(kCopyChunkBytes, store->Size() - at);
        buffer.resize(n);
        if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n)) ||
            !store->Write(at, buffer.data(), n)) {
            return false;
        }
    }
    return true;
}

// Runs the body exactly once, with null when there is no usable volume, so every body must handle
// null and choose its own failure result.
template <typename Body>
auto MscVolumeFiles::WithVolume(wchar_t letter, bool writes, Body body) -> decltype(body(nullptr)) {
    const std::filesystem::path image = ImagePath(letter, "helper");
    const auto offset = Export(letter, image);
    if (!offset) {
        std::error_code ec;
        std::filesystem::remove(image, ec);
        return body(nullptr);
    }
    FatVolume fat(image, *offset);
    auto result = body(&fat);
    // Depends on the caller's flag and not on the result: a body that reports failure still has
    // its image copied back.
    if (writes) {
        (void)Import(letter, image);  // the LUN was there a moment ago
    }
    std::error_code ec;
    std::filesystem::remove(image, ec);
    return result;
}

// Builds a fresh image of the store's size instead of exporting, so it also works on a LUN without
// a file system.
bool MscVolumeFiles::Format(wchar_t letter, int fatBits, std::string* error) {
    DriveStore* store = m_bus->DiskStore(letter);
    if (!store) {
        *error = "no LUN behind the letter";
        return false;
    }
    const std::filesystem::path image = ImagePath(letter, "format");
    // Import runs only after the image was made, so a failed format leaves the LUN untouched.
    const bool ok = MakeFatImage(image, store->Size(), fatBits, error) && Import(letter, image);
    std::error_code ec;
    std::filesystem::remove(image, ec);
    return ok;
}

bool MscVolumeFiles::Plant(wchar_t letter, std::string_view path, std::string_view content,
                           uint32_t attributes) {
    return WithVolume(letter, true,
                      [&](FatVolume* fat) { return fat && fat->Plant(path, content, attributes); });
}

std::optional<std::string> MscVolumeFiles::ReadFile(wchar_t letter, std::string_view path) {
    return WithVolume(letter, false, [&](FatVolume* fat) -> std::optional<std::string> {
        return fat ? fat->ReadFile(path) : std::nullopt;
    });
}

std::optional<uint32_t> MscVolumeFiles::Attributes(wchar_t letter, std::string_view path) {
    return WithVolume(letter, false, [&](FatVolume* fat) -> std::optional<uint32_t> {
        return fat ? fat->Attributes(path) : std::nullopt;
    });
}

// Sorted, so the result does not depend on directory order. A LUN without a volume gives an empty
// list, just as an empty volume would.
std::vector<std::string> MscVolumeFiles::ListAll(wchar_t letter) {
    return WithVolume(letter, false, [&](FatVolume* fat) {
        std::vector<std::string> all = fat ? fat->ListAll() : std::vector<std::string>{};
        std::sort(all.begin(), all.end());
        return all;
    });
}

// Works on copies and never imports, so the check cannot change the LUN.
bool MscVolumeFiles::Check(wchar_t letter, std::string* report) {
    const std::filesystem::path image = ImagePath(letter, "check");
    const auto offset = Export(letter, image);
    bool ok = false;
    if (!offset) {
        *report = "no FAT volume on the LUN";
    } else if (*offset == 0) {
        ok = CheckFatImage(image, report);
    } else {
        // fsck.fat reads a volume from its first byte: cut it out of the disk.
        const std::filesystem::path volume = ImagePath(letter, "check-volume");
        {
            // The inner scope closes both streams, so the cut-out volume is fully written before
            // it is checked.
            std::ifstream in(image, std::ios::binary);
            std::ofstream out(volume, std::ios::binary | std::ios::trunc);
            // With an offset of 1048576 the copy starts at that byte and runs to the end of the
            // disk image.
            in.seekg(static_cast<std::streamoff>(*offset));
            out << in.rdbuf();
        }
        ok = CheckFatImage(volume, report);
        std::error_code ec;
        std::filesystem::remove(volume, ec);
    }
    std::error_code ec;
    std::filesystem::remove(image, ec);
    return ok;
}

plat::FsResult MscVolumeFiles::OpenHostBase(std::unique_ptr<plat::Directory>* base) {
    return m_host ? m_host->OpenHostBase(base) : plat::FsResult::kUnavailable;
}

std::wstring MscVolumeFiles::HostBasePath() const {
    return m_host ? m_host->HostBasePath() : std::wstring();
}

plat::FsResult MscVolumeFiles::OpenVolume(wchar_t driveLetter,
                                          std::unique_ptr<plat::VolumeFiles>* volume) {
    // A copy, so this open works with the settings as they are now.
    const Faults faults = m_faults[driveLetter];
    if (!faults.openable || m_bus->IsLocked(driveLetter)) {
        return plat::FsResult::kUnavailable;
    }
    const std::filesystem::path image = ImagePath(driveLetter, "open");
    const auto offset = Export(driveLetter, image);
    if (!offset) {
        std::error_code ec;
        std::filesystem::remove(image, ec);
        return plat::FsResult::kUnavailable;  // no file system the system could mount
    }
    // Counts only opens that passed the checks and the export.
    ++m_opens;
    *volume = std::make_unique<OpenedVolume>(this, driveLetter, image, *offset, faults);
    return plat::FsResult::kOk;
}

}  // namespace sim
