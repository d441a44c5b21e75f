/*
 * Exercises the update engine by setting it up directly, with no device attached. Where a public
 * method would need real hardware, krtest::TestAccess reaches into the engine to set its mode,
 * read its pointers or plant device objects. Recorders for log and progress calls, and device
 * classes that note their own destruction, turn what the engine does into lists the tests can
 * compare. Much of what is checked is ownership and lifetime: which services are borrowed, what
 * the engine deletes, and in which order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "core/hid_device.h"
#include "core/recovery_dev.h"
#include "core/updater.h"
#include "plat/event.h"
#include "tests/support/recording_logger.h"
#include "tests/support/recording_progress.h"
#include "tests/support/test_access.h"

namespace {

// One engine is moved through the modes and asked the whole set of predicates each time, so an
// answer left over from the previous mode would show as a mismatch.
TEST(CKrUpdaterTest, PredicatesOverEveryMode) {
    struct Case {
        int16_t mode;
        const wchar_t* label;
        // recovery, mtp, hostlink, limited, updater, hid, mtpOrLimited, connected
        std::vector<int> answers;
    };
    // The answers follow the order in which the predicates are called below; a new column has to
    // be added at the same position in both places. The limited mode, for example, answers 1 to
    // its own predicate, to the combined one and to connected.
    const std::vector<Case> cases = {
        {kModeNone, L"", {0, 0, 0, 0, 0, 0, 0, 0}},
        {kModeRecovery, L"RCV", {1, 0, 0, 0, 0, 0, 0, 0}},
        {kModeMtp, L"MTP", {0, 1, 0, 0, 0, 0, 1, 1}},
        {kModeHostlinkMsc, L"MSC", {0, 0, 1, 0, 0, 0, 0, 1}},
        {kModeLimitedMsc, L"LIM", {0, 0, 0, 1, 0, 0, 1, 1}},
        {kModeUpdaterMsc, L"UPD", {0, 0, 0, 0, 1, 0, 0, 1}},
        {kModeHid, L"HID", {0, 0, 0, 0, 0, 1, 0, 1}},  // HID counts as connected, RCV does not
    };
    CKrConfigInfo cfg;
    CKrUpdater engine(&cfg);
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        krtest::TestAccess::SetMode(engine, c.mode);
        const std::vector<int> answers = {
            engine.IsRecoveryClassMode(),   engine.IsMtpMode(),         engine.IsHostlinkMscMode(),
            engine.IsLimitedMscMode(),      engine.IsUpdaterMscMode(),  engine.IsHidMode(),
            engine.IsMtpOrLimitedMscMode(), engine.IsDeviceConnected(),
        };
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(engine.GetMode(), c.mode);
        EXPECT_STREQ(KrDeviceModeLabel(c.mode), c.label);
    }
    // Values outside the table give an empty string, not a null pointer, so callers can print the
    // label without a check.
    EXPECT_STREQ(KrDeviceModeLabel(7), L"");
    EXPECT_STREQ(KrDeviceModeLabel(-1), L"");
}

// Sets the locale variables for one test and puts them back afterwards.
class LocaleEnv {
public:
    // Clears the variables after saving them, so a test starts from no locale at all whatever the
    // machine has set.
    LocaleEnv() {
        for (const char* v : kVars) {
            const char* value = std::getenv(v);
            // An unset variable is kept as nullopt and not as an empty string, because the
            // destructor has to tell the two apart: one is unset again, the other is set to an
            // empty value.
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v);
        }
    }
    // Restores by index: m_saved[i] belongs to kVars[i], since the constructor filled it in that
    // order.
    ~LocaleEnv() {
        for (size_t i = 0; i < m_saved.size(); ++i) {
            if (m_saved[i]) {
                setenv(kVars[i], m_saved[i]->c_str(), 1);
            } else {
                unsetenv(kVars[i]);
            }
        }
    }

private:
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they have to be cleared too for a
    // test's own LANG to count.
    static constexpr const char* kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> m_saved;
};

TEST(CKrUpdaterTest, ANewEngine) {
    // Must come before the setenv below. Built later, it would save de_DE as the old value and
    // leave it behind for the tests that follow.
    LocaleEnv env;
    setenv("LANG", "de_DE.UTF-8", 1);
    CKrConfigInfo cfg;
    CKrUpdater engine(&cfg);
    EXPECT_EQ(engine.GetName(), "CKrUpdater");
    EXPECT_EQ(engine.GetLastError(), 0);
    EXPECT_EQ(engine.GetMode(), kModeNone);
    EXPECT_FALSE(engine.IsDeviceConnected());
    EXPECT_EQ(engine.GetConfigInfo(), &cfg);
    // 0x0407 is the Windows language identifier for German (Germany), matching the LANG set above.
    EXPECT_EQ(engine.GetLanguageId(), 0x0407);  // the user's default language
    engine.SetLanguageId(0x040C);
    EXPECT_EQ(engine.GetLanguageId(), 0x040C);
    EXPECT_EQ(KrEngineOptions(&engine), nullptr);
    EXPECT_EQ(KrEngineResource(&engine), nullptr);
    EXPECT_EQ(KrEngineLogger(&engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::MscDev(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::MtpDev(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::RecoveryDev(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::HidDev(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::ImageComponentVersions(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::ImageProductVersion(engine).ToString(), L"000.000.000");
    EXPECT_EQ(krtest::TestAccess::ImageProductVersion(engine).GetName(), "CKrVersionInfo");
    ASSERT_NE(KrEngineErrors(&engine), nullptr);
    // 255 is the row reported before any error has been recorded.
    EXPECT_EQ(KrEngineErrors(&engine)->GetDriveTableRow(), 255);
    EXPECT_EQ(KrEngineCancelEvent(&engine), nullptr);
    // A progress interface is always there to call, even before a window exists.
    ASSERT_NE(krtest::TestAccess::Progress(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::Progress(engine)->StepStage(1), 1);
}

TEST(CKrUpdaterTest, CancelIsTheCancelEventOnlyAndNoEventIsNotCancelled) {
    CKrConfigInfo cfg;
    CKrUpdater engine(&cfg);
    EXPECT_FALSE(engine.IsCancelRequested());  // no window, no event: the update runs

    auto stop = std::make_shared<plat::Event>(true, false);
    // The engine shares ownership of the event through the shared_ptr, which the end of this test
    // relies on.
    engine.SetCancelEvent(stop);
    EXPECT_FALSE(engine.IsCancelRequested());
    stop->Set();
    EXPECT_TRUE(engine.IsCancelRequested());
    EXPECT_TRUE(engine.IsCancelRequested());  // asking does not use it up
    stop->Reset();
    EXPECT_FALSE(engine.IsCancelRequested());

    // The dialog letting go of its event cannot leave the engine with a dangling one.
    stop->Set();
    // Drops the test's reference while the event is set. The engine still answers true, so it
    // reads an event it keeps alive itself.
    stop.reset();
    EXPECT_TRUE(engine.IsCancelRequested());
    engine.SetCancelEvent(nullptr);
    EXPECT_FALSE(engine.IsCancelRequested());
}

TEST(CKrUpdaterTest, ServicesAreReachedAsSetAndANullProgressReportsNowhere) {
    CKrConfigInfo cfg;
    CKrUpdater engine(&cfg);
    krtest::RecordingLogger log;
    engine.Log(L"before a log exists");  // nothing to write to, nothing breaks
    engine.SetLogger(&log);
    engine.Log(L"one line");
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"one line"});

    CKrBaseToCmdLineProcessor cmdLine;
    engine.SetCmdLineProcessor(&cmdLine);
    EXPECT_EQ(KrEngineOptions(&engine), &cmdLine);

    krtest::RecordingProgress progress;
    engine.SetProgress(&progress);
    krtest::TestAccess::Progress(engine)->SetStage(77, 10);
    EXPECT_EQ(progress.Calls(), (std::vector<krtest::ProgressCall>{{"SetStage", 77, 10}}));
    // Null does not clear the pointer but swaps in a progress object that swallows calls, so
    // engine code can report without checking for null.
    engine.SetProgress(nullptr);
    ASSERT_NE(krtest::TestAccess::Progress(engine), nullptr);
    krtest::TestAccess::Progress(engine)->SetStage(4, 1);
    // Still the single call from before: the second SetStage did not reach the recorder that was
    // replaced.
    EXPECT_EQ(progress.Calls().size(), 1u);
}

// The KrEngine accessors accept a null engine and then return null, and they hand out the same
// pointers that were set, not copies.
TEST(CKrUpdaterTest, EngineServicesAreTheEnginesOwnAndNoneWithoutAnEngine) {
    EXPECT_EQ(KrEngineConfig(nullptr), nullptr);
    EXPECT_EQ(KrEngineOptions(nullptr), nullptr);
    EXPECT_EQ(KrEngineLogger(nullptr), nullptr);
    EXPECT_EQ(KrEngineCancelEvent(nullptr), nullptr);

    CKrConfigInfo cfg;
    CKrUpdater engine(&cfg);
    EXPECT_EQ(KrEngineConfig(&engine), &cfg);
    EXPECT_EQ(KrEngineOptions(&engine), nullptr);  // nothing set yet: none of them
    EXPECT_EQ(KrEngineLogger(&engine), nullptr);
    EXPECT_EQ(KrEngineCancelEvent(&engine), nullptr);

    CKrBaseToCmdLineProcessor cmdLine;
    krtest::RecordingLogger log;
    auto stop = std::make_shared<plat::Event>(true, false);
    engine.SetCmdLineProcessor(&cmdLine);
    engine.SetLogger(&log);
    engine.SetCancelEvent(stop);
    EXPECT_EQ(KrEngineOptions(&engine), &cmdLine);
    EXPECT_EQ(KrEngineLogger(&engine), &log);
    EXPECT_EQ(KrEngineCancelEvent(&engine), stop.get());
    engine.SetCancelEvent(nullptr);
    EXPECT_EQ(KrEngineCancelEvent(&engine), nullptr);
}

// Devices that report into the engine's error record and its log while they are destroyed,
// as a device closing its handles may.
template <typename Device>
class ReportingDevice : public Device {
public:
    // The owner is passed on to the device base, and the list is borrowed from the test.
    ReportingDevice(CKrUpdater* owner, std::string name, std::vector<std::string>* destroyed)
        : Device(owner, std::move(name)), m_destroyed(destroyed) {}
    // Runs before the base class destructor, so GetUpdater and GetName still work here.
    ~ReportingDevice() override {
        CKrUpdater* engine = this->GetUpdater();
        // If the error record were already gone, the suffix would make the entry differ from the
        // expected name, so a wrong order of destruction shows up as a failed comparison.
        m_destroyed->push_back(this->GetName() +
                               (KrEngineErrors(engine) ? "" : " without a record"));
        if (KrEngineErrors(engine)) {
            (void)KrEngineErrors(engine)->Capture(this);
        }
        engine->Log(L"closed");
    }

private:
    // Not owned; it has to outlive the device, so tests declare the list before the engine.
    std::vector<std::string>* m_destroyed;
};

TEST(CKrUpdaterTest, DevicesGoBeforeTheErrorRecord) {
    CKrConfigInfo cfg;
    krtest::RecordingLogger log;
    std::vector<std::string> destroyed;
    {
        // The inner block ends the engine's life while the log and the list still exist, because
        // the devices write to both from their destructors.
        CKrUpdater engine(&cfg);
        engine.SetLogger(&log);
        // The engine takes ownership of the raw pointer and deletes the device itself.
        krtest::TestAccess::RecoveryDev(engine) =
            new ReportingDevice<CKrRecoveryDev>(&engine, "CKrRecoveryDev", &destroyed);
        krtest::TestAccess::HidDev(engine) =
            new ReportingDevice<CKrHidDevice>(&engine, "CKrHidDevice", &destroyed);
        krtest::TestAccess::ImageComponentVersions(engine) = new CKrVersionInfoPtrArray(3);
        // The mode names one device but both pointers are set, and both are expected to go:
        // release follows the pointers, not the mode.
        krtest::TestAccess::SetMode(engine, kModeHid);
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"CKrRecoveryDev", "CKrHidDevice"}));
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"closed", L"closed"}));
}

TEST(CKrUpdaterTest, CloseAllDevicesDeletesEachOnceAndReturnsToModeNone) {
    CKrConfigInfo cfg;
    std::vector<std::string> destroyed;
    CKrUpdater engine(&cfg);
    krtest::TestAccess::RecoveryDev(engine) =
        new ReportingDevice<CKrRecoveryDev>(&engine, "CKrRecoveryDev", &destroyed);
    krtest::TestAccess::HidDev(engine) =
        new ReportingDevice<CKrHidDevice>(&engine, "CKrHidDevice", &destroyed);
    krtest::TestAccess::SetMode(engine, kModeRecovery);
    engine.CloseAllDevices();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"CKrRecoveryDev", "CKrHidDevice"}));
    EXPECT_EQ(krtest::TestAccess::RecoveryDev(engine), nullptr);
    EXPECT_EQ(krtest::TestAccess::HidDev(engine), nullptr);
    EXPECT_EQ(engine.GetMode(), kModeNone);
    // The HID device is destroyed last, so its Capture is the one left in the record. The record
    // itself survives CloseAllDevices.
    EXPECT_EQ(KrEngineErrors(&engine)->GetClassName(), "CKrHidDevice");
    // Works because the first call set the pointers to null; a pointer left behind would be
    // deleted twice.
    engine.CloseAllDevices();  // nothing left to delete
    EXPECT_EQ(destroyed.size(), 2u);
}

}  // namespace
