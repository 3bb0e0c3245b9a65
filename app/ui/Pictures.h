#pragma once

// The windows' pictures, drawn in code at the sizes their controls have;
// the buttons' with an alpha channel for their rounded corners.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "Controls.h"

namespace Pictures {

QPixmap MainBackground();   // 322 x 186
QPixmap CloseGlyph();       // 30 x 30
QPixmap CloseButton(TBitmapButton::TState state);  // 92 x 36
QPixmap DialogTitle();      // 379 x 30
QPixmap OKButton(TBitmapButton::TState state);     // 112 x 36
QPixmap CancelButton(TBitmapButton::TState state); // 112 x 36
QIcon AppIcon();

}  // namespace Pictures
