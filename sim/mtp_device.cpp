/*
 * Plays a bus that carries one player and any number of other devices. Open hands out a connection
 * stamped with the device's location and, for the player, its current generation. An operation
 * sent through it lands in Receive, which records it, lets a matching armed fault take over, and
 * otherwise asks AnswerLocked and, only on an OK answer, runs ActLocked. Effects go into the
 * shared SimPlayer; a restart makes earlier connections useless, so a client must open again.
 * Every public method but the constructor takes m_mutex, and the methods ending in Locked rely on
 * the caller holding it.
 */
#include "sim/mtp_device.h"

#include "plat/text.h"

namespace sim {

namespace {

// The player's vendor operations.
constexpr uint16_t kOpChipReset = 0x97F1;
constexpr uint16_t kOpEraseBootManager = 0x97F2;
constexpr uint16_t kOpResetToRecovery = 0x97F3;
constexpr uint16_t kOpResetToUpdater = 0x97F4;
constexpr uint16_t kOpGetUpdaterVersion = 0x97F5;
// The only question 0x97F5 answers: the updater drive's (tag 0xFE) component version (7).
constexpr uint32_t kUpdaterDriveTag = 0xFE;
constexpr uint32_t kInfoComponentVersion = 7;

constexpr uint8_t kBootManagerTag = 0x50;
constexpr uint8_t kSystemDriveType = 1;
constexpr uint8_t kErasedFill = 0xFF;  // erased flash

// Devices that are not the player sit at these locations and up.
constexpr uint64_t kFirstOtherLocation = 100;

// Location and generation are fixed at opening and handed back with each operation, so the bus
// alone decides whether the connection is still good.
class SimMtpConnection final : public plat::MtpConnection {
public:
    SimMtpConnection(SimMtpBus* bus, uint64_t location, uint32_t generation)
        : m_bus(bus), m_location(location), m_generation(generation) {}
    plat::MtpStatus VendorOperation(uint16_t code, const std::vector<uint32_t>& params,
                                    bool needParams, plat::MtpResponse* response) override {
        (void)needParams;  // the simulated player always returns its parameters
        // Refused before the bus hears of the call, so it neither shows up in Commands nor counts
        // toward a fault.
        if (params.size() > plat::kMtpMaxParams) {
            return plat::MtpStatus::Unsupported;
        }
        return m_bus->Receive(m_location, m_generation, code, params, response);
    }

private:
    SimMtpBus* m_bus;
    uint64_t m_location;
    uint32_t m_generation;
};

}  // namespace

SimMtpBus::SimMtpBus(std::shared_ptr<SimPlayer> player) : m_player(std::move(player)) {}

// The location follows from how many devices were added before, not from the place in the listing:
// the first gets 100, the second 101, on whichever side of the player they stand.
void SimMtpBus::AddOtherDevice(MtpOtherDevice device, bool beforePlayer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    device.info.location = kFirstOtherLocation + m_others.size();
    m_others.push_back({std::move(device), beforePlayer});
}

void SimMtpBus::SetRestartDelayMs(uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restartDelayMs = ms;
}

// The count starts at 0 here, so calls made before the injection do not bring the fault closer.
// Receive tries the faults in the order they were injected.
void SimMtpBus::InjectFault(const MtpFault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back({fault, 0});
}

void SimMtpBus::SetManufacturerReadable(bool readable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_manufacturerReadable = readable;
}

void SimMtpBus::SetSerialReadable(bool readable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serialReadable = readable;
}

void SimMtpBus::SetPlayerOpens(bool opens) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playerOpens = opens;
}

void SimMtpBus::SetListFails(bool fails) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listFails = fails;
}

std::vector<MtpCommand> SimMtpBus::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

// Being attached is not enough: a player running in updater or recovery mode must not be listed,
// opened or answered here.
bool SimMtpBus::PlayerOnBusLocked() const {
    return m_player->IsAttached() && m_player->State().mode == Mode::Mtp;
}

// An unreadable manufacturer or serial number leaves its field at the default while the ids and
// the location are still filled in, so the device stays listed and can be opened.
plat::MtpDeviceInfo SimMtpBus::PlayerInfoLocked() const {
    const Identity id = m_player->State().identity;
    plat::MtpDeviceInfo info;
    info.vendorId = id.usbVendorId;
    info.productId = id.mtpProductId;
    if (m_manufacturerReadable) {
        info.manufacturer = plat::FromUtf8(id.mtpManufacturer);
    }
    if (m_serialReadable) {
        info.serialNumber = plat::FromUtf8(id.serialNumber);
    }
    info.location = kMtpPlayerLocation;
    return info;
}

plat::MtpStatus SimMtpBus::ListDevices(std::vector<plat::MtpDeviceInfo>* devices) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before the failure check, so that a failed listing leaves no devices from an earlier
    // call.
    devices->clear();
    if (m_listFails) {
        return plat::MtpStatus::TransportError;
    }
    for (const Entry& e : m_others) {
        if (e.beforePlayer) {
            devices->push_back(e.device.info);
        }
    }
    if (PlayerOnBusLocked()) {
        devices->push_back(PlayerInfoLocked());
    }
    for (const Entry& e : m_others) {
        if (!e.beforePlayer) {
            devices->push_back(e.device.info);
        }
    }
    return plat::MtpStatus::Ok;
}

// Only the location of `device` is looked at. Null means that the device is gone or does not open.
// Other devices get generation 0, which Receive does not check for them.
std::unique_ptr<plat::MtpConnection> SimMtpBus::Open(const plat::MtpDeviceInfo& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (device.location == kMtpPlayerLocation) {
        if (!PlayerOnBusLocked() || !m_playerOpens) {
            return nullptr;
        }
        return std::make_unique<SimMtpConnection>(this, kMtpPlayerLocation, m_player->Generation());
    }
    for (const Entry& e : m_others) {
        if (e.device.info.location == device.location) {
            return e.device.opens ? std::make_unique<SimMtpConnection>(this, device.location, 0)
                                  : nullptr;
        }
    }
    return nullptr;
}

plat::MtpStatus SimMtpBus::Receive(uint64_t location, uint32_t generation, uint16_t code,
                                   const std::vector<uint32_t>& params,
                                   plat::MtpResponse* response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *response = {};
    if (location != kMtpPlayerLocation) {
        m_commands.push_back({location, code, params});
        response->code = kMtpResponseOperationNotSupported;
        return plat::MtpStatus::Ok;
    }
    // A player that restarted since the connection was opened is another device now.
    if (!PlayerOnBusLocked() || m_player->Generation() != generation) {
        // Returned before the command is recorded, so Commands shows only what the player
        // received.
        return plat::MtpStatus::TransportError;
    }
    m_commands.push_back({location, code, params});
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->fault.code != code) {
            continue;
        }
        // With atCall 2, the first matching call raises the count to 1 and goes on to the next
        // fault; the second raises it to 2 and fires.
        ++it->calls;
        if (it->fault.atCall != 0 && it->calls != it->fault.atCall) {
            continue;
        }
        // Copied because the erase below destroys the entry. The iterator is invalid from then on,
        // which is fine since the rest of this block returns.
        const MtpFault fault = it->fault;
        if (fault.atCall != 0) {
            m_faults.erase(it);
        }
        // The operation's own checks still apply: a chip reset sent with a parameter has no effect
        // even here. Its own answer is dropped for the fault's.
        if (fault.actsAnyway) {
            plat::MtpResponse ignored;
            if (AnswerLocked(code, params, &ignored) == plat::kMtpResponseOk) {
                ActLocked(code, params);
            }
        }
        if (fault.noAnswer) {
            return plat::MtpStatus::TransportError;
        }
        response->code = fault.responseCode;
        return plat::MtpStatus::Ok;
    }
    response->code = AnswerLocked(code, params, response);
    if (response->code == plat::kMtpResponseOk) {
        ActLocked(code, params);
    }
    return plat::MtpStatus::Ok;
}

// Compares the whole parameter list and leaves the player unchanged, so that a refused operation
// has no effect.
uint16_t SimMtpBus::AnswerLocked(uint16_t code, const std::vector<uint32_t>& params,
                                 plat::MtpResponse* response) {
    switch (code) {
        case kOpChipReset:
        case kOpEraseBootManager:
        case kOpResetToRecovery:
            return params.empty() ? plat::kMtpResponseOk : kMtpResponseInvalidParameter;
        case kOpResetToUpdater:
            return params == std::vector<uint32_t>{0} ? plat::kMtpResponseOk
                                                      : kMtpResponseInvalidParameter;
        case kOpGetUpdaterVersion: {
            // Count and order both matter: {0xFE, 7} is answered, {7, 0xFE} and {0xFE} are not.
            if (params != std::vector<uint32_t>{kUpdaterDriveTag, kInfoComponentVersion}) {
                return kMtpResponseInvalidParameter;
            }
            const Version v = m_player->State().identity.updaterVersion;
            response->params = {v.major, v.minor, v.revision};
            return plat::kMtpResponseOk;
        }
        default:
            return kMtpResponseOperationNotSupported;
    }
}

void SimMtpBus::EraseBootManagerLocked() {
    // The drive's bytes go as a vendor erase over SCSI would take them, so that every road to
    // the player sees the same boot manager.
    for (const Drive& d : m_player->State().drives) {
        if (d.type == kSystemDriveType && d.tag == kBootManagerTag) {
            if (DriveStore* store = m_player->Store(d.number)) {
                store->Erase(kErasedFill);
            }
        }
    }
    // The description has to agree with the erased bytes. The flag set at the end is what sends a
    // later chip reset into recovery mode.
    m_player->Update([](PlayerState& s) {
        for (Drive& d : s.drives) {
            if (d.type == kSystemDriveType && d.tag == kBootManagerTag) {
                d.fill = kErasedFill;
                d.componentVersion = {};
                d.productVersion = {};
            }
        }
        s.bootManagerErased = true;
    });
}

// Runs only for operations AnswerLocked accepts, so the parameters need no second check. For
// example, 0x97F2 followed by 0x97F1 ends in recovery mode.
void SimMtpBus::ActLocked(uint16_t code, const std::vector<uint32_t>& params) {
    (void)params;
    switch (code) {
        case kOpChipReset: {
            // Without its boot manager (erased and not written since) the chip's ROM starts in
            // recovery mode; with it the player starts its firmware again, in MTP mode.
            const PlayerState state = m_player->State();
            const Mode next = state.bootManagerErased ? RecoveryModeOf(state.identity) : Mode::Mtp;
            m_player->Reenumerate(next, m_restartDelayMs);
            break;
        }
        case kOpEraseBootManager:
            EraseBootManagerLocked();
            break;
        case kOpResetToRecovery:
            m_player->Reenumerate(RecoveryModeOf(m_player->State().identity), m_restartDelayMs);
            break;
        case kOpResetToUpdater:
            m_player->Reenumerate(Mode::Updater, m_restartDelayMs);
            break;
        default:
            break;
    }
}

}  // namespace sim
