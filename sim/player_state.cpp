/*
 * Converts a player's description between memory and the JSON state file in its folder. Saving
 * runs through ToJson and ReplaceFileInFolder; loading runs through ReadRegularFile, the JSON
 * parser and FromJson. The small field readers throw BadField with a message naming the field, and
 * FromJson turns that into a false return with the text in *error. Many keys may be absent and
 * then keep their defaults, but a key that is read and has the wrong type or range is refused.
 */
#include "sim/player_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace sim {

using nlohmann::json;

namespace {
// Serves both directions, so a name written by ToJson reads back as the same mode. A mode without
// an entry here would be saved as "none".
constexpr struct {
    Mode mode;
    const char* name;
} kModeNames[] = {
    {Mode::None, "none"},         {Mode::Recovery, "recovery"}, {Mode::Mtp, "mtp"},
    {Mode::Hostlink, "hostlink"}, {Mode::Limited, "limited"},   {Mode::Updater, "updater"},
    {Mode::Hid, "hid"},
};

// A description that is not a player: the message names the field.
struct BadField : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An unsigned number of type T at j[key]; `fallback` when the key is absent and not required.
// Out-of-range or non-integer values are refused rather than cut down to the field's width.
template <typename T>
T Number(const json& j, const char* key, T fallback, bool required = false) {
    if (!j.contains(key)) {
        if (required) {
            throw BadField(std::string("\"") + key + "\" is missing");
        }
        return fallback;
    }
    const json& v = j.at(key);
    // Parsed non-negative numbers are stored as unsigned, but a json value built from an int is
    // signed, so both kinds are accepted. The sign is tested before the conversion, which would
    // turn -1 into a huge number. For uint8_t, 255 passes; 256, -1 and 2.0 are refused.
    const bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (!ok || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
        throw BadField(std::string("\"") + key + "\" must be a number from 0 to " +
                       std::to_string(uint64_t{std::numeric_limits<T>::max()}));
    }
    return static_cast<T>(v.get<uint64_t>());
}

std::string Text(const json& j, const char* key, const std::string& fallback) {
    if (!j.contains(key)) {
        return fallback;
    }
    if (!j.at(key).is_string()) {
        throw BadField(std::string("\"") + key + "\" must be a text");
    }
    return j.at(key).get<std::string>();
}

// Returns a reference into j, so j must outlive it. An absent optional key gives a shared empty
// object, from which the field readers then take their fallbacks.
const json& Object(const json& j, const char* key, bool required) {
    static const json kEmpty = json::object();
    if (!j.contains(key)) {
        if (required) {
            throw BadField(std::string("\"") + key + "\" is missing");
        }
        return kEmpty;
    }
    if (!j.at(key).is_object()) {
        throw BadField(std::string("\"") + key + "\" must be an object");
    }
    return j.at(key);
}

// A file beside player.json: the name may not lead anywhere else.
bool IsFolderFileName(const std::string& name) {
    // The explicit length 2 makes the NUL byte one of the characters searched for; without it the
    // string would hold only the slash. The state file's own name is refused so that no drive or
    // boot image can claim it. An empty name passes, which a drive without a file needs.
    return name.find_first_of(std::string("/\0", 2)) == std::string::npos && name != "." &&
           name != ".." && name != kStateFileName;
}

json VersionJson(const Version& v) {
    return json::array({v.major, v.minor, v.revision});
}

// A missing key gives a default Version, not the value the caller already holds.
Version VersionFrom(const json& j, const char* key) {
    Version v;
    if (!j.contains(key)) {
        return v;
    }
    const json& a = j.at(key);
    if (!a.is_array() || a.size() != 3) {
        throw BadField(std::string("\"") + key + "\" must be [major, minor, revision]");
    }
    // The parts get names so that Number can check them and say which one is wrong: [1, 70000, 0]
    // is refused with a message about "minor", whose limit is 65535.
    const json parts = {{"major", a[0]}, {"minor", a[1]}, {"revision", a[2]}};
    v.major = Number<uint16_t>(parts, "major", 0, true);
    v.minor = Number<uint16_t>(parts, "minor", 0, true);
    v.revision = Number<uint16_t>(parts, "revision", 0, true);
    return v;
}

json InquiryJson(const Inquiry& i) {
    return {{"vendor", i.vendor}, {"product", i.product}, {"revision", i.revision}};
}

// Each text falls back on its own: an object with only "product" changes that and keeps the vendor
// and revision of the fallback.
Inquiry InquiryFrom(const json& j, const Inquiry& fallback) {
    Inquiry i = fallback;
    i.vendor = Text(j, "vendor", i.vendor);
    i.product = Text(j, "product", i.product);
    i.revision = Text(j, "revision", i.revision);
    return i;
}
}  // namespace

const char* ModeName(Mode mode) {
    for (const auto& m : kModeNames) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    return "none";
}

std::optional<Mode> ModeFromName(const std::string& name) {
    for (const auto& m : kModeNames) {
        if (name == m.name) {
            return m.mode;
        }
    }
    return std::nullopt;
}

// Drives are numbered in the order they are pushed: 0 takes dataBytes, 1 the hidden drive's size,
// and 2 to 10 are the system drives of 2 MiB each. None has a file yet, and their fill is 0xFF.
PlayerState PlayerState::Factory(uint64_t dataBytes) {
    PlayerState s;
    constexpr uint64_t kSystemDriveBytes = 2ull * 1024 * 1024;
    const uint64_t janusBytes = s.hiddenDriveBytes;
    uint8_t number = 0;
    s.drives.push_back({number++, 0, 0x0A, dataBytes, 512, {}, {}, "", 0xFF});
    s.drives.push_back({number++, 2, 0x0B, janusBytes, 512, {}, {}, "", 0xFF});
    for (uint8_t tag : {0x50, 0x01, 0x06, 0x00, 0x02, 0x12, 0x22, 0x16, 0x26}) {
        s.drives.push_back({number++, 1, tag, kSystemDriveBytes, 2048, {}, {}, "", 0xFF});
    }
    // The 9 must match the number of tags in the loop above. The system drives take 18 MiB and
    // another 16 MiB are added, so the medium is 34 MiB larger than the first two drives together.
    s.mediaSizeBytes = dataBytes + janusBytes + 9 * kSystemDriveBytes + 16ull * 1024 * 1024;
    return s;
}

// The keys must stay the same as those FromJson reads: most are optional there, so a key renamed
// on one side only would silently load as its default.
json ToJson(const PlayerState& s) {
    const Identity& id = s.identity;
    json drives = json::array();
    for (const Drive& d : s.drives) {
        drives.push_back({{"number", d.number},
                          {"type", d.type},
                          {"tag", d.tag},
                          {"size", d.sizeBytes},
                          {"sectorSize", d.sectorSize},
                          {"componentVersion", VersionJson(d.componentVersion)},
                          {"productVersion", VersionJson(d.productVersion)},
                          {"file", d.file},
                          {"fill", d.fill}});
    }
    json j = {
        {"mode", ModeName(s.mode)},
        {"identity",
         {{"playerInquiry", InquiryJson(id.playerInquiry)},
          {"updaterInquiry", InquiryJson(id.updaterInquiry)},
          {"usbVendorId", id.usbVendorId},
          {"mtpProductId", id.mtpProductId},
          {"mscProductId", id.mscProductId},
          {"recoveryProductId", id.recoveryProductId},
          {"hidProductId", id.hidProductId},
          {"mtpManufacturer", id.mtpManufacturer},
          {"chipId", id.chipId},
          {"romRevision", id.romRevision},
          {"protocolVersion", id.protocolVersion},
          {"serialNumber", id.serialNumber},
          {"mediaType", id.mediaType},
          {"nandPageSize", id.nandPageSize},
          {"nandManufacturerId", id.nandManufacturerId},
          {"nandId", id.nandId},
          {"chipSelectCount", id.chipSelectCount},
          {"internalRamSize", id.internalRamSize},
          {"externalRamSize", id.externalRamSize},
          {"updaterVersion", VersionJson(id.updaterVersion)}}},
        {"mediaSize", s.mediaSizeBytes},
        {"hiddenDriveSize", s.hiddenDriveBytes},
        {"drives", drives},
        {"janusStatus", s.janusStatus},
        {"driveLetterIndex", s.driveLetterIndex},
        {"bootCount", s.bootCount},
    };
    // Written only when there are images; FromJson does not require the key.
    if (!s.bootImages.empty()) {
        json images = json::array();
        for (const BootImageFile& image : s.bootImages) {
            images.push_back({{"file", image.file}, {"startsAs", ModeName(image.startsAs)}});
        }
        j["bootImages"] = images;
    }
    return j;
}

// Everything is read into a local state that is moved into *out as the last step, so a refused
// description leaves *out as it was.
bool FromJson(const json& j, PlayerState* out, std::string* error) {
    try {
        if (!j.is_object()) {
            throw BadField("a player description is a JSON object");
        }
        PlayerState s;
        if (!j.contains("mode") || !j.at("mode").is_string()) {
            throw BadField("\"mode\" must be a text");
        }
        auto mode = ModeFromName(j.at("mode").get<std::string>());
        if (!mode) {
            throw BadField("unknown mode \"" + j.at("mode").get<std::string>() + "\"");
        }
        s.mode = *mode;
        const json& id = Object(j, "identity", true);
        Identity& d = s.identity;
        d.playerInquiry = InquiryFrom(Object(id, "playerInquiry", false), d.playerInquiry);
        d.updaterInquiry = InquiryFrom(Object(id, "updaterInquiry", false), d.updaterInquiry);
        d.usbVendorId = Number(id, "usbVendorId", d.usbVendorId);
        d.mtpProductId = Number(id, "mtpProductId", d.mtpProductId);
        d.mscProductId = Number(id, "mscProductId", d.mscProductId);
        d.recoveryProductId = Number(id, "recoveryProductId", d.recoveryProductId);
        d.hidProductId = Number(id, "hidProductId", d.hidProductId);
        d.mtpManufacturer = Text(id, "mtpManufacturer", d.mtpManufacturer);
        d.chipId = Number(id, "chipId", d.chipId);
        d.romRevision = Number(id, "romRevision", d.romRevision);
        d.protocolVersion = Number(id, "protocolVersion", d.protocolVersion);
        d.serialNumber = Text(id, "serialNumber", d.serialNumber);
        d.mediaType = Number(id, "mediaType", d.mediaType);
        d.nandPageSize = Number(id, "nandPageSize", d.nandPageSize);
        d.nandManufacturerId = Number(id, "nandManufacturerId", d.nandManufacturerId);
        // The default id is dropped only when the key is present. An empty list is accepted and
        // gives an empty id.
        if (id.contains("nandId")) {
            const json& bytes = id.at("nandId");
            if (!bytes.is_array()) {
                throw BadField("\"nandId\" must be a list of bytes");
            }
            d.nandId.clear();
            for (const json& b : bytes) {
                // Each byte is wrapped in an object of one key so that Number can apply its range
                // check and name the field; a 256 in the list is refused.
                d.nandId.push_back(Number<uint8_t>(json{{"nandId", b}}, "nandId", 0, true));
            }
        }
        d.chipSelectCount = Number(id, "chipSelectCount", d.chipSelectCount);
        d.internalRamSize = Number(id, "internalRamSize", d.internalRamSize);
        d.externalRamSize = Number(id, "externalRamSize", d.externalRamSize);
        // The test keeps the identity's default version: VersionFrom would replace it with a
        // default Version when the key is absent.
        if (id.contains("updaterVersion")) {
            d.updaterVersion = VersionFrom(id, "updaterVersion");
        }
        s.mediaSizeBytes = Number(j, "mediaSize", s.mediaSizeBytes);
        s.hiddenDriveBytes = Number(j, "hiddenDriveSize", s.hiddenDriveBytes);
        if (!j.contains("drives") || !j.at("drives").is_array()) {
            throw BadField("\"drives\" must be a list");
        }
        for (const json& dj : j.at("drives")) {
            if (!dj.is_object()) {
                throw BadField("every drive must be an object");
            }
            Drive dr;
            // Number, type, tag and size must be given for each drive; the remaining fields have
            // fallbacks.
            dr.number = Number<uint8_t>(dj, "number", 0, true);
            dr.type = Number<uint8_t>(dj, "type", 0, true);
            dr.tag = Number<uint8_t>(dj, "tag", 0, true);
            dr.sizeBytes = Number<uint64_t>(dj, "size", 0, true);
            dr.sectorSize = Number(dj, "sectorSize", dr.sectorSize);
            dr.componentVersion = VersionFrom(dj, "componentVersion");
            dr.productVersion = VersionFrom(dj, "productVersion");
            dr.file = Text(dj, "file", std::string());
            dr.fill = Number(dj, "fill", dr.fill);
            if (!IsFolderFileName(dr.file)) {
                throw BadField("drive file \"" + dr.file + "\" is not a name in the player folder");
            }
            s.drives.push_back(dr);
        }
        // Checked first so that the message names the field; value() would throw the JSON
        // library's own error for a wrong type.
        if (j.contains("janusStatus") && !j.at("janusStatus").is_boolean()) {
            throw BadField("\"janusStatus\" must be true or false");
        }
        s.janusStatus = j.value("janusStatus", s.janusStatus);
        s.driveLetterIndex = Number(j, "driveLetterIndex", s.driveLetterIndex);
        s.bootCount = Number(j, "bootCount", s.bootCount);
        if (j.contains("bootImages")) {
            if (!j.at("bootImages").is_array()) {
                throw BadField("\"bootImages\" must be a list");
            }
            for (const json& ij : j.at("bootImages")) {
                if (!ij.is_object()) {
                    throw BadField("every boot image must be an object");
                }
                BootImageFile image;
                image.file = Text(ij, "file", std::string());
                // The empty name is refused separately because IsFolderFileName lets it through
                // for drives.
                if (image.file.empty() || !IsFolderFileName(image.file)) {
                    throw BadField("boot image file \"" + image.file +
                                   "\" is not a name in the player folder");
                }
                // An absent "startsAs" counts as "updater". An unknown name and a known but
                // unsuitable mode such as "hid" get the same refusal.
                const auto starts = ModeFromName(Text(ij, "startsAs", "updater"));
                if (!starts || (*starts != Mode::Updater && *starts != Mode::Hostlink)) {
                    throw BadField("a boot image starts \"updater\" or \"hostlink\"");
                }
                image.startsAs = *starts;
                s.bootImages.push_back(image);
            }
        }
        *out = std::move(s);
        return true;
    } catch (const BadField& e) {
        *error = e.what();
        return false;
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
}

// Only ENOENT gives kMissing, so a caller can tell an absent file from one that exists but cannot
// be used. A link as the last part of the path is refused even when its target is missing, since
// O_NOFOLLOW fails with ELOOP.
ReadResult ReadRegularFile(const std::filesystem::path& file, std::string* text,
                           std::string* error) {
    text->clear();
    // Non-blocking for the open only, so that a FIFO in the file's place cannot hang it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        *error = "cannot read " + file.string() + ": " +
                 (cause == ELOOP ? std::string("it is a link") : std::strerror(cause));
        return cause == ENOENT ? ReadResult::kMissing : ReadResult::kRefused;
    }
    struct stat st {};
    const char* refusal = nullptr;
    // Asks the open descriptor rather than the path, so the file checked is the file read even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file";
    } else if (::fcntl(fd, F_SETFL, 0) != 0) {  // blocking reads from here on
        refusal = std::strerror(errno);
    }
    char buf[4096];
    // A refusal found above skips the loop but still reaches the close below.
    while (refusal == nullptr) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            refusal = std::strerror(errno);
        } else if (n == 0) {
            break;
        } else {
            text->append(buf, static_cast<size_t>(n));
        }
    }
    (void)::close(fd);  // read-only: nothing is lost
    if (refusal != nullptr) {
        // Drops what was read before a failure, so a caller never sees part of a file.
        text->clear();
        *error = "cannot read " + file.string() + ": " + refusal;
        return ReadResult::kRefused;
    }
    return ReadResult::kRead;
}

bool LoadPlayer(const std::filesystem::path& folder, PlayerState* state, std::string* error) {
    std::string text;
    if (ReadRegularFile(folder / kStateFileName, &text, error) != ReadResult::kRead) {
        return false;
    }
    // With exceptions turned off, the parser reports bad input as a discarded value, which is
    // tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        *error = (folder / kStateFileName).string() + " is not valid JSON";
        return false;
    }
    return FromJson(j, state, error);
}

// Writes a temporary file in the same folder and renames it over the target. It has to be the same
// folder because rename cannot cross file systems.
bool ReplaceFileInFolder(const std::filesystem::path& folder, const std::string& name,
                         const std::string& text, std::string* error) {
    const auto target = folder / name;
    std::string temp = (folder / ("." + name + ".XXXXXX")).string();
    // Replaces the X's inside `temp` itself, so that string is the real file name for the rename
    // and the unlink below.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, O_EXCL
    if (fd < 0) {
        *error = "cannot write into " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // Widens the 0600 that mkostemp gives, so that other users can read the file.
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write may take only part of the text: if 4096 of 10000 bytes went out, the next round
        // starts at byte 4096. A result of 0 counts as failure, so the loop cannot spin without
        // progress.
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The calls stand left of `ok` so that they run even after a failure and the descriptor is
    // closed either way. Syncing before the rename keeps the target from being replaced by data
    // that has not reached the disk.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Replaced in one step, so that a crash never leaves half a file behind.
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
        *error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool SavePlayer(const std::filesystem::path& folder, const PlayerState& state, std::string* error) {
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, creating the temporary
    // file in it fails and reports the cause.
    std::filesystem::create_directories(folder, ec);
    return ReplaceFileInFolder(folder, kStateFileName, ToJson(state).dump(2) + "\n", error);
}

}  // namespace sim
