#pragma once

// For the runs without a display, the demo's and the window tests': the
// windows as they would appear on a screen.

#include <QImage>

#include "Controls.h"

class QWidget;

// window drawn as it appears, outside its clipping shape transparent.
QImage RenderWindow(QWidget& window);
