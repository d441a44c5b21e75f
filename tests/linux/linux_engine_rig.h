#pragma once
// The engine end to end through the program's real Linux backends: the engine rig of the
// simulated-backend tests (one simulated player, its images, its clock), with the player
// shown to the Linux backends by a umockdev testbed instead of the simulated buses. The core
// then reaches the player only through sysfs, /dev, SG_IO, O_DIRECT, usbfs (libusb and, for
// MTP, libmtp over it) and hidraw, exactly as on a machine with a real player.
//
// The one thing served otherwise is a data volume's files: the kernel here has no vfat, so a
// volume cannot be mounted, and its files are the world's FAT view of the LUN (mtools on the
// same bytes the disk node leads to).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "plat/file_access.h"
#include "plat/linux/backends.h"
#include "plat/services.h"
#include "tests/sim/engine_rig.h"
#include "tests/support/fat_check.h"
#include "tests/support/umockdev/umockdev_player.h"

namespace krtest {

class LinuxEngineRig {
public:
    explicit LinuxEngineRig(EngineRigOptions options = {}, UmockdevOptions devices = {})
        : m_rig(std::move(options)) {
        if (!m_rig.Ok()) {
            return;
        }
        m_devices = UmockdevPlayer::Make(&m_rig.World(), &m_error, devices);
        if (!m_devices) {
            return;
        }
        m_backends.emplace(m_rig.Folder());
        plat::Services services = m_backends->AsServices();
        m_files = m_devices->VolumeFilesThrough(services.files);
        services.files = m_files.get();
        m_installed.emplace(services);
    }
    ~LinuxEngineRig() {
        // The engine lets go of its devices before the backends go, and those before the
        // testbed that answers them.
        m_rig.NewEngine();
        m_installed.reset();
        m_backends.reset();
        m_devices.reset();
    }
    LinuxEngineRig(const LinuxEngineRig&) = delete;
    LinuxEngineRig& operator=(const LinuxEngineRig&) = delete;

    // Why the rig could not be built ("" when it was).
    const std::string& Error() const { return m_error; }
    bool Ok() const { return m_rig.Ok() && m_devices && m_installed; }

    EngineRig& Engine() { return m_rig; }
    CKrUpdater& Updater() { return m_rig.Updater(); }
    sim::SimPlayer& Player() { return m_rig.Player(); }
    sim::SimWorld& World() { return m_rig.World(); }
    UmockdevPlayer& Devices() { return *m_devices; }

private:
    EngineRig m_rig;
    std::string m_error;
    std::unique_ptr<UmockdevPlayer> m_devices;
    std::optional<plat::lnx::LinuxBackends> m_backends;
    std::unique_ptr<plat::FileAccess> m_files;
    std::optional<plat::ScopedServices> m_installed;
};

// An updater-mode player with two data volumes (8 and 4 MiB) and the drive table for them.
inline EngineRigOptions TwoVolumeUpdaterPlayer() {
    EngineRigOptions options;
    options.table = TwoDataVolumeTable();
    options.state = EnginePlayer(sim::Mode::Updater, {8ull << 20, 4ull << 20});
    return options;
}

// The kernel knows the partition the MBR on a LUN describes, where it describes it.
inline void ExpectPartitionKnown(LinuxEngineRig& rig, int lun) {
    SCOPED_TRACE("data volume " + std::to_string(lun));
    PartitionEntry entry;
    ASSERT_TRUE(ReadPartitionEntry(rig.World().DataDriveFile(lun), &entry));
    EXPECT_EQ(rig.Devices().PartitionStart(lun), std::optional<uint64_t>(entry.firstSector));
}

}  // namespace krtest
