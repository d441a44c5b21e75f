// The main dialog's layout: the configuration's, replaced by a bound value that names one, then
// by the layout options.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/cmd_line.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "core/config_info.h"
#include "core/fw_component.h"
#include "plat/registry.h"
#include "plat/resources.h"

namespace {

TEST(MainDialogStyle, ConfigurationThenBoundValueThenOptions) {
    struct Case {
        const char* name;
        // Read as a little-endian number: {3, 0, 0, 0} is 3, while {1, 0, 0, 1} is 0x01000001,
        // which names no layout and leaves the configuration's 2. With nullopt nothing is bound.
        std::optional<std::vector<uint8_t>> bound;  // resource 156
        const wchar_t* commandLine;
        int style;
    };
    const Case cases[] = {
        {"configuration", std::nullopt, L"", 2},
        {"bound 0 keeps the configuration's", std::vector<uint8_t>{0, 0, 0, 0}, L"", 2},
        {"bound small", std::vector<uint8_t>{1, 0, 0, 0}, L"", 1},
        {"bound advanced", std::vector<uint8_t>{3, 0, 0, 0}, L"", 3},
        {"bound value naming no layout", std::vector<uint8_t>{7, 0, 0, 0}, L"", 2},
        {"bound value with a high byte", std::vector<uint8_t>{1, 0, 0, 1}, L"", 2},
        {"bound value too short", std::vector<uint8_t>{3}, L"", 2},
        {"min over a bound advanced", std::vector<uint8_t>{3, 0, 0, 0}, L"/min", 1},
        {"std over a bound small", std::vector<uint8_t>{1, 0, 0, 0}, L"-std", 2},
        {"adv", std::nullopt, L"/ADV", 3},
    };
    for (const Case& c : cases) {
        if (c.bound) {
            plat::CurrentResources().Add(kResInfoType, kResInfoDialogStyle, kLangInvariant,
                                         *c.bound);
        }
        {
            CKrUpdaterApp app(L"");
            // ChooseDialogStyle needs the configuration and the options, which are set by hand
            // here because InitInstance is not run. The configuration comes first because the
            // option processor is handed a pointer to it.
            app.m_config = std::make_unique<CKrConfigInfo>();
            app.m_cmdLine =
                std::make_unique<CKrCmdLineProcessor>(c.commandLine, app.m_config.get());
            app.ChooseDialogStyle();
            EXPECT_EQ(app.m_dialogStyle, c.style) << c.name;
        }
        // The resources outlive the row, so the value is taken out again, or the next row would
        // see it. This also runs for rows that bound nothing.
        plat::CurrentResources().Remove(kResInfoType, kResInfoDialogStyle, kLangInvariant);
    }
    plat::CurrentRegistry().ResetToDefaults();
}

}  // namespace
