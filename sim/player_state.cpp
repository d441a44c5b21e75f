#include "sim/player_state.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace sim {

using nlohmann::json;

namespace {
constexpr struct {
    Mode mode;
    const char* name;
} kModeNames[] = {
    {Mode::None, "none"},         {Mode::Recovery, "recovery"}, {Mode::Mtp, "mtp"},
    {Mode::Hostlink, "hostlink"}, {Mode::Limited, "limited"},   {Mode::Updater, "updater"},
    {Mode::Hid, "hid"},
};

json VersionJson(const Version& v) {
    return json::array({v.major, v.minor, v.revision});
}

Version VersionFrom(const json& j) {
    Version v;
    if (j.is_array() && j.size() == 3) {
        v.major = j[0].get<uint16_t>();
        v.minor = j[1].get<uint16_t>();
        v.revision = j[2].get<uint16_t>();
    }
    return v;
}

json InquiryJson(const Inquiry& i) {
    return {{"vendor", i.vendor}, {"product", i.product}, {"revision", i.revision}};
}

Inquiry InquiryFrom(const json& j, const Inquiry& fallback) {
    Inquiry i = fallback;
    i.vendor = j.value("vendor", i.vendor);
    i.product = j.value("product", i.product);
    i.revision = j.value("revision", i.revision);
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

PlayerState PlayerState::Factory(uint64_t dataBytes) {
    PlayerState s;
    constexpr uint64_t kSystemDriveBytes = 2ull * 1024 * 1024;
    constexpr uint64_t kJanusBytes = 1ull * 1024 * 1024;
    uint8_t number = 0;
    s.drives.push_back({number++, 0, 0x0A, dataBytes, 512, {}, {}, "", 0xFF});
    s.drives.push_back({number++, 2, 0x0B, kJanusBytes, 512, {}, {}, "", 0xFF});
    for (uint8_t tag : {0x50, 0x01, 0x06, 0x00, 0x02, 0x12, 0x22, 0x16, 0x26}) {
        s.drives.push_back({number++, 1, tag, kSystemDriveBytes, 2048, {}, {}, "", 0xFF});
    }
    s.mediaSizeBytes = dataBytes + kJanusBytes + 9 * kSystemDriveBytes + 16ull * 1024 * 1024;
    return s;
}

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
    return {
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
        {"drives", drives},
        {"janusStatus", s.janusStatus},
        {"driveLetterIndex", s.driveLetterIndex},
        {"bootCount", s.bootCount},
    };
}

bool FromJson(const json& j, PlayerState* out, std::string* error) {
    try {
        PlayerState s;
        auto mode = ModeFromName(j.at("mode").get<std::string>());
        if (!mode) {
            *error = "unknown mode \"" + j.at("mode").get<std::string>() + "\"";
            return false;
        }
        s.mode = *mode;
        const json& id = j.at("identity");
        Identity& d = s.identity;
        d.playerInquiry = InquiryFrom(id.value("playerInquiry", json::object()), d.playerInquiry);
        d.updaterInquiry =
            InquiryFrom(id.value("updaterInquiry", json::object()), d.updaterInquiry);
        d.usbVendorId = id.value("usbVendorId", d.usbVendorId);
        d.mtpProductId = id.value("mtpProductId", d.mtpProductId);
        d.mscProductId = id.value("mscProductId", d.mscProductId);
        d.recoveryProductId = id.value("recoveryProductId", d.recoveryProductId);
        d.hidProductId = id.value("hidProductId", d.hidProductId);
        d.mtpManufacturer = id.value("mtpManufacturer", d.mtpManufacturer);
        d.chipId = id.value("chipId", d.chipId);
        d.romRevision = id.value("romRevision", d.romRevision);
        d.protocolVersion = id.value("protocolVersion", d.protocolVersion);
        d.serialNumber = id.value("serialNumber", d.serialNumber);
        d.mediaType = id.value("mediaType", d.mediaType);
        d.nandPageSize = id.value("nandPageSize", d.nandPageSize);
        d.nandManufacturerId = id.value("nandManufacturerId", d.nandManufacturerId);
        d.nandId = id.value("nandId", d.nandId);
        d.chipSelectCount = id.value("chipSelectCount", d.chipSelectCount);
        d.internalRamSize = id.value("internalRamSize", d.internalRamSize);
        d.externalRamSize = id.value("externalRamSize", d.externalRamSize);
        if (id.contains("updaterVersion")) {
            d.updaterVersion = VersionFrom(id["updaterVersion"]);
        }
        s.mediaSizeBytes = j.value("mediaSize", s.mediaSizeBytes);
        for (const json& dj : j.at("drives")) {
            Drive dr;
            dr.number = dj.at("number").get<uint8_t>();
            dr.type = dj.at("type").get<uint8_t>();
            dr.tag = dj.at("tag").get<uint8_t>();
            dr.sizeBytes = dj.at("size").get<uint64_t>();
            dr.sectorSize = dj.value("sectorSize", dr.sectorSize);
            dr.componentVersion = VersionFrom(dj.value("componentVersion", json::array()));
            dr.productVersion = VersionFrom(dj.value("productVersion", json::array()));
            dr.file = dj.value("file", std::string());
            dr.fill = dj.value("fill", dr.fill);
            if (dr.file.find('/') != std::string::npos || dr.file == "." || dr.file == "..") {
                *error = "drive file \"" + dr.file + "\" is not a name in the player folder";
                return false;
            }
            s.drives.push_back(dr);
        }
        s.janusStatus = j.value("janusStatus", s.janusStatus);
        s.driveLetterIndex = j.value("driveLetterIndex", s.driveLetterIndex);
        s.bootCount = j.value("bootCount", s.bootCount);
        *out = std::move(s);
        return true;
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
}

bool LoadPlayer(const std::filesystem::path& folder, PlayerState* state, std::string* error) {
    std::ifstream in(folder / kStateFileName);
    if (!in) {
        *error = "cannot read " + (folder / kStateFileName).string();
        return false;
    }
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) {
        *error = (folder / kStateFileName).string() + " is not valid JSON";
        return false;
    }
    return FromJson(j, state, error);
}

bool SavePlayer(const std::filesystem::path& folder, const PlayerState& state, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto target = folder / kStateFileName;
    const auto temp = folder / (std::string(kStateFileName) + ".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) {
            *error = "cannot write " + temp.string();
            return false;
        }
        out << ToJson(state).dump(2) << '\n';
        if (!out.flush()) {
            *error = "cannot write " + temp.string();
            return false;
        }
    }
    // Replaced in one step, so that a crash never leaves half a description behind.
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        *error = "cannot replace " + target.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace sim
