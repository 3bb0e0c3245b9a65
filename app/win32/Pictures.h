#pragma once

// The windows' pictures, drawn with GDI at the size and DPI of their place:
// the same shapes and colours as on Linux. Button faces are drawn over what
// lies under the button, so their rounded corners show the window.

#include <windows.h>

#include "Gdi.h"

namespace Pictures {

void MainBackground(HDC dc, const RECT& r, const TScale& scale);  // 322 x 186
void CloseGlyph(HDC dc, const RECT& r, const TScale& scale);      // 30 x 30, centred
void CloseButton(HDC dc, const RECT& r, TButtonState state, const TScale& scale);   // 92 x 36
void DialogTitle(HDC dc, const RECT& r, const TScale& scale);     // 379 x 30
void OKButton(HDC dc, const RECT& r, TButtonState state, const TScale& scale);      // 112 x 36
void CancelButton(HDC dc, const RECT& r, TButtonState state, const TScale& scale);  // 112 x 36
// The program's icon at size x size pixels; the caller destroys it.
HICON AppIcon(int size);

}  // namespace Pictures
