#pragma once

// The progress window: shows how the update goes and, when a step fails,
// its message and a close button. The update itself is the caller's: it
// runs in OnFormShow and OnRunTimer and talks back through IUpdateView.

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "Gdi.h"
#include "UpdateView.h"

class TFormMain : public IUpdateView {
public:
    TFormMain();
    ~TFormMain() override;
    TFormMain(const TFormMain&) = delete;
    TFormMain& operator=(const TFormMain&) = delete;

    void SetHintText(const std::string& text) override;
    void SetProgress(int value) override;
    void SetPhase(TUpdatePhase phase) override;
    void ShowFailure(const std::string& message) override;
    void EndProgram() override;

    // The first showing runs OnFormShow first; when that ends the program,
    // the window never appears.
    void Show();
    // OnRunTimer runs once, 50 ms from now.
    void StartRunTimer();
    bool RunTimerActive() const { return FTimerActive; }
    // Ends the message loop once the current message is done.
    void Quit(int exitCode);

    bool EndRequested() const { return FEndRequested; }
    // The program's exit code: ExitClientStarted only once the client runs.
    int ExitCode() const { return FExitCode; }
    static constexpr int ExitClientStarted = 0;
    static constexpr int ExitNotStarted = 1;  // a failure, or the dialog was cancelled
    static constexpr int ExitUsage = 2;       // a descriptor URL without client arguments

    // The update's steps; an exception out of them is shown in an error box
    // and then as the failure display, so the window can always be closed.
    std::function<void()> OnFormShow;
    std::function<void()> OnRunTimer;
    // The program was asked to end: long work should stop at its next check.
    std::function<void()> OnQuit;
    // A moment of the run is on the window ("start", "download", "install",
    // "launch", "done", "failure"): the demo build takes its picture.
    std::function<void(const char* moment)> OnShown;
    // The error box; by default a message box over the window.
    std::function<void(const std::string& text)> OnError;

    HWND Handle() const { return FWindow; }
    HWND btnClose = nullptr;
    const TScale& Scale() const { return FScale; }
    std::wstring Title() const;
    const std::wstring& Caption() const { return FCaption; }
    const std::wstring& HintText() const { return FHint; }
    COLORREF HintColor() const { return FHintColor; }
    bool HintWrapped() const { return FHintWrapped; }
    int HintPixelSize() const { return FHintFont.PixelSize(); }
    int Progress() const { return FProgress; }
    bool Failed() const { return IsWindowVisible(btnClose) != FALSE; }
    // Where the controls are, in client pixels at the window's DPI.
    RECT HintRect() const { return FScale.Rect(16, 56, 288, 33); }
    RECT BarRect() const { return FScale.Rect(16, 97, 296, 24); }
    RECT ClosePictureRect() const { return FScale.Rect(286, 8, 30, 30); }
    RECT CloseButtonRect() const { return FScale.Rect(118, 144, 92, 36); }
    // Every text on the window with its font and its room.
    std::vector<TShownText> Texts() const;
    // The client area as on the screen, child windows apart.
    void Paint(HDC dc) const;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Dispatch(UINT msg, WPARAM wp, LPARAM lp);
    void ApplyDpi(int dpi, const RECT* suggested);
    void ApplyHint(const std::string& text);
    void PaintBackground(HDC dc) const;
    void DrawCloseButton(const DRAWITEMSTRUCT& item) const;
    void ImgCloseClick();
    void Moment(const char* moment);
    template <class Handler>
    void Guarded(Handler&& handler);

    HWND FWindow = nullptr;
    HWND FToolTip = nullptr;
    HICON FIcons[2] = {};
    TScale FScale;
    TFont FCaptionFont, FHintFont, FBarFont, FButtonFont;
    std::wstring FCaption = L"提醒";
    std::wstring FHint = L"正在检查更新...";
    COLORREF FHintColor = Colors::HintGrey;
    bool FHintWrapped = false;
    int FProgress = 0;
    bool FClosePressed = false;
    bool FShownOnce = false;
    bool FTimerActive = false;
    bool FEndRequested = false;
    int FExitCode = ExitNotStarted;
};

// The error box for an error that no step caught.
void ShowErrorBox(HWND owner, const std::string& text);
