/*
 * Runs the frameless progress window on the plain Win32 API, painting everything but the close
 * button and the tool tip from the form's own fields. The setters change those fields and repaint,
 * while events go out through callbacks such as OnFormShow, OnRunTimer and OnQuit. Show runs
 * OnFormShow before the window first appears, StartRunTimer leads to a single OnRunTimer call, and
 * errors from either end in the failure display. The ways to end the program meet in Quit, where
 * the first exit code stands.
 */
#include "FormMain.h"

#include <algorithm>
#include <exception>

#include <commctrl.h>

#include "Boxes.h"
#include "Pictures.h"
#include "Wide.h"

namespace {

constexpr wchar_t ClassName[] = L"TFormMain";
constexpr wchar_t AppTitle[] = L"考试机更新程序";
constexpr int HintFontSize = 16;
constexpr UINT_PTR RunTimerId = 1;
constexpr int CloseButtonId = 100;

// phDone leaves the switch and shares the last return with any value outside the enumeration.
const char* PhaseName(TUpdatePhase phase) {
    switch (phase) {
    case TUpdatePhase::phDownload: return "download";
    case TUpdatePhase::phInstall: return "install";
    case TUpdatePhase::phLaunch: return "launch";
    case TUpdatePhase::phDone: break;
    }
    return "done";
}

// The static local runs the registration on the first call alone, so a second form in the same
// process does not register the class again.
void RegisterClassOnce() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // With this style the second press of a double click arrives as WM_LBUTTONDBLCLK, not as
        // another WM_LBUTTONDOWN.
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = DefWindowProcW;  // replaced per window below
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = ClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

void FillButtonFace(HDC dc, const RECT& r) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
}

}  // namespace

void ShowErrorBox(HWND owner, const std::string& text) {
    ChineseMessageBox(owner, W(text), AppTitle, MB_OK | MB_ICONERROR);
}

TFormMain::TFormMain() {
    RegisterClassOnce();
    // FWindow is read when an error is shown, not now, so the handler can be set before the window
    // exists.
    OnError = [this](const std::string& text) { ShowErrorBox(FWindow, text); };
    // Created hidden, so that Show decides whether it appears at all. WS_CLIPCHILDREN keeps the
    // window's painting off the close button, and the size is provisional until ApplyDpi scales
    // it.
    FWindow = CreateWindowExW(WS_EX_APPWINDOW, ClassName, L"FormMain", WS_POPUP | WS_CLIPCHILDREN, 0, 0, 324,
                              190, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // The pointer goes in before the procedure that reads it. Messages sent during creation went
    // to DefWindowProcW, as there was no form to take them yet.
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TFormMain::WindowProc));
    // Without WS_VISIBLE the button stays hidden until ShowFailure; for a child window the menu
    // argument carries the control's id.
    btnClose = CreateWindowExW(0, L"BUTTON", L"关闭", WS_CHILD | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 92, 36, FWindow,
                               reinterpret_cast<HMENU>(CloseButtonId), GetModuleHandleW(nullptr), nullptr);
    TrackHotButton(btnClose);
    // TTS_NOPREFIX keeps an ampersand in a path as it is, and TTS_ALWAYSTIP shows the tip while
    // the window is inactive too.
    FToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FWindow, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    // Needs the button and the tool tip to exist, as it moves the one and, through ApplyHint,
    // messages the other. It also has to precede the centring, which measures the scaled window.
    ApplyDpi(WindowDpi(FWindow), nullptr);
    // In the middle of the screen it starts on.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT r;
    GetWindowRect(FWindow, &r);
    // With a work area of 1920 x 1040 and a window of 324 x 190, the corner lands at (1920 - 324)
    // / 2 = 798 and (1040 - 190) / 2 = 425.
    SetWindowPos(FWindow, nullptr, (work.left + work.right - (r.right - r.left)) / 2,
                 (work.top + work.bottom - (r.bottom - r.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // WM_SETICON does not take ownership, so the handles are kept for the destructor to free.
    FIcons[0] = Pictures::AppIcon(GetSystemMetrics(SM_CXSMICON));
    FIcons[1] = Pictures::AppIcon(GetSystemMetrics(SM_CXICON));
    SendMessageW(FWindow, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(FIcons[0]));
    SendMessageW(FWindow, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(FIcons[1]));
}

TFormMain::~TFormMain() {
    if (FWindow) {
        // Cleared first, so the messages DestroyWindow sends go to DefWindowProcW and not into a
        // form being torn down. The icons follow once the window no longer uses them.
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        DestroyWindow(FWindow);
    }
    for (HICON icon : FIcons)
        if (icon)
            DestroyIcon(icon);
}

// suggested is null at construction, which keeps the position. On a DPI change just its corner is
// used; the size comes from the new scale. The hint is fitted again because its area and fonts
// have changed.
void TFormMain::ApplyDpi(int dpi, const RECT* suggested) {
    FScale = TScale{dpi};
    FCaptionFont = TFont(TFace::fcYaHei, FScale(14));
    FBarFont = TFont(TFace::fcSong, FScale(12), true);
    FButtonFont = TFont(TFace::fcYaHei, FScale(14));
    SendMessageW(btnClose, WM_SETFONT, reinterpret_cast<WPARAM>(FButtonFont.Handle()), FALSE);
    const int width = FScale(324), height = FScale(190);
    if (suggested)
        SetWindowPos(FWindow, nullptr, suggested->left, suggested->top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    else
        SetWindowPos(FWindow, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const RECT b = CloseButtonRect();
    MoveWindow(btnClose, b.left, b.top, b.right - b.left, b.bottom - b.top, TRUE);
    ApplyHint(U8(FHint));
    InvalidateRect(FWindow, nullptr, TRUE);
}

std::wstring TFormMain::Title() const {
    wchar_t title[256] = {};
    GetWindowTextW(FWindow, title, 256);
    return title;
}

void TFormMain::Show() {
    if (!FShownOnce) {
        // Set before the callback, so a nested Show does not run it again. If the callback ends in
        // Quit, the window stays hidden; if it throws, the window appears with the failure on it.
        FShownOnce = true;
        SetWindowTextW(FWindow, AppTitle);
        FCaption = AppTitle;
        Guarded([this] {
            if (OnFormShow)
                OnFormShow();
        });
        if (FEndRequested)
            return;
    }
    ShowWindow(FWindow, SW_SHOW);
    UpdateWindow(FWindow);
    Moment("start");
}

void TFormMain::StartRunTimer() {
    FTimerActive = true;
    // Windows would repeat this timer every 50 ms; the WM_TIMER handler kills it at the first
    // tick.
    SetTimer(FWindow, RunTimerId, 50, nullptr);
}

// Handlers run beneath WindowProc too, and an exception must not travel through Windows' own
// frames, hence the catch-all. OnError comes before the failure display, so with the default
// handler the box is dismissed first and the close button appears after.
template <class Handler>
void TFormMain::Guarded(Handler&& handler) {
    std::string error;
    try {
        handler();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "未知错误";
    }
    if (OnError)
        OnError(error);
    ShowFailure(error);
}

void TFormMain::SetHintText(const std::string& text) {
    ApplyHint(text);
    // Paints at once instead of waiting for the message loop, which may be held up by a long step.
    UpdateWindow(FWindow);
}

void TFormMain::ApplyHint(const std::string& text) {
    FHint = W(text);
    const RECT r = HintRect();
    const int width = r.right - r.left, height = r.bottom - r.top;
    // A long message (an error with a path in it) wraps and, if need be,
    // shrinks so that all of it stays on the window.
    FHintFont = TFont(TFace::fcYaHei, FScale(HintFontSize), true);
    FHintWrapped = TextWidth(FHintFont.Handle(), FHint) > width;
    // Each round measures the font in use before making a smaller one: 16 is tested at px = 15,
    // and 12 at px = 11. So 11 is the smallest size, taken without a further test.
    if (FHintWrapped)
        for (int px = HintFontSize - 1; px >= 11 && WrappedHeight(FHintFont.Handle(), FHint, width) > height; --px)
            FHintFont = TFont(TFace::fcYaHei, FScale(px), true);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = FWindow;
    tool.uId = 1;
    // The window and id identify the tool. Removing it in either case keeps a long message's tip
    // from outliving it when a short hint follows.
    SendMessageW(FToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (FHintWrapped) {
        // Lets the tool tip watch the window's mouse messages itself; otherwise Dispatch would
        // have to relay them.
        tool.uFlags = TTF_SUBCLASS;
        tool.rect = r;
        tool.lpszText = FHint.data();
        SendMessageW(FToolTip, TTM_SETMAXTIPWIDTH, 0, FScale(400));
        SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    InvalidateRect(FWindow, nullptr, FALSE);
}

void TFormMain::SetProgress(int value) {
    // Keeps the value within the 100 parts Paint gives the bar: 120 becomes 100, -5 becomes 0.
    FProgress = std::clamp(value, 0, 100);
    InvalidateRect(FWindow, nullptr, FALSE);
    UpdateWindow(FWindow);
}

// A phase changes nothing on the window; it is just passed on to OnShown.
void TFormMain::SetPhase(TUpdatePhase phase) { Moment(PhaseName(phase)); }

void TFormMain::ShowFailure(const std::string& message) {
    FHintColor = Colors::HintRed;
    ApplyHint(message);
    ShowWindow(btnClose, SW_SHOW);
    // Takes the keyboard focus only if the window is already active, so a failure does not pull
    // the user out of another program.
    if (GetActiveWindow() == FWindow)
        SetFocus(btnClose);
    UpdateWindow(FWindow);
    Moment("failure");
}

// Stays silent while the window is hidden: a failure inside OnFormShow is not reported as
// "failure", but the "start" that follows already shows it.
void TFormMain::Moment(const char* moment) {
    if (OnShown && IsWindowVisible(FWindow))
        OnShown(moment);
}

// The sequence ends the program only once the client was started.
void TFormMain::EndProgram() { Quit(ExitClientStarted); }

void TFormMain::Quit(int exitCode) {
    if (FEndRequested)
        return;
    FExitCode = exitCode;
    // Set before OnQuit, so a Quit from within the callback returns at once. A WM_CLOSE arriving
    // after EndProgram likewise cannot replace the exit code.
    FEndRequested = true;
    KillTimer(FWindow, RunTimerId);
    FTimerActive = false;
    if (OnQuit)
        OnQuit();
    // Merely queues the quit, so the handler now running still finishes.
    PostQuitMessage(exitCode);
}

// The glyph is painted during the whole run but acts only after a failure, so a click on it cannot
// break off a running update.
void TFormMain::ImgCloseClick() {
    if (Failed())
        Quit(ExitNotStarted);
}

std::vector<TShownText> TFormMain::Texts() const {
    const RECT hint = HintRect(), button = CloseButtonRect(), bar = BarRect();
    // Must match the caption width in Paint, or the reported room would differ from the drawn one.
    // A wrapped hint reports 0 instead of a width.
    const int captionRoom = std::max(FScale(28), TextWidth(FCaptionFont.Handle(), FCaption));
    return {{"lblCaption", FCaption, FCaptionFont.Handle(), captionRoom},
            {"pnlHint", FHint, FHintFont.Handle(), FHintWrapped ? 0 : int(hint.right - hint.left)},
            {"btnClose", L"关闭", FButtonFont.Handle(), int(button.right - button.left)},
            {"pbPro", L"100%", FBarFont.Handle(), int(bar.right - bar.left)}};
}

void TFormMain::PaintBackground(HDC dc) const {
    RECT client{0, 0, FScale(324), FScale(190)};
    FillButtonFace(dc, client);
    // The picture lies under every other control.
    Pictures::MainBackground(dc, FScale.Rect(2, 2, 322, 186), FScale);
}

void TFormMain::Paint(HDC dc) const {
    PaintBackground(dc);
    SetBkMode(dc, TRANSPARENT);
    // The caption grows with its text.
    const int captionWidth = std::max(FScale(28), TextWidth(FCaptionFont.Handle(), FCaption));
    RECT caption{FScale(19), FScale(10), FScale(19) + captionWidth, FScale(30)};
    // The first font is kept and selected back at the end, so that none of the form's fonts stays
    // selected in the caller's DC.
    HGDIOBJ old = SelectObject(dc, FCaptionFont.Handle());
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextW(dc, FCaption.c_str(), int(FCaption.size()), &caption, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    Pictures::CloseGlyph(dc, ClosePictureRect(), FScale);

    RECT hint = HintRect();
    SelectObject(dc, FHintFont.Handle());
    SetTextColor(dc, FHintColor);
    if (FHintWrapped) {
        const int need = WrappedHeight(FHintFont.Handle(), FHint, hint.right - hint.left);
        // DT_VCENTER works for single lines only, so wrapped text is centred by hand: 20 pixels of
        // text in an area 33 high start (33 - 20) / 2 = 6 lower. Text that is too tall starts at
        // the top and loses its end.
        hint.top += std::max(0, int(hint.bottom - hint.top - need) / 2);
        DrawTextW(dc, FHint.c_str(), int(FHint.size()), &hint, DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    } else {
        DrawTextW(dc, FHint.c_str(), int(FHint.size()), &hint, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    SelectObject(dc, old);
    PaintProgressBar(dc, BarRect(), FProgress, 100, FBarFont.Handle());
}

void TFormMain::DrawCloseButton(const DRAWITEMSTRUCT& item) const {
    // What lies under the button first, so that its corners show the window.
    RECT onWindow;
    GetWindowRect(item.hwndItem, &onWindow);
    MapWindowPoints(nullptr, FWindow, reinterpret_cast<POINT*>(&onWindow), 2);
    const int saved = SaveDC(item.hDC);
    // PaintBackground draws in window coordinates but the DC starts at the button. For a button at
    // 118, 144 the shift brings that window point to 0, 0; RestoreDC then undoes both shift and
    // clipping before the button itself is drawn.
    OffsetViewportOrgEx(item.hDC, -onWindow.left, -onWindow.top, nullptr);
    IntersectClipRect(item.hDC, onWindow.left, onWindow.top, onWindow.right, onWindow.bottom);
    PaintBackground(item.hDC);
    RestoreDC(item.hDC, saved);

    const TButtonState state = ButtonStateOf(item);
    Pictures::CloseButton(item.hDC, item.rcItem, state, FScale);
    RECT text = item.rcItem;
    if (state == TButtonState::bsDown)
        OffsetRect(&text, 1, 1);
    DrawCentred(item.hDC, text, L"关闭", FButtonFont.Handle(),
                state == TButtonState::bsDisabled ? Colors::DisabledCaption : RGB(255, 255, 255));
    if (item.itemState & ODS_FOCUS) DrawButtonFocus(item.hDC, item.rcItem);
}

LRESULT CALLBACK TFormMain::WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    auto* form = reinterpret_cast<TFormMain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return form ? form->Dispatch(msg, wp, lp) : DefWindowProcW(window, msg, wp, lp);
}

LRESULT TFormMain::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    // Claims the erasing as done: Paint covers the whole client area, and a separate erase would
    // flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(FWindow, &ps);
        RECT client;
        GetClientRect(FWindow, &client);
        // Drawn off screen and copied at once: no flicker as the bar moves.
        HDC memory = CreateCompatibleDC(dc);
        // Made from the window's DC, because a new memory DC holds a monochrome bitmap and would
        // yield another.
        HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
        HGDIOBJ old = SelectObject(memory, bitmap);
        Paint(memory);
        BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
        // A bitmap cannot be deleted while selected, so the old one goes back first.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        EndPaint(FWindow, &ps);
        return 0;
    }
    case WM_PRINTCLIENT: Paint(reinterpret_cast<HDC>(wp)); return 0;
    case WM_DRAWITEM: {
        const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (item.CtlID != CloseButtonId)
            break;
        DrawCloseButton(item);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == CloseButtonId && HIWORD(wp) == BN_CLICKED) {
            Quit(ExitNotStarted);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN: {
        const POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
        const RECT glyph = ClosePictureRect();
        if (PtInRect(&glyph, p)) {
            // The capture brings the release here even from outside the window; it counts as a
            // click if it lands on the glyph again.
            FClosePressed = true;
            SetCapture(FWindow);
            return 0;
        }
        // The picture moves the frameless window, with the left button only.
        ReleaseCapture();
        // Posing as a press on a title bar, this starts Windows' own move loop, which needs the
        // mouse capture to be free.
        SendMessageW(FWindow, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        return 0;
    }
    case WM_LBUTTONUP: {
        if (!FClosePressed)
            break;
        FClosePressed = false;
        ReleaseCapture();
        // During capture the pointer may be left of or above the window; the cast to short reads
        // 0xFFFF as -1, not 65535.
        const POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
        const RECT glyph = ClosePictureRect();
        if (PtInRect(&glyph, p))
            ImgCloseClick();
        return 0;
    }
    case WM_TIMER:
        if (wp == RunTimerId) {
            // Stopped before the callback: if that dispatches messages, another tick would start
            // the run a second time inside the first.
            KillTimer(FWindow, RunTimerId);
            FTimerActive = false;
            Guarded([this] {
                if (OnRunTimer)
                    OnRunTimer();
            });
            return 0;
        }
        break;
    case WM_CLOSE:
        // Closed by the desktop (there is no title bar): the program ends
        // with its window.
        Quit(ExitNotStarted);
        // Hidden, not destroyed: DefWindowProcW would destroy the window here, while code still
        // running may use FWindow until the destructor.
        ShowWindow(FWindow, SW_HIDE);
        return 0;
    case WM_DPICHANGED:
        ApplyDpi(HIWORD(wp), reinterpret_cast<const RECT*>(lp));
        return 0;
    default: break;
    }
    return DefWindowProcW(FWindow, msg, wp, lp);
}
