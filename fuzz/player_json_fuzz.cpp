// A simulated player's description (player.json) as the simulator reads it; what it accepted it
// writes back so that it reads the same again.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "sim/player_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) {
        return 0;
    }
    sim::PlayerState state;
    std::string error;
    if (!sim::FromJson(j, &state, &error)) {
        return 0;
    }
    const nlohmann::json written = sim::ToJson(state);
    sim::PlayerState again;
    if (!sim::FromJson(written, &again, &error) || sim::ToJson(again) != written) {
        __builtin_trap();  // what the simulator writes it must read back unchanged
    }
    return 0;
}
