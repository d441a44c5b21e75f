#pragma once
// The tests' seam into the engine: the state a test sets without a player to find (the mode,
// the device objects, the image versions, the error record) and the raw pointers it checks.
// The program itself reaches these only through the engine's functions.
#include <memory>

#include "core/updater.h"

namespace krtest {

struct TestAccess {
    static void SetMode(CKrUpdater& engine, int16_t mode) { engine.m_mode = mode; }
    static CKrUsbMscDev*& MscDev(CKrUpdater& engine) { return engine.m_mscDev; }
    static CKrMtpDevice*& MtpDev(CKrUpdater& engine) { return engine.m_mtpDev; }
    static CKrRecoveryDev*& RecoveryDev(CKrUpdater& engine) { return engine.m_recoveryDev; }
    static CKrHidDevice*& HidDev(CKrUpdater& engine) { return engine.m_hidDev; }
    static const CKrUsbMscDev* MscDev(const CKrUpdater& engine) { return engine.m_mscDev; }
    static const CKrMtpDevice* MtpDev(const CKrUpdater& engine) { return engine.m_mtpDev; }
    static const CKrRecoveryDev* RecoveryDev(const CKrUpdater& engine) {
        return engine.m_recoveryDev;
    }
    static const CKrHidDevice* HidDev(const CKrUpdater& engine) { return engine.m_hidDev; }
    static CKrVersionInfoPtrArray*& ImageComponentVersions(CKrUpdater& engine) {
        return engine.m_imageComponentVersions;
    }
    static const CKrVersionInfo& ImageProductVersion(const CKrUpdater& engine) {
        return engine.m_imageProductVersion;
    }
    static std::unique_ptr<CKrError>& ErrorRecord(CKrUpdater& engine) { return engine.m_error; }
    // The progress pointer itself, which KrEngineProgress never shows null.
    static CKrProgress* Progress(const CKrUpdater& engine) { return engine.m_progress; }
};

}  // namespace krtest
