// The core includes its own folder and plat/'s interfaces, nothing else.
#include "core/base.h"
#include "plat/clock.h"

#include "app/logger.h"
#include "plat/linux/backends.h"
#include "sim/sim_world.h"
#include "ui/dialog.h"
