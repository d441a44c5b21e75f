#pragma once
// The simulated player in MTP mode, on a simulated MTP bus: it shows up with its identity while
// its mode is MTP, answers the vendor operations and restarts in the mode they ask for through
// its re-enumeration (sim/msc_player.h), off every bus for a while on the process clock. Other
// devices (another maker's, another product) can share the bus, and any operation can be made to
// fail.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/mtp.h"
#include "sim/msc_player.h"
#include "sim/player_state.h"

namespace sim {

// How long the player is away while it restarts after a reset, in player time (ms).
inline constexpr uint64_t kMtpRestartDelayMs = 2000;

// PTP response codes the player gives besides "OK".
inline constexpr uint16_t kMtpResponseGeneralError = 0x2002;
inline constexpr uint16_t kMtpResponseOperationNotSupported = 0x2005;
inline constexpr uint16_t kMtpResponseInvalidParameter = 0x201D;

// A failure of one operation of the player.
struct MtpFault {
    uint16_t code = 0;      // the operation
    int atCall = 1;         // its n-th call from now on (1 = the next one); 0 = every call
    bool noAnswer = false;  // the link fails: no response at all
    uint16_t responseCode = kMtpResponseGeneralError;  // else this answer instead of its own
    bool actsAnyway = false;  // the operation still takes effect (a reset that cuts the link)
};

// One operation a device received.
struct MtpCommand {
    uint64_t location = 0;  // which device (the player is kMtpPlayerLocation)
    uint16_t code = 0;
    std::vector<uint32_t> params;
};

inline constexpr uint64_t kMtpPlayerLocation = 1;

// A device on the bus that is not the player. It answers every operation "not supported".
struct MtpOtherDevice {
    plat::MtpDeviceInfo info;  // its location is given by the bus
    bool opens = true;
};

class SimMtpBus final : public plat::MtpBus {
public:
    // Connections must not outlive the bus.
    explicit SimMtpBus(std::shared_ptr<SimPlayer> player);

    // Adds a device before (true) or after the player in the bus's order.
    void AddOtherDevice(MtpOtherDevice device, bool beforePlayer);
    void SetRestartDelayMs(uint64_t ms);
    void InjectFault(const MtpFault& fault);
    // The player's own answers to the identity questions.
    void SetManufacturerReadable(bool readable);
    void SetSerialReadable(bool readable);
    void SetPlayerOpens(bool opens);
    // The bus itself cannot be enumerated.
    void SetListFails(bool fails);

    std::vector<MtpCommand> Commands() const;

    [[nodiscard]] plat::MtpStatus ListDevices(std::vector<plat::MtpDeviceInfo>* devices) override;
    std::unique_ptr<plat::MtpConnection> Open(const plat::MtpDeviceInfo& device) override;

    // Called by the connections: one operation to the device at `location`, opened while the
    // player was in its appearance `generation` (SimPlayer::Generation).
    [[nodiscard]] plat::MtpStatus Receive(uint64_t location, uint32_t generation, uint16_t code,
                                          const std::vector<uint32_t>& params,
                                          plat::MtpResponse* response);

private:
    struct Entry {
        MtpOtherDevice device;
        bool beforePlayer = false;
    };
    bool PlayerOnBusLocked() const;
    plat::MtpDeviceInfo PlayerInfoLocked() const;
    void EraseBootManagerLocked();
    // The player's own answer to an operation, and its effect.
    uint16_t AnswerLocked(uint16_t code, const std::vector<uint32_t>& params,
                          plat::MtpResponse* response);
    void ActLocked(uint16_t code, const std::vector<uint32_t>& params);

    mutable std::mutex m_mutex;
    std::shared_ptr<SimPlayer> m_player;
    std::vector<Entry> m_others;
    uint64_t m_restartDelayMs = kMtpRestartDelayMs;
    struct ArmedFault {
        MtpFault fault;
        int calls = 0;  // calls of its operation since it was injected
    };
    std::vector<ArmedFault> m_faults;
    bool m_manufacturerReadable = true;
    bool m_serialReadable = true;
    bool m_playerOpens = true;
    bool m_listFails = false;
    std::vector<MtpCommand> m_commands;
};

}  // namespace sim
