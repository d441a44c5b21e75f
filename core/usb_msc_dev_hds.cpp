// The HDS (licence) files saved around a reformat and the second data volume's content. The
// copies themselves live in CKrHdsTransfer; the device lends it its volume selection and lock
// discipline through CKrUsbMscDevVolumeAccess, and the process's file access.
#include "core/byte_array.h"
#include "core/drive.h"
#include "core/error_codes.h"
#include "core/formatter.h"
#include "core/hds_transfer.h"
#include "core/scsi.h"
#include "core/usb_msc_dev.h"
#include "core/vendor_commands.h"
#include "plat/file_access.h"
#include "plat/volumes.h"

// Every lock and unlock passes the device's media-uninitialised flag, every volume selection
// its updater-mode flag, as the rest of the update does.
class CKrUsbMscDevVolumeAccess final : public CKrHdsVolumeAccess {
public:
    explicit CKrUsbMscDevVolumeAccess(CKrUsbMscDev* device) : m_device(device) {}

    // Comes back as 0 when the device has no transport, so a version test in the transfer sees the
    // lowest protocol and not an error.
    uint8_t GetProtocolVersion() override { return m_device->GetProtocolVersion(); }
    int GetDataVolumeCount() override { return m_device->m_dataVolumeCount; }
    // Without a transport the call gives kErrDeviceNotInitialized and nothing is sent; Unlock,
    // Open, Close and Dismount follow the same rule.
    int Lock() override {
        return Transport() ? Transport()->Lock(m_device->m_mediaUninitialized)
                           : kErrDeviceNotInitialized;
    }
    int Unlock() override {
        return Transport() ? Transport()->Unlock(m_device->m_mediaUninitialized)
                           : kErrDeviceNotInitialized;
    }
    int Open() override { return Transport() ? Transport()->Open() : kErrDeviceNotInitialized; }
    int Close() override { return Transport() ? Transport()->Close() : kErrDeviceNotInitialized; }
    // Goes through the device because selecting is two steps, FindVolume and then Open: a result
    // of 0 means the volume's handle is already open, and a failed look-up opens nothing.
    int SelectVolume(int index) override { return m_device->SelectVolume(index); }
    int Dismount() override {
        return Transport() ? Transport()->Dismount() : kErrDeviceNotInitialized;
    }
    wchar_t GetDriveLetter() override { return Transport() ? Transport()->GetDriveLetter() : 0; }
    // The caller's vector is replaced only on success; each error return leaves its old content,
    // so the result must be checked before the bytes are used.
    int ReadVolumeSector(uint32_t lba, std::vector<uint8_t>* sector) override {
        if (!Transport()) {
            return kErrDeviceNotInitialized;
        }
        int sectors = 0;
        uint16_t sectorSize = 0;
        // The sector size is needed first because it sizes both the buffer and the transfer: with
        // 2048, one sector is read into 2048 bytes.
        if (const int r = m_device->GetDataDriveCapacity(0, &sectors, &sectorSize); r != 0) {
            return r;
        }
        if (sectorSize == 0) {
            return kErrBadDiskGeometry;  // a device without a sector size has no sectors
        }
        CKrByteArray data(sectorSize, "CKrByteArray");
        if (data.GetLastError() != 0) {
            return data.GetLastError();
        }
        if (const int r = Transport()->ReadSectors(&data, 1, lba, sectorSize); r != 0) {
            return r;
        }
        sector->assign(data.Data(), data.Data() + data.GetCount());
        return 0;
    }
    // Selects and locks nothing itself before it hands the drive to the formatter. A missing drive
    // for the image volume is reported as kErrDeviceNotConnected, as is a missing transport.
    int WriteRecoverImage() override {
        CKrDataDrive* drive = m_device->DataVolumeDrive(CKrFormatter::kImageVolumeIndex);
        if (!drive || !Transport()) {
            return kErrDeviceNotConnected;
        }
        CKrFormatter formatter(m_device->GetUpdater(), drive, Transport(), "CKrFormatter");
        return formatter.WriteImage();
    }
    // Asks for the length, then for the number. A result of 0 with an empty vector means there is
    // no serial number; since the vector is cleared first, it is also empty after an error.
    int GetChipSerialNumber(std::vector<uint8_t>* serial) override {
        serial->clear();
        uint16_t length = 0;
        const int r = m_device->GetChipSerialNumberLength(&length);
        if (r == kErrNotSupported) {
            return 0;  // a protocol that keeps no serial number
        }
        if (r != 0) {
            return r;
        }
        const uint32_t count = KrSerialByteCount(length);
        if (count == 0) {
            return 0;
        }
        CKrByteArray number(count, "CKrByteArray");
        if (number.GetLastError() != 0) {
            return number.GetLastError();
        }
        if (const int rn = m_device->GetChipSerialNumber(&number); rn != 0) {
            return rn;
        }
        serial->assign(number.Data(), number.Data() + number.GetCount());
        return 0;
    }
    // Looks the number up by the letter the device keeps, whereas GetDriveLetter above answers
    // with the transport's letter.
    std::string GetUsbSerialNumber() override {
        return plat::CurrentVolumes().UsbSerialNumber(m_device->GetDriveLetter());
    }

private:
    // Returns the bare pointer and does not wait for an initialisation worker as the device's own
    // Transport() does. The device methods below that reach the player therefore call that one
    // before they build this adapter.
    CKrScsi* Transport() const { return m_device->m_transport; }

    // Not owned; the adapters built below are locals of a device method, so the device outlives
    // them.
    CKrUsbMscDev* m_device;
};

int CKrUsbMscDev::SaveRestoreHds(int restore) {
    (void)Transport();  // no initialisation worker may still use it
    // Declared before the transfer, which keeps using it through a pointer: locals are destroyed
    // in reverse order, so the adapter goes last.
    CKrUsbMscDevVolumeAccess volume(this);
    // The adapter and the transfer last for one call only; m_hdsRun belongs to the device and
    // carries what the save settled over the erase to the restore.
    CKrHdsTransfer transfer(m_owner, &volume, &plat::CurrentFileAccess(), &m_hdsRun);
    return transfer.SaveRestoreHds(restore);
}

int CKrUsbMscDev::CheckKeptHds() {
    (void)Transport();  // no initialisation worker may still use it
    CKrUsbMscDevVolumeAccess volume(this);
    // Passes the same m_hdsRun as SaveRestoreHds, so a later restore on this device finds what was
    // settled here.
    CKrHdsTransfer transfer(m_owner, &volume, &plat::CurrentFileAccess(), &m_hdsRun);
    return transfer.CheckKeptSave();
}

int CKrUsbMscDev::TransferSecondDataDriveContent() {
    (void)Transport();  // no initialisation worker may still use it
    CKrUsbMscDevVolumeAccess volume(this);
    // No run record is passed, so this copy neither reads nor changes what was settled for the HDS
    // folder.
    CKrHdsTransfer transfer(m_owner, &volume, &plat::CurrentFileAccess());
    return transfer.TransferSecondDataDriveContent();
}

int CKrUsbMscDev::CopyFolder(plat::Directory& source, plat::Directory* destination, int countOnly,
                             int recurse, std::string_view pattern, uint32_t attributeMask) {
    // No wait for an initialisation worker here or in DeleteFiles, as both work on directory
    // handles; the adapter is built because the transfer's constructor takes one.
    CKrUsbMscDevVolumeAccess volume(this);
    CKrHdsTransfer transfer(m_owner, &volume, &plat::CurrentFileAccess());
    return transfer.CopyFolder(source, destination, countOnly, recurse, pattern, attributeMask);
}

int CKrUsbMscDev::DeleteFiles(plat::Directory& folder, std::string_view pattern) {
    CKrUsbMscDevVolumeAccess volume(this);
    CKrHdsTransfer transfer(m_owner, &volume, &plat::CurrentFileAccess());
    return transfer.DeleteFiles(folder, pattern);
}
