#pragma once
// The simulated player's state: its identity in each mode, its media and where its drives'
// bytes live. A player is a folder: player.json plus one media file per logical drive, so that
// it survives from one run of the program to the next.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

enum class Mode { None, Recovery, Mtp, Hostlink, Limited, Updater, Hid };

const char* ModeName(Mode mode);
std::optional<Mode> ModeFromName(const std::string& name);

struct Inquiry {
    std::string vendor;    // bytes 8-15, blank-padded on the wire
    std::string product;   // bytes 16-31
    std::string revision;  // bytes 32-35
    bool operator==(const Inquiry&) const = default;
};

struct Version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
    bool operator==(const Version&) const = default;
};

struct Identity {
    Inquiry playerInquiry{"Morvane", "Orvix", "0001"};           // hostlink and limited modes
    Inquiry updaterInquiry{"_Generic", "MSC Recovery", "0001"};  // updater mode
    uint16_t usbVendorId = 0xE5A7;
    uint16_t mtpProductId = 0x8559;
    uint16_t mscProductId = 0x8558;
    uint16_t recoveryProductId = 0x3700;
    uint16_t hidProductId = 0x7D00;
    std::string mtpManufacturer = "Morvane";
    uint16_t chipId = 0x3700;  // the chip's major revision id
    uint16_t romRevision = 0x0003;
    uint8_t protocolVersion = 4;  // 2 is a limited player
    std::string serialNumber = "0123456789ABCDEF";
    uint32_t mediaType = 0;  // 0 NAND
    uint32_t nandPageSize = 2048;
    uint32_t nandManufacturerId = 0xEC;
    std::vector<uint8_t> nandId{0xEC, 0xDC, 0x10, 0x95, 0x54, 0x00, 0x00, 0x00};
    uint32_t chipSelectCount = 1;
    uint32_t internalRamSize = 0x80000;
    uint32_t externalRamSize = 0x2000000;
    Version updaterVersion{1, 0, 0};
    bool operator==(const Identity&) const = default;
};

struct Drive {
    uint8_t number = 0;
    uint8_t type = 0;  // 0 data, 1 system, 2 hidden data
    uint8_t tag = 0;
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 512;
    Version componentVersion;
    Version productVersion;
    std::string file;     // media file in the player folder; empty until written
    uint8_t fill = 0xFF;  // what unwritten bytes read as (erased flash reads 0xFF)
    bool operator==(const Drive&) const = default;
};

// A boot image the player's ROM accepts in recovery (or HID) mode: a file in the player folder
// and the mode the image starts.
struct BootImageFile {
    std::string file;
    Mode startsAs = Mode::Updater;  // Mode::Updater or Mode::Hostlink
    bool operator==(const BootImageFile&) const = default;
};

struct PlayerState {
    Mode mode = Mode::Hostlink;
    Identity identity;
    uint64_t mediaSizeBytes = 512ull * 1024 * 1024;
    std::vector<Drive> drives;  // the allocation table, in the player's order
    // What the player gives a hidden data drive (the Janus drive) that an allocation asks for
    // without a size.
    uint64_t hiddenDriveBytes = 1ull << 20;
    bool janusStatus = false;  // true: the Janus store needs initialising
    int driveLetterIndex = 0;  // 0 = D:, grows each time the player comes back
    uint32_t bootCount = 0;
    // A restarting player is off every bus until this time of the process clock (ms), then
    // shows up in `mode`; 0 = on the bus. Not saved: a player loaded later has restarted.
    uint64_t absentUntilMs = 0;
    // Set by the MTP erase of the boot manager: the next chip reset starts in recovery mode.
    // Not saved.
    bool bootManagerErased = false;
    // "bootImages" of player.json: what the ROM of a folder player accepts (sim/sim_world.h).
    std::vector<BootImageFile> bootImages;

    // Whether the player can be seen at `nowMs` (process clock) in its mode.
    bool IsOnBus(uint64_t nowMs) const { return mode != Mode::None && nowMs >= absentUntilMs; }
    // The player leaves the bus now and comes back in `next` after `delayMs`; as a disk it
    // comes back under a new drive letter.
    void Restart(Mode next, uint64_t nowMs, uint64_t delayMs) {
        mode = next;
        absentUntilMs = nowMs + delayMs;
        ++bootCount;
        if (next == Mode::Hostlink || next == Mode::Limited || next == Mode::Updater) {
            ++driveLetterIndex;
        }
    }

    // A player as it leaves the factory: the drive table's layout with small system drives and
    // a data drive of `dataBytes`.
    static PlayerState Factory(uint64_t dataBytes = 64ull * 1024 * 1024);
    bool operator==(const PlayerState&) const = default;
};

nlohmann::json ToJson(const PlayerState& state);
// False with a reason in *error when the description is not a player.
bool FromJson(const nlohmann::json& j, PlayerState* state, std::string* error);

inline constexpr const char* kStateFileName = "player.json";

// How reading one of the player folder's own files ended.
enum class ReadResult { kRead, kMissing, kRefused };

// Reads `file` whole as a regular file only: never through a link, and never a FIFO, a device
// or a folder, which could hang the reader or give it no text. kMissing when nothing is there;
// kRefused with a reason in *error for anything else that cannot be read.
[[nodiscard]] ReadResult ReadRegularFile(const std::filesystem::path& file, std::string* text,
                                         std::string* error);

// Reads and writes <folder>/player.json; it is read as a regular file only (ReadRegularFile).
bool LoadPlayer(const std::filesystem::path& folder, PlayerState* state, std::string* error);
bool SavePlayer(const std::filesystem::path& folder, const PlayerState& state, std::string* error);

// Replaces the file `name` of folder by text in one step: written into a new file of its own
// in the same folder (made exclusively, never through a link or over something already there),
// flushed, then renamed over the name. A link at the name is replaced, never followed. False
// with *error when it could not (the old file is then as it was).
bool ReplaceFileInFolder(const std::filesystem::path& folder, const std::string& name,
                         const std::string& text, std::string* error);

}  // namespace sim
