#pragma once
// A sample firmware set for demonstrations and tests: one image file for every file name of the
// product's drive table, tagged as the updater reads them, with versions newer than a player's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/player_state.h"

namespace simtool {

struct SampleImage {
    std::string fileName;
    std::vector<uint8_t> bytes;
};

// The image header keeps each version field as four packed decimal digits.
inline constexpr uint16_t kMaxVersionField = 9999;

// The highest version stored on any of the player's drives (component or product).
sim::Version HighestVersion(const sim::PlayerState& player);

// One major version above `current`, which is newer than it whichever field is compared first;
// none when the major version has no room left in an image header.
std::optional<sim::Version> NextVersion(const sim::Version& current);

// The images of the drive table, each file once: "KRVX"-tagged firmware (.qfw) and
// "RSRC"-tagged resources (.rsc), all with `version` as product and component version, each
// body its own pattern so that an image written to the wrong drive shows on read-back.
std::vector<SampleImage> SampleFirmwareSet(const sim::Version& version);

// Writes the set into `folder` (created when missing). With `player` (a player folder), the
// player's ROM is also given the set's boot images (updater.qfw and hostlink.qfw, copied into
// the player folder and named in its player.json), so that a player in recovery or HID mode
// starts from them. False with a reason in *error.
bool WriteSampleFirmware(const std::filesystem::path& folder, const std::vector<SampleImage>& set,
                         const std::optional<std::filesystem::path>& player, std::string* error);

}  // namespace simtool
