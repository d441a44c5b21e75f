#pragma once
// Firmware images for tests and for the simulated player's image folder: tagged images with a
// 52-byte header and chosen versions, older text-headed images with their marker, untagged
// blobs, and the resource tables that describe images bound into the program.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace plat {
class FileAccess;
class ScopedServices;
}  // namespace plat

namespace krtest {

using Bytes = std::vector<uint8_t>;

struct ImageVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
};

// Four packed decimal digits as the image header stores them: the first byte holds the two
// high digits (123 gives 0x01 0x23).
std::tuple<uint8_t, uint8_t> BcdBytes(uint16_t value);

// Bytes 0, 1, 2, ... seeded so that two payloads of a test differ.
Bytes PatternBytes(size_t count, uint8_t seed = 0);

// A 52-byte header with `tag` at offset 20 ("KRVX", "RSRC" or anything else of four letters)
// and the six BCD version fields, followed by `body`. The image's payload is all of it.
Bytes TaggedImage(std::string_view tag, ImageVersion product, ImageVersion component,
                  const Bytes& body);
// A tagged image of `totalSize` bytes whose body is a pattern.
Bytes TaggedImageOfSize(size_t totalSize, ImageVersion product = {1, 2, 3},
                        ImageVersion component = {4, 5, 6}, uint8_t seed = 0);

// Text lines each ended by `lineEnd`, then the 5-byte marker 0x1A "KRVX" (unless withMarker is
// false) and the payload.
Bytes TextHeadedImage(const std::vector<std::string>& lines, const Bytes& payload,
                      bool withMarker = true, std::string_view lineEnd = "\r\n");
// "Product Version: a.b.c" and "Component Version: d.e.f".
std::string ProductLine(ImageVersion v);
std::string ComponentLine(ImageVersion v);

inline constexpr uint8_t kMarker[5] = {0x1A, 'K', 'R', 'V', 'X'};

void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);

// --- bound images ---

struct BoundImageRecord {
    uint32_t id;
    uint16_t lang;
    std::u16string name;  // at most 129 units; 129 units leave no NUL
};
// Table 153: the records, 264 bytes each, back to back.
Bytes ResourceImageTable(const std::vector<BoundImageRecord>& records);
// Table 154: the count as a signed 32-bit little-endian value.
Bytes ResourceImageCount(int32_t count);

// Binds images as resources of the process for its lifetime, with the tables that name them;
// everything added is removed again (tables included) when it goes.
class BoundImages {
public:
    BoundImages() = default;
    ~BoundImages();
    BoundImages(const BoundImages&) = delete;
    BoundImages& operator=(const BoundImages&) = delete;

    // A KRVXFWRESTYPE resource (id, lang) and a table record naming it `fileName` in `lang`.
    void Add(const std::string& fileName, uint16_t lang, uint32_t id, const Bytes& image);
    // A table record only (e.g. a second record for the same name).
    void AddRecord(const std::string& fileName, uint16_t lang, uint32_t id);
    // Writes tables 153 and 154 (language 0x7F); countOverride replaces the true count.
    void InstallTables(std::optional<int32_t> countOverride = std::nullopt);

private:
    std::vector<BoundImageRecord> m_records;
    std::vector<std::tuple<uint32_t, uint16_t>> m_images;
    bool m_tables = false;
};

// Makes a folder the host's base folder for its lifetime, as the program's start-up makes its
// current directory: the process's file access is a Linux one over it, so that the images are
// found there (a world that is installed later brings its own, see SetHostFiles).
class ScopedHostFolder {
public:
    explicit ScopedHostFolder(const std::filesystem::path& dir);
    ~ScopedHostFolder();
    ScopedHostFolder(const ScopedHostFolder&) = delete;
    ScopedHostFolder& operator=(const ScopedHostFolder&) = delete;

private:
    std::unique_ptr<plat::FileAccess> m_access;
    std::unique_ptr<plat::ScopedServices> m_installed;
};

// A fresh, empty folder under the system's temporary folder, removed with the object.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace krtest
