/*
 * Drives the application from its command line to its exit code with the machine's answers faked,
 * and checks the boxes, log entries and exit codes that come out. A fixture supplies a private
 * folder for lock and log, a recorder in place of message boxes, and an environment whose main
 * dialog is a callback; inside it tests inspect or change the live application, and error
 * reporting is tested there too. The registry, running object table, box answerer and exit code
 * are shared by the process, so the fixture puts them in a known state before each test. Plain
 * tests at the end cover a dialog template's caption and the instance name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd_line.h"
#include "app/logger.h"
#include "app/resource.h"
#include "app/updater_app.h"
#include "core/config_info.h"
#include "core/error.h"
#include "core/globals.h"
#include "core/updater.h"
#include "plat/registry.h"
#include "plat/running_objects.h"
#include "plat/single_instance.h"
#include "plat/text.h"
#include "tests/support/fat_check.h"
#include "tests/support/test_access.h"
#include "ui/message_box.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for a test and puts the old values back afterwards.
class EnvGuard {
public:
    void Set(const char* name, const char* value) {
        // Keeps the value from before the first call. SetUp sets LC_ALL to C and the language test
        // then sets it to German; saving again would put back C instead of what the process
        // started with.
        if (m_saved.find(name) == m_saved.end()) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

std::string ReadText(const fs::path& path) {
    // A file that does not exist gives an empty string, which LogLines turns into no lines; the
    // rows that expect no log rely on that.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a log file without their date and time: each entry's first line loses its
// "MM/dd/yy HH:mm:ss: " prefix; the lines after it stay as they are.
std::vector<std::string> LogLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = ReadText(path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // The prefix is 8 characters of date, a blank, 8 of time and ": ", 19 in all. The length
        // is tested first so that the indexes and substr stay inside the line; a line without the
        // pattern is kept whole.
        if (line.size() >= 19 && line[2] == '/' && line[5] == '/' && line.substr(17, 2) == ": ") {
            line = line.substr(19);
        }
        lines.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Must be the name the application itself forms, or OtherInstance would hold a lock that the
// application never meets. The last test checks that name.
const std::string kInstanceName = "krvx-updaterMorvaneOrvix";

// A start-up with the machine's answers replaced: the OS kind, the privileges, the instance
// folder, and a main dialog that only records that it ran. Boxes are recorded, never shown.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.Set("LC_ALL", "C");
        m_env.Set("KRVX_OS_VERSION", nullptr);
        m_previousBoxes = ui::SetBoxAnswerer(m_boxes.get());
        fs::create_directory(Instances());
        // Rights for the owner alone are what the lock wants; a folder open to others is refused,
        // as the UnsafeFolder row shows.
        fs::permissions(Instances(), fs::perms::owner_all);
        plat::CurrentRegistry().ResetToDefaults();
        plat::CurrentRunningObjectTable().Reset();
        g_exitCode = 0;
    }
    // The box answerer is shared by the process and points into this fixture, so it has to be
    // exchanged before the recorder is destroyed. The environment variables follow later, when
    // m_env goes.
    void TearDown() override {
        (void)ui::SetBoxAnswerer(m_previousBoxes);
        plat::CurrentRunningObjectTable().Reset();
        g_exitCode = 0;
    }

    fs::path Instances() const { return m_dir.Path() / "run"; }
    fs::path LogFile() const { return m_dir.Path() / "run.log"; }
    std::wstring LogOption() const { return L"/log " + plat::FromUtf8(LogFile().string()); }

    KrStartupEnvironment Environment(int osKind, bool admin,
                                     std::function<void(CKrUpdaterApp&)> dialog = nullptr) {
        KrStartupEnvironment env;
        env.osType = [osKind] { return osKind; };
        env.isAdministrator = [admin] { return admin; };
        env.instanceFolder = Instances();
        // The callback stands for the main dialog and is given the application while its services
        // are alive. Without one a run is merely counted, which lets a test tell whether the
        // dialog was reached.
        env.runMainDialog = dialog ? std::move(dialog) : [this](CKrUpdaterApp&) { ++m_dialogRuns; };
        return env;
    }

    // Another instance holding the lock; it answers activation requests with hasWindow.
    std::unique_ptr<plat::InstanceLock> OtherInstance(bool hasWindow) {
        // The lock is held as long as the returned pointer lives, so the caller must keep it while
        // the application under test starts. The handler writes the captions it was asked for into
        // the fixture.
        std::unique_ptr<plat::InstanceLock> lock;
        EXPECT_EQ(plat::InstanceLock::Acquire(Instances(), kInstanceName, &lock),
                  plat::LockResult::Acquired);
        (void)lock->Serve([this, hasWindow](const std::vector<std::wstring>& captions,
                                            std::function<void(bool)> reply) {
            m_askedCaptions = captions;
            reply(hasWindow);
        });
        return lock;
    }

    EnvGuard m_env;
    krtest::TempDir m_dir;
    // Starts recording boxes afresh.
    void NewBoxes() {
        // The new recorder is installed before the assignment frees the old one, so the process
        // does not hold a pointer to a destroyed recorder in between.
        auto boxes = std::make_unique<ui::RecordingBoxes>();
        (void)ui::SetBoxAnswerer(boxes.get());
        m_boxes = std::move(boxes);
    }
    std::vector<ui::BoxRequest> Boxes() const { return m_boxes->Requests(); }

    std::unique_ptr<ui::RecordingBoxes> m_boxes = std::make_unique<ui::RecordingBoxes>();
    ui::BoxAnswerer* m_previousBoxes = nullptr;
    int m_dialogRuns = 0;
    std::vector<std::wstring> m_askedCaptions;
};

enum class Other { None, WithWindow, WithoutWindow, UnsafeFolder };

TEST_F(StartupTest, EveryWayOutEndsWithItsBoxItsLogAndItsStatus) {
    struct Case {
        const char* name;
        int osKind;
        bool admin;
        std::wstring args;
        bool log;  // "/log <file>" is appended
        Other other;
        // What is expected:
        std::optional<unsigned> icon;  // the box's icon; nullopt: no box
        std::wstring text;             // the box's text (its beginning for the usage text)
        bool logged;                   // the text is in the log
        bool dialogRuns;
        int exitCode;
    };
    const std::wstring usage = L"Command Line Usage: \r\n\nkrvx-updater [/autostart]";
    const unsigned error = ui::kMbIconHand;
    const unsigned info = ui::kMbIconAsterisk;
    // The rows pin down the order of the start-up. The system and administrator checks show a box
    // despite /silent and log nothing despite /log, so they come before the options count. The
    // usage text is shown with exit code 0 even while another instance holds the lock, so it
    // precedes the lock. After that /silent hides the box, while the log entry and the exit code
    // stay.
    const Case cases[] = {
        {"unsupported system", kOsUnsupported, true, L"", true, Other::None, error,
         L"This operating system is not supported.", false, false, -27},
        {"unsupported system, silent", kOsUnsupported, true, L"/silent", true, Other::None, error,
         L"This operating system is not supported.", false, false, -27},
        {"not an administrator", kOsWinXp, false, L"/silent", true, Other::None, error,
         L"You must have administrative user priveleges in order to perform a firmware update.",
         false, false, -58},
        {"not an administrator on Vista", kOsVista64, false, L"", false, Other::None, error,
         L"You must have administrative user priveleges in order to perform a firmware update.",
         false, false, -58},
        {"two layouts, silent read too late", kOsWin52, true, L"/std /adv /silent", true,
         Other::None, error, L"Internal program error: Request is invalid", false, false, -3},
        {"usage", kOsWin52, true, L"/?", true, Other::None, info, usage, false, false, 0},
        {"usage, silent", kOsWin52, true, L"/? /silent", false, Other::None, info, usage, false,
         false, 0},
        {"usage while another runs", kOsWin52, true, L"/?", false, Other::WithoutWindow, info,
         usage, false, false, 0},
        {"another instance raised", kOsWin52, true, L"", true, Other::WithWindow, std::nullopt, L"",
         false, false, 0},
        {"another instance raised, this one asked to update", kOsWin52, true, L"/autostart", true,
         Other::WithWindow, std::nullopt,
         L"Another copy of this program is running and was brought to the foreground; this one "
         L"updated nothing.",
         true, false, -64},
        {"another instance without window", kOsWin52, true, L"", true, Other::WithoutWindow, error,
         L"Found another application running but unable to bring it to foreground.", true, false,
         -52},
        {"another instance without window, silent", kOsWin52, true, L"/silent", true,
         Other::WithoutWindow, std::nullopt,
         L"Found another application running but unable to bring it to foreground.", true, false,
         -52},
        {"no safe lock folder", kOsWin52, true, L"", true, Other::UnsafeFolder, error,
         L"Internal program error : Unable to create Mutex Object.", true, false, -51},
        {"the dialog runs", kOsWin52, true, L"", true, Other::None, std::nullopt, L"", false, true,
         0},
        {"the dialog runs on Windows 2000", kOsWin2000, true, L"", false, Other::None, std::nullopt,
         L"", false, true, 0},
        {"a kind without the administrator check", 1, false, L"", false, Other::None, std::nullopt,
         L"", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewBoxes();
        m_dialogRuns = 0;
        std::error_code ec;
        fs::remove(LogFile(), ec);
        std::unique_ptr<plat::InstanceLock> other;
        if (c.other == Other::WithWindow || c.other == Other::WithoutWindow) {
            other = OtherInstance(c.other == Other::WithWindow);
        }
        // Set again for each row, so the folder that one row opens to others is private for the
        // next.
        fs::permissions(Instances(),
                        c.other == Other::UnsafeFolder ? fs::perms::all : fs::perms::owner_all);

        const std::wstring args = c.log ? c.args + L" " + LogOption() : c.args;
        int exitCode = 0;
        {
            CKrUpdaterApp app(args, Environment(c.osKind, c.admin));
            // False is right even where the dialog ran: it runs inside InitInstance, so by the
            // return nothing is left to do but ExitInstance. The block then ends the application
            // before its log is read.
            EXPECT_FALSE(app.InitInstance());
            exitCode = app.ExitInstance();
        }
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(m_dialogRuns, c.dialogRuns ? 1 : 0);

        const auto boxes = Boxes();
        if (c.icon) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].style & ui::kMbIconMask, *c.icon);
            EXPECT_EQ(boxes[0].message.substr(0, c.text.size()), c.text);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        const std::vector<std::string> lines = LogLines(LogFile());
        if (c.other == Other::UnsafeFolder) {
            // The log says which folder was refused, then the error itself.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("instance: lock in " + Instances().string() +
                                    " failed: not a folder of this user's only"),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(lines[1], plat::ToUtf8(c.text));
        } else if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{plat::ToUtf8(c.text)});
        } else {
            EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
        }
        if (c.other == Other::WithWindow || c.other == Other::WithoutWindow) {
            // The usage row is left out: it ends with its text and exit code 0 although another
            // instance runs. In the other rows the holder of the lock must have received these
            // three captions in this order, the last two alike.
            if (c.args.find(L"/?") == std::wstring::npos) {
                EXPECT_EQ(m_askedCaptions,
                          (std::vector<std::wstring>{L"Firmware Download",
                                                     L"Initializing Firmware Download...",
                                                     L"Initializing Firmware Download..."}));
            }
        }
        m_askedCaptions.clear();
    }
}

TEST_F(StartupTest, TheExitCodeIsTheLastFailedUpdatesAndItsStatusNeverReadsAsSuccess) {
    CKrUpdaterApp app(L"", Environment(kOsWin52, true, [](CKrUpdaterApp&) { g_exitCode = -60; }));
    (void)app.InitInstance();
    EXPECT_EQ(app.ExitInstance(), -60);
    struct Case {
        int code;
        int status;
    };
    // The status is the low byte of the code: -60 gives 256 - 60 = 196 and 0x101 gives 1. For
    // 0x200 and -256 the low byte is 0, which would read as success, so 255 is expected instead; a
    // code of 0 stays 0.
    for (const Case& c : {Case{0, 0}, Case{-60, 196}, Case{-1, 255}, Case{-53, 203},
                          Case{0x200, 255}, Case{0x101, 1}, Case{-256, 255}}) {
        EXPECT_EQ(KrExitStatus(c.code), c.status) << c.code;
    }
}

TEST_F(StartupTest, TheServicesAreInPlaceWhileTheDialogRunsAndAutoPlayIsBackBeforeTheEnd) {
    for (int osKind : std::vector<int>{1, kOsWin2000, kOsWinXp, kOsWin52, kOsVista32, kOsVista64}) {
        SCOPED_TRACE(osKind);
        // Expectations inside the callback count for nothing if it is not run; this flag, tested
        // afterwards, proves that it was.
        bool checked = false;
        CKrUpdaterApp app(
            LogOption(), Environment(osKind, true, [&](CKrUpdaterApp& a) {
                checked = true;
                EXPECT_EQ(KrTheApp(), &a);
                ASSERT_TRUE(a.m_config && a.m_engine && a.m_resource && a.m_cmdLine && a.m_logger);
                EXPECT_EQ(KrEngineLogger(a.m_engine.get()), a.m_logger.get());
                EXPECT_EQ(KrEngineOptions(a.m_engine.get()), a.m_cmdLine.get());
                EXPECT_EQ(KrEngineResource(a.m_engine.get()), a.m_resource.get());
                EXPECT_EQ(krtest::TestAccess::Resource(*a.m_config), a.m_resource.get());
                // Kind 1 is the one without the AutoPlay registration, so the table answers kSOk
                // for it and kSFalse, a refusal, for the others. The hot-plug thread is expected
                // for kind 1 and Windows 2000.
                const bool nt = osKind != 1;
                EXPECT_EQ(a.m_autoPlayReject.IsRegistered(), nt);
                EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"),
                          nt ? plat::kSFalse : plat::kSOk);
                EXPECT_EQ(a.m_hotPlugThread != nullptr, osKind == 1 || osKind == kOsWin2000);
            }));
        (void)app.InitInstance();
        EXPECT_TRUE(checked);
        EXPECT_FALSE(app.m_autoPlayReject.IsRegistered());
        EXPECT_EQ(plat::CurrentRunningObjectTable().Count(), 0u);
    }
    EXPECT_EQ(KrTheApp(), nullptr);
}

TEST_F(StartupTest, TheRunningInstanceAnswersForItsWindowOnlyOnceItHasOne) {
    // While this instance's dialog "runs", a second start-up asks it to raise its window; the
    // first has no window of that caption here, so the second reports -52.
    std::vector<int> secondExit;
    CKrUpdaterApp first(L"", Environment(kOsWin52, true, [&](CKrUpdaterApp&) {
                            // The second application lives and ends inside the first one's dialog
                            // callback, while the first holds the lock. The vector shows with its
                            // one element that the callback ran once.
                            CKrUpdaterApp second(L"", Environment(kOsWin52, true));
                            (void)second.InitInstance();
                            secondExit.push_back(second.ExitInstance());
                        }));
    (void)first.InitInstance();
    EXPECT_EQ(first.ExitInstance(), 0);
    EXPECT_EQ(secondExit, std::vector<int>{-52});
}

// --- the reporter ----------------------------------------------------------------------------

class ReportErrorTest : public StartupTest {
protected:
    // Runs fn inside a started application with the given options.
    void WithApp(const std::wstring& args, const std::function<void(CKrUpdaterApp&)>& fn) {
        // Passing fn as the main dialog gives it an application with its services in place. The
        // application is gone when this returns, so a caller can then read the finished log.
        CKrUpdaterApp app(args, Environment(kOsWin52, true, fn));
        (void)app.InitInstance();
    }
};

TEST_F(ReportErrorTest, EachCodeGetsItsBoxItsDetailsAndOneLogEntry) {
    struct Case {
        int code;
        std::optional<unsigned> icon;  // nullopt: no box
        std::wstring message;
        std::wstring details;
    };
    const unsigned error = ui::kMbIconHand;
    const Case cases[] = {
        {0, std::nullopt, L"Operation successful", L""},
        {-26, std::nullopt, L"Internal program error : Device state is not initialized.", L""},
        {-43, std::nullopt, L"", L""},
        {-53, ui::kMbIconExclamation,
         L"The device is not connected to a USB port. Please reconnect the device, and press "
         L"start button to update the firmware.",
         L""},
        {-11, error, L"Unable to open hostlink.qfw firmware file.", L""},
        {-23, error, L"Unable to send scsi command.", L"Scsi sense code: sense 70 00 02"},
        {-25, error, L"Operating system reported error: SYSTEXT(5)", L""},
        {-37, error, L"Failed to write disk sector",
         L"Operating system reported error: SYSTEXT(5)"},
        {-61, error, L"Internal program error : Error Message requested for an undefined error.",
         L""},
        {0x200, error, L"Internal program error : Error Message requested for an undefined error.",
         L""},
    };
    WithApp(LogOption(), [&](CKrUpdaterApp& app) {
        // Replaces the system's wording, which differs between machines, and shows the error
        // number that was passed: 5 becomes "SYSTEXT(5)".
        app.m_resource->SetSystemErrorText(
            [](int e, bool) { return L"SYSTEXT(" + std::to_wstring(e) + L")"; });
        CKrError& record = *KrEngineErrors(app.m_engine.get());
        // One record serves the whole table, and a code picks its part: -11 the file of row 3, -23
        // the sense text, -25 and -37 the system error. Codes such as -53 show none of it.
        record.SetDriveTableRow(3);
        krtest::TestAccess::SetMessage(record, L"sense 70 00 02");
        krtest::TestAccess::SetSystemError(record, 5);
        std::wstring noBoxText;
        (void)app.m_resource->GetErrorString(-43, &noBoxText, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            NewBoxes();
            std::error_code ec;
            // The log grows from row to row, so the lines already there are counted and dropped
            // afterwards. It is read while the application still runs, so an entry must have
            // reached the file when ReportError returns.
            const auto before = LogLines(LogFile()).size();
            app.ReportError(c.code, nullptr);
            const std::wstring message = c.code == -43 ? noBoxText : c.message;
            const auto boxes = Boxes();
            if (c.icon) {
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].style & ui::kMbIconMask, *c.icon);
                EXPECT_EQ(boxes[0].message, message);
                EXPECT_EQ(boxes[0].details, c.details);
            } else {
                EXPECT_TRUE(boxes.empty());
            }
            // One entry: the message, and the details on the next line under the same date.
            auto lines = LogLines(LogFile());
            lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
            std::vector<std::string> expected = {plat::ToUtf8(message)};
            if (!c.details.empty()) {
                expected.push_back(plat::ToUtf8(c.details));
            }
            EXPECT_EQ(lines, expected);
        }
    });
}

// The raw image of the second data volume is no drive-table row's file: the message names it,
// not the row an earlier image left in the record.
TEST_F(ReportErrorTest, AFileThatIsNoRowsIsNamedItself) {
    WithApp(L"/silent " + LogOption(), [&](CKrUpdaterApp& app) {
        CKrError& record = *KrEngineErrors(app.m_engine.get());
        // Row 3 is recorded first and then a file without a row: -11 must name that file.
        // Capturing for row 3 again must replace it, which brings hostlink.qfw back.
        record.SetDriveTableRow(3);
        CKrBase source("CKrFormatter");
        (void)record.CaptureForFile(&source, L"second volume.img");
        app.ReportError(-11, nullptr);
        (void)record.CaptureForRow(&source, 3);
        app.ReportError(-11, nullptr);
    });
    const auto lines = LogLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Unable to open second volume.img firmware file.");
    EXPECT_EQ(lines[1], "Unable to open hostlink.qfw firmware file.");
}

TEST_F(ReportErrorTest, SilentShowsNothingAndStillLogs) {
    WithApp(L"/silent " + LogOption(), [&](CKrUpdaterApp& app) {
        app.ReportError(-53, nullptr);
        app.ReportError(-11, nullptr);
    });
    EXPECT_TRUE(Boxes().empty());
    const auto lines = LogLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Unable to open  firmware file.") << "no row recorded: no file name";
}

TEST_F(ReportErrorTest, TheBoxSpeaksTheUsersLanguageAndTheLogEnglishWhenAsked) {
    m_env.Set("LC_ALL", "de_DE.UTF-8");
    std::wstring germanDetails;
    WithApp(L"/english " + LogOption() + L" english", [&](CKrUpdaterApp& app) {
        // The two markers show which language each side asked for: the box's details must end in
        // DE, the log's in EN, for one and the same error.
        app.m_resource->SetSystemErrorText(
            [](int, bool english) { return std::wstring(english ? L"EN" : L"DE"); });
        krtest::TestAccess::SetSystemError(*KrEngineErrors(app.m_engine.get()), 5);
        (void)app.m_resource->GetString(CKrResource::kIdSystemError, &germanDetails, 0);
        app.ReportError(-37, nullptr);
    });
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].details, germanDetails);
    EXPECT_TRUE(germanDetails.ends_with(L"DE"));
    const auto lines = LogLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("EN")) << lines[1];
}

TEST_F(ReportErrorTest, WorksBeforeTheCommandLineAndTheLogAndWithoutAnErrorRecord) {
    WithApp(L"", [&](CKrUpdaterApp& app) {
        app.m_cmdLine.reset();
        // Services are taken away step by step from within the running application. The logger and
        // the error record are also known to other services through plain pointers, so those are
        // cleared right after the objects are freed.
        app.m_logger.reset();
        app.m_engine->SetLogger(nullptr);
        krtest::TestAccess::ErrorRecord(*app.m_engine).reset();
        app.m_resource->SetErrorRecord(nullptr);
        app.ReportError(-23, nullptr);  // shown, since nothing asked for silence
        app.ReportError(-11, nullptr);
        app.m_engine.reset();
        app.ReportError(-25, nullptr);
    });
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    // Without a record the texts are still shown, with nothing where the sense code, the file name
    // or the system's text would stand.
    EXPECT_EQ(boxes[0].message, L"Unable to send scsi command.");
    EXPECT_EQ(boxes[0].details, L"Scsi sense code: ");
    EXPECT_EQ(boxes[1].message, L"Unable to open  firmware file.");
    EXPECT_EQ(boxes[2].message, L"Operating system reported error: ");
}

// --- the dialog template caption -------------------------------------------------------------

std::vector<uint8_t> Template(std::initializer_list<uint16_t> words) {
    // The zero bytes are the fixed header the parser steps over. The words follow with the low
    // byte first, so 'H' becomes 48 00 and 0xFFFF becomes FF FF.
    std::vector<uint8_t> bytes(18, 0);
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

TEST(DialogCaptionTest, TheCaptionFollowsTheMenuAndClassFields) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::wstring caption;
    };
    // A menu or class field that is 0 is absent, 0xFFFF means that one more word with a number
    // follows, and anything else is text up to a 0. A caption that runs off the end gives an empty
    // string and not the part that was read.
    const Case cases[] = {
        {"no menu, no class", Template({0, 0, 'H', 'i', 0}), L"Hi"},
        {"ordinal menu and class", Template({0xFFFF, 7, 0xFFFF, 9, 'A', 0}), L"A"},
        {"named menu and class", Template({'m', 0, 'c', 'l', 0, 'X', 'Y', 0}), L"XY"},
        {"empty caption", Template({0, 0, 0}), L""},
        {"caption runs off the end", Template({0, 0, 'H', 'i'}), L""},
        {"ordinal cut short", Template({0xFFFF}), L""},
        {"no fields at all", Template({}), L""},
        {"shorter than the header", std::vector<uint8_t>(17, 0), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KrParseDialogTemplateCaption(c.bytes), c.caption);
    }
    // Nothing here holds the system's hot-plug warning, so its closer ends at once.
    EXPECT_EQ(ReadDialogCaption(L"hotplug.dll", 330), L"");
}

TEST(InstanceNameTest, ProgramVendorAndProductJoinedWithoutSeparators) {
    CKrConfigInfo config;
    // The default configuration supplies the vendor and product. The result must match
    // kInstanceName, which the start-up tests use for the lock.
    EXPECT_EQ(CKrUpdaterApp::InstanceName(&config), "krvx-updaterMorvaneOrvix");
}

}  // namespace
