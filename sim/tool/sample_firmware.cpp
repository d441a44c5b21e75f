/*
 * Builds a set of dummy firmware images in memory and writes them to disk. SampleFirmwareSet walks
 * the built-in drive table and has Image lay out a header and a patterned body for each distinct
 * file name; WriteSampleFirmware then stores the set through WriteBytes. When a player folder is
 * given, its state is loaded first, gets its boot image list rebuilt from the same set, and is
 * saved last. HighestVersion and NextVersion work out a version above the ones a player holds.
 */
#include "sim/tool/sample_firmware.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "core/config_info.h"

namespace simtool {

namespace {

namespace fs = std::filesystem;

constexpr size_t kHeaderSize = 52;
constexpr size_t kTagOffset = 20;
constexpr size_t kVersionOffset = 24;  // six fields of four bytes: product, then component
// Bodies of a few hundred kilobytes: several write chunks each, none a whole number of
// sectors, and still small beside the simulated player's 2 MB system drives.
constexpr size_t kBodyBase = 96 * 1024 + 77;
constexpr size_t kBodyStep = 40 * 1024 + 13;

constexpr const char* kBootImages[] = {"updater.qfw", "hostlink.qfw"};

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Packs four decimal digits into two bytes, highest digit first: 1234 becomes 0x12 0x34. Anything
// above the thousands is dropped, so values have to stay within kMaxVersionField.
void PutBcd(std::vector<uint8_t>& image, size_t offset, uint16_t value) {
    const unsigned d3 = value / 1000 % 10, d2 = value / 100 % 10, d1 = value / 10 % 10,
                   d0 = value % 10;
    image[offset] = static_cast<uint8_t>(d3 << 4 | d2);
    image[offset + 1] = static_cast<uint8_t>(d1 << 4 | d0);
}

std::vector<uint8_t> Image(const std::string& name, const sim::Version& v, size_t index) {
    const size_t body = kBodyBase + index * kBodyStep;
    std::vector<uint8_t> image(kHeaderSize + body, 0);
    // The first 20 bytes are free for the maker; the name helps whoever dumps the file.
    std::copy_n(name.begin(), std::min(name.size(), kTagOffset), image.begin());
    const char* tag = EndsWith(name, ".rsc") ? "RSRC" : "KRVX";
    std::copy_n(tag, 4, image.begin() + kTagOffset);
    const uint16_t fields[] = {v.major, v.minor, v.revision, v.major, v.minor, v.revision};
    for (size_t f = 0; f < 6; ++f) {
        // Only the first two bytes of each four-byte field are filled; the other two keep the zero
        // of the allocation. Field 3, the component's major version, lands at 24 + 4 * 3 = 36.
        PutBcd(image, kVersionOffset + 4 * f, fields[f]);
    }
    const auto seed = static_cast<uint8_t>(index * 31 + v.major + v.minor + v.revision);
    for (size_t i = 0; i < body; ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i / 251 makes a byte differ by 2 or 3 from
        // the one 512 further on, so neighbouring sectors are not alike.
        image[kHeaderSize + i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    }
    return image;
}

bool WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing before the test brings out errors that show only when the last buffered bytes
        // are flushed.
        out.close();
        if (!out) {
            *error = "cannot write " + path.string();
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The final name is touched only once the temporary file is complete, so a failed write leaves
    // an earlier file of that name as it was.
    fs::rename(temp, path, ec);
    if (ec) {
        *error = "cannot write " + path.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace

sim::Version HighestVersion(const sim::PlayerState& player) {
    sim::Version best;
    // Tuples compare from the left, so 2.0.0 beats 1.9.9. A player without drives yields the
    // default version.
    const auto key = [](const sim::Version& v) { return std::tuple(v.major, v.minor, v.revision); };
    for (const sim::Drive& d : player.drives) {
        for (const sim::Version& v : {d.componentVersion, d.productVersion}) {
            if (key(v) > key(best)) {
                best = v;
            }
        }
    }
    return best;
}

std::optional<sim::Version> NextVersion(const sim::Version& current) {
    if (current.major >= kMaxVersionField) {
        return std::nullopt;
    }
    return sim::Version{static_cast<uint16_t>(current.major + 1), 0, 0};
}

std::vector<SampleImage> SampleFirmwareSet(const sim::Version& version) {
    std::vector<SampleImage> set;
    std::set<std::string> seen;
    for (const CKrDriveTableRow& row : KrBuiltinDriveTable()) {
        if (row.fileName.empty() || !seen.insert(row.fileName).second) {
            continue;
        }
        // The index counts the files kept, not the table rows: the third distinct name gets index
        // 2 and a body of 98381 + 2 * 40973 = 180327 bytes.
        set.push_back({row.fileName, Image(row.fileName, version, set.size())});
    }
    return set;
}

bool WriteSampleFirmware(const fs::path& folder, const std::vector<SampleImage>& set,
                         const std::optional<fs::path>& player, std::string* error) {
    sim::PlayerState state;
    // Loading comes first so that an unreadable player fails the call before anything is written.
    if (player && !sim::LoadPlayer(*player, &state, error)) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    for (const SampleImage& image : set) {
        if (!WriteBytes(folder / image.fileName, image.bytes, error)) {
            return false;
        }
    }
    if (!player) {
        return true;
    }
    state.bootImages.clear();
    for (const char* name : kBootImages) {
        const auto it = std::find_if(set.begin(), set.end(),
                                     [&](const SampleImage& i) { return i.fileName == name; });
        if (it == set.end()) {
            continue;  // a drive table without this image: the ROM is not given it
        }
        // The set may be written into the player's own folder; the copy is then the file.
        if (!WriteBytes(*player / name, it->bytes, error)) {
            return false;
        }
        state.bootImages.push_back(
            {name, std::string(name) == "updater.qfw" ? sim::Mode::Updater : sim::Mode::Hostlink});
    }
    // Saved last, so the player's state names a boot image only after its file is in place.
    return sim::SavePlayer(*player, state, error);
}

}  // namespace simtool
