/*
 * Keeps two process-wide atomic pointers, for the volume namespace and the block devices, and
 * hands out whatever is installed behind them. A null pointer leads to one shared empty machine
 * that implements both interfaces, so callers get a reference they can call even before start-up
 * has chosen a backend. Installed providers are borrowed: they must outlive their installation and
 * every reference taken from it.
 */
#include "plat/backend.h"

#include <atomic>
#include <cerrno>

namespace plat {

namespace {
// The machine before a backend is installed: no letters, nothing opens.
class EmptyMachine final : public IVolumeNamespace, public IBlockDevices {
public:
    uint32_t LogicalDriveMask() override { return 0; }
    DriveKind DriveType(wchar_t) override { return DriveKind::NoRootDir; }
    std::optional<VolumeRecord> Resolve(wchar_t) override { return std::nullopt; }
    std::optional<std::filesystem::path> RootPath(wchar_t) override { return std::nullopt; }

    SysResult OpenVolume(wchar_t, DevHandle* handle) override {
        *handle = kInvalidHandle;
        // The handle is already overwritten with the invalid value, so a caller that goes on after
        // the error holds no stale one.
        return SysResult::Fail(ENODEV);
    }
    SysResult OpenPhysicalDrive(int, DevHandle* handle) override {
        *handle = kInvalidHandle;
        return SysResult::Fail(ENODEV);
    }
    SysResult PhysicalDriveOfVolume(wchar_t, int*) override { return SysResult::Fail(ENODEV); }
    void Close(DevHandle) override {}
    SysResult PassThrough(DevHandle, const ScsiRequest&, ScsiReply*) override { return Bad(); }
    SysResult Lock(DevHandle) override { return Bad(); }
    SysResult Unlock(DevHandle) override { return Bad(); }
    SysResult Dismount(DevHandle) override { return Bad(); }
    SysResult WriteAt(DevHandle, uint64_t, const uint8_t*, uint32_t, uint32_t* done) override {
        *done = 0;
        return Bad();
    }
    SysResult ReadAt(DevHandle, uint64_t, uint8_t*, uint32_t, uint32_t* done) override {
        *done = 0;
        return Bad();
    }
    SysResult GetGeometry(DevHandle, DiskGeometry*) override { return Bad(); }
    SysResult GetLayout(DevHandle, DriveLayout*) override { return Bad(); }
    SysResult DeleteLayout(DevHandle) override { return Bad(); }
    SysResult SetLayout(DevHandle, const DriveLayout&) override { return Bad(); }

private:
    // No open succeeds here, so a handle passed in cannot be one this machine issued.
    static SysResult Bad() { return SysResult::Fail(EBADF); }
};

EmptyMachine& Empty() {
    static EmptyMachine machine;
    return machine;
}

std::atomic<IVolumeNamespace*> g_volumes{nullptr};
std::atomic<IBlockDevices*> g_blockDevices{nullptr};
}  // namespace

IVolumeNamespace& Volumes() {
    // Acquire pairs with the release half of the exchange: a thread that sees the pointer also
    // sees the finished provider behind it.
    IVolumeNamespace* v = g_volumes.load(std::memory_order_acquire);
    return v ? *v : Empty();
}

IBlockDevices& BlockDevices() {
    IBlockDevices* b = g_blockDevices.load(std::memory_order_acquire);
    return b ? *b : Empty();
}

StorageBackend SetStorageBackend(StorageBackend backend) {
    StorageBackend previous;
    // The old pointer may be null; handing it back later restores the empty machine, which is how
    // nested scoped installations unwind.
    previous.volumes = g_volumes.exchange(backend.volumes, std::memory_order_acq_rel);
    previous.blockDevices =
        g_blockDevices.exchange(backend.blockDevices, std::memory_order_acq_rel);
    return previous;
}

}  // namespace plat
