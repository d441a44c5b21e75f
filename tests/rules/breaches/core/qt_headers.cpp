// Qt outside ui/, in every form an include can take.
#include <qwidget.h>
#include <QWidget>
#include <QtWidgets>
#include "QtCore/qobject.h"

// Named in a comment only: #include <QtGui>
const char* kText = "#include <QtGui>";
