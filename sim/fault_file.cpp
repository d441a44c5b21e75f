/*
 * Turns a player folder's fault list from JSON text into ScsiFault records and back. Loading reads
 * the file, parses it without exceptions, then builds the entries one by one; a helper reports a
 * bad entry by throwing, and the loader catches that and hands it on as an error text. Saving runs
 * the other way through the same table of kind names. No state is kept between calls.
 */
#include "sim/fault_file.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/player_state.h"

namespace sim {

namespace {

using nlohmann::json;

// Both directions search this table, so a new kind needs its one row here to be loaded and saved.
constexpr std::pair<ScsiFault::Kind, const char*> kKindNames[] = {
    {ScsiFault::Kind::CheckCondition, "check"},
    {ScsiFault::Kind::ControlFailure, "control"},
    {ScsiFault::Kind::ShortReply, "short"},
    {ScsiFault::Kind::Delay, "delay"},
    {ScsiFault::Kind::Kill, "kill"},
};

// Thrown while an entry is built and caught in LoadFaults, so callers see false and a text instead
// of an exception.
struct BadFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* KindName(ScsiFault::Kind kind) {
    for (const auto& [k, name] : kKindNames) {
        if (k == kind) {
            return name;
        }
    }
    return "check";
}

// An absent key gives the fallback, a present one of the wrong type is an error; a mistyped value
// thus cannot pass as a default.
template <typename T>
T Field(const json& j, const char* name, T fallback) {
    if (!j.contains(name)) {
        return fallback;
    }
    try {
        return j.at(name).get<T>();
    } catch (const json::exception&) {
        throw BadFault(std::string("\"") + name + "\" has the wrong type");
    }
}

ScsiFault FaultFrom(const json& j) {
    if (!j.is_object()) {
        throw BadFault("a fault is a JSON object");
    }
    ScsiFault f;
    const std::string kind = Field<std::string>(j, "kind", "check");
    bool known = false;
    for (const auto& [k, name] : kKindNames) {
        if (kind == name) {
            f.kind = k;
            known = true;
        }
    }
    if (!known) {
        throw BadFault("unknown fault kind \"" + kind + "\"");
    }
    f.opcode = Field<int>(j, "opcode", f.opcode);
    f.code = Field<int>(j, "code", f.code);
    f.lun = Field<int>(j, "lun", f.lun);
    f.nthCall = Field<int>(j, "nth", f.nthCall);
    f.times = Field<int>(j, "times", f.times);
    if (j.contains("sense")) {
        // Read as int, not as bytes, so that 256 or -1 is still visible to the range check below
        // instead of being narrowed into a valid byte.
        const auto bytes = Field<std::vector<int>>(j, "sense", {});
        if (bytes.size() > plat::kSenseBufferSize ||
            std::any_of(bytes.begin(), bytes.end(), [](int b) { return b < 0 || b > 0xFF; })) {
            throw BadFault("\"sense\" holds at most 18 bytes");
        }
        f.sense.assign(bytes.begin(), bytes.end());
    }
    f.sysError = Field<int32_t>(j, "sysError", f.sysError);
    f.replyLength = Field<uint32_t>(j, "replyLength", f.replyLength);
    f.delayMs = Field<uint64_t>(j, "delayMs", f.delayMs);
    if (f.nthCall < 1 || f.times < 0) {
        throw BadFault("\"nth\" counts from 1 and \"times\" from 0");
    }
    return f;
}

json FaultJson(const ScsiFault& f) {
    return {{"kind", KindName(f.kind)},
            {"opcode", f.opcode},
            {"code", f.code},
            {"lun", f.lun},
            {"nth", f.nthCall},
            {"times", f.times},
            {"sense", f.sense},
            {"sysError", f.sysError},
            {"replyLength", f.replyLength},
            {"delayMs", f.delayMs}};
}

}  // namespace

bool LoadFaults(const std::filesystem::path& folder, std::vector<ScsiFault>* faults,
                std::string* error) {
    faults->clear();
    const auto path = folder / kFaultFileName;
    std::string text;
    std::string why;
    switch (ReadRegularFile(path, &text, &why)) {
        case ReadResult::kMissing:
            return true;
        case ReadResult::kRefused:
            *error = why;
            return false;
        case ReadResult::kRead:
            break;
    }
    // With exceptions switched off, broken text comes back as a discarded value, which the next
    // check turns into an error.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
        *error = path.string() + " is no list of faults";
        return false;
    }
    try {
        for (const json& f : j) {
            faults->push_back(FaultFrom(f));
        }
    } catch (const BadFault& e) {
        // Drops the entries before the bad one: the caller gets the whole list or none of it.
        faults->clear();
        *error = path.string() + ": " + e.what();
        return false;
    }
    return true;
}

bool SaveFaults(const std::filesystem::path& folder, const std::vector<ScsiFault>& faults,
                std::string* error) {
    const auto path = folder / kFaultFileName;
    std::error_code ec;
    if (faults.empty()) {
        // Removing a file that is not there sets no error, so saving an empty list twice succeeds
        // both times.
        std::filesystem::remove(path, ec);
        if (ec) {
            *error = "cannot remove " + path.string() + ": " + ec.message();
            return false;
        }
        return true;
    }
    json list = json::array();
    for (const ScsiFault& f : faults) {
        list.push_back(FaultJson(f));
    }
    return ReplaceFileInFolder(folder, kFaultFileName, list.dump(2) + "\n", error);
}

}  // namespace sim
