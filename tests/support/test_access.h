#pragma once
// The tests' seam into the engine and its services: the state a test sets without a player to
// find (the mode, the device objects, the image versions, the error record, options and details
// the program sets only on its own roads) and the raw pointers it checks. The program itself
// reaches these only through the classes' own functions.
#include <memory>
#include <string>
#include <utility>

#include "core/config_info.h"
#include "core/error.h"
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

    // The configuration's options that no caller of the program reads back or clears.
    static int Recover2ndDataDrive(const CKrConfigInfo& config) {
        return config.m_recover2ndDataDrive;
    }
    static CKrBaseToResource* Resource(const CKrConfigInfo& config) { return config.m_resource; }
    static void SetRecoverMtpAndLimited(CKrConfigInfo& config, int value) {
        config.m_recoverMtpAndLimited = value;
    }

    // The error record's details that only a capture sets in the program.
    static void SetMessage(CKrError& record, std::wstring message) {
        record.m_message = std::move(message);
    }
    static void SetSystemError(CKrError& record, int systemError) {
        record.m_systemError = systemError;
    }
};

}  // namespace krtest
