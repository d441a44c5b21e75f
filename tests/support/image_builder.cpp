/*
 * Builds images byte by byte for tests and puts them where the code under test can find them, in
 * host files or in the current resources. One kind of image has a binary header with BCD versions,
 * the other starts with lines of text. BoundImages registers images together with a table of their
 * names and a count, and takes them all out again when it goes. ScopedHostFolder installs file
 * access rooted in a folder for as long as it lives, and ScratchFolder supplies a folder that is
 * removed afterwards.
 */
#include "tests/support/image_builder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/fw_component.h"
#include "plat/linux/file_access_posix.h"
#include "plat/resources.h"
#include "plat/services.h"

namespace krtest {

// Each decimal digit takes four bits, the higher pair first: 1234 gives 0x12 and 0x34, 7 gives
// 0x00 and 0x07. Digits above the thousands are lost, so 12345 comes out like 2345.
std::tuple<uint8_t, uint8_t> BcdBytes(uint16_t value) {
    const unsigned d3 = value / 1000 % 10, d2 = value / 100 % 10, d1 = value / 10 % 10,
                   d0 = value % 10;
    return {static_cast<uint8_t>(d3 << 4 | d2), static_cast<uint8_t>(d1 << 4 | d0)};
}

// i * 7 alone repeats every 256 bytes; i / 251 breaks that. With seed 0, byte 0 is 0 but byte 256
// is 1. The same count and seed give the same bytes again.
Bytes PatternBytes(size_t count, uint8_t seed) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) {
        // Not a multiple of 256 bytes long, so that a shifted chunk shows.
        b[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    }
    return b;
}

// The header holds 20 filler bytes, the tag at 20 to 23 and six version fields of four bytes from
// 24 to 47, so kImageHeaderSize must be at least 48. A shorter tag is padded with zeros, a longer
// one cut to four characters. The body follows the header.
Bytes TaggedImage(std::string_view tag, ImageVersion product, ImageVersion component,
                  const Bytes& body) {
    Bytes image(kImageHeaderSize, 0);
    for (size_t i = 0; i < 20; ++i) {
        image[i] = static_cast<uint8_t>('A' + i);  // not read; text, so that no test relies on 0
    }
    for (size_t i = 0; i < 4 && i < tag.size(); ++i) {
        image[20 + i] = static_cast<uint8_t>(tag[i]);
    }
    const uint16_t fields[] = {product.major,   product.minor,   product.revision,
                               component.major, component.minor, component.revision};
    // Field f starts at 24 + 4 * f, so the component's major number, f = 3, is at 36; a value of
    // 12 is stored there as 00 12 99 99.
    for (size_t f = 0; f < 6; ++f) {
        auto [hi, lo] = BcdBytes(fields[f]);
        image[24 + 4 * f] = hi;
        image[25 + 4 * f] = lo;
        image[26 + 4 * f] = 0x99;  // not read
        image[27 + 4 * f] = 0x99;
    }
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

// totalSize includes the header. Below the header's size the body is empty and the resize cuts the
// header itself, so 30 gives its first 30 bytes, for tests of images that are too short.
Bytes TaggedImageOfSize(size_t totalSize, ImageVersion product, ImageVersion component,
                        uint8_t seed) {
    const size_t body = totalSize > kImageHeaderSize ? totalSize - kImageHeaderSize : 0;
    Bytes image = TaggedImage("KRVX", product, component, PatternBytes(body, seed));
    image.resize(totalSize);
    return image;
}

std::string ProductLine(ImageVersion v) {
    return "Product Version: " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.revision);
}

std::string ComponentLine(ImageVersion v) {
    return "Component Version: " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.revision);
}

// Every line gets lineEnd, the last one too. Without the marker the payload follows that line end
// directly.
Bytes TextHeadedImage(const std::vector<std::string>& lines, const Bytes& payload, bool withMarker,
                      std::string_view lineEnd) {
    Bytes image;
    for (const std::string& line : lines) {
        image.insert(image.end(), line.begin(), line.end());
        image.insert(image.end(), lineEnd.begin(), lineEnd.end());
    }
    if (withMarker) {
        image.insert(image.end(), std::begin(kMarker), std::end(kMarker));
    }
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

// Throws instead of returning a result, so that a test does not go on with a file it could not
// write.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records of a fixed size follow each other without a gap: id at 0, language at 4, name in UTF-16
// units from 6, all little-endian, so id 0x0102 is stored as 02 01 00 00. A short name is padded
// with zeros, a long one cut at kResInfoNameUnits.
Bytes ResourceImageTable(const std::vector<BoundImageRecord>& records) {
    Bytes table;
    for (const BoundImageRecord& r : records) {
        Bytes rec(kResInfoRecordSize, 0);
        for (int i = 0; i < 4; ++i) {
            rec[i] = static_cast<uint8_t>(r.id >> (8 * i));
        }
        rec[4] = static_cast<uint8_t>(r.lang);
        rec[5] = static_cast<uint8_t>(r.lang >> 8);
        for (size_t i = 0; i < r.name.size() && i < kResInfoNameUnits; ++i) {
            rec[6 + 2 * i] = static_cast<uint8_t>(r.name[i]);
            rec[7 + 2 * i] = static_cast<uint8_t>(r.name[i] >> 8);
        }
        table.insert(table.end(), rec.begin(), rec.end());
    }
    return table;
}

// Going through unsigned lets a test store a negative count too: -1 becomes four bytes of FF.
Bytes ResourceImageCount(int32_t count) {
    const auto u = static_cast<uint32_t>(count);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// The current resources are looked up again here, so the object has to go while those it filled
// are still current.
BoundImages::~BoundImages() {
    auto& res = plat::CurrentResources();
    for (auto [id, lang] : m_images) {
        res.Remove(kFwResourceType, id, lang);
    }
    if (m_tables) {
        res.Remove(kResInfoType, kResInfoImageTable, kLangInvariant);
        res.Remove(kResInfoType, kResInfoImageCount, kLangInvariant);
    }
}

// Only notes the record; it reaches the resources with the next InstallTables. A table can thus
// name an image that was not added. Characters are widened one by one, which suits ASCII names
// only.
void BoundImages::AddRecord(const std::string& fileName, uint16_t lang, uint32_t id) {
    m_records.push_back({id, lang, std::u16string(fileName.begin(), fileName.end())});
}

void BoundImages::Add(const std::string& fileName, uint16_t lang, uint32_t id, const Bytes& image) {
    plat::CurrentResources().Add(kFwResourceType, id, lang, image);
    m_images.emplace_back(id, lang);
    AddRecord(fileName, lang, id);
    InstallTables();
}

// Builds both resources anew from all records so far. countOverride stores a count that disagrees
// with the table.
void BoundImages::InstallTables(std::optional<int32_t> countOverride) {
    auto& res = plat::CurrentResources();
    res.Add(kResInfoType, kResInfoImageTable, kLangInvariant, ResourceImageTable(m_records));
    res.Add(kResInfoType, kResInfoImageCount, kLangInvariant,
            ResourceImageCount(countOverride.value_or(static_cast<int32_t>(m_records.size()))));
    m_tables = true;
}

// The installed services hold a plain pointer to m_access, so that member must be built first and
// outlive m_installed.
ScopedHostFolder::ScopedHostFolder(const std::filesystem::path& dir)
    : m_access(std::make_unique<plat::lnx::PosixFileAccess>(dir, nullptr)),
      m_installed(std::make_unique<plat::ScopedServices>(plat::Services{.files = m_access.get()})) {
}

ScopedHostFolder::~ScopedHostFolder() = default;

ScratchFolder::ScratchFolder() {
    // A new folder of the test's own, never one that someone made first under the same name.
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        throw std::runtime_error("no temporary folder for the test: " + ec.message());
    }
    std::string name = (base / "krvx-images-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the test under " + base.string() + ": " +
                                 std::strerror(errno));
    }
    m_path = name;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace krtest
