#include "Gdi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <commctrl.h>

RECT TScale::Rect(int x, int y, int w, int h) const {
    return RECT{(*this)(x), (*this)(y), (*this)(x + w), (*this)(y + h)};
}

int WindowDpi(HWND window) {
    // Windows 7 has no per-window DPI: found at run time, never linked.
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && window)
        if (const UINT dpi = getDpiForWindow(window))
            return int(dpi);
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

namespace {

int CALLBACK FoundFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

}  // namespace

bool FaceInstalled(const std::wstring& face) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(query.lfFaceName, face.c_str(), LF_FACESIZE);
    bool found = false;
    HDC screen = GetDC(nullptr);
    EnumFontFamiliesExW(screen, &query, FoundFace, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

const std::wstring& PickFace(TFace face) {
    // Microsoft YaHei UI from Windows 8, Microsoft YaHei on Windows 7, SimSun
    // everywhere in China; Noto Sans CJK SC is what Wine finds on Debian.
    static const std::array<const wchar_t*, 5> yaHei{L"Microsoft YaHei UI", L"Microsoft YaHei", L"SimSun",
                                                     L"Noto Sans CJK SC", L"WenQuanYi Micro Hei"};
    static const std::array<const wchar_t*, 5> song{L"SimSun", L"NSimSun", L"Microsoft YaHei",
                                                    L"Noto Sans CJK SC", L"WenQuanYi Micro Hei"};
    static std::map<TFace, std::wstring> picked;
    auto it = picked.find(face);
    if (it != picked.end())
        return it->second;
    std::wstring chosen = L"Tahoma";  // nothing with Chinese glyphs: at least the digits
    for (const wchar_t* name : face == TFace::fcSong ? song : yaHei)
        if (FaceInstalled(name)) {
            chosen = name;
            break;
        }
    return picked.emplace(face, chosen).first->second;
}

TFont::TFont(TFace face, int pixelSize, bool bold) : FPixelSize(pixelSize) {
    LOGFONTW lf{};
    lf.lfHeight = -pixelSize;  // the em size, as Qt's pixel size
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    // Grey antialiasing: an edge pixel blends the text with its ground only,
    // without ClearType's coloured fringes.
    lf.lfQuality = ANTIALIASED_QUALITY;
    lstrcpynW(lf.lfFaceName, PickFace(face).c_str(), LF_FACESIZE);
    FFont = CreateFontIndirectW(&lf);
}

TFont::~TFont() {
    if (FFont)
        DeleteObject(FFont);
}

TFont& TFont::operator=(TFont&& other) noexcept {
    if (this != &other) {
        if (FFont)
            DeleteObject(FFont);
        FFont = other.FFont;
        FPixelSize = other.FPixelSize;
        other.FFont = nullptr;
    }
    return *this;
}

int TextWidth(HFONT font, const std::wstring& text) {
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, font);
    SIZE size{};
    GetTextExtentPoint32W(screen, text.c_str(), int(text.size()), &size);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    return size.cx;
}

int WrappedHeight(HFONT font, const std::wstring& text, int width) {
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, font);
    RECT r{0, 0, width, 0};
    DrawTextW(screen, text.c_str(), int(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    return r.bottom - r.top;
}

HRGN RoundRegion(int width, int height, const TScale& scale) {
    // Built row by row, the same pixels as the Linux window's shape:
    // CreateRoundRectRgn stops one column and one row short of the rectangle
    // it is given (Wine, at least, does).
    const int left = 1, top = 1, right = width - 2, bottom = height - 2;
    const double r = scale(20) / 2.0;
    std::vector<RECT> rows;
    for (int y = top; y < bottom; ++y) {
        // Distance of the row's centre into the corner's ellipse, if it is in one.
        const double cy = y + 0.5 < top + r ? top + r : (y + 0.5 > bottom - r ? bottom - r : y + 0.5);
        const double dy = y + 0.5 - cy;
        int inset = 0;
        if (dy != 0) {
            const double half = std::sqrt(std::max(0.0, r * r - dy * dy));
            // The first pixel whose centre lies within the ellipse.
            inset = int(std::ceil(r - half - 0.5));
        }
        if (left + inset < right - inset)
            rows.push_back(RECT{left + inset, y, right - inset, y + 1});
    }
    std::vector<unsigned char> data(sizeof(RGNDATAHEADER) + rows.size() * sizeof(RECT));
    auto* header = reinterpret_cast<RGNDATAHEADER*>(data.data());
    *header = RGNDATAHEADER{sizeof(RGNDATAHEADER), RDH_RECTANGLES, DWORD(rows.size()),
                            DWORD(rows.size() * sizeof(RECT)), RECT{left, top, right, bottom}};
    std::copy(rows.begin(), rows.end(), reinterpret_cast<RECT*>(data.data() + sizeof(RGNDATAHEADER)));
    return ExtCreateRegion(nullptr, DWORD(data.size()), reinterpret_cast<const RGNDATA*>(data.data()));
}

void SetRoundRegion(HWND window, const TScale& scale) {
    RECT r;
    GetWindowRect(window, &r);
    // The window owns the region from here on.
    SetWindowRgn(window, RoundRegion(r.right - r.left, r.bottom - r.top, scale), TRUE);
}

int PercentOf(int parts, int total) {
    total = std::max(total, 1);
    return int(static_cast<long long>(std::clamp(parts, 0, total)) * 100 / total);
}

void DrawCentred(HDC dc, const RECT& r, const std::wstring& text, HFONT font, COLORREF color) {
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, color);
    RECT box = r;
    DrawTextW(dc, text.c_str(), int(text.size()), &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
}

void DrawButtonFocus(HDC dc, const RECT& r) {
    HPEN pen = CreatePen(PS_DOT, 1, RGB(255, 255, 255));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, r.left + 4, r.top + 4, r.right - 4, r.bottom - 4);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
}

void PaintProgressBar(HDC dc, const RECT& r, int parts, int total, HFONT font) {
    total = std::max(total, 1);
    parts = std::clamp(parts, 0, total);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &r, white);
    DeleteObject(white);
    const int filled = int(static_cast<long long>(r.right - r.left) * parts / total);
    const RECT fill{r.left, r.top, r.left + filled, r.bottom};
    HBRUSH green = CreateSolidBrush(Colors::BarFill);
    FillRect(dc, &fill, green);
    DeleteObject(green);
    DrawCentred(dc, r, std::to_wstring(PercentOf(parts, total)) + L"%", font, Colors::BarText);
}

namespace {

constexpr wchar_t HotProp[] = L"AutoUpdate.Hot";

LRESULT CALLBACK HotButtonProc(HWND button, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    switch (msg) {
    case WM_MOUSEMOVE:
        if (!GetPropW(button, HotProp)) {
            SetPropW(button, HotProp, reinterpret_cast<HANDLE>(1));
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
            TrackMouseEvent(&track);
            InvalidateRect(button, nullptr, FALSE);
        }
        break;
    case WM_MOUSELEAVE:
        RemovePropW(button, HotProp);
        InvalidateRect(button, nullptr, FALSE);
        break;
    case WM_GETDLGCODE:
        // Enter reaches the button, which clicks as on Space.
        if (lp && reinterpret_cast<const MSG*>(lp)->message == WM_KEYDOWN &&
            reinterpret_cast<const MSG*>(lp)->wParam == VK_RETURN)
            return DLGC_WANTMESSAGE | DLGC_BUTTON;
        break;
    case WM_KEYDOWN:
        if (wp == VK_RETURN) {
            if (!(lp & (1 << 30)))  // not a repeat
                SendMessageW(button, BM_CLICK, 0, 0);
            return 0;
        }
        break;
    case WM_NCDESTROY:
        RemovePropW(button, HotProp);
        RemoveWindowSubclass(button, HotButtonProc, 0);
        break;
    default: break;
    }
    return DefSubclassProc(button, msg, wp, lp);
}

}  // namespace

void TrackHotButton(HWND button) { SetWindowSubclass(button, HotButtonProc, 0, 0); }

bool ButtonHot(HWND button) { return GetPropW(button, HotProp) != nullptr; }

TButtonState ButtonStateOf(const DRAWITEMSTRUCT& item) {
    if (item.itemState & ODS_DISABLED)
        return TButtonState::bsDisabled;
    if (item.itemState & ODS_SELECTED)
        return TButtonState::bsDown;
    if (ButtonHot(item.hwndItem))
        return TButtonState::bsHot;
    return TButtonState::bsUp;
}
