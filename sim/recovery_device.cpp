/*
 * Plays a boot ROM that takes its image in pieces: each write through SimRecoveryFile goes to
 * RecoveryRom::Write, which applies a planned fault or records the bytes, then calls back so that
 * the file can append them and compare the total with the known images. A match re-enumerates the
 * player in that image's mode; reaching the largest known size without one records a reason and
 * starts over. Methods ending in Locked expect m_mutex to be held. The callback runs under that
 * lock too, so calling a getter that takes it would deadlock.
 */
#include "sim/recovery_device.h"

#include <algorithm>
#include <cerrno>

#include "plat/clock.h"

namespace sim {

namespace {
constexpr int32_t kNotFound = 2;      // no device by that name
constexpr int32_t kAccessDenied = 5;  // the device is there but refuses the open
}  // namespace

RecoveryRom::RecoveryRom(std::shared_ptr<SimPlayer> player) : m_player(std::move(player)) {}

void RecoveryRom::SetBootImages(std::vector<BootImage> images) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_images = std::move(images);
}

// Indices count writes over the ROM's whole life, not per open. m_writes only grows, so a fault
// set for an index already passed never strikes.
void RecoveryRom::FailWrite(size_t index, WriteFault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[index] = fault;
}

bool RecoveryRom::RecoversOverHid() {
    const PlayerState state = m_player->State();
    // The high byte alone picks the family: chip id 0x7D12 gives 0x7D00 and recovers over HID,
    // 0x3700 does not unless the player is in HID mode.
    const uint16_t family = state.identity.chipId & 0xFF00;
    return state.mode == Mode::Hid || family == 0x7D00 || family == 0x7E00;
}

bool RecoveryRom::IsWaitingLocked() const {
    if (!m_player->IsAttached()) {
        return false;  // unplugged, or restarting into an image
    }
    const Mode mode = m_player->State().mode;
    return mode == Mode::Recovery || mode == Mode::Hid;
}

bool RecoveryRom::IsWaitingForImage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsWaitingLocked();
}

std::vector<uint32_t> RecoveryRom::WriteLengths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lengths;
}

Bytes RecoveryRom::ReceivedBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t RecoveryRom::Cancels() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancels;
}

std::string RecoveryRom::RejectReason() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rejectReason;
}

plat::WriteOutcome RecoveryRom::Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs,
                                      const std::function<int(const uint8_t*, uint32_t)>& take) {
    plat::WriteOutcome out;
    WriteFault fault = WriteFault::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the checks, so a write refused with ENODEV still uses up its index and
        // that index's fault.
        const size_t index = m_writes++;
        if (auto it = m_faults.find(index); it != m_faults.end()) {
            fault = it->second;
        }
        if (!IsWaitingLocked()) {
            out.systemError = ENODEV;  // gone: restarting, or out of recovery
            return out;
        }
    }
    // A faulted write returns before the recording below, so WriteLengths and ReceivedBytes hold
    // only what went in.
    switch (fault) {
        case WriteFault::SubmitFailure:
            out.status = plat::WriteOutcome::Status::SubmitFailed;
            out.systemError = EIO;
            return out;
        case WriteFault::Stall: {
            plat::SleepMs(timeoutMs);  // the writer's whole time limit, on the process clock
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_cancels;
            out.status = plat::WriteOutcome::Status::TimedOut;
            return out;
        }
        case WriteFault::Error:
            out.systemError = EIO;
            return out;
        case WriteFault::Short:
            out.transferred = length - 1;
            return out;
        case WriteFault::None:
            break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengths.push_back(length);
    m_received.insert(m_received.end(), data, data + length);
    // A non-zero result from take becomes the error, with nothing counted as transferred, though
    // the bytes stay recorded above.
    out.systemError = take(data, length);
    out.transferred = out.systemError == 0 ? length : 0;
    return out;
}

size_t RecoveryRom::LargestImageLocked() const {
    size_t most = 0;
    for (const BootImage& image : m_images) {
        most = std::max(most, image.payload.size());
    }
    return most;
}

void RecoveryRom::FinishImageLocked(const Bytes& image) {
    for (const BootImage& known : m_images) {
        if (known.payload == image) {
            m_rejectReason.clear();
            // Off the bus at once; back in the image's mode with a new letter after the restart.
            m_player->Reenumerate(known.startsAs, m_restartMs);
            return;
        }
    }
    RejectLocked("the image matches no boot image");
}

void RecoveryRom::RejectLocked(const std::string& reason) {
    m_rejectReason = reason;
}

SimRecoveryBus::SimRecoveryBus(RecoveryRom* rom) : m_rom(rom) {}

bool SimRecoveryBus::Present() {
    // A chip of the HID families stays off this bus even when its mode is Recovery.
    return m_rom->IsWaitingForImage() && !m_rom->RecoversOverHid();
}

std::wstring SimRecoveryBus::DevicePath() {
    const PlayerState state = m_rom->Player().State();
    return plat::RecoveryInterfacePath(
        {state.identity.usbVendorId, state.identity.recoveryProductId}, kInstance);
}

bool SimRecoveryBus::EnumerateInterfaces(std::vector<plat::InterfaceEntry>* entries) {
    *entries = m_leading;
    if (Present()) {
        entries->push_back({plat::InterfaceEntry::Status::Ok, DevicePath(), 0});
    }
    return true;
}

namespace {

// One open device. The image buffer is shared with the bus, and the raw ROM pointer must stay
// valid while the file is open.
class SimRecoveryFile final : public plat::DeviceFile {
public:
    SimRecoveryFile(RecoveryRom* rom, std::shared_ptr<Bytes> image)
        : m_rom(rom), m_image(std::move(image)) {}

    plat::WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) override {
        return m_rom->Write(data, length, timeoutMs, [this](const uint8_t* d, uint32_t n) {
            m_image->insert(m_image->end(), d, d + n);
            const size_t got = m_image->size();
            for (const BootImage& known : m_rom->ImagesLocked()) {
                // Matching happens only at write boundaries: a 1000-byte image sent as 512 and 488
                // matches on the second write, while 512 and 512 jump from 512 to 1024 and miss
                // it.
                if (known.payload.size() == got && known.payload == *m_image) {
                    m_rom->FinishImageLocked(*m_image);
                    m_image->clear();
                    return 0;
                }
            }
            // With known images of 1000 and 3000 bytes a wrong one is refused at 3000; with none
            // known the limit is 0, so the first write is refused.
            if (got >= m_rom->LargestImageLocked()) {
                // More than any image it knows and none matched: still in recovery, and ready
                // for the next attempt.
                m_rom->RejectLocked("received " + std::to_string(got) +
                                    " bytes that match no boot image");
                m_image->clear();
            }
            // The transfer itself succeeded, so a refused image shows only in RejectReason and in
            // the player staying in recovery.
            return 0;
        });
    }

private:
    RecoveryRom* m_rom;
    std::shared_ptr<Bytes> m_image;
};

}  // namespace

std::unique_ptr<plat::DeviceFile> SimRecoveryBus::Open(const std::wstring& path,
                                                       plat::OpenMode mode, int32_t* systemError) {
    const bool named = path == plat::RecoveryDeviceName(m_number) || path == DevicePath();
    if (!named || !Present()) {
        *systemError = kNotFound;
        return nullptr;
    }
    if (mode.overlapped && m_failDownloadOpen) {
        *systemError = kAccessDenied;
        return nullptr;
    }
    m_image->clear();  // a new open starts a new image
    return std::make_unique<SimRecoveryFile>(m_rom, m_image);
}

}  // namespace sim
