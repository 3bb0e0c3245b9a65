#include "SetServer.h"

#include <algorithm>
#include <exception>

#include "FormMain.h"
#include "Pictures.h"
#include "Wide.h"

namespace {

constexpr wchar_t ClassName[] = L"TfrmSetServer";
enum : int { IdIP = 101, IdPort, IdHttpPort, IdShow, IdOK, IdExit };

struct TLabel {
    const char* Name;
    const wchar_t* Text;
    int X, Y, W, H;
};
// The labels end together where the fields begin, whatever the font's
// widths; each may take the whole room left of its field (glyph widths do not
// grow in step with the scaling).
constexpr TLabel Labels[] = {
    {"Label1", L"监考机IP地址：", 5, 52, 137, 20},
    {"Label2", L"监考机Socket端口：", 5, 94, 137, 20},
    {"Label3", L"监考机http端口：", 5, 136, 137, 20},
};
constexpr wchar_t Caption[] = L"设置监考机  ";
constexpr wchar_t OKCaption[] = L"    确定";
constexpr wchar_t ExitCaption[] = L"    取消";

struct TPlace {
    int Id, X, Y, W, H;
};
constexpr TPlace Places[] = {
    {IdIP, 149, 48, 185, 28},      {IdPort, 149, 90, 185, 28},   {IdHttpPort, 149, 132, 185, 28},
    {IdShow, 149, 168, 97, 17},    {IdOK, 67, 199, 112, 36},     {IdExit, 205, 199, 112, 36},
};

bool IsField(int id) { return id == IdIP || id == IdPort || id == IdHttpPort; }

// A single-line edit draws its text at its top: the dialog paints the
// field's box and border, and the edit sits in it, as high as a line,
// centred.
RECT TextPlace(const RECT& box, HFONT font, const TScale& scale) {
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(screen, &tm);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    const int height = std::min<int>(tm.tmHeight + 2, box.bottom - box.top - 2);
    const int top = box.top + (box.bottom - box.top - height) / 2;
    return RECT{box.left + scale(5), top, box.right - scale(5), top + height};
}

std::string Trimmed(std::string s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

void RegisterClassOnce() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = ClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

}  // namespace

TfrmSetServer::TfrmSetServer(ISettingsStore& store, HWND owner) : FStore(store), FOwner(owner) {
    RegisterClassOnce();
    OnError = [this](const std::string& text) { ShowErrorBox(FWindow, text); };
    FFace = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    FWindow = CreateWindowExW(WS_EX_CONTROLPARENT, ClassName, L"设置监考机", WS_POPUP | WS_CLIPCHILDREN, 0, 0,
                              379, 249, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TfrmSetServer::WindowProc));
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, int id) {
        return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 0, 0, 10, 10,
                               FWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    // Created in the order Tab walks them.
    edtIP = make(L"EDIT", L"", ES_AUTOHSCROLL, 0, IdIP);
    edtPort = make(L"EDIT", L"", ES_AUTOHSCROLL, 0, IdPort);
    btnOK = make(L"BUTTON", OKCaption, BS_OWNERDRAW, 0, IdOK);
    btnExit = make(L"BUTTON", ExitCaption, BS_OWNERDRAW, 0, IdExit);
    chkShow = make(L"BUTTON", L"不再提示", BS_AUTOCHECKBOX, 0, IdShow);
    edthttpPort = make(L"EDIT", L"", ES_AUTOHSCROLL, 0, IdHttpPort);
    TrackHotButton(btnOK);
    TrackHotButton(btnExit);
    ApplyDpi(WindowDpi(FWindow), nullptr);
    // Centred on the screen.
    RECT work{}, r;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(FWindow, &r);
    SetWindowPos(FWindow, nullptr, (work.left + work.right - (r.right - r.left)) / 2,
                 (work.top + work.bottom - (r.bottom - r.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TfrmSetServer::~TfrmSetServer() {
    if (FOwner)
        EnableWindow(FOwner, TRUE);
    if (FWindow) {
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        DestroyWindow(FWindow);
    }
    DeleteObject(FFace);
}

void TfrmSetServer::ApplyDpi(int dpi, const RECT* suggested) {
    FScale = TScale{dpi};
    FFont = TFont(TFace::fcYaHei, FScale(14));
    const int width = FScale(379), height = FScale(249);
    if (suggested)
        SetWindowPos(FWindow, nullptr, suggested->left, suggested->top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    else
        SetWindowPos(FWindow, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (const TPlace& p : Places) {
        HWND control = GetDlgItem(FWindow, p.Id);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Handle()), FALSE);
        RECT r = FScale.Rect(p.X, p.Y, p.W, p.H);
        if (IsField(p.Id))
            r = TextPlace(r, FFont.Handle(), FScale);
        MoveWindow(control, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    }
    SetRoundRegion(FWindow, FScale);
    InvalidateRect(FWindow, nullptr, TRUE);
}

void TfrmSetServer::DrawCheckBox(const NMCUSTOMDRAW& draw) const {
    HDC dc = draw.hdc;
    const RECT r = draw.rc;
    FillRect(dc, &r, FFace);
    const int size = CheckSize();
    const RECT box{r.left, (r.top + r.bottom - size) / 2, r.left + size, (r.top + r.bottom - size) / 2 + size};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255)), edge = CreateSolidBrush(RGB(51, 51, 51));
    FillRect(dc, &box, white);
    FrameRect(dc, &box, edge);
    if (SendMessageW(chkShow, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        HPEN pen = CreatePen(PS_SOLID, std::max(1, FScale(2)), RGB(51, 51, 51));
        HGDIOBJ old = SelectObject(dc, pen);
        const POINT mark[] = {{box.left + size * 3 / 13, box.top + size * 6 / 13},
                              {box.left + size * 5 / 13, box.top + size * 9 / 13},
                              {box.left + size * 10 / 13, box.top + size * 3 / 13}};
        Polyline(dc, mark, 3);
        SelectObject(dc, old);
        DeleteObject(pen);
    }
    DeleteObject(white);
    DeleteObject(edge);
    RECT text{box.right + FScale(4), r.top, r.right, r.bottom};
    HGDIOBJ oldFont = SelectObject(dc, FFont.Handle());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    DrawTextW(dc, L"不再提示", -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    if (draw.uItemState & CDIS_FOCUS) {
        RECT measured = text;
        DrawTextW(dc, L"不再提示", -1, &measured, DT_LEFT | DT_SINGLELINE | DT_CALCRECT);
        const int h = measured.bottom - measured.top;
        measured.top = (r.top + r.bottom - h) / 2;
        measured.bottom = measured.top + h;
        DrawFocusRect(dc, &measured);
    }
    SelectObject(dc, oldFont);
}

const char* TfrmSetServer::NameOf(HWND control) const {
    const std::pair<HWND, const char*> names[] = {{edtIP, "edtIP"},   {edtPort, "edtPort"},
                                                  {edthttpPort, "edthttpPort"}, {chkShow, "chkShow"},
                                                  {btnOK, "btnOK"},   {btnExit, "btnExit"},
                                                  {FWindow, "frmSetServer"}};
    for (const auto& [hwnd, name] : names)
        if (hwnd == control)
            return name;
    return "?";
}

std::string TfrmSetServer::Text(HWND edit) const {
    std::wstring text(std::size_t(GetWindowTextLengthW(edit)) + 1, L'\0');
    text.resize(std::size_t(GetWindowTextW(edit, text.data(), int(text.size()))));
    return U8(text);
}

void TfrmSetServer::SetText(HWND edit, const std::string& text) { SetWindowTextW(edit, W(text).c_str()); }

void TfrmSetServer::Show() {
    ShowWindow(FWindow, SW_SHOW);
    SetForegroundWindow(FWindow);
    LoadSettings();
    UpdateWindow(FWindow);
    if (OnShown)
        OnShown();
}

void TfrmSetServer::LoadSettings() {
    const TServerFields saved = FStore.Load();
    SetText(edtIP, Trimmed(saved.Ip));
    SetText(edtPort, Trimmed(saved.Port));
    SetText(edthttpPort, Trimmed(saved.HttpPort));
    SendMessageW(chkShow, BM_SETCHECK, saved.Show ? BST_CHECKED : BST_UNCHECKED, 0);
    if (Text(edtIP).empty())
        SetFocus(edtIP);
    else if (Text(edtPort).empty())
        SetFocus(edtPort);
    else
        SetFocus(btnOK);
}

bool TfrmSetServer::Execute() {
    if (FOwner)
        EnableWindow(FOwner, FALSE);
    Show();
    MSG msg;
    while (!FDone) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // The program is ending: the quit belongs to the outer loop.
            if (got == 0)
                PostQuitMessage(int(msg.wParam));
            Close(false);
            break;
        }
        if (HandleKey(msg) || IsDialogMessageW(FWindow, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (FOwner)
        EnableWindow(FOwner, TRUE);
    ShowWindow(FWindow, SW_HIDE);
    return FAccepted;
}

void TfrmSetServer::ProcessPending() {
    MSG msg;
    while (!FDone && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(int(msg.wParam));
            break;
        }
        if (HandleKey(msg) || IsDialogMessageW(FWindow, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool TfrmSetServer::HandleKey(const MSG& msg) {
    if (msg.message != WM_KEYDOWN || (msg.hwnd != FWindow && !IsChild(FWindow, msg.hwnd)))
        return false;
    if (msg.wParam == VK_ESCAPE) {
        Close(false);
        return true;
    }
    if (msg.wParam != VK_RETURN)
        return false;
    if (msg.hwnd == edtIP)
        edtIPKeyPress();
    else if (msg.hwnd == edtPort || msg.hwnd == edthttpPort)
        edtPortKeyPress();
    else if (msg.hwnd == btnOK || msg.hwnd == btnExit)
        return false;  // the button clicks itself, as on Space
    return true;
}

void TfrmSetServer::Close(bool accepted) {
    FAccepted = accepted;
    FDone = true;
}

void TfrmSetServer::btnOKClick() {
    TServerFields fields{Trimmed(Text(edtIP)), Trimmed(Text(edtPort)), Trimmed(Text(edthttpPort)),
                         SendMessageW(chkShow, BM_GETCHECK, 0, 0) == BST_CHECKED};
    if (fields.Ip.empty()) {
        SetFocus(edtIP);
        return;
    }
    if (fields.Port.empty()) {
        SetFocus(edtPort);
        return;
    }
    if (fields.HttpPort.empty()) {
        SetFocus(edthttpPort);
        return;
    }
    try {
        FStore.Save(fields);
    } catch (const std::exception& e) {
        // The dialog stays open, so the user can try again or cancel.
        if (OnError)
            OnError(e.what());
        return;
    }
    FFields = fields;
    Close(true);
}

void TfrmSetServer::edtIPKeyPress() {
    if (!Trimmed(Text(edtIP)).empty())
        SetFocus(edtPort);
}

void TfrmSetServer::edtPortKeyPress() {
    // Both port fields look at the socket port: that is the one that must be set.
    if (!Trimmed(Text(edtPort)).empty())
        btnOKClick();
}

std::vector<TShownText> TfrmSetServer::Texts() const {
    std::vector<TShownText> texts{{"lblCaption", Caption, FFont.Handle(), FScale(78)}};
    for (const TLabel& l : Labels)
        texts.push_back({l.Name, l.Text, FFont.Handle(), FScale(l.W)});
    // The box and the gap before its text take their share of the room.
    texts.push_back({"chkShow", L"不再提示", FFont.Handle(), FScale(97) - CheckSize() - FScale(4)});
    texts.push_back({"btnOK", OKCaption, FFont.Handle(), FScale(112)});
    texts.push_back({"btnExit", ExitCaption, FFont.Handle(), FScale(112)});
    return texts;
}

void TfrmSetServer::PaintBackground(HDC dc) const {
    const RECT client{0, 0, FScale(379), FScale(249)};
    FillRect(dc, &client, FFace);
    Pictures::DialogTitle(dc, FScale.Rect(0, 0, 379, 30), FScale);
}

void TfrmSetServer::Paint(HDC dc) const {
    PaintBackground(dc);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ old = SelectObject(dc, FFont.Handle());
    SetTextColor(dc, RGB(102, 102, 102));
    RECT caption = FScale.Rect(11, 5, 78, 20);
    DrawTextW(dc, Caption, -1, &caption, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    for (const TLabel& l : Labels) {
        RECT r = FScale.Rect(l.X, l.Y, l.W, l.H);
        DrawTextW(dc, l.Text, -1, &r, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    SelectObject(dc, old);
    // The fields' boxes, around their edits.
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    HBRUSH border = CreateSolidBrush(RGB(166, 178, 194));
    for (const TPlace& p : Places)
        if (IsField(p.Id)) {
            const RECT box = FScale.Rect(p.X, p.Y, p.W, p.H);
            FillRect(dc, &box, white);
            FrameRect(dc, &box, border);
        }
    DeleteObject(border);
}

void TfrmSetServer::DrawButton(const DRAWITEMSTRUCT& item) const {
    RECT onWindow;
    GetWindowRect(item.hwndItem, &onWindow);
    MapWindowPoints(nullptr, FWindow, reinterpret_cast<POINT*>(&onWindow), 2);
    const int saved = SaveDC(item.hDC);
    OffsetViewportOrgEx(item.hDC, -onWindow.left, -onWindow.top, nullptr);
    IntersectClipRect(item.hDC, onWindow.left, onWindow.top, onWindow.right, onWindow.bottom);
    PaintBackground(item.hDC);
    RestoreDC(item.hDC, saved);

    const TButtonState state = ButtonStateOf(item);
    const bool ok = item.hwndItem == btnOK;
    (ok ? Pictures::OKButton : Pictures::CancelButton)(item.hDC, item.rcItem, state, FScale);
    RECT text = item.rcItem;
    if (state == TButtonState::bsDown)
        OffsetRect(&text, 1, 1);
    DrawCentred(item.hDC, text, ok ? OKCaption : ExitCaption, FFont.Handle(),
                state == TButtonState::bsDisabled ? Colors::DisabledCaption : RGB(255, 255, 255));
    if (item.itemState & ODS_FOCUS) DrawButtonFocus(item.hDC, item.rcItem);
}

LRESULT CALLBACK TfrmSetServer::WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    auto* dialog = reinterpret_cast<TfrmSetServer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return dialog ? dialog->Dispatch(msg, wp, lp) : DefWindowProcW(window, msg, wp, lp);
}

LRESULT TfrmSetServer::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(FWindow, &ps);
        Paint(dc);
        EndPaint(FWindow, &ps);
        return 0;
    }
    case WM_PRINTCLIENT: Paint(reinterpret_cast<HDC>(wp)); return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The check box on the dialog's own ground.
        SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(FFace);
    case WM_DRAWITEM: DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp)); return TRUE;
    case WM_NOTIFY: {
        const auto& draw = *reinterpret_cast<const NMCUSTOMDRAW*>(lp);
        if (draw.hdr.hwndFrom == chkShow && draw.hdr.code == NM_CUSTOMDRAW && draw.dwDrawStage == CDDS_PREPAINT) {
            DrawCheckBox(draw);
            return CDRF_SKIPDEFAULT;
        }
        break;
    }
    case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IdOK) {
            btnOKClick();
            return 0;
        }
        if ((HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IdExit) || LOWORD(wp) == IDCANCEL) {
            Close(false);
            return 0;
        }
        break;
    case WM_NCHITTEST: {
        // The title picture moves the frameless dialog.
        POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
        ScreenToClient(FWindow, &p);
        return p.y < FScale(30) ? HTCAPTION : HTCLIENT;
    }
    case WM_CLOSE: Close(false); return 0;
    case WM_DPICHANGED: ApplyDpi(HIWORD(wp), reinterpret_cast<const RECT*>(lp)); return 0;
    default: break;
    }
    return DefWindowProcW(FWindow, msg, wp, lp);
}
