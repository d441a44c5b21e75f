#pragma once
// The simulated player's boot ROM in recovery mode, and the recovery-class USB device through
// which chips outside the HID families take their boot image. The ROM checks what it received
// against the boot images it is told about; a match starts that image: the player re-enumerates
// (sim/msc_player.h) and, after its restart delay on the process clock, is an updater-mode (or,
// for the hostlink image, hostlink-mode) mass-storage device with a new drive letter. Anything
// else keeps it in recovery.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/usb_bulk.h"
#include "sim/msc_player.h"
#include "sim/player_state.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

struct BootImage {
    Bytes payload;
    Mode startsAs;  // Mode::Updater or Mode::Hostlink
};

// What one write of the device does instead of going in.
enum class WriteFault {
    None,
    Short,          // completes one byte short
    Error,          // completes with an I/O error
    SubmitFailure,  // cannot be started
    Stall,          // never completes: the writer's time limit passes and it is cancelled
};

class RecoveryRom {
public:
    // Restarting into the downloaded image takes as long as any re-enumeration of the player.
    static constexpr uint64_t kDefaultRestartMs = SimPlayer::kReenumerationDelayMs;

    explicit RecoveryRom(std::shared_ptr<SimPlayer> player);

    void SetBootImages(std::vector<BootImage> images);
    void SetRestartDelayMs(uint64_t ms) { m_restartMs = ms; }
    // Applies `fault` to the write with this index (0: the first write the ROM sees).
    void FailWrite(size_t index, WriteFault fault);
    // The chip families 7D00 and 7E00 recover over HID, the others over the recovery class.
    bool RecoversOverHid();
    // On the bus in recovery (or HID) mode, not restarting.
    bool IsWaitingForImage();

    // --- what tests look at ---
    std::vector<uint32_t> WriteLengths();
    // Every byte the device took, in order (reports with their report-id bytes).
    Bytes ReceivedBytes();
    size_t Cancels();
    // Why the last image was refused ("" when none was).
    std::string RejectReason();

    // --- used by the simulated buses ---
    // One write as the device sees it: faults first, then `take` is told the bytes it accepted.
    plat::WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs,
                             const std::function<int(const uint8_t*, uint32_t)>& take);
    // Checks a complete image; starts it or refuses it. Called by the roads under the lock.
    void FinishImageLocked(const Bytes& image);
    void RejectLocked(const std::string& reason);
    // The size of the largest image the ROM knows (0 when none).
    size_t LargestImageLocked() const;
    const std::vector<BootImage>& ImagesLocked() const { return m_images; }
    SimPlayer& Player() { return *m_player; }

private:
    bool IsWaitingLocked() const;

    std::mutex m_mutex;
    std::shared_ptr<SimPlayer> m_player;
    std::vector<BootImage> m_images;
    uint64_t m_restartMs = kDefaultRestartMs;
    std::map<size_t, WriteFault> m_faults;
    size_t m_writes = 0;
    std::vector<uint32_t> m_lengths;
    Bytes m_received;
    size_t m_cancels = 0;
    std::string m_rejectReason;
};

// The recovery-class bus of one simulated player.
class SimRecoveryBus final : public plat::RecoveryBus {
public:
    // USB instance of the simulated device in its interface path.
    static constexpr const char* kInstance = "1-4";

    explicit SimRecoveryBus(RecoveryRom* rom);

    // Members listed before the player's own (enumeration errors, paths that do not open).
    void SetLeadingEntries(std::vector<plat::InterfaceEntry> entries) {
        m_leading = std::move(entries);
    }
    // The device answers to "\\.\KrMp3RecDevice<n>" (default 0; lower numbers do not open).
    void SetDeviceNumber(int n) { m_number = n; }
    // The overlapped open of the download fails although the probe opens.
    void FailDownloadOpen(bool fail) { m_failDownloadOpen = fail; }
    std::wstring DevicePath();

    bool EnumerateInterfaces(std::vector<plat::InterfaceEntry>* entries) override;
    std::unique_ptr<plat::DeviceFile> Open(const std::wstring& path, plat::OpenMode mode,
                                           int32_t* systemError) override;

private:
    bool Present();

    RecoveryRom* m_rom;
    std::vector<plat::InterfaceEntry> m_leading;
    int m_number = 0;
    bool m_failDownloadOpen = false;
    // Bytes of the image received so far (the class carries no length: the ROM knows it has
    // an image when the bytes reach the size of one it knows).
    std::shared_ptr<Bytes> m_image = std::make_shared<Bytes>();
};

}  // namespace sim
