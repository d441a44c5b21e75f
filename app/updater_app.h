#pragma once
// The program's application object: it owns every long-lived service (configuration, engine,
// texts, command line, log), runs the start-up checks in their order, keeps a second instance
// out, runs the main dialog and tears everything down again. It also gives the dialogs three
// services: the error reporter, the message pump and the exit code.
//
// Threads: the object is built, started and destroyed on the UI thread. ReportError may be
// called from the scan worker as well (its box is carried to the UI thread by the dialog
// layer); PumpMessages works on the calling thread's events (a worker's call does nothing).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/autoplay_reject.h"
#include "plat/signal_watcher.h"

class CKrConfigInfo;
class CKrUpdater;
class CKrResource;
class CKrCmdLineProcessor;
class CKrLogger;
class CKrTraceToLog;
class CKrUpdaterDlg;
class CKrBaseToResource;

namespace plat {
class Event;
class InstanceLock;
class WorkerThread;
}  // namespace plat

namespace ui {
class Dialog;
}

// The program's exit code: 0, or the error code of the last failed update (START writes it;
// a later successful update does not reset it). A refused start-up ends with the code of the
// refusal instead (see CKrUpdaterApp::ExitInstance). UI thread.
extern int g_exitCode;

// The process exit status of an exit code: its low 8 bits, except that a non-zero code never
// reads as success (it gives 255 when its low byte is 0). -60 gives 196.
int KrExitStatus(int exitCode);

// The caption of a dialog template in the standard (not extended) layout: after the 18-byte
// header, the menu and the window-class fields (0x0000: one word; 0xFFFF: two words; else a
// zero-terminated string of 16-bit characters), the zero-terminated caption. Empty when the
// template is too short or a string runs past its end.
std::wstring KrParseDialogTemplateCaption(std::span<const uint8_t> dialogTemplate);
// The caption of dialog dialogId in a system library. This platform has no such libraries:
// always empty.
std::wstring ReadDialogCaption(const wchar_t* libraryName, uint16_t dialogId);

// What start-up asks of the machine. The program uses the real answers; tests give their own.
struct KrStartupEnvironment {
    // The OS kind of CKrGlobals::GetOsType.
    std::function<int()> osType;
    // Whether the user may update a player (effective uid 0: plat/privileges.h).
    std::function<bool()> isAdministrator;
    // The folder of the single-instance lock and its activation socket; empty: the user's own
    // runtime folder (plat/single_instance.h).
    std::filesystem::path instanceFolder;
    // Runs the main dialog (step 16 of the start-up); empty: CKrUpdaterApp::RunMainDialog.
    std::function<void(class CKrUpdaterApp&)> runMainDialog;
    // Starts the watcher of the termination signals for the main dialog's run; empty: they are
    // not watched.
    plat::SignalWatcherFactory watchSignals;
    // True when there is no display to show the window on (the offscreen platform was chosen
    // for want of one, not asked for): only a run that takes every default and ends by itself
    // may go on then.
    bool noDisplay = false;
};

class CKrUpdaterApp {
public:
    // commandLine is the program's arguments joined with single blanks (without the program's
    // name). The AutoPlay rejecter is built with the object.
    explicit CKrUpdaterApp(std::wstring commandLine, KrStartupEnvironment environment = {});
    // Releases the services in the order engine, log, command line, texts, configuration, then
    // stops the hot-plug closer and the AutoPlay rejecter.
    ~CKrUpdaterApp();
    CKrUpdaterApp(const CKrUpdaterApp&) = delete;
    CKrUpdaterApp& operator=(const CKrUpdaterApp&) = delete;

    // The whole start-up, the main dialog's run included; always false (the program ends).
    bool InitInstance();
    // The exit code after InitInstance: g_exitCode; the code of a refused start-up; or, for a
    // run asked to update (IsAskedToUpdate) that a termination signal ended before any update
    // wrote, 128 + the signal's number.
    int ExitInstance();

    // Shows the message for an error code (unless "silent"; no box for 0, -26, -43 and -54; a
    // Warning box for -53, an Error box for the others) and writes it to the log. owner is the
    // main dialog, or null during start-up. Works without a command line (shows the box),
    // without a log (logs nothing) and without the engine's error record. UI thread or the
    // scan worker.
    void ReportError(int code, ui::Dialog* owner);
    // The message and details of an error code. errorLanguage chooses the language of appended
    // system texts only.
    void BuildErrorMessage(int code, std::wstring* message, std::wstring* details,
                           int errorLanguage);
    // Handles every event waiting for the calling thread; 0 once the quit is posted, else 1.
    int PumpMessages();
    // Whether the user may update a player: root only (plat/privileges.h).
    bool IsAdministrator();
    // 0 when this is the only instance; -64 when another instance holds the lock; -51 when the
    // lock cannot be made. The lock is held until the object goes.
    [[nodiscard]] int EnsureSingleInstance(CKrConfigInfo* config);
    // Asks the running instance to raise its main window; false when it has none or does not
    // answer.
    bool ActivateOtherInstance();
    // Chooses the layout, creates and runs the main dialog and deletes it.
    void RunMainDialog();
    // Sets m_dialogStyle: the configuration's layout, a bound value, then the layout options.
    void ChooseDialogStyle();

    // --- the termination signals (SIGINT, SIGTERM, SIGHUP) ---
    // Each one is the main window's Close, kept until it can act. Until an update writes, the
    // program ends within five seconds of the first signal (at least one of real time),
    // cleanly or, when it cannot get there, at once; its log names the signal. A clean end
    // gives 128 + the signal's number to a run asked to update and the window's status to any
    // other; an end at once always gives 128 + the signal's number. Once an update writes, the
    // signal waits for its end, and the program ends with the update's status.
    // True once a signal came. Any thread.
    bool IsStopRequested() const { return m_stopRequested.load(); }
    // The update is about to write to the player: false (and nothing may be written) when a
    // signal has come; else a signal from now on waits for EndWrites. UI thread.
    [[nodiscard]] bool BeginWrites();
    void EndWrites();

    // The captions the main window may have, in the order another instance looks for them.
    std::vector<std::wstring> MainWindowCaptions();
    // The instance lock's name: program file name, SCSI vendor id and product id, joined.
    static std::string InstanceName(CKrConfigInfo* config);

    // --- the services (owned) ---
    std::unique_ptr<CKrResource> m_resource;
    std::unique_ptr<CKrConfigInfo> m_config;
    std::unique_ptr<CKrCmdLineProcessor> m_cmdLine;
    std::unique_ptr<CKrLogger> m_logger;
    std::unique_ptr<CKrTraceToLog> m_traceToLog;
    std::unique_ptr<CKrUpdater> m_engine;
    uint16_t m_userLangId = 0;
    // Layout of the main dialog: 1 small, 2 standard, 3 advanced.
    int m_dialogStyle = 0;
    // The main dialog, owned while it runs.
    CKrUpdaterDlg* m_dialog = nullptr;
    // The hot-plug warning closer (only where the system shows such a warning) and its stop.
    std::unique_ptr<plat::WorkerThread> m_hotPlugThread;
    std::shared_ptr<plat::Event> m_hotPlugStopEvent;
    std::shared_ptr<plat::Event> m_hotPlugDoneEvent;
    CAutoPlayReject m_autoPlayReject;

private:
    void Refuse(int code);
    // The log entry of ReportError alone.
    void LogError(int code);
    std::optional<std::filesystem::path> InstanceFolder() const;
    void ServeActivation();
    void StartHotPlugCloser();
    // Runs the main dialog with the termination signals taken as its Close.
    void RunDialogWithSignals();
    // A signal came (UI thread): the main window's Close as soon as it can act; before the
    // window exists, the program ends without one.
    void OnStopSignal();
    // Whether the run was asked to update by itself: "autostart", or "silent" or "autoall",
    // which stand for it.
    bool IsAskedToUpdate() const;
    // Whether the start-up has to refuse for want of a display: any run but one that takes every
    // default and ends by itself (-silent, -autoall). Says so on stderr.
    bool RefusesWithoutDisplay();

    // What the watcher's thread and the UI thread share about a stop (updater_app.cpp).
    struct StopGuard;

    std::wstring m_commandLine;
    KrStartupEnvironment m_environment;
    std::unique_ptr<plat::InstanceLock> m_instanceLock;
    std::shared_ptr<StopGuard> m_stopGuard;
    std::unique_ptr<plat::SignalWatcher> m_signals;
    std::atomic<bool> m_stopRequested{false};
    CKrBaseToResource* m_previousBoxResource = nullptr;
    // The code of a refused start-up (0: none).
    int m_refusal = 0;
    // The signal that ended the run before any update wrote (0: none).
    int m_endSignal = 0;
};

// The running application object, or null (outside its lifetime). Any thread.
CKrUpdaterApp* KrTheApp();

// The thread body of the hot-plug warning closer: closes the system's warning window every
// 25 ms until the stop event is set; ends at once when the warning's caption cannot be read.
unsigned HotPlugCloserThread(CKrUpdaterApp* app);
