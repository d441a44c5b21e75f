#pragma once
// The program's main window, CKrUpdaterDlg: one of three layouts (small, standard, advanced)
// that shows the player's versions and details, the update options, the status line and two
// progress bars, and carries START and Close. It is also the engine's progress interface, runs
// the device scan on a worker thread and the update on the UI thread.
//
// The class is split over files by what each part holds:
//   updater_dlg.cpp          construction, initialisation, the option handlers, closing
//   updater_dlg_progress.cpp the progress interface (status line, bars, device mode)
//   updater_dlg_scan.cpp     the scan worker, its animation threads, device changes
//   updater_dlg_start.cpp    START: the flag decision, the update run, autostart
//   updater_dlg_details.cpp  the device, media and data-drive details, the detail dump
//   updater_dlg_drivers.cpp  the recovery-access check and install of the initialisation
//
// Threads. The window and every handler live on the UI thread; START and the whole update run
// there. The scan worker (and the animation threads a scan or START starts) call the progress
// interface and the controls from their own threads: the dialog layer carries those calls to
// the UI thread (ui/dialog.h), and the UI thread serves them while it waits for a worker
// (ui/threads.h). One thread drives the engine at a time: the scan holds m_engineLock for its
// whole body, and START ends the worker before it touches the engine. Every thread the dialog
// starts is joined before what it uses goes; once m_stopEvent is set the workers write no
// control and show no box. The dialog outlives its threads; the engine outlives the dialog.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/color_static.h"
#include "app/detail_strings.h"
#include "app/dialog_templates.h"
#include "app/resource.h"
#include "core/progress.h"
#include "plat/event.h"
#include "plat/thread.h"
#include "ui/dialog.h"

class CKrUpdater;
class CKrConfigInfo;
class CKrCmdLineProcessor;
class CKrDeviceDetails;
class CKrMediaDetails;

// The three layouts (dialog templates).
enum : int {
    kIddAdvanced = 101,
    kIddSmall = 106,
    kIddStandard = 107,
};

// Controls of the main dialog. The small layout has only the versions, the step bar, the status
// line, START and Close; the advanced layout has every control.
enum : int {
    kIdcClose = 1,  // the OK button: Close
    kIdcVersionGroup = 1018,
    kIdcCurrentFwLabel = 1010,
    kIdcCurrentFwVersion = 1015,
    kIdcUpgradeFwLabel = 1001,
    kIdcUpgradeFwVersion = 1016,
    kIdcShowVersionDetails = 1017,
    kIdcDownloadOptionGroup = 1007,
    kIdcFormatDataArea = 1008,
    kIdcStepBar = 1011,
    kIdcStatus = 1013,
    kIdcOverallBar = 1014,
    kIdcDoNotDisconnect = 1080,
    kIdcStart = 1012,
    // advanced layout only
    kIdcUpdaterInfoGroup = 1094,
    kIdcVersionLabel = 1109,
    kIdcVersionValue = 1088,
    kIdcBaseSdkLabel = 1107,
    kIdcBaseSdkValue = 1089,
    kIdcUsbIdLabel = 1129,
    kIdcUsbIdValue = 1130,
    kIdcBoundResourcesLabel = 1108,
    kIdcBoundResourcesValue = 1093,
    kIdcDeviceGroup = 1004,
    kIdcChipIdLabel = 1106,
    kIdcRomRevLabel = 1105,
    kIdcExternalRamLabel = 1128,
    kIdcVirtualRamLabel = 1127,
    kIdcSerialLabel = 1136,
    kIdcModeLabel = 1104,
    kIdcModeValue = 1091,
    kIdcChipIdValue = 1090,
    kIdcRomRevValue = 1092,
    kIdcExternalRamValue = 1112,
    kIdcVirtualRamValue = 1111,
    kIdcSerialValue = 1137,
    kIdcMediaGroup = 1095,
    kIdcMediaTypeLabel = 1103,
    kIdcMediaTypeValue = 1098,
    kIdcChipSelectsLabel = 1141,
    kIdcManufacturerLabel = 1133,
    kIdcCellTypeLabel = 1139,
    kIdcNandIdLabel = 1102,
    kIdcCapacityLabel = 1101,
    kIdcPageSizeLabel = 1100,
    kIdcChipSelectsValue = 1142,
    kIdcManufacturerValue = 1134,
    kIdcCellTypeValue = 1140,
    kIdcNandIdValue = 1099,
    kIdcCapacityValue = 1116,
    kIdcPageSizeValue = 1117,
    kIdcDataAreaGroup = 1019,
    kIdcDataDriveName = 1118,
    kIdcDataDriveSize = 1119,
    kIdcFreeSpaceLabel = 1131,
    kIdcFileSystemLabel = 1113,
    kIdcSectorSizeLabel = 1115,
    kIdcSectorCountLabel = 1114,
    kIdcFreeSpaceValue = 1132,
    kIdcFileSystemValue = 1003,
    kIdcSectorSizeValue = 1005,
    kIdcSectorCountValue = 1006,
    kIdcFileSystemBoxLabel = 1096,
    kIdcFileSystemBox = 1097,
    kIdcLanguageLabel = 1086,
    kIdcLanguageBox = 1085,
    kIdcFullMediaErase = 1087,
    kIdcDownloadDetails = 1120,
};

// Texts the initialisation puts into the controls (string ids).
enum : int {
    kIdsVersionGroup = 3140,
    kIdsCurrentFwVersion = 3141,
    kIdsUpgradeFwVersion = 3142,
    kIdsShowDetails = 3143,
    kIdsFormatDataArea = 3145,
    kIdsStart = 3146,
    kIdsClose = 3147,
    kIdsFormatQuestion = 3162,
    kIdsDoNotDisconnect = 3637,
    kIdsUpdaterInfo = 1140,
    kIdsVersionLabel = 1141,
    kIdsBaseSdk = 1142,
    kIdsBoundResources = 1143,
    kIdsDeviceDetails = 1144,
    kIdsChipId = 1145,
    kIdsRomRevision = 1146,
    kIdsExternalRam = 1147,
    kIdsVirtualRam = 1148,
    kIdsMode = 1149,
    kIdsMediaDetails = 1150,
    kIdsMediaType = 1151,
    kIdsSerial = 1155,
    kIdsDataAreaDetails = 1156,
    kIdsFileSystem = 1157,
    kIdsSectorCount = 1158,
    kIdsSectorSize = 1159,
    kIdsFreeSpace = 1160,
    kIdsDownloadOption = 1161,
    kIdsLanguage = 1162,
    kIdsFullMediaErase = 1163,
    kIdsFileSystemDefault = 1164,
};

// Status codes the dialog shows besides those of progress.h.
enum : int {
    kStageError = 71,
    kStageComplete = 72,
};

// The system-menu item that opens the about box.
inline constexpr unsigned kIdmAboutBox = 16;
// The icon of the window.
inline constexpr uint32_t kIdiMainIcon = 102;
// The device-change event the dialog handles: a device was added or removed somewhere.
inline constexpr unsigned kDbtDevNodesChanged = 7;

// Values the program may carry as bound resources of type "KRVXRESINFOTYPE" (language 0x7F),
// each a little-endian 32-bit number except the language list.
enum : uint32_t {
    kResInfoLanguageList = 150,  // 16-bit LANGIDs offered in the language box
    kResInfoBoundResourceCount = 151,
    kResInfoLanguageCount = 152,
    kResInfoUseExternalDriverFiles = 155,
    kResInfoDialogStyle = 156,  // the layout: 1 small, 2 standard, 3 advanced
    kResInfoAlwaysUseRecovery = 170,
};

// A bound KRVXRESINFOTYPE value: whether the program carries it, and its number when it is
// long enough to hold one.
struct KrResInfoValue {
    bool found = false;
    std::optional<uint32_t> value;
};
KrResInfoValue KrReadResInfo(uint32_t id);

// The device-mode text of the engine's mode ("MTP", "RCV", "HID", "LIM", "MSC", "UPD"; empty
// when no player is found).
std::wstring KrDeviceModeText(const CKrUpdater& engine);
// The status code SetIndexedStage shows for a stage of drive-table row `index` (its low 8
// bits), with bootManagerRow the boot manager's row (0 when there is none).
int KrIndexedStageCode(int stage, int index, uint8_t bootManagerRow);
// The entry of the language box to select: the last LANGID that equals langOption (when that is
// not 0) or that shares the user's primary language (when it is 0); -1 when none matches.
// Whether a scan's search result means that no player is there (0, or a "not connected" code),
// as opposed to a failure with a player or with the program's own files.
bool KrIsNoPlayerResult(int result);
int KrChooseLanguageEntry(const std::vector<uint16_t>& languages, uint16_t langOption,
                          uint16_t userLangId);

class CKrUpdaterDlg : public ui::Dialog, public CKrProgress {
public:
    // The layout of templateId (101 advanced, 106 small, 107 standard; any other id gives the
    // standard layout). The engine is not owned and must outlive the dialog; its string
    // service, command line and log are the dialog's too. UI thread.
    CKrUpdaterDlg(CKrUpdater* engine, int templateId, ui::Dialog* parent = nullptr);
    // Ends every thread the dialog started and takes the dialog back from the engine (progress
    // interface and cancel event) when they are still its own. UI thread.
    ~CKrUpdaterDlg() override;

    // 1 before a modal run, 0 before a modeless one.
    void SetModal(int modal) { m_modal = modal; }
    int IsModal() const { return m_modal; }
    int IsAdvanced() const { return m_advanced; }
    int IsSmall() const { return m_small; }

    // --- the progress interface (updater_dlg_progress.cpp; any thread) ---
    void SetTotalSteps(int total) override;
    void SetIndexedStage(int stage, int steps, int index) override;
    void SetStage(int stage, int steps) override;
    // Shows a stage owed since SetStage, then handles the window's events when they were not
    // handled for a while (ui::PumpMessagesPaced).
    [[nodiscard]] int StepStage(int steps) override;
    void StepTotal() override;
    void Reserved() override {}
    void ShowDeviceMode() override;
    // START's (updater_dlg_start.cpp; UI thread).
    [[nodiscard]] int BeginUpdate() override;
    void EndUpdate() override;

    // --- initialisation (updater_dlg.cpp; UI thread) ---
    // Nothing in the small layout; else 1008 and, in the advanced layout, the full-erase box,
    // the file-system box and the language box with their labels (the language box only when
    // it holds a list). Any thread.
    void EnableOptions(bool enable);
    void ReadResourceValues();
    // The controls' texts and starting states, step by step: what every layout has, the
    // download options (not the small layout), and the advanced layout's detail panes, file
    // system list and language list (which answers the language the engine is to use).
    void InitControls();
    void InitCommonControls();
    void InitOptionControls();
    void InitDetailPanes();
    void InitFileSystemBox();
    uint16_t InitLanguageBox(uint16_t langOption, uint16_t langId);
    // The system's name of a language, in the user's language; empty when it has none.
    void GetLanguageName(std::wstring* name, uint16_t langId);

    // --- the option handlers and closing (updater_dlg.cpp; UI thread) ---
    void OnFormatDataArea();
    void OnFullMediaErase();
    void OnLanguageChange();
    void OnFileSystemChange();
    void OnDownloadDetails() {}
    // The Close button: stops the scan worker, then ends the run.
    void OnClose();
    // A termination signal: Close as soon as it can act. Boxes open above the window are
    // answered as Escape answers them; until an update writes, the workers show nothing more,
    // a search gives up and a START ends without writing; the window closes once no box runs
    // above it, or after START has ended (an update that writes runs to its end). UI thread.
    void CloseOnSignal();
    // Starts the scan worker into m_scanThread (it waits for m_rescanEvent); false when the
    // thread cannot start. UI thread.
    [[nodiscard]] bool StartScanWorker();
    // Ends the scan worker: sets m_quitEvent and m_rescanEvent (and m_stopEvent too when
    // cancelEngine, which makes a running search give up), then waits for the thread to end
    // while serving its calls, with no time limit. Nothing when there is no worker. A call the
    // wait serves may end the same worker (a Close inside START's wait): the first to find it
    // done joins it. UI thread.
    void EndScanWorker(bool cancelEngine);

    // --- the scan worker (updater_dlg_scan.cpp) ---
    static unsigned ScanThread(CKrUpdaterDlg* dialog);
    void Scan();
    static unsigned SearchAnimationThread(CKrUpdaterDlg* dialog);
    static unsigned DownloadAnimationThread(CKrUpdaterDlg* dialog);
    static unsigned PopupCloserThread(CKrUpdaterDlg* dialog);
    // A device was added or removed (kDbtDevNodesChanged); always true. UI thread.
    bool OnDeviceChange(unsigned event, uintptr_t data);
    // What a device change disables until the scan it starts has ended: "Show Details", START
    // and the options. Any thread.
    void DisableForRescan();
    // Whether the player the last scan found is still under the drive letter it was found at.
    // Any thread.
    bool FoundPlayerIsThere() const;
    // Whether the scan that has just ended needs another: a device change was told after its
    // search last looked at the devices, and the player it found (if any) is no longer under
    // its letter. Scan worker.
    bool ChangedSinceLastLook() const;
    // Starts entry (one of the two animations) on m_animThread with a new m_animStopEvent (the
    // bar stands still when the thread cannot start); StopAnimation sets the event and waits for
    // the thread, serving the UI thread's calls when it is the UI thread that waits. Called by
    // the thread that drives the engine.
    void StartAnimation(unsigned (*entry)(CKrUpdaterDlg*));
    void StopAnimation();

    // --- START (updater_dlg_start.cpp; UI thread) ---
    void OnStart();
    [[nodiscard]] int DecideUpdateFlags(uint8_t* flags);
    [[nodiscard]] int DoUpdate();
    // Waits up to 60 s for START to be enabled and presses it: 1 when pressed, else 0.
    int AutoStart();
    // After an update that kept the data area: deletes the player's settings file from the root
    // of the data drive under letter, when it is there (a failure is reported as -59). UI thread.
    void DeleteSettingsFile(wchar_t letter);
    // The application's error report for code with the dialog as owner (a box unless "silent",
    // and the log). UI thread or the scan worker.
    void ReportError(int code);

    // --- the details (updater_dlg_details.cpp) ---
    void ClearDetailStrings();
    void ClearDetails();
    void RefreshDeviceDetails();
    void ShowMediaType();
    void ShowDataDriveDetails();
    void ShowDataDriveDetailsAfterUpdate();
    // Shows the current and upgrade versions; a failure is reported unless it is `reported`
    // (what the caller has reported already).
    [[nodiscard]] int ShowVersions(int reported = 0);
    void DumpDetails(bool full);
    void OnShowDetails();

    // --- recovery access (updater_dlg_drivers.cpp; UI thread) ---
    // 1 when the recovery-mode access is installed, else 0.
    [[nodiscard]] int CheckRecoveryDrivers();
    // 0 when it was installed, -1 or -11 when not.
    [[nodiscard]] int InstallRecoveryDrivers();

    // --- what the handlers work with ---
    CKrUpdater* Engine() const { return m_engine; }
    CKrConfigInfo* Config() const;
    // The string service (null when the engine has none of the program's own).
    CKrResource* Resource() const;
    // The command-line options (null when the engine has none).
    const CKrCmdLineProcessor* Options() const;
    // The text of string id; empty when the engine has no string service or the string is
    // missing (the service records a missing string).
    std::wstring LoadText(int stringId) const;
    // The text of string id into control id; a missing string leaves the control empty.
    void SetControlText(int controlId, int stringId);
    // True once m_stopEvent is set: the dialog is closing. Any thread.
    bool IsStopped() const;

protected:
    bool OnInitDialog() override;
    // Escape and the close box: ignored while an update runs.
    void OnCancel() override;
    void OnSysCommand(unsigned id) override;

public:
    // --- the data model ---
    ui::ProgressCtrl m_overallBar;     // 1014
    ui::ProgressCtrl m_stepBar;        // 1011
    ui::Item m_formatCheck;            // 1008 "Format Data Area"
    ui::Item m_fullEraseCheck;         // 1087 "Full Media Erase"
    int m_modal = 0;                   // 1: DoModal, 0: modeless
    KrIcon m_hIcon;                    // icon 102, 16 x 16
    CKrUpdater* m_engine;              // not owned
    uint8_t m_updateFlags = 0;         // the flags of the current START
    CColorStaticST m_doNotDisconnect;  // 1080, the warning during an update
    // The warning's bold font: a character height in pixels and a weight.
    struct WarningFont {
        int pixelHeight = 12;
        int weight = 600;
    } m_font;
    int m_advanced = 0;
    int m_small = 0;
    int m_driversInstalled = 0;
    // KRVXRESINFOTYPE values.
    int m_useExternalDriverFiles = 1;
    int m_alwaysUseRecovery = 0;
    uint32_t m_boundResourceCount = 0;
    uint32_t m_languageCount = 0;  // never more than m_languageList holds
    std::vector<uint16_t> m_languageList;
    ui::ComboBox m_languageBox;    // 1085
    ui::ComboBox m_fileSystemBox;  // 1097
    // 1 when the player's NAND media holds more than 256 MiB (FAT32 is offered then).
    int m_mediaOver256MB = 0;
    // What the dialog knows about the program, the player, its media and its data drive, as
    // text (written in every layout, read by the detail dump).
    CKrDetailStrings m_details;

    // Threads and what they wait on. Null pointers mean "none".
    std::unique_ptr<plat::WorkerThread> m_scanThread;
    plat::EventPtr m_quitEvent;      // manual reset: the scan worker ends when it wakes
    plat::EventPtr m_rescanEvent;    // auto reset, starts set: one scan per signal
    plat::EventPtr m_stopEvent;      // manual reset: the dialog is closing; the engine's cancel
    plat::EventPtr m_animStopEvent;  // auto reset: ends the running animation thread
    std::unique_ptr<plat::WorkerThread> m_animThread;  // the running animation
    plat::EventPtr m_popupCloserStop;  // manual reset: ends the pop-up closer of a scan
    std::unique_ptr<plat::WorkerThread> m_popupCloser;
    // The step bar's lock between SetStage and the download animation; it counts as existing
    // only while m_downloadMutexOpen (START sets it before the animation starts and clears it
    // after the animation has ended).
    std::timed_mutex m_downloadMutex;
    std::atomic<bool> m_downloadMutexOpen{false};
    // A stage SetStage left for the next step to show (updater_dlg_progress.cpp), with the
    // overall bar's steps of every stage owed since the last one shown. UI thread.
    struct OwedStage {
        int steps = 0;
        std::wstring text;
        int overallSteps = 0;
    };
    std::optional<OwedStage> m_owedStage;
    // The step bar rewound for a stage of `steps` and the status line's text.
    void ShowStage(int steps, const std::wstring& text);
    // Shows the stage owed, if any, and makes its overall steps; nothing off the UI thread.
    void ShowOwedStage();
    // 1 while a scan is due or running, 0 while the scan worker is idle.
    std::atomic<long> m_scanPending{1};
    // Held by whichever thread drives the engine (the scan for its whole body).
    std::mutex m_engineLock;
    // The last scan's failure (0: none), for an unattended run that waits for START.
    std::atomic<int> m_scanError{0};
    // Device changes told to the scan worker, and how many of them had been told when the
    // running search last looked at the devices (it tells the mode it found after each look).
    std::atomic<uint64_t> m_changesTold{0};
    std::atomic<uint64_t> m_changesAtLastLook{0};
    // The drive letter under which the last scan found the player (0: none).
    std::atomic<wchar_t> m_scanLetter{0};
    // A termination signal asked the window to close (UI thread).
    bool m_closeRequested = false;
    // An update is writing to the player: from just before UpdateDevice to the update's end
    // (UI thread).
    bool m_writing = false;
    // Lives with the dialog: a call that waits for boxes to end checks it before it acts.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

private:
    friend class CKrDeviceDetails;
    friend class CKrMediaDetails;
    // Ends the modal run with result, or destroys the modeless window.
    void EndRun(int result);
};
