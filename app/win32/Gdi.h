#pragma once

// What the two windows share: sizes scaled to the monitor's DPI, fonts that
// have the Chinese glyphs, the rounded window shape, and the two drawn
// controls (the bar that prints its percentage, the bitmap-style button).

#include <string>
#include <vector>

#include <windows.h>

// Layout is written in pixels at 96 DPI and scaled to the window's DPI.
struct TScale {
    int Dpi = 96;
    int operator()(int v) const { return MulDiv(v, Dpi, 96); }
    RECT Rect(int x, int y, int w, int h) const;
};

// The window's DPI (per monitor where Windows knows it, Windows 8.1 and
// later), else the screen's.
int WindowDpi(HWND window);

// GDI never falls back to a face that has the glyphs: asked for a missing
// face it draws Chinese as empty boxes. So the face is chosen among the
// installed ones, in order of preference.
enum class TFace { fcYaHei, fcSong };
const std::wstring& PickFace(TFace face);
bool FaceInstalled(const std::wstring& face);

// An owned GDI font.
class TFont {
public:
    TFont() = default;
    TFont(TFace face, int pixelSize, bool bold = false);
    ~TFont();
    TFont(TFont&& other) noexcept : FFont(other.FFont), FPixelSize(other.FPixelSize) { other.FFont = nullptr; }
    TFont& operator=(TFont&& other) noexcept;
    HFONT Handle() const { return FFont; }
    int PixelSize() const { return FPixelSize; }

private:
    HFONT FFont = nullptr;
    int FPixelSize = 0;
};

// Width of text in font, in pixels.
int TextWidth(HFONT font, const std::wstring& text);
// Height text takes wrapped to width.
int WrappedHeight(HFONT font, const std::wstring& text, int width);

// A text as a window draws it: what, in which font, in how much room.
struct TShownText {
    const char* Name;  // the control's name
    std::wstring Text;
    HFONT Font;
    int Room;          // pixels of width for the text
};

// The rounded rectangle between (1, 1) and (width - 2, height - 2), right and
// bottom exclusive, corners a 20 x 20 ellipse (scaled).
HRGN RoundRegion(int width, int height, const TScale& scale);
void SetRoundRegion(HWND window, const TScale& scale);

// Colours of the drawn controls.
namespace Colors {
constexpr COLORREF BarFill = RGB(130, 200, 130);
constexpr COLORREF BarText = RGB(0, 100, 0);  // reads the same over the fill as beside it
constexpr COLORREF HintGrey = RGB(102, 102, 102);
constexpr COLORREF HintRed = RGB(255, 0, 0);
constexpr COLORREF DisabledCaption = RGB(160, 160, 160);
}  // namespace Colors

// Progress in parts of a total, "n%" across it.
void PaintProgressBar(HDC dc, const RECT& r, int parts, int total, HFONT font);
int PercentOf(int parts, int total);

// A button drawn as one bitmap per state with its caption on top.
enum class TButtonState { bsUp, bsHot, bsDown, bsDisabled };

// Turns a BS_OWNERDRAW button into one that knows when the mouse is over it
// (hot) and that clicks on Enter as on Space.
void TrackHotButton(HWND button);
bool ButtonHot(HWND button);
// The state a DRAWITEMSTRUCT and the tracking above give.
TButtonState ButtonStateOf(const DRAWITEMSTRUCT& item);

// Draws text centred in r in color.
void DrawCentred(HDC dc, const RECT& r, const std::wstring& text, HFONT font, COLORREF color);
// The dotted white frame inside a focused button's face r.
void DrawButtonFocus(HDC dc, const RECT& r);
