// krvx-updater: the firmware updater for Morvane Orvix players.
//
// Exit status: 0 when no update failed (also after "/?" and when another instance was brought
// to the front); else the low 8 bits of the error code of the last failed update, or of the
// refused start-up (a status of 0 would read as success, so such a code gives 255); 128 + the
// signal's number for a run asked to update (-silent, -autostart, -autoall) that SIGINT, SIGTERM
// or SIGHUP ended before any update ran, and for any run a signal had to end at once.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/backend_selection.h"
#include "app/cmd_line.h"
#include "app/recovery_driver.h"
#include "app/updater_app.h"
#include "core/error_codes.h"
#include "plat/environment.h"
#include "plat/linux/program_folders.h"
#include "plat/linux/signal_watcher.h"
#include "plat/privileges.h"
#include "ui/application.h"

namespace {

// Said when the program was given rights above its user's: it would run the user's plugins,
// themes and input methods with them.
constexpr const char* kRaisedRightsRefusal =
    "krvx-updater: refused: started with rights above its user's (a set-id program or file "
    "capabilities) without being root. A desktop program loads plugins from its user's "
    "environment, so it runs with root's rights only as root: start it with "
    "\"sudo krvx-updater\" from a terminal or \"pkexec krvx-updater\" on the desktop.\n";

// Under the simulated player the recovery-access rule goes into the player's folder, never
// into the system's rules, and udev is not asked to reload.
void UseSimulatedRulesFolder() {
    // A link in its place must not take the rule anywhere else: then there is no folder to
    // install into at all (an empty one).
    (void)KrSetDriverTarget(  // the target it replaces is the system's, not used here
        KrDriverTarget{plat::lnx::SimulatedRulesFolder(plat::SimulatedPlayerFolder()), [] {}});
}

// The folder of the single-instance lock: the machine's under /run, unless KRVX_INSTANCE_DIR
// names another (test runs side by side; it must be just as private).
KrStartupEnvironment Environment(bool noDisplay) {
    KrStartupEnvironment environment;
    environment.noDisplay = noDisplay;
    if (std::string folder = plat::InstanceFolder(); !folder.empty()) {
        environment.instanceFolder = folder;
    }
    environment.watchSignals = &plat::lnx::WatchTerminationSignals;
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before Qt or anything else reads a plugin path or the environment.
    if (plat::HasRaisedRightsWithoutRoot(plat::CurrentProcessRights())) {
        // Ended here and now: not even the libraries' exit handlers run with the raised rights.
        std::fputs(kRaisedRightsRefusal, stderr);
        std::fflush(stderr);
        std::_Exit(KrExitStatus(kErrNotAdministrator));
    }

    // Before any thread starts, so that every thread inherits it: a termination signal must
    // reach the program's watcher, never end the process in the middle of an update.
    // It fails only for a bad signal set, which this fixed one is not.
    (void)plat::lnx::BlockTerminationSignals();

    // Qt's runtime folder: sudo and pkexec pass none on, and one Qt does not accept makes it
    // warn on every start. Set before any thread runs (it changes the environment).
    if (plat::IsAdministrator()) {
        // Without it Qt only warns.
        (void)plat::lnx::UseRuntimeFolderInInstanceFolder(plat::InstanceFolder());
    }

    // The arguments as typed, before the windowing system takes any of its own out of argv.
    const std::wstring commandLine = KrJoinCommandLine(argc, argv);

    app::BackendSelection backends;
    if (!backends.Error().empty()) {
        std::fprintf(stderr, "krvx-updater: %s\n", backends.Error().c_str());
    }
    if (backends.IsSimulated()) {
        UseSimulatedRulesFolder();
    }

    const bool noDisplay = ui::SelectPlatform();
    ui::Application application(argc, argv);
    int status = 0;
    {
        CKrUpdaterApp updater(commandLine, Environment(noDisplay));
        (void)updater.InitInstance();  // what it ends with is ExitInstance's status
        status = KrExitStatus(updater.ExitInstance());
    }
    return status;
}
