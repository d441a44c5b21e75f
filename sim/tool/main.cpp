// krvx-sim: creates and shows simulated players.
//   krvx-sim create <folder> [--mode M] [--data-mb N] [--protocol N] [--force]
//   krvx-sim show <folder>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/player_state.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: krvx-sim create <folder> [--mode M] [--data-mb N] [--protocol N] "
                 "[--force]\n"
                 "       krvx-sim show <folder>\n"
                 "modes: none recovery mtp hostlink limited updater hid\n");
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
    if (text.empty() || text.size() > 12) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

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
            if (!ParseNumber(args[++i], 1ull << 20, &dataMb) || dataMb == 0) {
                std::fprintf(stderr, "krvx-sim: --data-mb wants a size from 1 to 1048576\n");
                return 2;
            }
        } else if (a == "--protocol" && hasValue) {
            if (!ParseNumber(args[++i], 255, &protocol)) {
                std::fprintf(stderr, "krvx-sim: --protocol wants a number from 0 to 255\n");
                return 2;
            }
        } else {
            return Usage();
        }
    }
    std::error_code ec;
    if (!force && std::filesystem::exists(folder / sim::kStateFileName, ec)) {
        std::fprintf(stderr, "krvx-sim: %s already holds a player (use --force to replace it)\n",
                     folder.c_str());
        return 1;
    }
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
        std::printf("  #%-2u type %u tag 0x%02X  %12llu bytes  sector %5u  version %u.%u.%u%s%s\n",
                    d.number, d.type, d.tag, static_cast<unsigned long long>(d.sizeBytes),
                    d.sectorSize, d.componentVersion.major, d.componentVersion.minor,
                    d.componentVersion.revision, d.file.empty() ? "" : "  ", d.file.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") {
        return Create(args);
    }
    if (command == "show") {
        return Show(args);
    }
    return Usage();
}
