#pragma once

// For the runs without a display, the demo's and the window tests': the
// windows as they would appear on a screen.

#include <QImage>

class QWidget;

// window drawn as it appears, outside its clipping shape transparent.
QImage RenderWindow(QWidget& window);

// A platform without a screen cannot give a window a shape, and Qt's
// offscreen plugin says so on the terminal each time a shaped window is
// shown (there is no public way to ask it first). Drops just that message.
void IgnoreMissingWindowShapes();
