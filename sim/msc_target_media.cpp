// The simulated player's vendor commands that change it: the allocation of its media, the
// erase of a drive or of everything, the drive information and sector writes, the resets.
#include <algorithm>
#include <cstring>
#include <utility>

#include "plat/text.h"
#include "sim/msc_commands.h"
#include "sim/msc_player.h"
#include "sim/msc_target_internal.h"

namespace sim {

using namespace target;  // the target's own constants and byte orders

// ---------------------------------------------------------------------------------------------
// Vendor commands that change the player

void SimPlayer::OnAllocateLogicalMedia(const plat::ScsiRequest& request, int, Outcome* out) {
    std::vector<Drive> drives;
    if (!PlanAllocation(request, &drives, out)) {
        return;
    }
    std::map<uint8_t, std::unique_ptr<DriveStore>> stores = KeepUnchangedDrives(&drives);
    ReplaceMediaFiles(&drives, &stores);
    m_state.drives = std::move(drives);
    m_stores = std::move(stores);
}

bool SimPlayer::PlanAllocation(const plat::ScsiRequest& request, std::vector<Drive>* drives,
                               Outcome* out) {
    const uint32_t count = request.cdb[2];
    if (request.dataLength < count * kAllocationEntryBytes || !request.data) {
        out->DeviceError(kDevErrInvalidRequest);
        return false;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = request.data + kAllocationRequestEntryBytes * i;
        Drive d;
        d.number = static_cast<uint8_t>(i);  // the device numbers drives in order
        d.type = e[0];
        d.tag = e[1];
        d.sizeBytes = Be64(e + 2);
        d.sectorSize = d.type == kTypeSystem ? kSystemSectorSize : kDataSectorSize;
        d.fill = kErasedFill;
        if (d.type == kTypeHidden && d.sizeBytes == 0) {
            d.sizeBytes = m_state.hiddenDriveBytes;  // the device's own size
        }
        // Drives hold whole sectors.
        d.sizeBytes = (d.sizeBytes + d.sectorSize - 1) / d.sectorSize * d.sectorSize;
        total += d.sizeBytes;
        drives->push_back(d);
    }
    if (total > m_state.mediaSizeBytes) {
        out->DeviceError(kDevErrAllocationTooLarge);
        return false;
    }
    // Data drives asked for without a size share what the others leave of the media.
    const auto unsized = std::count_if(drives->begin(), drives->end(), [](const Drive& d) {
        return d.type == kTypeData && d.sizeBytes == 0;
    });
    if (unsized > 0) {
        const uint64_t share = (m_state.mediaSizeBytes - total) / static_cast<uint64_t>(unsized) /
                               kDataSectorSize * kDataSectorSize;
        for (Drive& d : *drives) {
            if (d.type == kTypeData && d.sizeBytes == 0) {
                d.sizeBytes = share;
            }
        }
    }
    return true;
}

// A drive of the same type, tag and size keeps its bytes and versions (the Janus drive after
// an erase that spared it); every other drive starts erased.
std::map<uint8_t, std::unique_ptr<DriveStore>> SimPlayer::KeepUnchangedDrives(
    std::vector<Drive>* drives) {
    std::map<uint8_t, std::unique_ptr<DriveStore>> stores;
    for (Drive& d : *drives) {
        for (const Drive& old : m_state.drives) {
            auto it = m_stores.find(old.number);
            if (old.type == d.type && old.tag == d.tag && old.sizeBytes == d.sizeBytes &&
                it != m_stores.end() && it->second) {
                d.sectorSize = old.sectorSize;
                d.componentVersion = old.componentVersion;
                d.productVersion = old.productVersion;
                d.fill = it->second->Fill();
                d.file = old.file;
                stores[d.number] = std::move(it->second);
                break;
            }
        }
    }
    return stores;
}

// Media files of drives given up go (a memory player's plain data files too); new drives get
// files of their own.
void SimPlayer::ReplaceMediaFiles(std::vector<Drive>* drives,
                                  std::map<uint8_t, std::unique_ptr<DriveStore>>* stores) {
    const std::filesystem::path files = m_folder.empty() ? m_plainFolder : m_folder;
    if (!files.empty()) {
        for (const Drive& old : m_state.drives) {
            const bool kept = std::any_of(drives->begin(), drives->end(), [&](const Drive& k) {
                return stores->count(k.number) && k.file == old.file;
            });
            if (!kept && !old.file.empty()) {
                m_stores.erase(old.number);  // closes the file first
                std::error_code ec;
                std::filesystem::remove(files / old.file, ec);
            }
        }
    }
    for (Drive& d : *drives) {
        if (stores->count(d.number)) {
            continue;
        }
        d.file.clear();
        if (!m_folder.empty()) {
            for (unsigned n = 0;; ++n) {
                d.file = plat::Format("drive%02u-tag%02X-%u.img", unsigned{d.number},
                                      unsigned{d.tag}, n);
                if (!std::filesystem::exists(m_folder / d.file)) {
                    break;
                }
            }
        }
        auto store = MakeStore(d);
        if (store) {
            store->Erase(ErasedFill(d));
            (*stores)[d.number] = std::move(store);
        }
    }
}

void SimPlayer::OnEraseLogicalMedia(const plat::ScsiRequest& request, int, Outcome*) {
    const bool keepJanus = request.cdb[2] == 1;
    for (Drive& d : m_state.drives) {
        const bool janus = d.type == kTypeHidden && d.tag == kJanusTag;
        if (keepJanus && janus) {
            continue;
        }
        EraseDrive(&d);
        if (janus) {
            m_state.janusStatus = true;  // its store must be initialised again
        }
    }
}

void SimPlayer::OnSetLogicalDriveInfo(const plat::ScsiRequest& request, int, Outcome* out) {
    const uint8_t* cdb = request.cdb;
    Drive* d = DriveByNumber(cdb[2]);
    if (!d) {
        out->DeviceError(kDevErrInvalidDriveNumber);
        return;
    }
    const Version v{Be16(cdb + 4), Be16(cdb + 6), Be16(cdb + 8)};
    if (cdb[3] == cmd::kDriveComponentVersion) {
        out->keepsDescription = d->componentVersion == v;
        d->componentVersion = v;
    } else if (cdb[3] == cmd::kDriveProductVersion) {
        out->keepsDescription = d->productVersion == v;
        d->productVersion = v;
    } else {
        out->DeviceError(kDevErrInvalidDriveInfo);
    }
}

void SimPlayer::OnWriteLogicalDriveSector(const plat::ScsiRequest& request, int, Outcome* out) {
    DriveStore* store = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    if (SectorRange(request.cdb, request, true, &store, &offset, &bytes, out)) {
        (void)store->Write(offset, request.data, bytes);  // checked by SectorRange
        out->keepsDescription = true;
    }
}

void SimPlayer::OnEraseLogicalDrive(const plat::ScsiRequest& request, int, Outcome* out) {
    Drive* d = DriveByNumber(request.cdb[2]);
    if (!d) {
        out->DeviceError(kDevErrInvalidDriveNumber);
        return;
    }
    EraseDrive(d);
}

void SimPlayer::EraseDrive(Drive* d) {
    auto it = m_stores.find(d->number);
    if (it != m_stores.end() && it->second) {
        it->second->Erase(ErasedFill(*d));
    }
    d->fill = ErasedFill(*d);
    d->componentVersion = {};
    d->productVersion = {};
    if (d->type == kTypeSystem && d->tag == kBootManagerTag) {
        m_state.bootManagerErased = true;  // no bootable firmware until it is written
    }
}

void SimPlayer::OnChipReset(const plat::ScsiRequest&, int, Outcome* out) {
    // With its boot manager erased and not written since, the chip's ROM starts in recovery
    // mode; else the player comes back in player mode.
    if (m_state.bootManagerErased && BootManagerBlankLocked()) {
        out->reenumerateAs = RecoveryModeOf(m_state.identity);
        return;
    }
    m_state.bootManagerErased = false;
    out->reenumerateAs =
        m_state.identity.protocolVersion == kLimitedProtocol ? Mode::Limited : Mode::Hostlink;
}

void SimPlayer::OnInitializeJanus(const plat::ScsiRequest&, int, Outcome* out) {
    out->workMs = m_janusInitMs;
    m_state.janusStatus = false;
}

void SimPlayer::OnResetToRecovery(const plat::ScsiRequest&, int, Outcome* out) {
    out->reenumerateAs = RecoveryModeOf(m_state.identity);
}

void SimPlayer::OnInitializeDataStore(const plat::ScsiRequest&, int, Outcome* out) {
    out->workMs = m_dataStoreInitMs;
    out->keepsDescription = true;
}

void SimPlayer::OnResetToUpdater(const plat::ScsiRequest&, int, Outcome* out) {
    out->reenumerateAs = Mode::Updater;
}

}  // namespace sim
