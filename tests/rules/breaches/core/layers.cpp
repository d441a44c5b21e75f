// The core includes its own folder and plat/'s interfaces, nothing else.
#include "core/base.h"
#include "plat/clock.h"

#include <app/updater_app.h>
#include "app/logger.h"
#include "plat/linux/backends.h"
#include "sim/sim_world.h"
#include "ui/dialog.h"

// Climbing out of the folder reaches the same files.
#include "../plat/linux/backends.h"
#include "./../sim/msc_player.h"

// Beside the including file first, as the compiler looks: core/drive.h, no breach.
#include "drive.h"
