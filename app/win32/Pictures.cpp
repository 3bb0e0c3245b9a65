#include "Pictures.h"

#include <algorithm>

namespace Pictures {

namespace {

constexpr COLORREF Accent = RGB(42, 111, 181);
constexpr COLORREF AccentLight = RGB(61, 143, 217);
constexpr COLORREF Line = RGB(183, 203, 227);

COLORREF Scaled(COLORREF c, double factor) {
    auto channel = [factor](int v) { return BYTE(std::clamp(int(v * factor + 0.5), 0, 255)); };
    return RGB(channel(GetRValue(c)), channel(GetGValue(c)), channel(GetBValue(c)));
}

COLORREF Tint(COLORREF c, TButtonState state) {
    switch (state) {
    case TButtonState::bsHot: return Scaled(c, 1.12);
    case TButtonState::bsDown: return Scaled(c, 1 / 1.18);
    case TButtonState::bsDisabled: return RGB(170, 174, 180);
    case TButtonState::bsUp: break;
    }
    return c;
}

COLORREF Lighter(COLORREF c, double factor) { return Scaled(c, factor); }

void FillVertical(HDC dc, const RECT& r, COLORREF top, COLORREF bottom) {
    TRIVERTEX v[2] = {
        {r.left, r.top, COLOR16(GetRValue(top) << 8), COLOR16(GetGValue(top) << 8), COLOR16(GetBValue(top) << 8), 0},
        {r.right, r.bottom, COLOR16(GetRValue(bottom) << 8), COLOR16(GetGValue(bottom) << 8),
         COLOR16(GetBValue(bottom) << 8), 0}};
    GRADIENT_RECT g{0, 1};
    GradientFill(dc, v, 2, &g, 1, GRADIENT_FILL_RECT_V);
}

void FillSolid(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH brush = CreateSolidBrush(c);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void HLine(HDC dc, int left, int right, int y, int width, COLORREF c) {
    FillSolid(dc, RECT{left, y, right, y + width}, c);
}

// A title bar: light towards the top, an accent strip above, a line below.
void TitleBar(HDC dc, const RECT& r, COLORREF top, int strip, const TScale& scale) {
    FillVertical(dc, r, top, RGB(214, 228, 245));
    HLine(dc, r.left, r.right, r.top, scale(strip), Accent);
    HLine(dc, r.left, r.right, r.bottom - scale(1), scale(1), Line);
}

// The rounded face, clipped to its shape: outside it the ground stays.
void ButtonFace(HDC dc, const RECT& r, COLORREF top, COLORREF bottom, const TScale& scale) {
    const int d = scale(10);
    HRGN shape = CreateRoundRectRgn(r.left, r.top, r.right + 1, r.bottom + 1, d, d);
    // Clipping regions are in device pixels: the face may be drawn through a
    // moved origin (into a picture of the whole window).
    POINT origin{};
    GetViewportOrgEx(dc, &origin);
    OffsetRgn(shape, origin.x, origin.y);
    const int saved = SaveDC(dc);
    ExtSelectClipRgn(dc, shape, RGN_AND);
    OffsetRgn(shape, -origin.x, -origin.y);
    FillVertical(dc, r, top, bottom);
    RestoreDC(dc, saved);
    HBRUSH edge = CreateSolidBrush(Scaled(bottom, 1 / 1.2));
    FrameRgn(dc, shape, edge, std::max(1, scale(1)), std::max(1, scale(1)));
    DeleteObject(edge);
    DeleteObject(shape);
}

void Stroke(HDC dc, const POINT* points, int count, int width, COLORREF c) {
    LOGBRUSH lb{BS_SOLID, c, 0};
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND, DWORD(width), &lb, 0, nullptr);
    HGDIOBJ old = SelectObject(dc, pen);
    Polyline(dc, points, count);
    SelectObject(dc, old);
    DeleteObject(pen);
}

void DialogButton(HDC dc, const RECT& r, COLORREF base, TButtonState state, bool tick, const TScale& s) {
    const COLORREF c = Tint(base, state);
    ButtonFace(dc, r, Lighter(c, 1.15), c, s);
    // The caption begins with spaces that leave room for this mark.
    const int ox = r.left + s(27), oy = r.top + (r.bottom - r.top - s(12)) / 2;
    auto at = [&](int x, int y) { return POINT{ox + s(x), oy + s(y)}; };
    const int width = std::max(2, s(2));
    if (tick) {
        const POINT mark[] = {at(0, 6), at(4, 10), at(12, 1)};
        Stroke(dc, mark, 3, width, RGB(255, 255, 255));
    } else {
        const POINT a[] = {at(1, 1), at(11, 11)};
        const POINT b[] = {at(11, 1), at(1, 11)};
        Stroke(dc, a, 2, width, RGB(255, 255, 255));
        Stroke(dc, b, 2, width, RGB(255, 255, 255));
    }
}

}  // namespace

void MainBackground(HDC dc, const RECT& r, const TScale& s) {
    // A little darker than white, so that the white progress bar stands out.
    FillVertical(dc, r, RGB(244, 247, 251), RGB(228, 235, 244));
    TitleBar(dc, RECT{r.left, r.top, r.right, r.top + s(45)}, RGB(232, 240, 250), 3, s);
    HBRUSH line = CreateSolidBrush(Line);
    FrameRect(dc, &r, line);
    DeleteObject(line);
}

void CloseGlyph(HDC dc, const RECT& r, const TScale& s) {
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const POINT a[] = {{cx - s(5), cy - s(5)}, {cx + s(5), cy + s(5)}};
    const POINT b[] = {{cx + s(5), cy - s(5)}, {cx - s(5), cy + s(5)}};
    Stroke(dc, a, 2, std::max(2, s(2)), RGB(90, 107, 127));
    Stroke(dc, b, 2, std::max(2, s(2)), RGB(90, 107, 127));
}

void CloseButton(HDC dc, const RECT& r, TButtonState state, const TScale& s) {
    ButtonFace(dc, r, Tint(AccentLight, state), Tint(Accent, state), s);
}

void DialogTitle(HDC dc, const RECT& r, const TScale& s) { TitleBar(dc, r, RGB(236, 243, 251), 2, s); }

void OKButton(HDC dc, const RECT& r, TButtonState state, const TScale& s) {
    DialogButton(dc, r, Accent, state, true, s);
}

void CancelButton(HDC dc, const RECT& r, TButtonState state, const TScale& s) {
    DialogButton(dc, r, RGB(122, 134, 148), state, false, s);
}

HICON AppIcon(int size) {
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = size;
    h.bV5Height = -size;
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00FF0000;
    h.bV5GreenMask = 0x0000FF00;
    h.bV5BlueMask = 0x000000FF;
    h.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, color);
    const TScale s{96 * size / 32};
    const RECT face{s(1), s(1), size - s(1), size - s(1)};
    FillSolid(dc, RECT{0, 0, size, size}, RGB(0, 0, 0));
    ButtonFace(dc, face, AccentLight, Accent, s);
    // A downward arrow onto a tray: fetch and install.
    const int w = std::max(2, s(3));
    const POINT stem[] = {{s(16), s(7)}, {s(16), s(19)}};
    const POINT head[] = {{s(10), s(14)}, {s(16), s(20)}, {s(22), s(14)}};
    const POINT tray[] = {{s(9), s(25)}, {s(23), s(25)}};
    Stroke(dc, stem, 2, w, RGB(255, 255, 255));
    Stroke(dc, head, 3, w, RGB(255, 255, 255));
    Stroke(dc, tray, 2, w, RGB(255, 255, 255));
    SelectObject(dc, old);
    DeleteDC(dc);
    // Opaque inside the rounded face, clear around it.
    auto* px = static_cast<DWORD*>(bits);
    HRGN shape = CreateRoundRectRgn(face.left, face.top, face.right + 1, face.bottom + 1, s(10), s(10));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            px[y * size + x] = PtInRegion(shape, x, y) ? (px[y * size + x] | 0xFF000000) : 0;
    DeleteObject(shape);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

}  // namespace Pictures
