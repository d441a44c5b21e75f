/*
 * Builds and tears down the update engine and gives the other objects null-tolerant access to its
 * services. The free functions take an engine pointer that may be null and answer with a neutral
 * value: a null pointer, false, mode 0 or the shared null progress sink. Only the progress
 * accessor spares its caller a null test, since it returns a reference. Device objects are owned
 * here and go before the error record they may report to.
 */
#include "core/updater.h"

#include "core/config_info.h"
#include "core/hid_device.h"
#include "core/mtp_device.h"
#include "core/recovery_dev.h"
#include "core/usb_msc_dev.h"
#include "plat/locale.h"

const wchar_t* KrDeviceModeLabel(int mode) {
    switch (mode) {
        case kModeRecovery:
            return L"RCV";
        case kModeMtp:
            return L"MTP";
        case kModeHostlinkMsc:
            return L"MSC";
        case kModeLimitedMsc:
            return L"LIM";
        case kModeUpdaterMsc:
            return L"UPD";
        case kModeHid:
            return L"HID";
        default:
            return L"";
    }
}

// Progress starts on the null sink, so it can be called before SetProgress. A failed allocation of
// the error record leaves m_error null and the last error at -1.
CKrUpdater::CKrUpdater(CKrConfigInfo* config, std::string name)
    : CKrBase(std::move(name)),
      m_languageId(plat::UserDefaultLangId()),
      m_config(config),
      m_progress(&KrNullProgress()),
      m_error(new (std::nothrow) CKrError()) {
    if (!m_error) {
        m_lastError = -1;
    }
}

// The configuration, logger, resource, command-line and progress objects are not deleted; they
// remain their providers'.
CKrUpdater::~CKrUpdater() {
    CloseAllDevices();
    delete m_imageComponentVersions;
    m_imageComponentVersions = nullptr;
    m_error.reset();
}

bool CKrUpdater::IsCancelRequested() const {
    return m_cancelEvent && m_cancelEvent->Wait(0) == plat::WaitResult::Signaled;
}

void KrEngineLog(const CKrUpdater* engine, const std::wstring& line) {
    if (engine) {
        engine->Log(line);
    }
}

// Log does not consult this test; it hands its line to any logger set.
bool KrEngineLogs(const CKrUpdater* engine) {
    return engine && engine->m_logger && engine->m_logger->Writes();
}

CKrProgress& KrEngineProgress(const CKrUpdater* engine) {
    return engine && engine->m_progress ? *engine->m_progress : KrNullProgress();
}

void KrKeepDisplayAlive(const CKrUpdater* engine) {
    (void)KrEngineProgress(engine).StepStage(0);  // a step of 0 only keeps the display alive
}

CKrError* KrEngineErrors(const CKrUpdater* engine) {
    return engine ? engine->m_error.get() : nullptr;
}

CKrBaseToResource* KrEngineResource(const CKrUpdater* engine) {
    return engine ? engine->m_resource : nullptr;
}

int KrEngineMode(const CKrUpdater* engine) {
    return engine ? int{engine->m_mode} : int{kModeNone};
}

CKrConfigInfo* KrEngineConfig(const CKrUpdater* engine) {
    return engine ? engine->GetConfigInfo() : nullptr;
}

CKrBaseToCmdLineProcessor* KrEngineOptions(const CKrUpdater* engine) {
    return engine ? engine->m_cmdLine : nullptr;
}

CKrBaseToLogger* KrEngineLogger(const CKrUpdater* engine) {
    return engine ? engine->m_logger : nullptr;
}

// The raw pointer does not keep the event alive; the engine's m_cancelEvent does.
plat::Event* KrEngineCancelEvent(const CKrUpdater* engine) {
    return engine ? engine->m_cancelEvent.get() : nullptr;
}

void CKrUpdater::Log(const std::wstring& line) const {
    if (m_logger) {
        (void)m_logger->Log(line);  // a log that cannot write does not stop an update
    }
}

// Can be repeated, as deleting null does nothing. The mode is reset last: while an MTP device is
// being deleted in mode 2, KrEngineMode still returns 2.
void CKrUpdater::CloseAllDevices() {
    delete m_mtpDev;
    m_mtpDev = nullptr;
    delete m_mscDev;
    m_mscDev = nullptr;
    delete m_recoveryDev;
    m_recoveryDev = nullptr;
    delete m_hidDev;
    m_hidDev = nullptr;
    m_mode = kModeNone;
}
