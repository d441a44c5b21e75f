// The main dialog's rules that need no window: the status code of a stage of a drive-table row,
// the choice of the language box's entry, the device-mode text.
#include <gtest/gtest.h>

#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/updater.h"
#include "tests/support/test_access.h"

namespace {

TEST(MainDialogStageCodes, TheRowAndTheBootManagerOffset) {
    struct Case {
        int stage, index;
        uint8_t boot;
        int code;
    };
    const Case cases[] = {
        {7, 0, 2, 7},       {7, 3, 2, 10},
        {18, 5, 2, 23},     {29, 2, 2, 30},
        {29, 4, 2, 32},     {40, 3, 2, 42},
        {40, 3, 0, 44},     {56, 1, 2, 57},
        {56, 0x105, 2, 61}, {18, 0x1FF, 0, 18 + 0xFF},
        {3, 9, 2, 3},       {80, 1, 2, 80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KrIndexedStageCode(c.stage, c.index, c.boot), c.code)
            << c.stage << "/" << c.index << "/" << int(c.boot);
    }
}

TEST(MainDialogLanguageChoice, OptionExactlyElseTheUsersPrimaryLanguageLastMatchWins) {
    struct Case {
        std::vector<uint16_t> list;
        uint16_t option, user;
        int chosen;
    };
    const Case cases[] = {
        {{0x0407, 0x0409, 0x0809}, 0, 0x0409, 2},       // English twice: the last one
        {{0x0407, 0x0409, 0x0809}, 0, 0x0C09, 2},       // any English matches English
        {{0x0407, 0x0409, 0x0809}, 0x0409, 0x0407, 1},  // the option, exactly
        {{0x0407, 0x0409}, 0x0C09, 0x0409, -1},         // an option matches only exactly
        {{0x0411, 0x0412}, 0, 0x0409, -1},
        {{}, 0, 0x0409, -1},
        {{0x0409, 0x0000}, 0, 0x0409, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KrChooseLanguageEntry(c.list, c.option, c.user), c.chosen)
            << std::hex << c.option << " " << c.user;
    }
}

TEST(MainDialogDeviceMode, TheTextOfEveryMode) {
    CKrConfigInfo config;
    CKrUpdater engine(&config);
    const std::pair<int16_t, const wchar_t*> modes[] = {
        {kModeNone, L""},           {kModeRecovery, L"RCV"},   {kModeMtp, L"MTP"},
        {kModeHostlinkMsc, L"MSC"}, {kModeLimitedMsc, L"LIM"}, {kModeUpdaterMsc, L"UPD"},
        {kModeHid, L"HID"},
    };
    for (const auto& [mode, text] : modes) {
        krtest::TestAccess::SetMode(engine, mode);
        EXPECT_EQ(KrDeviceModeText(engine), text) << mode;
    }
}

}  // namespace
