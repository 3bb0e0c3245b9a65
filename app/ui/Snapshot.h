#pragma once

// Window pictures: for the tests' review images and for runs without a
// display, where AUTOUPDATE_SCREENSHOTS names a folder that receives
// window-<n>-<phase>.png at each phase.

#include <QString>

class QWidget;

// Renders window as it would appear, outside its clipping shape transparent.
bool SaveWindowImage(QWidget& window, const QString& fileName);

void SnapshotIfAsked(QWidget& window, const char* phase);
