#pragma once
// Block devices that pass every call on to another implementation (the simulated bus) and
// watch the sector traffic: bytes written and read, and a hook after each write, so that a test
// can change what the device stored before it is read back.
#include <cstdint>
#include <functional>

#include "plat/block_device.h"

namespace krtest {

class SpyBlockDevices : public plat::BlockDevices {
public:
    explicit SpyBlockDevices(plat::BlockDevices* inner) : m_inner(inner) {}

    // Called after every successful write with its handle, byte offset and length.
    std::function<void(plat::DevHandle, uint64_t, uint32_t)> afterWrite;
    // Called after every request the device answered, so that a test can change the answer.
    std::function<void(const plat::ScsiRequest&, plat::ScsiReply*)> afterPassThrough;

    uint64_t BytesWritten() const { return m_bytesWritten; }
    uint64_t BytesRead() const { return m_bytesRead; }
    uint64_t WriteCalls() const { return m_writeCalls; }
    void ResetCounters() { m_bytesWritten = m_bytesRead = m_writeCalls = 0; }

    bool CarriesAtOnce() const override { return m_inner->CarriesAtOnce(); }
    plat::SysResult OpenVolume(wchar_t letter, plat::DevHandle* handle) override {
        return m_inner->OpenVolume(letter, handle);
    }
    plat::SysResult OpenPhysicalDrive(int number, plat::DevHandle* handle) override {
        return m_inner->OpenPhysicalDrive(number, handle);
    }
    plat::SysResult PhysicalDriveOfVolume(wchar_t letter, int* number) override {
        return m_inner->PhysicalDriveOfVolume(letter, number);
    }
    void Close(plat::DevHandle handle) override { m_inner->Close(handle); }
    plat::SysResult PassThrough(plat::DevHandle handle, const plat::ScsiRequest& request,
                                plat::ScsiReply* reply) override {
        const plat::SysResult r = m_inner->PassThrough(handle, request, reply);
        if (r.ok && afterPassThrough) {
            afterPassThrough(request, reply);
        }
        return r;
    }
    plat::SysResult Lock(plat::DevHandle handle) override { return m_inner->Lock(handle); }
    plat::SysResult Unlock(plat::DevHandle handle) override { return m_inner->Unlock(handle); }
    plat::SysResult Dismount(plat::DevHandle handle) override { return m_inner->Dismount(handle); }
    plat::SysResult WriteAt(plat::DevHandle handle, uint64_t offset, const uint8_t* data,
                            uint32_t length, uint32_t* done) override {
        const plat::SysResult r = m_inner->WriteAt(handle, offset, data, length, done);
        if (r.ok) {
            m_bytesWritten += *done;
            ++m_writeCalls;
            if (afterWrite) {
                afterWrite(handle, offset, *done);
            }
        }
        return r;
    }
    plat::SysResult ReadAt(plat::DevHandle handle, uint64_t offset, uint8_t* data, uint32_t length,
                           uint32_t* done) override {
        const plat::SysResult r = m_inner->ReadAt(handle, offset, data, length, done);
        if (r.ok) {
            m_bytesRead += *done;
        }
        return r;
    }
    plat::SysResult GetGeometry(plat::DevHandle handle, plat::DiskGeometry* geometry) override {
        return m_inner->GetGeometry(handle, geometry);
    }
    plat::SysResult GetLayout(plat::DevHandle handle, plat::DriveLayout* layout) override {
        return m_inner->GetLayout(handle, layout);
    }
    plat::SysResult DeleteLayout(plat::DevHandle handle) override {
        return m_inner->DeleteLayout(handle);
    }
    plat::SysResult SetLayout(plat::DevHandle handle, const plat::DriveLayout& layout) override {
        return m_inner->SetLayout(handle, layout);
    }

private:
    plat::BlockDevices* m_inner;
    uint64_t m_bytesWritten = 0;
    uint64_t m_bytesRead = 0;
    uint64_t m_writeCalls = 0;
};

}  // namespace krtest
