#pragma once
// What the mass-storage device tests share: a simulated player on a bus of its own, found by a
// device of an engine that logs and reports progress into recorders, with the firmware images
// of its drive table in a scratch folder that is the current directory, on the scaled clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_info.h"
#include "core/drive.h"
#include "core/hidden_data_drive.h"
#include "core/scsi.h"
#include "core/system_drive.h"
#include "core/updater.h"
#include "core/usb_msc_dev.h"
#include "plat/file_access.h"
#include "plat/services.h"
#include "sim/msc_bus.h"
#include "sim/msc_player.h"
#include "sim/sim_clock.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"
#include "tests/support/test_access.h"
#include "tests/support/wrapped_host_files.h"

namespace krtest {

inline constexpr uint8_t kSecondDataTag = 0x1A;
// Every image of the rig has this size: three of the system drives' 2048-byte sectors, so that
// a drive allocated at the image's size holds it.
inline constexpr size_t kRigImageBytes = 3 * 2048;

// The product's drive table with a second data row (tag 0x1A) after the system rows, where it
// leaves the rows of the system and hidden drives as they are.
inline std::vector<CKrDriveTableRow> TwoDataVolumeTable() {
    std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
    table.insert(table.end() - 1, {"", L"", kDriveTypeData, kSecondDataTag, 0, 0});
    return table;
}

// The factory player with data volumes of these sizes (0x0A, then 0x1A when two are given),
// the Janus drive and the product's nine system drives.
inline sim::PlayerState PlayerWithDataVolumes(std::vector<uint64_t> dataBytes) {
    sim::PlayerState state = sim::PlayerState::Factory(dataBytes.at(0));
    if (dataBytes.size() > 1) {
        sim::Drive second = state.drives.front();
        second.number = static_cast<uint8_t>(state.drives.size());
        second.tag = kSecondDataTag;
        second.sizeBytes = dataBytes[1];
        state.drives.push_back(second);
        state.mediaSizeBytes += dataBytes[1];
    }
    return state;
}

// One command of a volume's look-up (TEST UNIT READY, INQUIRY, the protocol version, the
// media information) failing once, in each way a command fails.
struct LookUpFault {
    std::string name;
    sim::ScsiFault fault;
};
inline void PrintTo(const LookUpFault& f, std::ostream* out) {
    *out << f.name;
}

inline sim::ScsiFault LookUpCommand(int opcode, int code, sim::ScsiFault::Kind kind) {
    sim::ScsiFault f;
    f.opcode = opcode;
    f.code = code;
    f.kind = kind;
    f.delayMs = 600 * 1000;  // beyond every command's time-out
    return f;
}

inline std::vector<LookUpFault> LookUpFaults() {
    using Kind = sim::ScsiFault::Kind;
    struct Command {
        const char* name;
        int opcode;
        int code;
        bool dataIn;
    };
    const Command commands[] = {
        {"TestUnitReady", 0x00, -1, false},
        {"Inquiry", 0x12, -1, true},
        {"ProtocolVersion", 0xC0, 0x00, true},
        {"MediaInfo", 0xC0, 0x02, true},
    };
    const std::pair<const char*, Kind> kinds[] = {
        {"DeviceError", Kind::CheckCondition},
        {"ControlFailure", Kind::ControlFailure},
        {"TimeOut", Kind::Delay},
        {"ShortReply", Kind::ShortReply},
    };
    std::vector<LookUpFault> out;
    for (const Command& c : commands) {
        for (const auto& [kindName, kind] : kinds) {
            if (kind == Kind::ShortReply && !c.dataIn) {
                continue;  // no data to cut short
            }
            out.push_back({std::string(c.name) + kindName, LookUpCommand(c.opcode, c.code, kind)});
        }
    }
    return out;
}

// The host's files as another file access gives them, with the bytes read from each file
// counted by name: how often an image file is read shows in what was read of it.
class CountingHostFiles final : public krtest::WrappedHostFiles {
public:
    explicit CountingHostFiles(plat::FileAccess* inner) : WrappedHostFiles(inner) {}

    // Bytes read so far from the host file of this name.
    uint64_t BytesRead(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_read.find(name);
        return it == m_read.end() ? 0 : it->second;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_read.clear();
    }

private:
    void Count(const std::string& name, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_read[name] += bytes;
    }
    class Reader final : public plat::FileReader {
    public:
        Reader(std::unique_ptr<plat::FileReader> inner, CountingHostFiles* files, std::string name)
            : m_inner(std::move(inner)), m_files(files), m_name(std::move(name)) {}
        plat::FsResult Read(void* buffer, size_t size, size_t* got) override {
            const plat::FsResult r = m_inner->Read(buffer, size, got);
            m_files->Count(m_name, *got);
            return r;
        }
        plat::FsResult Status(plat::FileStatus* status) override { return m_inner->Status(status); }

    private:
        std::unique_ptr<plat::FileReader> m_inner;
        CountingHostFiles* m_files;
        std::string m_name;
    };
    class Folder final : public krtest::ForwardingDirectory {
    public:
        Folder(std::unique_ptr<plat::Directory> inner, CountingHostFiles* files)
            : ForwardingDirectory(std::move(inner)), m_files(files) {}
        plat::FsResult OpenFile(std::string_view name,
                                std::unique_ptr<plat::FileReader>* reader) override {
            std::unique_ptr<plat::FileReader> inner;
            const plat::FsResult r = Inner().OpenFile(name, &inner);
            if (r == plat::FsResult::kOk) {
                *reader = std::make_unique<Reader>(std::move(inner), m_files, std::string(name));
            }
            return r;
        }

    private:
        CountingHostFiles* m_files;
    };

    std::unique_ptr<plat::Directory> Wrap(std::unique_ptr<plat::Directory> base) override {
        return std::make_unique<Folder>(std::move(base), this);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, uint64_t> m_read;
};

struct MscRig {
    explicit MscRig(std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable(),
                    sim::PlayerState state = sim::PlayerState::Factory(16ull << 20),
                    double timeScale = sim::kDefaultTimeScale)
        : hostFolder(folder.Path()),
          clock(timeScale),
          config(std::move(table)),
          player(std::make_shared<sim::SimPlayer>(std::move(state))),
          backend((bus.Plug(player), bus.AsServices())),
          updater(&config) {
        updater.SetLogger(&log);
        updater.SetProgress(&progress);
        krtest::TestAccess::SetMode(updater, kModeHostlinkMsc);
        WriteImages();
    }

    // A tagged image for every file the drive table names, each with its own bytes.
    void WriteImages() {
        uint8_t seed = 1;
        for (const CKrDriveTableRow& row : config.GetDriveTable()) {
            if (!row.fileName.empty()) {
                WriteFile(folder.Path() / row.fileName,
                          TaggedImageOfSize(kRigImageBytes, {1, 2, 3}, {4, 5, seed}, seed));
                ++seed;
            }
        }
    }

    // A new device, opened in player mode; the logs start empty after it.
    int OpenDevice(int updaterMode = 0) {
        device = std::make_unique<CKrUsbMscDev>(&updater);
        const int r = device->Open(updaterMode);
        Clear();
        return r;
    }

    void Clear() {
        player->ClearCommandLog();
        bus.ClearHostLog();
        log.Clear();
        progress.Clear();
    }

    // Vendor commands (0xC0 / 0xC1, code) the player received, in order.
    std::vector<sim::CommandRecord> Commands(uint8_t opcode, uint8_t code) const {
        std::vector<sim::CommandRecord> out;
        for (const sim::CommandRecord& c : player->CommandLog()) {
            if (c.opcode() == opcode && c.code() == code) {
                out.push_back(c);
            }
        }
        return out;
    }

    // "C1 2F 03" style names of the vendor commands the player received, other than the
    // queries every volume selection sends (protocol version, media type 9).
    std::vector<std::string> VendorTrace() const {
        std::vector<std::string> out;
        for (const sim::CommandRecord& c : player->CommandLog()) {
            if (c.opcode() != 0xC0 && c.opcode() != 0xC1) {
                continue;
            }
            if (c.opcode() == 0xC0 && (c.code() == 0x00 || (c.code() == 0x02 && c.cdb[2] == 9))) {
                continue;
            }
            char text[16];
            std::snprintf(text, sizeof text, "%02X %02X", c.opcode(), c.code());
            out.emplace_back(text);
        }
        return out;
    }

    // "Lock D:" style names of the host's volume calls.
    std::vector<std::string> HostTrace() {
        std::vector<std::string> out;
        for (const sim::HostCallRecord& r : bus.HostLog()) {
            if (r.call == sim::HostCall::Read || r.call == sim::HostCall::Write ||
                r.call == sim::HostCall::Geometry) {
                continue;
            }
            std::string text = sim::HostCallName(r.call);
            if (r.letter) {
                text += " ";
                text += static_cast<char>(r.letter);
                text += ":";
            }
            if (!r.ok) {
                text += " failed";
            }
            out.push_back(text);
        }
        return out;
    }

    // The progress calls without the idle passes a running request makes.
    std::vector<ProgressCall> Progress() const { return progress.CallsWithoutIdleSteps(); }

    wchar_t Letter(int lun = 0) { return bus.LetterOf(player, lun); }

    ScratchFolder folder;
    ScopedHostFolder hostFolder;
    sim::ScopedWorldClock clock;  // held where a check must fall inside a restart
    CKrConfigInfo config;
    std::shared_ptr<sim::SimPlayer> player;
    sim::MscBus bus;
    plat::ScopedServices backend;
    RecordingLogger log;
    RecordingProgress progress;
    CKrUpdater updater;
    std::unique_ptr<CKrUsbMscDev> device;
};

}  // namespace krtest
