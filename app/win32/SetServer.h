#pragma once

// The settings dialog: asks for the proctor machine's address and ports and
// saves them through a settings store. Tab walks the fields in the order of
// the Linux dialog; Enter moves on or confirms, Esc cancels.

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include <commctrl.h>

#include "Gdi.h"

// The dialog's fields as saved, trimmed.
struct TServerFields {
    std::string Ip;
    std::string Port;
    std::string HttpPort;
    bool Show = false;
};

// Where the fields live (the settings file in the program). Save throws
// std::exception with the user's text when it cannot write.
class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    virtual TServerFields Load() = 0;
    virtual void Save(const TServerFields& fields) = 0;
};

class TfrmSetServer {
public:
    TfrmSetServer(ISettingsStore& store, HWND owner);
    ~TfrmSetServer();
    TfrmSetServer(const TfrmSetServer&) = delete;
    TfrmSetServer& operator=(const TfrmSetServer&) = delete;

    // Shows the dialog modally; true when confirmed (the fields were saved).
    bool Execute();
    // The non-modal halves of Execute: show with the saved fields loaded and
    // the first empty one focused; then handle what is queued as the modal
    // loop does (keys included). Done once confirmed or cancelled.
    void Show();
    void ProcessPending();
    bool Done() const { return FDone; }
    bool Accepted() const { return FAccepted; }
    // The saved fields, once confirmed.
    const TServerFields& Fields() const { return FFields; }

    // The error box when saving fails; by default a message box.
    std::function<void(const std::string& text)> OnError;
    // The dialog is on the screen with its fields loaded (the demo's picture).
    std::function<void()> OnShown;

    HWND Handle() const { return FWindow; }
    HWND edtIP = nullptr;
    HWND edtPort = nullptr;
    HWND edthttpPort = nullptr;
    HWND chkShow = nullptr;
    HWND btnOK = nullptr;
    HWND btnExit = nullptr;
    // The control's name for a handle (the tests' and the tab order's words).
    const char* NameOf(HWND control) const;
    std::string Text(HWND edit) const;
    void SetText(HWND edit, const std::string& text);
    const TScale& Scale() const { return FScale; }
    // The check box's square, drawn at the window's scaling (the system draws
    // it at the system's, and keeps that size when the scaling changes).
    int CheckSize() const { return FScale(13); }
    std::vector<TShownText> Texts() const;
    void Paint(HDC dc) const;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Dispatch(UINT msg, WPARAM wp, LPARAM lp);
    // Enter and Esc as the dialog means them; true when msg was one.
    bool HandleKey(const MSG& msg);
    void ApplyDpi(int dpi, const RECT* suggested);
    void LoadSettings();
    void PaintBackground(HDC dc) const;
    void DrawButton(const DRAWITEMSTRUCT& item) const;
    void DrawCheckBox(const NMCUSTOMDRAW& draw) const;
    void Close(bool accepted);
    void btnOKClick();
    void edtIPKeyPress();
    void edtPortKeyPress();

    ISettingsStore& FStore;
    HWND FOwner;
    HWND FWindow = nullptr;
    TScale FScale;
    TFont FFont;
    HBRUSH FFace = nullptr;
    TServerFields FFields;
    bool FDone = false;
    bool FAccepted = false;
};
