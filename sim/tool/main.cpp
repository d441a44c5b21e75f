// krvx-sim: creates and shows simulated players.
//   krvx-sim create <folder> [--mode M] [--data-mb N] [--protocol N] [--force]
//   krvx-sim show <folder>
//   krvx-sim firmware <folder> [--player <player folder>] [--version A.B.C]
//   krvx-sim fault <folder> --opcode N [--code N] [--nth N] [--times N]
//                  [--device-error N | --control-error ERRNO | --delay-ms N]
//   krvx-sim fault <folder> --clear
//   krvx-sim [<command>] --help
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/fault_file.h"
#include "sim/player_state.h"
#include "sim/tool/sample_firmware.h"

namespace {

// Each command's synopsis and what it does, for the usage and for "<command> --help".
struct CommandHelp {
    // Compared whole and case-sensitively with the first word of the command line in main, so it
    // has to be the same text as in main's dispatch.
    const char* name;
    // Usage puts "usage:" or six blanks and then one space before it, so a synopsis of several
    // lines has to bring its own seven blanks for a second command line, as that of "fault" does.
    const char* synopsis;
    // Printed by CommandUsage with nothing added after it, so it ends with its own newline.
    const char* purpose;
};

// The table main checks the command word against. A new command needs an entry here, or it gets
// the usage, and a branch of its own in main, or it ends up in Fault, the fallthrough there.
constexpr CommandHelp kCommands[] = {
    {"create", "krvx-sim create <folder> [--mode M] [--data-mb N] [--protocol N] [--force]",
     "Makes a factory-new player in <folder> (modes: none recovery mtp hostlink limited updater\n"
     "hid; hostlink by default, 64 MB of data, protocol 4). --force replaces a player there.\n"},
    {"show", "krvx-sim show <folder>", "Prints the player's identity, mode and drives.\n"},
    {"firmware", "krvx-sim firmware <folder> [--player <player folder>] [--version A.B.C]",
     "Writes the six sample firmware images into <folder>: one version newer than the player's\n"
     "(or A.B.C); with --player, that player starts from the images written.\n"},
    {"fault",
     "krvx-sim fault <folder> --opcode N [--code N] [--nth N] [--times N]\n"
     "                      [--device-error N | --control-error ERRNO | --delay-ms N]\n"
     "       krvx-sim fault <folder> --clear",
     "Adds a fault to the player's commands from the next run on, or clears them all.\n"},
};

bool IsHelp(const std::string& word) {
    return word == "--help" || word == "-h";
}

// The usage on stderr (status 2), or on stdout when it was asked for (status 0).
int Usage(bool asked = false) {
    FILE* out = asked ? stdout : stderr;
    bool first = true;
    for (const CommandHelp& c : kCommands) {
        std::fprintf(out, "%s %s\n", first ? "usage:" : "      ", c.synopsis);
        first = false;
    }
    std::fprintf(out,
                 "       krvx-sim [<command>] --help\n"
                 "modes: none recovery mtp hostlink limited updater hid\n");
    return asked ? 0 : 2;
}

// Goes to stdout with status 0, because main calls it only when help was asked for.
int CommandUsage(const CommandHelp& c) {
    std::printf("usage: %s\n\n%s", c.synopsis, c.purpose);
    return 0;
}

// A folder named like an option ("--help", "-x") is a typing slip far more often than a folder:
// it is refused, and "./-x" names such a folder.
bool LooksLikeOption(const std::string& folder) {
    // An empty name is not taken for an option and goes on to the command; a lone "-" is refused
    // like "-x".
    return !folder.empty() && folder[0] == '-';
}

// Returns 2, the status for a command line that cannot be used; 1 is kept for work that failed,
// such as a player that cannot be loaded or saved.
int RefuseFolder(const std::string& folder) {
    std::fprintf(stderr,
                 "krvx-sim: \"%s\" looks like an option, not a folder (write ./%s for a folder of "
                 "that name)\n",
                 folder.c_str(), folder.c_str());
    return 2;
}

// Reads the whole text as a decimal number from 0 to `max` and writes `*out` only on success, so a
// caller's default outlives a refusal. The limit of 12 characters keeps the value at 999999999999
// or below, far from where strtoull would overflow.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
    if (text.empty() || text.size() > 12) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // `end` stands at the first character strtoull did not take: "64MB" stops at 'M' and is
    // refused, where strtoull alone would give 64. A negative number such as "-1" wraps to a huge
    // value and fails against `max`.
    if (*end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Reads every option before it looks at the disk, so a mistake anywhere on the command line leaves
// an existing player as it was.
int Create(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Usage();
    }
    const std::filesystem::path folder = args[0];
    sim::Mode mode = sim::Mode::Hostlink;
    unsigned long long dataMb = 64;
    unsigned long long protocol = 4;
    bool force = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage, so `args[++i]` never runs past the end.
        const bool hasValue = i + 1 < args.size();
        if (a == "--force") {
            force = true;
        } else if (a == "--mode" && hasValue) {
            auto m = sim::ModeFromName(args[++i]);
            if (!m) {
                std::fprintf(stderr, "krvx-sim: unknown mode \"%s\"\n", args[i].c_str());
                return 2;
            }
            mode = *m;
        } else if (a == "--data-mb" && hasValue) {
            // ParseNumber has no lower limit, so 0 is refused separately. The upper one, 1048576
            // MB, gives 2^40 bytes in the multiplication below, which fits easily in 64 bits.
            if (!ParseNumber(args[++i], 1ull << 20, &dataMb) || dataMb == 0) {
                std::fprintf(stderr, "krvx-sim: --data-mb wants a size from 1 to 1048576\n");
                return 2;
            }
        } else if (a == "--protocol" && hasValue) {
            // The limit of 255 is what lets the cast to uint8_t below keep the value whole.
            if (!ParseNumber(args[++i], 255, &protocol)) {
                std::fprintf(stderr, "krvx-sim: --protocol wants a number from 0 to 255\n");
                return 2;
            }
        } else {
            return Usage();
        }
    }
    std::error_code ec;
    // With `ec` given, exists() does not throw but returns false on an error; creation then goes
    // on, and SavePlayer is the one to report a folder that cannot be used.
    if (!force && std::filesystem::exists(folder / sim::kStateFileName, ec)) {
        std::fprintf(stderr, "krvx-sim: %s already holds a player (use --force to replace it)\n",
                     folder.c_str());
        return 1;
    }
    // Megabytes become bytes here: the default 64 gives 67108864. Everything not set below stays
    // as Factory made it.
    sim::PlayerState state = sim::PlayerState::Factory(dataMb * 1024 * 1024);
    state.mode = mode;
    state.identity.protocolVersion = static_cast<uint8_t>(protocol);
    std::string error;
    if (!sim::SavePlayer(folder, state, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("created a %s player in %s\n", sim::ModeName(mode), folder.c_str());
    return 0;
}

// Takes the folder and nothing else, and only reads: the state LoadPlayer fills in is printed, not
// saved.
int Show(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return Usage();
    }
    sim::PlayerState state;
    std::string error;
    if (!sim::LoadPlayer(args[0], &state, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    const auto& id = state.identity;
    std::printf("mode: %s\n", sim::ModeName(state.mode));
    std::printf("inquiry: \"%s\" \"%s\" (updater: \"%s\" \"%s\")\n",
                id.playerInquiry.vendor.c_str(), id.playerInquiry.product.c_str(),
                id.updaterInquiry.vendor.c_str(), id.updaterInquiry.product.c_str());
    std::printf("usb: %04X:%04X  chip %04X  rom %04X  protocol %u  serial %s\n", id.usbVendorId,
                id.mscProductId, id.chipId, id.romRevision, id.protocolVersion,
                id.serialNumber.c_str());
    std::printf("media: %llu bytes, janus status %d\n",
                static_cast<unsigned long long>(state.mediaSizeBytes), state.janusStatus ? 1 : 0);
    std::printf("drives:\n");
    for (const auto& d : state.drives) {
        // The two last fields are a separator and the file name; both are empty for a drive
        // without a file, so its line ends at the version.
        std::printf("  #%-2u type %u tag 0x%02X  %12llu bytes  sector %5u  version %u.%u.%u%s%s\n",
                    d.number, d.type, d.tag, static_cast<unsigned long long>(d.sizeBytes),
                    d.sectorSize, d.componentVersion.major, d.componentVersion.minor,
                    d.componentVersion.revision, d.file.empty() ? "" : "  ", d.file.c_str());
    }
    return 0;
}

// "A.B.C", each field a decimal number an image header can hold.
bool ParseVersion(const std::string& text, sim::Version* out) {
    uint16_t fields[3] = {};
    size_t start = 0;
    for (int f = 0; f < 3; ++f) {
        const size_t dot = f < 2 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) {
            return false;
        }
        unsigned long long v = 0;
        if (!ParseNumber(text.substr(start, dot - start), simtool::kMaxVersionField, &v)) {
            return false;
        }
        fields[f] = static_cast<uint16_t>(v);
        start = dot + 1;
    }
    *out = {fields[0], fields[1], fields[2]};
    return true;
}

// The version comes from --version or, without it, is worked out from the player's state. With
// both --version and --player the player is not loaded here; its folder is only handed on to
// WriteSampleFirmware.
int Firmware(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Usage();
    }
    const std::filesystem::path folder = args[0];
    std::optional<std::filesystem::path> player;
    std::optional<sim::Version> version;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--player" && hasValue) {
            // main checks only the first argument for a folder that looks like an option, so this
            // second folder needs its own check.
            if (LooksLikeOption(args[i + 1])) {
                return RefuseFolder(args[i + 1]);
            }
            player = args[++i];
        } else if (a == "--version" && hasValue) {
            sim::Version v;
            if (!ParseVersion(args[++i], &v)) {
                std::fprintf(stderr, "krvx-sim: --version wants A.B.C, each from 0 to %u\n",
                             simtool::kMaxVersionField);
                return 2;
            }
            version = v;
        } else {
            return Usage();
        }
    }
    std::string error;
    if (!version) {
        // Without --player this state stays as default-constructed, and the new version is counted
        // from the versions it holds.
        sim::PlayerState state;
        if (player && !sim::LoadPlayer(*player, &state, &error)) {
            std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
            return 1;
        }
        // Empty when there is no newer version to give, which has to be caught before `*version`
        // is used below.
        version = simtool::NextVersion(simtool::HighestVersion(state));
        if (!version) {
            std::fprintf(stderr, "krvx-sim: the player's version leaves no newer one\n");
            return 1;
        }
    }
    const auto set = simtool::SampleFirmwareSet(*version);
    if (!simtool::WriteSampleFirmware(folder, set, player, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %zu firmware images of version %u.%u.%u in %s\n", set.size(), version->major,
                version->minor, version->revision, folder.c_str());
    if (player) {
        std::printf("the player in %s starts from updater.qfw and hostlink.qfw\n", player->c_str());
    }
    return 0;
}

// A decimal or 0x-prefixed hexadecimal number up to `max`.
bool ParseCode(const std::string& text, unsigned long long max, unsigned long long* out) {
    // "0x1B" gives 27. A bare "0x" is too short for this branch and goes to ParseNumber, which
    // stops at the 'x' and refuses it.
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
        const std::string digits = text.substr(2);
        // The digits are checked beforehand because strtoull is called without an end pointer: it
        // would accept a sign or a second prefix, as in "0x0x1", and silently stop at a wrong
        // character. Eight digits at most keep the value within 32 bits.
        if (digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 16);
        if (v > max) {
            return false;
        }
        *out = v;
        return true;
    }
    // Read in base 10 even with leading zeros: "010" is ten, not eight.
    return ParseNumber(text, max, out);
}

// Adds a fault to the folder player's list: from the next run on, the matching command fails.
int Fault(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return Usage();
    }
    const std::filesystem::path folder = args[0];
    std::string error;
    sim::PlayerState state;
    // The state is not used afterwards; loading it makes sure that the folder holds a player
    // before a fault list is written there.
    if (!sim::LoadPlayer(folder, &state, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    std::vector<sim::ScsiFault> faults;
    // Accepted only as the sole option; next to others it ends in the usage. The empty list is
    // saved without loading the old one first, so a list that cannot be read does not stop the
    // clearing.
    if (args.size() == 2 && args[1] == "--clear") {
        if (!sim::SaveFaults(folder, faults, &error)) {
            std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("the player in %s has no faults\n", folder.c_str());
        return 0;
    }
    // Fields whose option is not given keep the defaults of ScsiFault.
    sim::ScsiFault fault;
    bool hasOpcode = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option of this command takes a value, so a last word without one is refused before
        // it is looked at.
        if (i + 1 >= args.size()) {
            return Usage();
        }
        const std::string& value = args[++i];
        unsigned long long v = 0;
        // Checks the value of the current option and leaves it in `v`; on a refusal it prints the
        // range, and the caller returns 2. The lower limit is checked here because ParseCode knows
        // only an upper one.
        const auto number = [&](unsigned long long min, unsigned long long max) {
            if (!ParseCode(value, max, &v) || v < min) {
                std::fprintf(stderr, "krvx-sim: %s wants a number from %llu to %llu\n", a.c_str(),
                             min, max);
                return false;
            }
            return true;
        };
        if (a == "--opcode") {
            if (!number(0, 0xFF))
                return 2;
            fault.opcode = static_cast<int>(v);
            hasOpcode = true;
        } else if (a == "--code") {
            if (!number(0, 0xFF))
                return 2;
            fault.code = static_cast<int>(v);
        } else if (a == "--nth") {
            if (!number(1, 1000000))
                return 2;
            fault.nthCall = static_cast<int>(v);
        } else if (a == "--times") {
            if (!number(0, 1000000))
                return 2;
            fault.times = static_cast<int>(v);
        } else if (a == "--device-error") {
            if (!number(0, 0xFFFF))
                return 2;
            // --device-error, --delay-ms and --control-error each set the kind, so the last of
            // them on the command line decides it.
            fault.kind = sim::ScsiFault::Kind::CheckCondition;
            fault.sense = sim::DeviceErrorSense(static_cast<uint16_t>(v));
        } else if (a == "--delay-ms") {
            // On the player's clock: KRVX_SIM_TIME_SCALE shortens it like every other wait.
            if (!number(1, 3600000))
                return 2;
            fault.kind = sim::ScsiFault::Kind::Delay;
            fault.delayMs = v;
        } else if (a == "--control-error") {
            if (!number(1, 4095))
                return 2;
            fault.kind = sim::ScsiFault::Kind::ControlFailure;
            fault.sysError = static_cast<int32_t>(v);
        } else {
            return Usage();
        }
    }
    // A flag of its own, because 0 is a valid opcode and could not stand for "not given".
    if (!hasOpcode) {
        std::fprintf(stderr, "krvx-sim: a fault needs --opcode\n");
        return 2;
    }
    // The saved list is loaded so that the new fault joins the earlier ones. This comes after all
    // options are checked, so a bad one changes nothing. Nothing is merged: the same command run
    // twice adds two entries.
    if (!sim::LoadFaults(folder, &faults, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    faults.push_back(fault);
    if (!sim::SaveFaults(folder, faults, &error)) {
        std::fprintf(stderr, "krvx-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("the player in %s has %zu fault%s\n", folder.c_str(), faults.size(),
                faults.size() == 1 ? "" : "s");
    return 0;
}

}  // namespace

// Settles what all commands share, in an order that matters: help first, then the folder name,
// then the command, whose result becomes the exit status: 0 done, 1 failed, 2 wrong command line.
int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (IsHelp(command)) {
        return Usage(true);
    }
    const CommandHelp* help = nullptr;
    for (const CommandHelp& c : kCommands) {
        if (command == c.name) {
            help = &c;
        }
    }
    // Unknown words stop here, which is why the dispatch at the end can take whatever is left for
    // "fault".
    if (help == nullptr) {
        return Usage();
    }
    // Help wins wherever it stands, before anything is touched: "create x --force --help" replaces
    // no player. It also has to come before the folder check, which would refuse "show --help".
    for (const std::string& a : args) {
        if (IsHelp(a)) {
            return CommandUsage(*help);
        }
    }
    // Without arguments there is no folder to check; each command then prints the usage itself.
    if (!args.empty() && LooksLikeOption(args[0])) {
        return RefuseFolder(args[0]);
    }
    if (command == "create") {
        return Create(args);
    }
    if (command == "show") {
        return Show(args);
    }
    if (command == "firmware") {
        return Firmware(args);
    }
    return Fault(args);
}
