#include "plat/services.h"

#include <atomic>
#include <cerrno>

#include "plat/aspi.h"
#include "plat/block_device.h"
#include "plat/clock.h"
#include "plat/device_changes.h"
#include "plat/file_access.h"
#include "plat/hid.h"
#include "plat/mtp.h"
#include "plat/usb_bulk.h"
#include "plat/volumes.h"
#include "plat/vwin32.h"

namespace plat {

namespace {

// The system error of an open of a name that names nothing ("file not found").
constexpr int32_t kNoSuchDevice = 2;

// The machine before a backend is installed: no letters, nothing opens.
class EmptyMachine final : public VolumeNamespace, public BlockDevices {
public:
    uint32_t LogicalDriveMask() override { return 0; }
    DriveKind DriveType(wchar_t) override { return DriveKind::NoRootDir; }
    std::optional<VolumeRecord> Resolve(wchar_t) override { return std::nullopt; }
    std::optional<std::filesystem::path> RootPath(wchar_t) override { return std::nullopt; }

    // The handle is written although the open fails, so a caller that goes on regardless holds
    // kInvalidHandle and not a leftover value.
    SysResult OpenVolume(wchar_t, DevHandle* handle) override {
        *handle = kInvalidHandle;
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
    // Zero bytes are reported along with the failure, so a caller that adds up *done counts
    // nothing.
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
    // The answer of every call that takes a handle, except Close: this machine gives no handle
    // out, so whatever comes in cannot be one of its own.
    static SysResult Bad() { return SysResult::Fail(EBADF); }
};

class NoMtpDevices final : public MtpBus {
public:
    // Listing succeeds with an empty list, because having nothing attached is an ordinary answer
    // and not a bus error. Clearing drops entries the caller's vector still held.
    MtpStatus ListDevices(std::vector<MtpDeviceInfo>* devices) override {
        devices->clear();
        return MtpStatus::Ok;
    }
    std::unique_ptr<MtpConnection> Open(const MtpDeviceInfo&) override { return nullptr; }
};

class NoRecoveryDevices final : public RecoveryBus {
public:
    bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) override {
        entries->clear();
        return true;
    }
    // The null return is the failure; the code in *systemError only gives the reason.
    std::unique_ptr<DeviceFile> Open(const std::wstring&, OpenMode, int32_t* systemError) override {
        *systemError = kNoSuchDevice;
        return nullptr;
    }
};

class NoHidDevices final : public HidBus {
public:
    bool EnumerateInterfaces(std::vector<InterfaceEntry>* entries) override {
        entries->clear();
        return true;
    }
    std::unique_ptr<HidDeviceFile> Open(const std::wstring&, OpenMode,
                                        int32_t* systemError) override {
        *systemError = kNoSuchDevice;
        return nullptr;
    }
};

class NoFileAccess final : public FileAccess {
public:
    // The caller's pointer is left untouched, so only the result tells that nothing was opened.
    FsResult OpenHostBase(std::unique_ptr<Directory>*) override { return FsResult::kUnavailable; }
    std::wstring HostBasePath() const override { return L""; }
    FsResult OpenVolume(wchar_t, std::unique_ptr<VolumeFiles>*) override {
        return FsResult::kUnavailable;
    }
};

class NoDeviceChanges final : public DeviceChangeSource {
public:
    // A machine with nothing attached changes never: the subscription calls nobody.
    std::unique_ptr<DeviceChangeSubscription> Subscribe(Listener) override {
        // The subscription is an object and not null, so a caller can hold and drop it as usual;
        // the listener is let go on return.
        return std::make_unique<DeviceChangeSubscription>();
    }
};

// The stand-ins live as long as the process: a thread that still holds one after an install
// never sees it go.
struct StandIns {
    SystemClock clock;
    // One object fills two slots, volumes and block devices, through its two base classes.
    EmptyMachine machine;
    NoMtpDevices mtp;
    NoRecoveryDevices recovery;
    NoHidDevices hid;
    NoFileAccess files;
    MissingAspiLibrary aspi;
    MissingVwin32Device vwin32;
    NoDeviceChanges deviceChanges;
};

StandIns& TheStandIns() {
    // Built once, on the first call, even when several threads arrive together. The accessors come
    // through here even when a provider is installed.
    static StandIns standIns;
    return standIns;
}

// The installed providers; null: the stand-in.
std::atomic<Clock*> g_clock{nullptr};
// Null is set by constant initialisation, so the slots can be read while static objects elsewhere
// are still being constructed.
std::atomic<VolumeNamespace*> g_volumes{nullptr};
std::atomic<BlockDevices*> g_blockDevices{nullptr};
std::atomic<MtpBus*> g_mtp{nullptr};
std::atomic<RecoveryBus*> g_recovery{nullptr};
std::atomic<HidBus*> g_hid{nullptr};
std::atomic<FileAccess*> g_files{nullptr};
std::atomic<AspiLoader*> g_aspi{nullptr};
std::atomic<Vwin32Device*> g_vwin32{nullptr};
std::atomic<DeviceChangeSource*> g_deviceChanges{nullptr};

template <typename T>
T& InForce(const std::atomic<T*>& slot, T& standIn) {
    // Pairs with the release half of the exchange in Replace: a thread that sees the new pointer
    // also sees the provider as it was fully built before the install.
    T* installed = slot.load(std::memory_order_acquire);
    return installed ? *installed : standIn;
}

// Puts `provider` in the slot unless it is null; returns the provider in force before.
template <typename T>
T* Replace(std::atomic<T*>& slot, T* provider, T& standIn) {
    // A null provider only asks: the slot stays as it is and the current provider is reported.
    if (!provider) {
        return &InForce(slot, standIn);
    }
    T* previous =
        slot.exchange(provider == &standIn ? nullptr : provider, std::memory_order_acq_rel);
    return previous ? previous : &standIn;
}

}  // namespace

// The list is positional and follows the member order of Services. The machine appears twice,
// converted once to each of its base classes. Installing this bundle sets every slot back to null.
Services StandInServices() {
    StandIns& s = TheStandIns();
    return {&s.clock, &s.machine, &s.machine, &s.mtp,    &s.recovery,
            &s.hid,   &s.files,   &s.aspi,    &s.vwin32, &s.deviceChanges};
}

Services InstalledServices() {
    // An install of nothing but null members changes no slot and returns the providers in force.
    return InstallServices({});
}

Services InstallServices(const Services& services) {
    // Each slot is exchanged on its own, so a thread calling accessors during an install can meet
    // the new clock beside the old volumes.
    StandIns& s = TheStandIns();
    Services previous;
    previous.clock = Replace<Clock>(g_clock, services.clock, s.clock);
    previous.volumes = Replace<VolumeNamespace>(g_volumes, services.volumes, s.machine);
    previous.blockDevices = Replace<BlockDevices>(g_blockDevices, services.blockDevices, s.machine);
    previous.mtp = Replace<MtpBus>(g_mtp, services.mtp, s.mtp);
    previous.recovery = Replace<RecoveryBus>(g_recovery, services.recovery, s.recovery);
    previous.hid = Replace<HidBus>(g_hid, services.hid, s.hid);
    previous.files = Replace<FileAccess>(g_files, services.files, s.files);
    previous.aspi = Replace<AspiLoader>(g_aspi, services.aspi, s.aspi);
    previous.vwin32 = Replace<Vwin32Device>(g_vwin32, services.vwin32, s.vwin32);
    previous.deviceChanges =
        Replace<DeviceChangeSource>(g_deviceChanges, services.deviceChanges, s.deviceChanges);
    return previous;
}

// Like the accessors below, this looks the provider up at each call. A reference kept by the
// caller does not follow a later install.
Clock& CurrentClock() {
    return InForce<Clock>(g_clock, TheStandIns().clock);
}

VolumeNamespace& CurrentVolumes() {
    return InForce<VolumeNamespace>(g_volumes, TheStandIns().machine);
}

BlockDevices& CurrentBlockDevices() {
    return InForce<BlockDevices>(g_blockDevices, TheStandIns().machine);
}

MtpBus& CurrentMtpBus() {
    return InForce<MtpBus>(g_mtp, TheStandIns().mtp);
}

RecoveryBus& CurrentRecoveryBus() {
    return InForce<RecoveryBus>(g_recovery, TheStandIns().recovery);
}

HidBus& CurrentHidBus() {
    return InForce<HidBus>(g_hid, TheStandIns().hid);
}

FileAccess& CurrentFileAccess() {
    return InForce<FileAccess>(g_files, TheStandIns().files);
}

AspiLoader& CurrentAspiLoader() {
    return InForce<AspiLoader>(g_aspi, TheStandIns().aspi);
}

Vwin32Device& CurrentVwin32Device() {
    return InForce<Vwin32Device>(g_vwin32, TheStandIns().vwin32);
}

DeviceChangeSource& CurrentDeviceChanges() {
    return InForce<DeviceChangeSource>(g_deviceChanges, TheStandIns().deviceChanges);
}

}  // namespace plat
