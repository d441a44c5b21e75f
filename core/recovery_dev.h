#pragma once
#include "core/base.h"

class CKrUpdater;

// Placeholder until the device is built: owned and deleted by the engine.
class CKrRecoveryDev : public CKrDevice {
public:
    CKrRecoveryDev(CKrUpdater* owner, std::string name) : CKrDevice(owner, std::move(name)) {}
};
