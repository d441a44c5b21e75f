#pragma once
// What the engine's end-to-end tests share: one simulated player on every bus (sim::SimWorld),
// an engine that logs and reports progress into recorders, the firmware images of its drive
// table in a scratch folder that is the current directory, and a ROM that accepts the updater
// and hostlink images as boot images. Everything runs on the world's scaled clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/event.h"
#include "plat/hid.h"
#include "plat/linux/file_access_posix.h"
#include "plat/os.h"
#include "plat/services.h"
#include "plat/text.h"
#include "plat/usb_bulk.h"
#include "sim/sim_world.h"
#include "tests/sim/usb_msc_rig.h"
#include "tests/support/image_builder.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"

namespace krtest {

// A factory player in `mode` with data volumes of these sizes (0x0A, then 0x1A).
inline sim::PlayerState EnginePlayer(sim::Mode mode, std::vector<uint64_t> dataBytes,
                                     uint16_t chipId = 0x3700) {
    sim::PlayerState state = PlayerWithDataVolumes(std::move(dataBytes));
    state.mode = mode;
    state.identity.chipId = chipId;
    return state;
}

// A log that also tells a test when a line is written (the hook runs before the line is kept,
// on whichever thread logs, so what it touches must be safe for several threads), and marks
// where each line fell among the progress calls.
class HookedLogger : public RecordingLogger {
public:
    explicit HookedLogger(RecordingProgress* progress) : m_progress(progress) {}
    int Log(std::wstring text) override {
        if (hook) {
            hook(text);
        }
        {
            UnseenLock lock(m_markMutex);
            m_marks.push_back({text, m_progress->Calls().size()});
        }
        return RecordingLogger::Log(std::move(text));
    }
    // The progress calls between the first line `from` and the next line `to` after it.
    std::vector<ProgressCall> ProgressBetween(const std::wstring& from, const std::wstring& to) {
        UnseenLock lock(m_markMutex);
        const std::vector<ProgressCall> calls = m_progress->Calls();
        size_t begin = SIZE_MAX;
        for (const auto& [line, at] : m_marks) {
            if (begin == SIZE_MAX && line == from) {
                begin = at;
            } else if (begin != SIZE_MAX && line == to) {
                return {calls.begin() + static_cast<long>(begin),
                        calls.begin() + static_cast<long>(at)};
            }
        }
        ADD_FAILURE() << "no line \"" << plat::ToUtf8(from) << "\" followed by \""
                      << plat::ToUtf8(to) << "\"";
        return {};
    }
    void ClearMarks() {
        UnseenLock lock(m_markMutex);
        m_marks.clear();
    }
    std::function<void(const std::wstring&)> hook;

private:
    RecordingProgress* m_progress;
    UnseenMutex m_markMutex;
    std::vector<std::pair<std::wstring, size_t>> m_marks;
};

// Counts the searches of a bus and can hide its devices from a few of them, for searches that
// must find nothing at a chosen moment.
template <typename Bus, typename File>
class CountingBus : public Bus {
public:
    explicit CountingBus(Bus* inner) : m_inner(inner) {}
    bool EnumerateInterfaces(std::vector<plat::InterfaceEntry>* entries) override {
        ++enumerations;
        if (onEnumerate) {
            onEnumerate(enumerations);
        }
        if (blindSearches > 0) {
            --blindSearches;
            entries->clear();
            return true;
        }
        return m_inner->EnumerateInterfaces(entries);
    }
    std::unique_ptr<File> Open(const std::wstring& path, plat::OpenMode mode,
                               int32_t* systemError) override {
        return m_inner->Open(path, mode, systemError);
    }
    int enumerations = 0;
    int blindSearches = 0;
    std::function<void(int)> onEnumerate;

private:
    Bus* m_inner;
};
using CountingRecoveryBus = CountingBus<plat::RecoveryBus, plat::DeviceFile>;
using CountingHidBus = CountingBus<plat::HidBus, plat::HidDeviceFile>;

struct EngineRigOptions {
    std::vector<CKrDriveTableRow> table = KrBuiltinDriveTable();
    sim::PlayerState state = EnginePlayer(sim::Mode::Hostlink, {8ull << 20});
    // Bytes of every firmware image (the system drives are 2 MiB on the factory player).
    size_t imageBytes = 3 * 2048 + 100;
};

class EngineRig {
public:
    explicit EngineRig(EngineRigOptions options = {})
        : m_hostFolder(m_folder.Path()), m_config(std::move(options.table)) {
        plat::SetOsVersionForTests(plat::OsVersion{5, 2, false});
        m_wmpBefore = theGlobals.m_isWmp10OrLater;
        theGlobals.m_isWmp10OrLater = true;  // MTP players are searched for
        WriteImages(options.imageBytes);
        std::vector<sim::BootImage> boot;
        if (m_images.count("updater.qfw")) {
            boot.push_back({m_images["updater.qfw"], sim::Mode::Updater});
        }
        boot.push_back({m_images["hostlink.qfw"], sim::Mode::Hostlink});
        std::string error;
        m_world = sim::SimWorld::Make(std::move(options.state), std::move(boot), &error);
        if (!m_world) {
            ADD_FAILURE() << error;
            return;
        }
        // The HDS copies of a data-area format go to the scratch folder, the current directory.
        m_world->SetHostFiles(
            std::make_unique<plat::lnx::PosixFileAccess>(m_folder.Path(), nullptr));
        m_world->Install();
        m_recoveryBus = std::make_unique<CountingRecoveryBus>(&m_world->RecoveryClassBus());
        m_hidBus = std::make_unique<CountingHidBus>(&m_world->HidBus());
        m_previous =
            plat::InstallServices({.recovery = m_recoveryBus.get(), .hid = m_hidBus.get()});
        m_updater = std::make_unique<CKrUpdater>(&m_config);
        m_updater->SetLogger(&m_log);
        m_updater->SetProgress(&m_progress);
        m_updater->SetCancelEvent(m_cancel);
    }
    ~EngineRig() {
        m_updater.reset();
        if (m_world) {
            (void)plat::InstallServices(m_previous);  // returns the counting buses
        }
        m_world.reset();
        theGlobals.m_isWmp10OrLater = m_wmpBefore;
        plat::SetOsVersionForTests(std::nullopt);
    }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    bool Ok() const { return m_world && m_updater; }
    sim::SimWorld& World() { return *m_world; }
    sim::SimPlayer& Player() { return m_world->Player(); }
    CKrUpdater& Updater() { return *m_updater; }
    CKrConfigInfo& Config() { return m_config; }
    HookedLogger& Log() { return m_log; }
    CountingRecoveryBus& RecoverySearches() { return *m_recoveryBus; }
    CountingHidBus& HidSearches() { return *m_hidBus; }
    RecordingProgress& Progress() { return m_progress; }
    plat::Event& Cancel() { return *m_cancel; }
    const std::filesystem::path& Folder() const { return m_folder.Path(); }
    // The bytes of the image file a drive-table file name names.
    const Bytes& Image(const std::string& file) { return m_images.at(file); }

    // A new engine on the same player and images (a second run of the program).
    void NewEngine() {
        m_updater = std::make_unique<CKrUpdater>(&m_config);
        m_updater->SetLogger(&m_log);
        m_updater->SetProgress(&m_progress);
        m_updater->SetCancelEvent(m_cancel);
    }

    void ClearLogs() {
        m_world->Player().ClearCommandLog();
        m_log.Clear();
        m_log.ClearMarks();
        m_progress.Clear();
    }

    // The log lines written so far, in order.
    std::vector<std::wstring> Lines() const { return m_log.Lines(); }

private:
    // A tagged image for every file the drive table names, each with its own bytes and
    // versions: component 4.5.seed, product 1.2.seed.
    void WriteImages(size_t bytes, uint8_t firstSeed = 1) {
        m_imageBytes = bytes;
        m_images.clear();
        m_seeds.clear();
        uint8_t seed = firstSeed;
        for (const CKrDriveTableRow& row : m_config.GetDriveTable()) {
            if (row.fileName.empty() || m_images.count(row.fileName)) {
                continue;
            }
            Bytes image =
                TaggedImageOfSize(bytes + (seed % 16) * 16, {1, 2, seed}, {4, 5, seed}, seed);
            WriteFile(m_folder.Path() / row.fileName, image);
            m_images[row.fileName] = std::move(image);
            m_seeds[row.fileName] = seed;
            ++seed;
        }
    }

public:
    // New image files of the same size, bytes and versions (newer firmware).
    void RewriteImages(uint8_t firstSeed) { WriteImages(m_imageBytes, firstSeed); }
    // The versions the header of an image file carries (component 4.5.r, product 1.2.r).
    ImageVersion ImageVersionOf(const std::string& file) const { return {4, 5, m_seeds.at(file)}; }

private:
    ScratchFolder m_folder;
    ScopedHostFolder m_hostFolder;
    CKrConfigInfo m_config;
    std::map<std::string, Bytes> m_images;
    std::map<std::string, uint8_t> m_seeds;
    size_t m_imageBytes = 0;
    RecordingProgress m_progress;
    HookedLogger m_log{&m_progress};
    plat::EventPtr m_cancel = std::make_shared<plat::Event>(true, false);
    std::unique_ptr<sim::SimWorld> m_world;
    std::unique_ptr<CKrUpdater> m_updater;
    std::unique_ptr<CountingRecoveryBus> m_recoveryBus;
    std::unique_ptr<CountingHidBus> m_hidBus;
    plat::Services m_previous;  // the world's own buses
    bool m_wmpBefore = false;
};

}  // namespace krtest
