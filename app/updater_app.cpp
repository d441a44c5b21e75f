#include "app/updater_app.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "app/cmd_line.h"
#include "app/logger.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "app/trace_to_log.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/clock.h"
#include "plat/event.h"
#include "plat/locale.h"
#include "plat/privileges.h"
#include "plat/signal_watcher.h"
#include "plat/single_instance.h"
#include "plat/text.h"
#include "plat/thread.h"
#include "ui/activation.h"
#include "ui/application.h"
#include "ui/threads.h"

int g_exitCode = 0;

namespace {

std::atomic<CKrUpdaterApp*> g_app{nullptr};

// The system's hot-plug warning: its dialog in the system library, and how often it is looked
// for while the program runs.
constexpr const wchar_t* kHotPlugLibrary = L"hotplug.dll";
constexpr uint16_t kHotPlugDialogId = 330;
constexpr uint64_t kHotPlugPollMs = 25;
// How long the teardown waits for the closer to see its stop.
constexpr uint64_t kHotPlugStopWaitMs = 10000;

// Another instance holds the single-instance lock: before it is asked to raise its window, and
// as the status of a run that was asked to update and handed over to it.
constexpr int kErrOtherInstance = -64;

// How long after a termination signal the program may take to end by itself while no update
// writes: a device call that never returns or a file that never answers must not keep a
// program that was told to stop. Counted again from the end of an update's writes.
constexpr uint64_t kStopGraceMs = 5000;
// ... but never less than this much real time, so that a fast clock (the simulated player's)
// does not cut short a program that is closing in its ordinary way.
constexpr std::chrono::milliseconds kStopGraceRealFloor{1000};

// kStopGraceMs on the process clock, or more where that clock runs fast.
uint64_t StopGraceMs() {
    const std::chrono::nanoseconds real = plat::CurrentClock().RealDuration(kStopGraceMs);
    const std::chrono::nanoseconds floor = kStopGraceRealFloor;
    if (real >= floor || real.count() <= 0) {
        return kStopGraceMs;
    }
    return static_cast<uint64_t>(static_cast<double>(kStopGraceMs) *
                                 static_cast<double>(floor.count()) /
                                 static_cast<double>(real.count()));
}
// The status of a program ended by a signal, as a shell gives it: 128 + the signal's number.
constexpr int kSignalStatusBase = 128;

// The log's words for a run that a signal ended: "Ended by signal 15 (SIGTERM)".
std::wstring SignalEndText(int signal) {
    return L"Ended by signal " + std::to_wstring(signal) + L" (" +
           plat::FromUtf8(std::string(plat::TerminationSignalName(signal))) + L")";
}

constexpr uint32_t kIdsScsiSenseCode = 3208;
constexpr uint32_t kIdsUndefinedError = 3159;

// Codes whose details are the system's text for the error record's system error.
bool HasSystemErrorDetails(int code) {
    switch (code) {
        case -28:
        case -37:
        case -41:
        case -44:
        case -45:
        case -46:
        case -47:
        case -48:
        case -49:
        case -59:
            return true;
        default:
            return false;
    }
}

// Codes reported in the log only.
bool ShowsNoBox(int code) {
    return code == kOk || code == kErrDeviceNotInitialized || code == kErrMediaNotInitialized ||
           code == kErrNotConnectedVersions;
}

// OS kinds on which the user must be an administrator and AutoPlay is turned away.
bool IsNtKind(int osKind) {
    return osKind == kOsWin2000 || osKind == kOsWinXp || osKind == kOsWin52 ||
           osKind == kOsVista32 || osKind == kOsVista64;
}

// OS kinds that show the hot-plug warning (Windows 2000 and the older NT kind).
bool ShowsHotPlugWarning(int osKind) {
    return osKind == 1 || osKind == kOsWin2000;
}

// Reads a zero-terminated string of 16-bit characters at *offset; false when it runs past the
// end.
bool ReadTemplateString(std::span<const uint8_t> bytes, size_t* offset, std::wstring* text) {
    text->clear();
    for (;;) {
        if (*offset + 2 > bytes.size()) {
            return false;
        }
        const uint16_t c = static_cast<uint16_t>(bytes[*offset] | bytes[*offset + 1] << 8);
        *offset += 2;
        if (c == 0) {
            return true;
        }
        text->push_back(static_cast<wchar_t>(c));
    }
}

// Skips a menu or window-class field: 0x0000 (none), 0xFFFF and an ordinal, or a string.
bool SkipTemplateField(std::span<const uint8_t> bytes, size_t* offset) {
    if (*offset + 2 > bytes.size()) {
        return false;
    }
    const uint16_t first = static_cast<uint16_t>(bytes[*offset] | bytes[*offset + 1] << 8);
    if (first == 0x0000) {
        *offset += 2;
        return true;
    }
    if (first == 0xFFFF) {
        *offset += 4;
        return *offset <= bytes.size();
    }
    std::wstring ignored;
    return ReadTemplateString(bytes, offset, &ignored);
}

}  // namespace

int KrExitStatus(int exitCode) {
    if (exitCode == 0) {
        return 0;
    }
    const int status = exitCode & 0xFF;
    return status == 0 ? 255 : status;
}

std::wstring KrParseDialogTemplateCaption(std::span<const uint8_t> dialogTemplate) {
    constexpr size_t kHeaderBytes = 18;  // style, extended style, items, x, y, cx, cy
    size_t offset = kHeaderBytes;
    std::wstring caption;
    if (dialogTemplate.size() < kHeaderBytes || !SkipTemplateField(dialogTemplate, &offset) ||
        !SkipTemplateField(dialogTemplate, &offset) ||
        !ReadTemplateString(dialogTemplate, &offset, &caption)) {
        return std::wstring();
    }
    return caption;
}

std::wstring ReadDialogCaption(const wchar_t* libraryName, uint16_t dialogId) {
    (void)libraryName;
    (void)dialogId;
    return std::wstring();  // no system libraries with dialog templates here
}

// What the watcher's thread and the UI thread share about a stop: the first signal, whether an
// update writes, whether the dialog's run has ended, and the watcher that can end the process.
struct CKrUpdaterApp::StopGuard {
    std::mutex mutex;
    int signal = 0;  // 0: none yet
    bool writing = false;
    bool wrote = false;  // an update has begun writing during the run
    bool runEnded = false;
    plat::SignalWatcher* watcher = nullptr;
    CKrLogger* logger = nullptr;  // where the end the watch takes is said; null: nowhere
    // Set when writing or runEnded changes: the watch looks again.
    plat::Event changed{false, false};

    // Takes the first signal, before anything acts on it: a run that ends at once because of it
    // must still find it. False for the same Close again (the first one's watch has ended or
    // runs), or for a signal that came when the program was ending anyway.
    bool Take(int sig) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (signal != 0 || runEnded) {
            return false;
        }
        signal = sig;
        return true;
    }

    // The watch of the signal Take took, on the watcher's thread: until the run ends, each
    // stretch of kStopGraceMs without writes may end the process; the writes of an update are
    // waited for whatever they take.
    void Watch(int sig) {
        for (;;) {
            const bool moved = changed.Wait(StopGraceMs()) == plat::WaitResult::Signaled;
            std::unique_lock<std::mutex> lock(mutex);
            if (runEnded) {
                return;
            }
            if (writing) {
                lock.unlock();
                (void)changed.Wait(plat::kInfinite);  // a signal never stops an update halfway
                continue;
            }
            if (moved) {
                continue;  // writes have just ended: a new stretch
            }
            // Held while the process ends, so that no update can begin writing meanwhile.
            if (watcher != nullptr) {
                if (logger != nullptr) {
                    (void)logger->Log(SignalEndText(sig) +
                                      L": the program did not end by itself in time; no update "
                                      L"was writing, so it ends now.");
                }
                watcher->EndProcessNow(
                    kSignalStatusBase + sig,
                    "krvx-updater: signal " + std::to_string(sig) +
                        ": the program did not end by itself in time; no update was writing, "
                        "so it ends now.\n");
            }
            return;  // a test's watcher lets it go on
        }
    }
};

CKrUpdaterApp* KrTheApp() {
    return g_app.load();
}

unsigned HotPlugCloserThread(CKrUpdaterApp* app) {
    const std::wstring caption = ReadDialogCaption(kHotPlugLibrary, kHotPlugDialogId);
    if (caption.empty() || app->m_hotPlugStopEvent->IsSet()) {
        return 0;
    }
    // No window system here shows the warning; the loop only keeps its rhythm and its stop.
    do {
        plat::SleepMs(kHotPlugPollMs);
    } while (!app->m_hotPlugStopEvent->IsSet());
    return 0;
}

// --- construction and teardown -------------------------------------------------------------

CKrUpdaterApp::CKrUpdaterApp(std::wstring commandLine, KrStartupEnvironment environment)
    : m_commandLine(std::move(commandLine)), m_environment(std::move(environment)) {
    if (!m_environment.osType) {
        m_environment.osType = &CKrGlobals::GetOsType;
    }
    if (!m_environment.isAdministrator) {
        m_environment.isAdministrator = [] { return plat::IsAdministrator(); };
    }
    g_app.store(this);
}

CKrUpdaterApp::~CKrUpdaterApp() {
    m_engine.reset();
    m_traceToLog.reset();
    m_logger.reset();
    m_cmdLine.reset();
    if (m_resource) {
        (void)CKrMessageBox::SetResource(m_previousBoxResource);  // ours, which is going away
    }
    m_resource.reset();
    m_config.reset();
    if (m_hotPlugThread) {
        m_hotPlugStopEvent->Set();
        (void)m_hotPlugDoneEvent->Wait(kHotPlugStopWaitMs);  // it sees the stop within 25 ms
        m_hotPlugThread->Join();
        m_hotPlugThread.reset();
    }
    m_autoPlayReject.Unregister();
    // The single-instance lock goes last, with the object: until then another start finds
    // this one still there.
    CKrUpdaterApp* self = this;
    (void)g_app.compare_exchange_strong(self, nullptr);  // another one registered: it stays
}

// --- start-up ------------------------------------------------------------------------------

void CKrUpdaterApp::Refuse(int code) {
    m_refusal = code;
    ReportError(code, nullptr);
}

bool CKrUpdaterApp::InitInstance() {
    const int osKind = m_environment.osType();

    m_config = std::make_unique<CKrConfigInfo>();
    m_engine = std::make_unique<CKrUpdater>(m_config.get(), "CKrUpdater");
    m_userLangId = plat::UserDefaultLangId();
    m_resource =
        std::make_unique<CKrResource>(m_config.get(), m_userLangId, KrEngineErrors(m_engine.get()));
    m_previousBoxResource = CKrMessageBox::SetResource(m_resource.get());

    if (osKind == kOsUnsupported) {
        Refuse(kErrOsNotSupported);
        return false;
    }
    m_config->SetResource(m_resource.get());
    m_engine->SetResource(m_resource.get());

    if (IsNtKind(osKind) && !IsAdministrator()) {
        Refuse(kErrNotAdministrator);
        return false;
    }

    m_cmdLine = std::make_unique<CKrCmdLineProcessor>(m_commandLine, m_config.get());
    if (const int code = m_cmdLine->GetLastError(); code != 0) {
        Refuse(code);  // a conflicting layout choice
        return false;
    }
    m_engine->SetCmdLineProcessor(m_cmdLine.get());

    // A log that cannot be opened or takes no first entry is said on stderr; the run goes on.
    m_logger = std::make_unique<CKrLogger>(m_cmdLine->GetLogFileName(), m_cmdLine->m_log);
    m_engine->SetLogger(m_logger.get());
    m_traceToLog = CKrTraceToLog::Install(m_logger.get());  // the Linux backends' own lines

    if (m_cmdLine->m_help) {
        // Shown even with "silent": it is what was asked for.
        // An information box has only OK.
        (void)CKrMessageBox::ShowPlain(kKrBoxInformation, m_cmdLine->GetUsageText(m_resource.get()),
                                       nullptr);
        return false;
    }
    if (m_cmdLine->m_english && m_userLangId != CKrResource::kLangEnglish) {
        m_resource->SetErrorLanguage(CKrResource::kLangEnglish);
    }

    if (RefusesWithoutDisplay()) {
        return false;
    }

    const int single = EnsureSingleInstance(m_config.get());
    if (single == kErrOtherInstance) {
        if (!ActivateOtherInstance()) {
            Refuse(kErrCannotBringToFront);
        } else if (m_cmdLine->m_autoStart || m_cmdLine->m_silent) {
            // Asked to update, it updated nothing: a script must not read that as success. The
            // other window has just come to the front; a box here would only stand in its way.
            m_refusal = kErrOtherInstance;
            LogError(kErrOtherInstance);
        }
        return false;
    }
    if (single != 0) {
        Refuse(single);
        return false;
    }
    ServeActivation();

    if (ShowsHotPlugWarning(osKind)) {
        StartHotPlugCloser();
    }
    // The system's component model needs no initialisation here.
    if (IsNtKind(osKind)) {
        (void)m_autoPlayReject.Register(nullptr);  // AutoPlay then behaves as the system decides
    }

    RunDialogWithSignals();

    // The AutoPlay registration and the user's switch go back before the platform's own
    // teardown, while the table of running objects is still there to revoke from.
    m_autoPlayReject.Unregister();
    (void)PumpMessages();  // the program ends either way: a quit asked for changes nothing
    return false;
}

int CKrUpdaterApp::ExitInstance() {
    if (m_refusal != 0) {
        return m_refusal;
    }
    // Asked to update and closed by a signal with nothing updated, it did not do what it was
    // started for: as a shell tells of a program a signal ended, whatever the run had shown by
    // then. A window that nobody asked to update ends as its Close would.
    if (m_endSignal != 0 && IsAskedToUpdate()) {
        return kSignalStatusBase + m_endSignal;
    }
    return g_exitCode;
}

bool CKrUpdaterApp::IsAskedToUpdate() const {
    // "silent" and "autoall" stand for "autostart" among others.
    return m_cmdLine && m_cmdLine->m_autoStart != 0;
}

void CKrUpdaterApp::StartHotPlugCloser() {
    m_hotPlugStopEvent = std::make_shared<plat::Event>(true, false);
    m_hotPlugDoneEvent = std::make_shared<plat::Event>(true, false);
    m_hotPlugThread = std::make_unique<plat::WorkerThread>();
    auto done = m_hotPlugDoneEvent;
    if (!m_hotPlugThread->Start([this, done] {
            (void)HotPlugCloserThread(this);  // it reports what it closed in the log itself
            done->Set();
        })) {
        m_hotPlugThread.reset();  // the warning then stays; nothing else depends on it
    }
}

// --- the reporter --------------------------------------------------------------------------

void CKrUpdaterApp::BuildErrorMessage(int code, std::wstring* message, std::wstring* details,
                                      int errorLanguage) {
    message->clear();
    details->clear();
    if (!m_resource) {
        return;
    }
    // A text that cannot be loaded stays empty: the box and the log still name the code.
    const CKrError* error = KrEngineErrors(m_engine.get());
    if (code == kErrCannotOpenFirmwareFile) {
        if (error && !error->GetFileName().empty()) {
            (void)m_resource->GetFileErrorString(code, message, error->GetFileName(),
                                                 errorLanguage);
        } else {
            const uint8_t row = error ? error->GetDriveTableRow() : CKrError::kNoRow;
            (void)m_resource->GetFileErrorString(code, message, row, errorLanguage);
        }
    } else if (code == kErrScsiCommandFailed) {
        (void)m_resource->GetErrorString(code, message, errorLanguage);
        (void)m_resource->GetString(kIdsScsiSenseCode, details, errorLanguage);
        if (error) {
            *details += error->GetMessage();
        }
    } else if (code == kErrDeviceIoControlFailed) {
        // 3209 carries the system's text for the error record's system error itself.
        (void)m_resource->GetString(CKrResource::kIdSystemError, message, errorLanguage);
    } else if (HasSystemErrorDetails(code)) {
        (void)m_resource->GetErrorString(code, message, errorLanguage);
        (void)m_resource->GetString(CKrResource::kIdSystemError, details, errorLanguage);
    } else if (m_resource->GetErrorString(code, message, 0) != 0 || message->empty()) {
        (void)m_resource->GetString(kIdsUndefinedError, message, errorLanguage);
    }
}

void CKrUpdaterApp::ReportError(int code, ui::Dialog* owner) {
    // Before the command line exists nothing can have asked for silence. A program told to stop
    // shows no more boxes: nobody is to answer them.
    const bool silent = (m_cmdLine && m_cmdLine->m_silent) || m_stopRequested.load();
    if (!silent) {
        std::wstring message;
        std::wstring details;
        BuildErrorMessage(code, &message, &details, 0);
        if (!ShowsNoBox(code)) {
            const int type = code == kErrNotConnectedUpdate ? kKrBoxWarning : kKrBoxError;
            (void)CKrMessageBox::ShowWithDetails(type, message, details, owner);  // only OK
        }
    }
    LogError(code);
}

void CKrUpdaterApp::LogError(int code) {
    if (m_logger) {
        std::wstring message;
        std::wstring details;
        BuildErrorMessage(code, &message, &details, 1);
        // A log that cannot be written has nobody left to tell.
        (void)m_logger->Log(details.empty() ? message : message + L"\n" + details);
    }
}

int CKrUpdaterApp::PumpMessages() {
    return ui::PumpMessages();
}

bool CKrUpdaterApp::IsAdministrator() {
    return m_environment.isAdministrator();
}

// --- one instance --------------------------------------------------------------------------

std::string CKrUpdaterApp::InstanceName(CKrConfigInfo* config) {
    return plat::ToUtf8(config->GetAppFileName()) + config->GetScsiVendorId() +
           config->GetScsiProductId();
}

std::optional<std::filesystem::path> CKrUpdaterApp::InstanceFolder() const {
    if (!m_environment.instanceFolder.empty()) {
        return m_environment.instanceFolder;
    }
    return plat::DefaultInstanceFolder();
}

int CKrUpdaterApp::EnsureSingleInstance(CKrConfigInfo* config) {
    const auto folder = InstanceFolder();
    if (!folder) {
        return kErrCannotCreateMutex;
    }
    switch (plat::InstanceLock::Acquire(*folder, InstanceName(config), &m_instanceLock)) {
        case plat::LockResult::Acquired:
            return 0;
        case plat::LockResult::AlreadyRunning:
            return kErrOtherInstance;
        case plat::LockResult::Failed:
            break;
    }
    return kErrCannotCreateMutex;
}

std::vector<std::wstring> CKrUpdaterApp::MainWindowCaptions() {
    std::vector<std::wstring> captions;
    if (!m_resource) {
        return captions;
    }
    captions.push_back(m_resource->GetAppTitle());
    for (uint32_t id : {CKrResource::kIdInitializing, CKrResource::kIdInitializing2}) {
        std::wstring text;
        (void)m_resource->GetString(id, &text, 0);  // a missing caption matches no window
        captions.push_back(text);
    }
    return captions;
}

bool CKrUpdaterApp::ActivateOtherInstance() {
    const auto folder = InstanceFolder();
    return folder && m_config &&
           plat::RequestActivation(*folder, InstanceName(m_config.get()), MainWindowCaptions());
}

void CKrUpdaterApp::ServeActivation() {
    // The request is answered on the UI thread, where the windows are; until the main window
    // exists no caption matches and the answer is "none".
    (void)m_instanceLock->Serve([](const std::vector<std::wstring>& captions,
                                   std::function<void(bool)> reply) {
        if (!ui::HasApplication()) {
            reply(false);  // no windowing system, no windows
            return;
        }
        ui::Post([captions, reply = std::move(reply)] { reply(ui::RaiseWindowTitled(captions)); });
    });
}

// --- the run and the termination signals ---------------------------------------------------

bool CKrUpdaterApp::RefusesWithoutDisplay() {
    // Only a run that takes every default and ends by itself (-silent, -autoall) needs nobody to
    // look: any other one would ask a question nobody sees, or wait for a Close nobody presses.
    const bool unattended = m_cmdLine->m_autoStart && m_cmdLine->m_default && m_cmdLine->m_autoQuit;
    if (!m_environment.noDisplay || unattended) {
        return false;
    }
    // Said on stderr, where the box of a run without a display goes, and logged.
    Refuse(kErrNoDisplay);
    return true;
}

void CKrUpdaterApp::OnStopSignal() {
    m_stopRequested = true;
    if (m_dialog != nullptr && m_dialog->HasWindow()) {
        m_dialog->CloseOnSignal();
    }
    // Without a window yet the run does not start (RunMainDialog, OnInitDialog); after it, the
    // program is ending anyway.
}

bool CKrUpdaterApp::BeginWrites() {
    if (!m_stopGuard) {
        return !m_stopRequested;
    }
    const std::lock_guard<std::mutex> lock(m_stopGuard->mutex);
    if (m_stopGuard->signal != 0 || m_stopRequested) {
        return false;
    }
    m_stopGuard->writing = true;
    m_stopGuard->wrote = true;
    return true;
}

void CKrUpdaterApp::EndWrites() {
    if (!m_stopGuard) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_stopGuard->mutex);
        m_stopGuard->writing = false;
    }
    m_stopGuard->changed.Set();
}

void CKrUpdaterApp::RunDialogWithSignals() {
    m_stopGuard = std::make_shared<StopGuard>();
    if (m_environment.watchSignals) {
        // A signal that came before now has waited, blocked; the watcher takes it at once.
        auto guard = m_stopGuard;
        m_signals = m_environment.watchSignals([this, guard](int signal) {
            const bool first = guard->Take(signal);
            m_stopRequested = true;
            ui::Post([] {
                if (CKrUpdaterApp* app = KrTheApp()) {
                    app->OnStopSignal();
                }
            });
            if (first) {
                guard->Watch(signal);
            }
        });
        const std::lock_guard<std::mutex> lock(m_stopGuard->mutex);
        m_stopGuard->watcher = m_signals.get();
        m_stopGuard->logger = m_logger.get();
    }
    (void)PumpMessages();  // a stop asked for during start-up is seen before the window opens
    if (!m_stopRequested) {
        if (m_environment.runMainDialog) {
            m_environment.runMainDialog(*this);
        } else {
            RunMainDialog();
        }
    }
    {
        const std::lock_guard<std::mutex> lock(m_stopGuard->mutex);
        m_stopGuard->runEnded = true;
    }
    m_stopGuard->changed.Set();
    m_signals.reset();  // later signals wait unseen: the program is ending

    // The watcher's thread has gone: what it took is settled.
    const std::lock_guard<std::mutex> lock(m_stopGuard->mutex);
    if (m_stopGuard->signal != 0 && !m_stopGuard->wrote) {
        m_endSignal = m_stopGuard->signal;
        if (m_logger) {
            (void)m_logger->Log(SignalEndText(m_endSignal) + L" before any update ran.");
        }
    }
}
