// The main dialog's construction, initialisation, option handlers and closing.
#include "app/updater_dlg.h"

#include <optional>

#include "app/about_dlg.h"
#include "app/cmd_line.h"
#include "app/message_box.h"
#include "app/updater_app.h"
#include "core/config_info.h"
#include "core/fw_component.h"
#include "core/updater.h"
#include "plat/locale.h"
#include "plat/resources.h"
#include "plat/text.h"
#include "ui/threads.h"
#include "ui/wait_cursor.h"

namespace {

// The file-system box's entries after "Default"; their index is the configuration's value.
constexpr const wchar_t* kFatEntry = L"FAT";
constexpr const wchar_t* kFat32Entry = L"FAT32";

// The overall bar's range outside an update in the advanced layout.
constexpr int kOverallBarStages = 16;

// The warning's two flashing colours and its period (speed 2: 500 ms).
constexpr ui::Color kWarningDark = ui::Rgb(128, 0, 0);
constexpr ui::Color kWarningBright = ui::Rgb(255, 0, 0);

// The about box's icon.
constexpr uint32_t kIdiAboutIcon = 104;

const ui::DialogTemplate& TemplateOf(int templateId) {
    switch (templateId) {
        case kIddAdvanced:
            return KrAdvancedTemplate();
        case kIddSmall:
            return KrSmallTemplate();
        default:
            return KrStandardTemplate();
    }
}

// The languages the program has texts for, with the names the language box shows.
struct LanguageName {
    uint16_t langId;
    const wchar_t* name;
};
constexpr LanguageName kLanguageNames[] = {
    {0x0409, L"English (United States)"},
    {0x0407, L"German (Germany)"},
    {0x040C, L"French (France)"},
    {0x0410, L"Italian (Italy)"},
    {0x0C0A, L"Spanish (Spain)"},
    {0x0411, L"Japanese (Japan)"},
    {0x0412, L"Korean (Korea)"},
    {0x0804, L"Chinese (Simplified, China)"},
    {0x0404, L"Chinese (Traditional, Taiwan)"},
};

}  // namespace

KrResInfoValue KrReadResInfo(uint32_t id) {
    KrResInfoValue result;
    const auto bytes = plat::CurrentResources().Find(kResInfoType, id, kLangInvariant);
    if (!bytes) {
        return result;
    }
    result.found = true;
    if (bytes->size() >= 4) {
        const uint8_t* p = bytes->data();
        result.value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    return result;
}

int KrChooseLanguageEntry(const std::vector<uint16_t>& languages, uint16_t langOption,
                          uint16_t userLangId) {
    int chosen = -1;
    for (size_t i = 0; i < languages.size(); ++i) {
        const uint16_t e = languages[i];
        const bool matches = langOption != 0
                                 ? e == langOption
                                 : plat::PrimaryLangId(static_cast<uint16_t>(e ^ userLangId)) == 0;
        if (matches) {
            chosen = static_cast<int>(i);  // the last match wins
        }
    }
    return chosen;
}

CKrUpdaterDlg::CKrUpdaterDlg(CKrUpdater* engine, int templateId, ui::Dialog* parent)
    : ui::Dialog(TemplateOf(templateId), parent),
      m_overallBar(GetProgress(kIdcOverallBar)),
      m_stepBar(GetProgress(kIdcStepBar)),
      m_formatCheck(GetDlgItem(kIdcFormatDataArea)),
      m_fullEraseCheck(GetDlgItem(kIdcFullMediaErase)),
      m_engine(engine),
      m_languageBox(GetCombo(kIdcLanguageBox)),
      m_fileSystemBox(GetCombo(kIdcFileSystemBox)) {
    m_advanced = Template().id == kIddAdvanced ? 1 : 0;
    m_small = Template().id == kIddSmall ? 1 : 0;
    if (CKrResource* resource = Resource()) {
        if (resource->GetIcon(kIdiMainIcon, &m_hIcon) != 0) {
            m_hIcon = {};  // the window goes without icon (the service recorded -41)
        }
    }

    OnClicked(kIdcStart, [this] { OnStart(); });
    OnClicked(kIdcFormatDataArea, [this] { OnFormatDataArea(); });
    OnClicked(kIdcFullMediaErase, [this] { OnFullMediaErase(); });
    OnClicked(kIdcClose, [this] { OnClose(); });
    OnClicked(kIdcDownloadDetails, [this] { OnDownloadDetails(); });
    OnClicked(kIdcShowVersionDetails, [this] { OnShowDetails(); });
    OnSelChange(kIdcLanguageBox, [this] { OnLanguageChange(); });
    OnSelChange(kIdcFileSystemBox, [this] { OnFileSystemChange(); });
}

CKrUpdaterDlg::~CKrUpdaterDlg() {
    // A dialog deleted without being closed still ends its threads before its members go; a
    // close that waits for boxes to end no longer acts on it.
    m_alive.reset();
    if (m_stopEvent) {
        m_stopEvent->Set();
    }
    RefuseWorkerCalls();
    EndScanWorker(true);
    for (std::unique_ptr<plat::WorkerThread>* thread : {&m_animThread, &m_popupCloser}) {
        if (*thread) {
            for (const plat::EventPtr& stop : {m_animStopEvent, m_popupCloserStop}) {
                if (stop) {
                    stop->Set();
                }
            }
            plat::WorkerThread* t = thread->get();
            // No time-out: the wait ends only once the thread is done.
            (void)ui::WaitServingUntil([t] { return t->IsDone(); }, plat::kInfinite);
            (*thread)->Join();
            thread->reset();
        }
    }
    // The window goes while the whole dialog (and the warning's hook on its control) is there.
    if (HasWindow()) {
        DestroyWindow();
    }
    if (m_engine != nullptr) {
        if (&KrEngineProgress(m_engine) == static_cast<CKrProgress*>(this)) {
            m_engine->SetProgress(nullptr);
        }
        if (m_stopEvent && KrEngineCancelEvent(m_engine) == m_stopEvent.get()) {
            m_engine->SetCancelEvent(nullptr);
        }
    }
}

CKrConfigInfo* CKrUpdaterDlg::Config() const {
    return KrEngineConfig(m_engine);
}

CKrResource* CKrUpdaterDlg::Resource() const {
    return dynamic_cast<CKrResource*>(KrEngineResource(m_engine));
}

const CKrCmdLineProcessor* CKrUpdaterDlg::Options() const {
    return dynamic_cast<const CKrCmdLineProcessor*>(KrEngineOptions(m_engine));
}

bool CKrUpdaterDlg::IsStopped() const {
    return m_stopEvent && m_stopEvent->IsSet();
}

std::wstring CKrUpdaterDlg::LoadText(int stringId) const {
    std::wstring text;
    CKrBaseToResource* resource = KrEngineResource(m_engine);
    if (resource != nullptr && resource->LoadString(stringId, &text) != 0) {
        text.clear();  // the service recorded the missing string
    }
    return text;
}

void CKrUpdaterDlg::SetControlText(int controlId, int stringId) {
    GetDlgItem(controlId).SetText(LoadText(stringId));
}

// --- initialisation ---

bool CKrUpdaterDlg::OnInitDialog() {
    (void)ui::Dialog::OnInitDialog();  // the base does nothing and answers true
    const ui::WaitCursor waitCursor;
    CKrResource* resource = Resource();
    const uint16_t userLangId =
        resource != nullptr ? resource->GetUserLangId() : plat::UserDefaultLangId();

    if (HasSystemMenu()) {
        std::wstring aboutTitle;
        if (Config() == nullptr || Config()->GetAboutTitle(&aboutTitle, userLangId) != 0) {
            aboutTitle.clear();
        }
        AppendSystemMenuSeparator();
        AppendSystemMenuItem(kIdmAboutBox, L"&" + aboutTitle);
    }
    if (!m_hIcon.image.empty()) {
        (void)SetWindowIcon(m_hIcon.image);  // an icon that cannot be read leaves none
    }
    ClearDetailStrings();
    m_driversInstalled = CheckRecoveryDrivers();
    ReadResourceValues();
    if (CKrConfigInfo* config = Config()) {
        if (m_useExternalDriverFiles == 0) {
            config->SetUseExternalFiles(0);
        }
        config->SetAlwaysUseRecovery(m_alwaysUseRecovery);
    }
    if (m_driversInstalled == 0) {
        (void)InstallRecoveryDrivers();  // a failed install is logged by the check next time
    }
    InitControls();

    // The events exist before the worker that waits on them.
    m_stopEvent = std::make_shared<plat::Event>(true, false);
    m_quitEvent = std::make_shared<plat::Event>(true, false);
    m_rescanEvent = std::make_shared<plat::Event>(false, true);  // the first scan runs at once
    if (m_engine != nullptr) {
        m_engine->SetCancelEvent(m_stopEvent);
    }
    if (const CKrUpdaterApp* app = KrTheApp(); app != nullptr && app->IsStopRequested()) {
        CloseOnSignal();  // told to stop while the window was being made: no scan starts
        return true;
    }
    (void)StartScanWorker();  // without a worker the window shows no player and no scans
    return true;
}

void CKrUpdaterDlg::ReadResourceValues() {
    const KrResInfoValue useExternal = KrReadResInfo(kResInfoUseExternalDriverFiles);
    if (useExternal.value) {
        m_useExternalDriverFiles = static_cast<int>(*useExternal.value);
    }
    const KrResInfoValue alwaysRecovery = KrReadResInfo(kResInfoAlwaysUseRecovery);
    if (alwaysRecovery.found) {
        m_alwaysUseRecovery = alwaysRecovery.value
                                  ? static_cast<int>(*alwaysRecovery.value)
                                  : (Config() != nullptr ? Config()->GetAlwaysUseRecovery() : 0);
    }
    const KrResInfoValue bound = KrReadResInfo(kResInfoBoundResourceCount);
    if (bound.value && *bound.value != 0) {
        m_boundResourceCount = *bound.value;
    }
    if (m_boundResourceCount == 0) {
        return;
    }
    const KrResInfoValue count = KrReadResInfo(kResInfoLanguageCount);
    if (count.value && *count.value != 0) {
        m_languageCount = *count.value;
    }
    if (m_languageCount == 0) {
        return;
    }
    m_languageList.clear();
    const auto list =
        plat::CurrentResources().Find(kResInfoType, kResInfoLanguageList, kLangInvariant);
    if (list) {
        // The count says how many entries to offer, but never more than the list holds.
        const size_t held = list->size() / 2;
        const size_t n = std::min<size_t>(held, m_languageCount);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = list->data() + 2 * i;
            m_languageList.push_back(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
    }
    m_languageCount = static_cast<uint32_t>(m_languageList.size());
}

void CKrUpdaterDlg::InitControls() {
    CKrResource* resource = Resource();
    const CKrCmdLineProcessor* options = Options();
    uint16_t langId = resource != nullptr ? resource->GetUserLangId() : plat::UserDefaultLangId();

    InitCommonControls();
    if (m_small == 0) {
        InitOptionControls();
    }
    if (m_advanced != 0) {
        GetDlgItem(kIdcDownloadDetails).Show(false);
        ClearDetails();
        InitDetailPanes();
        if (options != nullptr && options->m_eraseMedia) {
            m_fullEraseCheck.SetCheck(ui::kChecked);
        }
        InitFileSystemBox();
        m_overallBar.SetRange(0, kOverallBarStages);
        (void)m_overallBar.SetStep(1);
        langId = InitLanguageBox(options != nullptr ? options->m_langId : 0, langId);
        EnableOptions(false);
    }
    m_engine->SetLanguageId(langId);
}

void CKrUpdaterDlg::InitCommonControls() {
    CKrResource* resource = Resource();
    CKrConfigInfo* config = Config();
    if (resource != nullptr) {
        SetWindowText(resource->GetAppTitle());
    }
    SetControlText(kIdcCurrentFwLabel, kIdsCurrentFwVersion);
    SetControlText(kIdcUpgradeFwLabel, kIdsUpgradeFwVersion);
    SetControlText(kIdcStart, kIdsStart);
    GetDlgItem(kIdcStart).Enable(false);
    SetControlText(kIdcClose, kIdsClose);

    // What every layout keeps about the program for the detail dump.
    m_details[0] = resource != nullptr ? resource->GetVersionNumber() : std::wstring();
    m_details[1] = config != nullptr ? config->GetBaseSdkVersion() : std::wstring();
    m_details[2] = config != nullptr ? plat::WFormat(L"%04X_%04X", config->GetUsbVendorId(),
                                                     config->GetUsbProductId())
                                     : std::wstring();
    m_details[3] = plat::WFormat(L"%u", m_boundResourceCount);
}

void CKrUpdaterDlg::InitOptionControls() {
    CKrConfigInfo* config = Config();
    const CKrCmdLineProcessor* options = Options();
    const int formatDefault = config != nullptr ? config->GetFormatDataAreaDefault() : 0;
    SetControlText(kIdcFormatDataArea, kIdsFormatDataArea);
    SetControlText(kIdcDownloadOptionGroup, kIdsDownloadOption);
    const bool formatAsked =
        formatDefault != 0 || (options != nullptr && (options->m_format || options->m_eraseMedia));
    if (formatAsked) {
        m_formatCheck.SetCheck(ui::kChecked);
        if (m_advanced != 0) {
            m_fileSystemBox.Enable(true);
        }
    }
    SetControlText(kIdcVersionGroup, kIdsVersionGroup);
    SetControlText(kIdcShowVersionDetails, kIdsShowDetails);
    SetControlText(kIdcDoNotDisconnect, kIdsDoNotDisconnect);
    // Both layouts with options have the warning: the control is there.
    (void)m_doNotDisconnect.SubclassDlgItem(kIdcDoNotDisconnect, this);
    GetDlgItem(kIdcDoNotDisconnect).SetFont(m_font.pixelHeight, m_font.weight);
    m_doNotDisconnect.SetFlashColors(kWarningDark, kWarningBright);
}

void CKrUpdaterDlg::InitDetailPanes() {
    SetControlText(kIdcUpdaterInfoGroup, kIdsUpdaterInfo);
    SetControlText(kIdcVersionLabel, kIdsVersionLabel);
    GetDlgItem(kIdcVersionValue).SetText(m_details[0]);
    SetControlText(kIdcBaseSdkLabel, kIdsBaseSdk);
    GetDlgItem(kIdcBaseSdkValue).SetText(m_details[1]);
    GetDlgItem(kIdcUsbIdValue).SetText(m_details[2]);
    SetControlText(kIdcBoundResourcesLabel, kIdsBoundResources);
    GetDlgItem(kIdcBoundResourcesValue).SetText(m_details[3]);

    SetControlText(kIdcDeviceGroup, kIdsDeviceDetails);
    SetControlText(kIdcChipIdLabel, kIdsChipId);
    SetControlText(kIdcRomRevLabel, kIdsRomRevision);
    SetControlText(kIdcExternalRamLabel, kIdsExternalRam);
    SetControlText(kIdcVirtualRamLabel, kIdsVirtualRam);
    SetControlText(kIdcSerialLabel, kIdsSerial);
    SetControlText(kIdcModeLabel, kIdsMode);
    SetControlText(kIdcMediaGroup, kIdsMediaDetails);
    SetControlText(kIdcMediaTypeLabel, kIdsMediaType);
    for (int id : {kIdcChipSelectsLabel, kIdcManufacturerLabel, kIdcCellTypeLabel, kIdcNandIdLabel,
                   kIdcCapacityLabel, kIdcPageSizeLabel}) {
        GetDlgItem(id).Show(false);
    }
    SetControlText(kIdcDataAreaGroup, kIdsDataAreaDetails);
    SetControlText(kIdcFreeSpaceLabel, kIdsFreeSpace);
    SetControlText(kIdcFileSystemLabel, kIdsFileSystem);
    SetControlText(kIdcSectorCountLabel, kIdsSectorCount);
    SetControlText(kIdcSectorSizeLabel, kIdsSectorSize);
    SetControlText(kIdcFullMediaErase, kIdsFullMediaErase);
    SetControlText(kIdcLanguageLabel, kIdsLanguage);
}

void CKrUpdaterDlg::InitFileSystemBox() {
    CKrConfigInfo* config = Config();
    SetControlText(kIdcFileSystemBoxLabel, kIdsFileSystem);
    const std::wstring defaultEntry = LoadText(kIdsFileSystemDefault);
    (void)m_fileSystemBox.AddString(defaultEntry);
    (void)m_fileSystemBox.AddString(kFatEntry);
    (void)m_fileSystemBox.AddString(kFat32Entry);
    (void)m_fileSystemBox.SetCurSel(config != nullptr ? config->GetFileSystem() : 0);
    if (m_formatCheck.GetCheck() != ui::kChecked) {
        m_fileSystemBox.Enable(false);
    }
}

uint16_t CKrUpdaterDlg::InitLanguageBox(uint16_t langOption, uint16_t langId) {
    if (m_languageCount == 0) {
        m_languageBox.Show(false);
        m_languageBox.Enable(false);
        GetDlgItem(kIdcLanguageLabel).Show(false);
        return langId;
    }
    SetControlText(kIdcLanguageLabel, kIdsLanguage);
    for (uint16_t e : m_languageList) {
        std::wstring name;
        GetLanguageName(&name, e);
        const int index = m_languageBox.AddString(name);
        (void)m_languageBox.SetItemData(index, e);
    }
    const int chosen = KrChooseLanguageEntry(m_languageList, langOption, langId);
    if (chosen >= 0) {
        langId = m_languageList[static_cast<size_t>(chosen)];
    }
    if (m_languageList.back() != 0) {
        (void)m_languageBox.SetCurSel(chosen >= 0 ? chosen : 0);
    }
    return langId;
}

void CKrUpdaterDlg::GetLanguageName(std::wstring* name, uint16_t langId) {
    name->clear();
    for (const LanguageName& entry : kLanguageNames) {
        if (entry.langId == langId) {
            *name = entry.name;
            return;
        }
    }
}

void CKrUpdaterDlg::EnableOptions(bool enable) {
    if (m_small != 0) {
        return;
    }
    m_formatCheck.Enable(enable);
    if (m_advanced == 0) {
        return;
    }
    m_fullEraseCheck.Enable(enable);
    GetDlgItem(kIdcFileSystemBoxLabel).Enable(enable);
    m_fileSystemBox.Enable(enable);
    // An empty language box stays as initialisation left it: hidden and disabled.
    if (m_languageCount != 0) {
        GetDlgItem(kIdcLanguageLabel).Enable(enable);
        m_languageBox.Enable(enable);
    }
}

// --- the option handlers ---

void CKrUpdaterDlg::OnFormatDataArea() {
    if (m_small != 0) {
        return;
    }
    if (m_formatCheck.GetCheck() == ui::kChecked) {
        if (m_advanced != 0) {
            m_fileSystemBox.Enable(true);
        } else {
            const std::wstring question = LoadText(kIdsFormatQuestion);
            if (CKrMessageBox::ShowPlain(kKrBoxOption, question, this) == ui::kIdNo) {
                m_formatCheck.SetCheck(ui::kUnchecked);
            }
        }
    } else if (m_advanced != 0) {
        m_fileSystemBox.Enable(false);
        m_fullEraseCheck.SetCheck(ui::kUnchecked);
    }
}

void CKrUpdaterDlg::OnFullMediaErase() {
    if (m_advanced == 0) {
        return;
    }
    if (m_fullEraseCheck.GetCheck() == ui::kChecked && m_formatCheck.GetCheck() != ui::kChecked) {
        m_formatCheck.SetCheck(ui::kChecked);
        m_fileSystemBox.Enable(true);
    }
}

void CKrUpdaterDlg::OnLanguageChange() {
    if (m_advanced == 0) {
        return;
    }
    const int selected = m_languageBox.GetCurSel();
    if (selected != ui::kCbErr) {
        m_engine->SetLanguageId(static_cast<uint16_t>(m_languageBox.GetItemData(selected)));
    }
}

void CKrUpdaterDlg::OnFileSystemChange() {
    if (m_advanced == 0 || Config() == nullptr) {
        return;
    }
    const int selected = m_fileSystemBox.GetCurSel();
    if (selected != ui::kCbErr) {
        Config()->SetFileSystem(static_cast<uint8_t>(selected));
    }
}

void CKrUpdaterDlg::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0u) != kIdmAboutBox) {
        return;  // the window system handles its own commands
    }
    CKrResource* resource = Resource();
    std::vector<uint8_t> icon;
    KrIcon aboutIcon;
    if (resource != nullptr && resource->GetIcon(kIdiAboutIcon, &aboutIcon) == 0) {
        icon.assign(aboutIcon.image.begin(), aboutIcon.image.end());
    }
    CAboutDlg about(Config(), resource != nullptr ? resource->GetVersionString() : std::wstring(),
                    std::move(icon));
    (void)about.DoModal();  // the box has only OK
}

// --- the scan worker's start and end ---

bool CKrUpdaterDlg::StartScanWorker() {
    auto worker = std::make_unique<plat::WorkerThread>();
    if (!worker->Start([this] { (void)ScanThread(this); })) {  // its exit code has no reader
        return false;
    }
    m_scanThread = std::move(worker);
    return true;
}

void CKrUpdaterDlg::EndScanWorker(bool cancelEngine) {
    if (!m_scanThread) {
        return;
    }
    if (cancelEngine && m_stopEvent) {
        m_stopEvent->Set();
    }
    if (m_quitEvent) {
        m_quitEvent->Set();
    }
    if (m_rescanEvent) {
        m_rescanEvent->Set();
    }
    // Every wait of the engine tests the cancel event, so a cancelled scan ends soon; a scan
    // left to finish (START) ends when its search does. Either way the worker may be waiting
    // for the UI thread, which therefore serves it meanwhile. What it serves may end the worker
    // itself (a Close asked for by a signal while START waits here): the worker is looked at
    // only while the dialog still holds it, and the first to find it done joins it.
    const plat::WorkerThread* worker = m_scanThread.get();
    // No time-out: the wait ends only once the worker is done.
    (void)ui::WaitServingUntil(
        [this, worker] { return m_scanThread.get() != worker || worker->IsDone(); },
        plat::kInfinite);
    if (m_scanThread.get() == worker) {
        m_scanThread->Join();
        m_scanThread.reset();
    }
}

// --- closing ---

void CKrUpdaterDlg::OnClose() {
    // From here on nothing more is shown: the engine gives up at its next look at the cancel
    // event, and the workers' calls to the window do nothing.
    if (m_stopEvent) {
        m_stopEvent->Set();
    }
    RefuseWorkerCalls();
    EndScanWorker(true);
    EndRun(ui::kIdOk);
}

void CKrUpdaterDlg::CloseOnSignal() {
    m_closeRequested = true;
    ui::EscapeModalRunsAbove(this);
    if (m_writing) {
        return;  // OnStart closes the window once the update has ended
    }
    // Nothing is written yet: the workers show nothing more and a search gives up.
    if (m_stopEvent) {
        m_stopEvent->Set();
    }
    RefuseWorkerCalls();
    if (IsBusy()) {
        return;  // START ends without writing and closes the window (OnStart)
    }
    // Not from inside a box that is still returning: its asker (the scan worker, a handler
    // under it) must get its answer before the window waits for the worker.
    ui::WhenNoModalRunAbove(this, [this, alive = std::weak_ptr<int>(m_alive)] {
        if (alive.lock() && HasWindow()) {
            OnClose();
        }
    });
}

void CKrUpdaterDlg::OnCancel() {
    if (IsBusy()) {
        return;  // an update runs to its end
    }
    if (m_stopEvent) {
        m_stopEvent->Set();
    }
    RefuseWorkerCalls();
    EndScanWorker(true);
    EndRun(ui::kIdCancel);
}

void CKrUpdaterDlg::EndRun(int result) {
    m_downloadMutexOpen = false;
    if (m_modal != 0) {
        EndDialog(result);
    } else {
        DestroyWindow();
    }
}
