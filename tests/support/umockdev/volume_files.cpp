#include <optional>

#include "plat/file_access.h"
#include "plat/volumes.h"
#include "sim/fat_volume_files.h"
#include "tests/support/umockdev/rig.h"

namespace krtest {

using Impl = UmockdevPlayer::Impl;

namespace {

// The files of the player's data volumes, which the kernel here cannot mount (it has no vfat):
// each is the world's FAT view of the LUN whose disk the letter's record names, at the offset
// the kernel's partition table gives the volume node.
class RigVolumeFiles final : public plat::FileAccess {
public:
    RigVolumeFiles(Impl* impl, plat::FileAccess* host) : m_impl(impl), m_host(host) {}

    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        return m_host->OpenHostBase(base);
    }
    std::wstring HostBasePath() const override { return m_host->HostBasePath(); }

    plat::FsResult OpenVolume(wchar_t letter, std::unique_ptr<plat::VolumeFiles>* volume) override {
        const auto record = plat::CurrentVolumes().Resolve(letter);
        if (!record) {
            return plat::FsResult::kUnavailable;
        }
        // A mount of the volume node reads the file system where the kernel's partition
        // table puts that node: only the FAT volume found there can be had.
        std::optional<int> lun;
        std::optional<uint64_t> offset;
        {
            std::lock_guard<std::mutex> lock(m_impl->syncMutex);
            for (const auto& [n, d] : m_impl->disks) {
                if ("/dev/" + d.name != record->wholeDiskNode) {
                    continue;
                }
                lun = n;
                if (record->volumeNode == record->wholeDiskNode) {
                    offset = 0;
                }
                for (const auto& p : d.partitions) {
                    if ("/dev/" + p.name == record->volumeNode) {
                        offset = p.start * 512;
                    }
                }
            }
        }
        sim::FatVolume* fat = lun ? m_impl->world->DataVolume(*lun) : nullptr;
        if (!fat || offset != fat->ByteOffset()) {
            return plat::FsResult::kUnavailable;
        }
        sim::SimFileAccess access(m_host);
        access.AddVolume(letter, fat);
        return access.OpenVolume(letter, volume);
    }

private:
    Impl* m_impl;
    plat::FileAccess* m_host;
};

}  // namespace

std::unique_ptr<plat::FileAccess> UmockdevPlayer::VolumeFilesThrough(plat::FileAccess* host) {
    return std::make_unique<RigVolumeFiles>(m_impl.get(), host);
}

}  // namespace krtest
