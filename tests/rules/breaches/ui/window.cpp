// The dialog layer takes Qt and plat/, never the application or a backend.
#include <QWidget>

#include "app/updater_dlg.h"
#include "core/base.h"
#include "plat/linux/backends.h"
#include "plat/text.h"
#include "ui/dialog.h"
