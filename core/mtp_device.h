#pragma once
class CKrUpdater;

// Placeholder until the device is built: owned and deleted by the engine.
class CKrMtpDevice {
public:
    CKrMtpDevice() = default;
    ~CKrMtpDevice() = default;
};
