// The window tests look at the widgets ui/ builds: Qt is theirs too, no breach.
#include <QWidget>
