// The progress window as drawn under Wine, pixel by pixel, at every scaling.

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "Check.h"
#include "Boxes.h"
#include "FormMain.h"
#include "Gdi.h"
#include "SetServer.h"
#include "Snapshot.h"
#include "Wide.h"

namespace {

// The window at dpi, its first showing done without an update behind it.
std::unique_ptr<TFormMain> ShownForm(int dpi) {
    // A new form may already have the wanted scaling from the system, so the change is sent only
    // when the two differ. It goes out before Show, so the first showing happens at dpi. 324 x 190
    // is the window's size at 96 DPI.
    auto form = std::make_unique<TFormMain>();
    if (dpi != form->Scale().Dpi)
        check::SendDpiChange(form->Handle(), dpi, 324, 190);
    form->Show();
    return form;
}

// A client rectangle starts at 0,0, so its right and bottom are the width and height.
SIZE ClientSize(HWND window) {
    RECT r;
    GetClientRect(window, &r);
    return SIZE{r.right, r.bottom};
}

// Presses and releases the left button in the middle of r, given in client coordinates. Both
// messages are sent, not posted, so whatever the click sets off has run by the time this returns,
// and the real cursor plays no part.
void Click(HWND window, const RECT& r) {
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(window, WM_LBUTTONUP, 0, at);
}

// Checks the window in two stages, before and after Show, because its title changes in between.
// Sizes follow MulDiv, which rounds to the nearest: at 120 DPI the width is 405 and the height
// 237.5, taken as 238.
TEST(StartsWithTheTextsSizesAndTitleOfTheWindow) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        // ShownForm would not do here: the first checks need a form that has not been shown yet.
        TFormMain form;
        if (dpi != form.Scale().Dpi)
            check::SendDpiChange(form.Handle(), dpi, 324, 190);
        CHECK(check::Narrow(form.Title()) == "FormMain");
        CHECK(check::Narrow(form.Caption()) == "提醒");
        CHECK(check::Narrow(form.HintText()) == "正在检查更新...");
        CHECK_EQ(form.HintColor(), Colors::HintGrey);
        CHECK_EQ(form.Progress(), 0);
        CHECK(!form.Failed());
        CHECK(!form.RunTimerActive());
        // WS_CAPTION is made of the border and dialog frame bits, so a zero result rules out a
        // plain border as well as a title bar.
        CHECK_EQ(GetWindowLongW(form.Handle(), GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME), 0);
        const SIZE size = ClientSize(form.Handle());
        CHECK_EQ(size.cx, MulDiv(324, dpi, 96));
        CHECK_EQ(size.cy, MulDiv(190, dpi, 96));
        RECT button;
        GetWindowRect(form.btnClose, &button);
        CHECK_EQ(button.right - button.left, MulDiv(92, dpi, 96));

        bool shown = false;
        // Set before Show, which is what calls it.
        form.OnFormShow = [&] { shown = true; };
        form.Show();
        CHECK(shown);
        CHECK(IsWindowVisible(form.Handle()));
        CHECK(check::Narrow(form.Title()) == "考试机更新程序");
        // Until the showing the two differ: the drawn caption is 提醒 while the window title is
        // still FormMain.
        CHECK(form.Caption() == form.Title());
        form.StartRunTimer();
        CHECK(form.RunTimerActive());
    }
}

// What the window says fits where it says it, in the face the machine has,
// at every scaling: the status texts of a run on one line.
TEST(TextsFitTheirPlaces) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        auto form = ShownForm(dpi);
        for (const char* text : {"正在检查更新...", "正在下载最新版本...", "正在更新安装...", "正在启动考试机...",
                                 "获取服务器版本失败!", "服务器Ini文本错误！", "下载安装包失败!",
                                 "安装包签名校验失败！", "安装数据解包失败！"}) {
            SCOPE(text);
            // Each status text is set in turn and all the texts of the window are measured again
            // with it. HintWrapped must stay false, since a text that wraps could fit its place
            // and still break the one-line rule.
            form->SetHintText(text);
            CHECK(!form->HintWrapped());
            for (const TShownText& t : form->Texts()) {
                SCOPE(t.Name);
                // A Room of zero or less sets no width to keep to, so such a text is not measured.
                if (t.Room > 0)
                    CHECK(TextWidth(t.Font, t.Text) <= t.Room);
            }
        }
    }
}

TEST(BarFillsToItsValueAndPrintsItInOneGreen) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        auto form = ShownForm(dpi);
        const RECT r = form->BarRect();
        const int y = r.top + 2;  // above the number
        // 0 and 100 are the ends where the bar has only one ground, 1 is the thinnest fill, and at
        // 50 the number straddles the edge.
        for (int value : {0, 1, 50, 64, 99, 100}) {
            SCOPE("value " + std::to_string(value));
            form->SetProgress(value);
            const TImage image = TakePicture(form->Handle());
            // Multiplied before dividing, so the fraction is dropped only at the end: in a bar 201
            // pixels wide, 64 gives 12864 / 100 = 128, so offsets 0 to 127 are filled and 128 is
            // white.
            const int edge = r.left + (r.right - r.left) * value / 100;  // the first pixel past the fill
            // At 0 the edge is r.left, so there is no filled pixel and edge - 1 would lie outside
            // the bar.
            if (value > 0) {
                CHECK_EQ(check::Hex(image.Color(r.left, y)), check::Hex(Colors::BarFill));
                CHECK_EQ(check::Hex(image.Color(edge - 1, y)), check::Hex(Colors::BarFill));
            }
            // At 100 the edge is r.right, one past the last pixel, so nothing empty is left to
            // look at.
            if (value < 100) {
                CHECK_EQ(check::Hex(image.Color(edge, y)), "#ffffff");
                CHECK_EQ(check::Hex(image.Color(r.right - 1, y)), "#ffffff");
            }
            // The number: every pixel a blend of its ground and the text
            // colour, over the fill as beside it.
            int foreign = 0, inkOverFill = 0, inkOverEmpty = 0;
            for (int x = r.left; x < r.right; ++x)
                for (int yy = r.top; yy < r.bottom; ++yy) {
                    // The ground changes at the edge even in the middle of a digit, so it is
                    // chosen for each column.
                    const COLORREF ground = x < edge ? Colors::BarFill : RGB(255, 255, 255);
                    const double ink = check::InkCoverage(image.Color(x, yy), ground, Colors::BarText);
                    // A negative coverage marks a colour that is no blend of ground and text. The
                    // comparison adds 1 for each such pixel.
                    foreign += ink < 0;
                    // Only pixels that are mostly text colour count as ink; the faint smoothed
                    // rims of the digits do not.
                    if (ink > 0.6)
                        ++(x < edge ? inkOverFill : inkOverEmpty);
                }
            CHECK_EQ(foreign, 0);
            // Only the sum is checked for each value: at 0 no column lies over the fill, and at
            // 100 none lies beside it.
            CHECK(inkOverFill + inkOverEmpty > 0);
            if (value == 50) {
                CHECK(inkOverFill > 0);   // the number starts over the fill
                CHECK(inkOverEmpty > 0);  // and ends beside it
            }
        }
    }
}

// The buttons' faces are rounded: their corners show the window, with no
// trace of a key colour (olive: blue far below red and green).
void CheckButtonCorners(HWND button, HWND window) {
    // Each case puts the same button into one state by messages, pictures the window, and then
    // undoes the state.
    struct Case {
        const char* name;
        bool hot, down, disabled;
    };
    const Case cases[] = {
        {"up", false, false, false}, {"hot", true, false, false},
        {"down", false, true, false}, {"disabled", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPE(c.name);
        if (c.hot)
            SendMessageW(button, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
        // Sets or clears the pressed look without clicking, so the button's action does not run.
        SendMessageW(button, BM_SETSTATE, c.down, 0);
        EnableWindow(button, !c.disabled);
        // The window is pictured, not the button alone, because the corners have to show what lies
        // behind the button.
        const TImage image = TakePicture(window);
        RECT r;
        GetWindowRect(button, &r);
        // Turns the screen rectangle into the window's client coordinates, in which the picture is
        // read. The RECT is passed as two points, its top left and bottom right.
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        int tinted = 0;
        for (int x = r.left; x < r.right; ++x)
            for (int y = r.top; y < r.bottom; ++y) {
                const COLORREF p = image.Color(x, y);
                // Counts a pixel whose blue is more than 4 below the larger of red and green.
                // RGB(128, 128, 0) counts, as 4 < 128; a near grey RGB(200, 200, 198) does not, as
                // 202 is not below 200.
                tinted += GetBValue(p) + 4 < std::max(GetRValue(p), GetGValue(p));
            }
        CHECK_EQ(tinted, 0);
        CHECK(check::Lightness(image.Color(r.left, r.top)) > 200);  // the corner shows the window
        CHECK(check::Lightness(image.Color(r.right - 1, r.bottom - 1)) > 200);
        // And inside, the face itself.
        CHECK(check::Lightness(image.Color((r.left + r.right) / 2, r.top + 3)) < 200);
        // Without these three resets the next case would start from this one's state: "down" would
        // still be hot, and the caller would get back a disabled button.
        SendMessageW(button, WM_MOUSELEAVE, 0, 0);
        SendMessageW(button, BM_SETSTATE, FALSE, 0);
        EnableWindow(button, TRUE);
    }
}

// For tests that only look at the dialog: every field has a value to draw, and saving is dropped.
class TNoStore : public ISettingsStore {
public:
    TServerFields Load() override { return {"192.168.1.10", "3398", "80", false}; }
    void Save(const TServerFields&) override {}
};

TEST(ButtonCornersBlendWithTheWindowBehindThem) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        auto form = ShownForm(dpi);
        // The close button is looked at in the failed state, the one in which it ends the program.
        form->ShowFailure("下载安装包失败!");
        SCOPE("btnClose");
        CheckButtonCorners(form->btnClose, form->Handle());
        // The dialog works with this store by reference, so the store is declared first and
        // destroyed last.
        TNoStore store;
        TfrmSetServer dialog(store, nullptr);
        // 379 x 249 is the dialog's size at 96 DPI, and only a differing scaling is sent, as for
        // the main window.
        if (dpi != dialog.Scale().Dpi)
            check::SendDpiChange(dialog.Handle(), dpi, 379, 249);
        for (HWND button : {dialog.btnOK, dialog.btnExit}) {
            SCOPE(dialog.NameOf(button));
            CheckButtonCorners(button, dialog.Handle());
        }
    }
}

// Runs every way of closing the window after a failure through the same checks: the end is
// requested, OnQuit is called and the exit code is ExitNotStarted.
TEST(FailureShowsRedMessageAndCloseButtonThatEndTheProgram) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing and get
        // the form as a parameter.
        void (*close)(TFormMain&);
    };
    const Case cases[] = {
        {"close picture", [](TFormMain& f) { Click(f.Handle(), f.ClosePictureRect()); }},
        {"close button", [](TFormMain& f) { SendMessageW(f.btnClose, BM_CLICK, 0, 0); }},
        {"Enter on the close button", [](TFormMain& f) {
             SendMessageW(f.btnClose, WM_KEYDOWN, VK_RETURN, 1);
         }},
        {"closed by the desktop", [](TFormMain& f) { SendMessageW(f.Handle(), WM_CLOSE, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPE(c.name);
        auto form = ShownForm(96);
        // A value other than the starting 0, so that the check after the failure can tell a kept
        // bar from a reset one.
        form->SetProgress(10);
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address.
        if (c.name != std::string("closed by the desktop")) {
            // Before a failure the close picture does nothing.
            Click(form->Handle(), form->ClosePictureRect());
            CHECK(!form->EndRequested());
        }
        bool quitAsked = false;
        form->OnQuit = [&] { quitAsked = true; };
        form->ShowFailure("获取服务器版本失败!");
        CHECK(form->Failed());
        CHECK(check::Narrow(form->HintText()) == "获取服务器版本失败!");
        CHECK_EQ(form->HintColor(), Colors::HintRed);
        CHECK_EQ(form->Progress(), 10);  // the bar keeps its last value
        CHECK(!form->EndRequested());    // the window waits for the user
        // The message is drawn in red on the window.
        const TImage image = TakePicture(form->Handle());
        const RECT hint = form->HintRect();
        // The ground of each pixel is read from the last column of its own row, so it need not be
        // the same colour from top to bottom. The message must not reach that column. More than 20
        // pixels that are mostly red prove drawn text.
        int red = 0;
        for (int x = hint.left; x < hint.right; ++x)
            for (int y = hint.top; y < hint.bottom; ++y)
                red += check::InkCoverage(image.Color(x, y), image.Color(hint.right - 1, y), Colors::HintRed) > 0.6;
        CHECK(red > 20);

        c.close(*form);
        CHECK(form->EndRequested());
        CHECK(quitAsked);
        CHECK_EQ(form->ExitCode(), TFormMain::ExitNotStarted);  // no client runs
        // A quit message left in the thread's queue would turn up in the next case or in a later
        // test.
        check::DropQuit();
    }
}

TEST(EndingInTheFirstShowingKeepsTheWindowHidden) {
    auto form = std::make_unique<TFormMain>();
    // Quit is called while Show is still running. Show must notice this when the handler returns
    // and leave the window hidden.
    form->OnFormShow = [&] { form->Quit(TFormMain::ExitUsage); };
    form->Show();
    CHECK(form->EndRequested());
    CHECK_EQ(form->ExitCode(), TFormMain::ExitUsage);
    CHECK(!IsWindowVisible(form->Handle()));
    CHECK(!form->RunTimerActive());
    // The program ends with the loop's next turn.
    MSG msg;
    // The filter lets only WM_QUIT through, and PM_REMOVE takes it off the queue, so it cannot
    // reach a later test. Its wParam carries the exit code.
    CHECK(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    CHECK_EQ(int(msg.wParam), TFormMain::ExitUsage);

    // An end after a showing without a failure reports ExitClientStarted, whereas the failure test
    // above expects ExitNotStarted.
    TFormMain done;
    done.Show();
    done.EndProgram();
    CHECK_EQ(done.ExitCode(), TFormMain::ExitClientStarted);
}

// An error that no step catches is shown in a box and then on the window.
TEST(UncaughtErrorsShowBoxThenFailureDisplay) {
    struct Case {
        const char* name;
        bool inShow;  // else in the run's timer
    };
    for (const Case& c : {Case{"in the first showing", true}, Case{"in the run", false}}) {
        SCOPE(c.name);
        TFormMain form;
        std::string boxText;
        // Records the text in place of a box, which would be modal and wait for an answer.
        form.OnError = [&](const std::string& text) { boxText = text; };
        // Thrown from inside the form's own handlers. The form has to catch it there, or it would
        // leave Show or the sent WM_TIMER and end this test.
        auto fail = [] { throw std::runtime_error("无法写入 C:\\ExamClient\\AutoUpdateCfg.ini"); };
        if (c.inShow)
            form.OnFormShow = fail;
        else
            form.OnRunTimer = fail;
        form.Show();
        if (!c.inShow) {
            form.StartRunTimer();
            // Sends the tick directly, so the test need not wait for the timer to run out.
            SendMessageW(form.Handle(), WM_TIMER, 1, 0);
            // The failure stops the timer; otherwise the same error would come back at each tick.
            CHECK(!form.RunTimerActive());
        }
        CHECK(boxText == "无法写入 C:\\ExamClient\\AutoUpdateCfg.ini");
        CHECK(check::Narrow(form.HintText()) == boxText);
        CHECK(form.Failed());
        // A first showing that throws still ends with the window visible, so the message can be
        // read. Only a Quit in that handler keeps it hidden.
        CHECK(IsWindowVisible(form.Handle()));
        CHECK(!form.EndRequested());
    }
}

TEST(LongMessageWrapsAndShrinksToFitTheHint) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        auto form = ShownForm(dpi);
        const std::string longText = "当前账户无法写入程序文件夹，请联系管理员：C:\\Program Files\\ExamClient\\";
        form->ShowFailure(longText);
        const RECT hint = form->HintRect();
        CHECK(form->HintWrapped());
        // The font is taken from the shown texts because shrinking replaces the designed one; the
        // height must be measured with the font really in use.
        HFONT font = nullptr;
        for (const TShownText& t : form->Texts())
            if (t.Name == std::string("pnlHint"))
                font = t.Font;
        // Wraps the text at the hint's width and compares the height that results with the hint's
        // own.
        CHECK(WrappedHeight(font, W(longText), hint.right - hint.left) <= hint.bottom - hint.top);
        if (!check::PictureFolder().empty())
            SavePng(TakePicture(form->Handle()),
                    check::PictureFolder() + L"\\long-failure-" + std::to_wstring(check::Percent(dpi)) + L".png");

        // Set on the same form after the long message, to show that the shrunken size does not
        // stick: at 144 DPI the short text is back at 24 pixels.
        form->SetHintText("正在更新安装...");
        CHECK(!form->HintWrapped());
        CHECK_EQ(form->HintPixelSize(), MulDiv(16, dpi, 96));  // a short text keeps the designed size
    }
}

// Each phase of a run is a picture, at every scaling: the pictures to look at.
TEST(EachPhaseIsShownAndPictured) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        // An empty folder means no pictures. Otherwise each scaling has its own subfolder, named
        // after its percentage.
        const std::wstring folder = check::PictureFolder().empty()
                                        ? std::wstring()
                                        : check::PictureFolder() + L"\\" + std::to_wstring(check::Percent(dpi));
        // Declared before the form, so the camera still exists while the form it watches is
        // destroyed.
        std::unique_ptr<TPhaseCamera> camera;
        std::string moments;
        auto form = std::make_unique<TFormMain>();
        if (!folder.empty()) {
            camera = std::make_unique<TPhaseCamera>(folder);
            camera->Watch(*form);
        }
        // Taken after the camera has had its chance to set a handler. The new handler notes the
        // moment and passes it on; without a camera there is nothing to pass it to, hence the test
        // for an empty one.
        auto pictured = form->OnShown;
        form->OnShown = [&](const char* moment) {
            moments += std::string(moments.empty() ? "" : " ") + moment;
            if (pictured)
                pictured(moment);
        };
        if (dpi != form->Scale().Dpi)
            check::SendDpiChange(form->Handle(), dpi, 324, 190);
        // The scaling is set by now, so the first moment, "start", is already at dpi.
        form->Show();
        form->SetHintText("正在下载最新版本...");
        form->SetProgress(10);
        // Show, the four SetPhase calls and ShowFailure report one moment each, six in all. The
        // texts and progress values set in between report none.
        form->SetPhase(TUpdatePhase::phDownload);
        form->SetProgress(47);
        form->SetHintText("正在更新安装...");
        form->SetProgress(60);
        form->SetPhase(TUpdatePhase::phInstall);
        form->SetHintText("正在启动考试机...");
        form->SetProgress(100);
        form->SetPhase(TUpdatePhase::phLaunch);
        form->SetPhase(TUpdatePhase::phDone);
        form->ShowFailure("安装数据解包失败！");
        CHECK_EQ(moments, std::string("start download install launch done failure"));

        TNoStore store;
        // Owned by the main window, and shown with Show rather than Execute, so the test does not
        // wait in a modal loop.
        TfrmSetServer dialog(store, form->Handle());
        if (camera)
            camera->Watch(dialog);
        if (dpi != dialog.Scale().Dpi)
            check::SendDpiChange(dialog.Handle(), dpi, 379, 249);
        dialog.Show();
    }
}

// Started on a screen scaled by Windows' own setting (Wine's LogPixels, set
// by wine-run from WINE_RUN_DPI): both windows take that scaling at once.
TEST(StartsAtTheSystemScaling) {
    const char* wanted = std::getenv("AUTOUPDATE_TEST_DPI");
    // Without the variable there is no scaling to expect, so the test passes without checking
    // anything.
    if (!wanted) {
        std::printf("  skipped: AUTOUPDATE_TEST_DPI is not set\n");
        return;
    }
    const int dpi = std::atoi(wanted);
    // The "system-" prefix keeps these pictures apart from those the phase test puts into the same
    // folder.
    const std::wstring folder = check::PictureFolder().empty()
                                    ? std::wstring()
                                    : check::PictureFolder() + L"\\system-" + std::to_wstring(check::Percent(dpi));
    std::unique_ptr<TPhaseCamera> camera;
    if (!folder.empty())
        camera = std::make_unique<TPhaseCamera>(folder);
    TFormMain form;
    if (camera)
        camera->Watch(form);
    // No DPI change is sent in this test: the form must have taken the scaling while it was
    // constructed.
    CHECK_EQ(form.Scale().Dpi, dpi);
    const SIZE size = ClientSize(form.Handle());
    CHECK_EQ(size.cx, MulDiv(324, dpi, 96));
    CHECK_EQ(size.cy, MulDiv(190, dpi, 96));
    form.Show();
    form.SetProgress(47);
    form.SetHintText("正在下载最新版本...");
    form.SetPhase(TUpdatePhase::phDownload);
    for (const TShownText& t : form.Texts()) {
        SCOPE(t.Name);
        if (t.Room > 0)
            CHECK(TextWidth(t.Font, t.Text) <= t.Room);
    }
    TNoStore store;
    TfrmSetServer dialog(store, form.Handle());
    if (camera)
        camera->Watch(dialog);
    CHECK_EQ(dialog.Scale().Dpi, dpi);
    RECT r;
    GetWindowRect(dialog.Handle(), &r);
    CHECK_EQ(r.right - r.left, MulDiv(379, dpi, 96));
    dialog.Show();
    // Unlike the main window's texts, none is let off here: each needs a Room at least as wide as
    // itself.
    for (const TShownText& t : dialog.Texts()) {
        SCOPE(t.Name);
        CHECK(TextWidth(t.Font, t.Text) <= t.Room);
    }
}

}  // namespace

namespace {

// The box's labels and text as shown, then the box answered with answerId.
struct TBoxSeen {
    // Filled in by AnswerBox. Labels joins the button texts with spaces, in the order of the box's
    // child windows.
    std::string Caption, Text, Labels;
    // Set by the test: the id of the button AnswerBox is to press.
    int AnswerId = IDOK;
};
// A timer callback gets no pointer of its own, so the record reaches it through this global. It
// points to a local of the test, and must be set before the timer starts and cleared once the box
// is answered.
TBoxSeen* gBox = nullptr;

// Finds a visible window of class #32770, the system's class for dialogs and message boxes.
// Returning TRUE goes on to the next window; FALSE stops with the handle stored in found.
BOOL CALLBACK FindBox(HWND w, LPARAM found) {
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    if (lstrcmpW(cls, L"#32770") != 0 || !IsWindowVisible(w))
        return TRUE;
    *reinterpret_cast<HWND*>(found) = w;
    return FALSE;
}

// A message box blocks its caller, so the test cannot look at it directly. The box's own loop
// delivers this timer, which reads the box and then answers it.
void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
    if (!box)
        return;  // not up yet: the next tick looks again
    // Stopped before the box is read, so that no further tick reads it again and doubles the
    // labels.
    KillTimer(nullptr, timer);
    wchar_t s[256];
    GetWindowTextW(box, s, 256);
    gBox->Caption = check::Narrow(s);
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        // The buffer serves twice: the class name is compared before the window text overwrites
        // it.
        GetClassNameW(c, s, 256);
        const bool button = lstrcmpiW(s, L"Button") == 0;
        GetWindowTextW(c, s, 256);
        if (button)
            gBox->Labels += (gBox->Labels.empty() ? "" : " ") + check::Narrow(s);
        else if (s[0] && gBox->Text.empty())
            gBox->Text = check::Narrow(s);
    }
    // Posted, so the box closes only after this callback has returned. A WM_COMMAND with the
    // button's id is what a click produces, and the box returns that id.
    PostMessageW(box, WM_COMMAND, gBox->AnswerId, 0);
}

// Boxes say their buttons in Chinese on any Windows, and answer as clicked.
TEST(MessageBoxesSpeakChinese) {
    struct Case {
        UINT flags;
        int answerId;
        const char* labels;
    };
    // Where there are two buttons the answer is the second one, so a box that always returned its
    // first would fail.
    const Case cases[] = {
        {MB_OK, IDOK, "确定"},
        {MB_OKCANCEL, IDCANCEL, "确定 取消"},
        {MB_YESNO, IDNO, "是 否"},
    };
    for (const Case& c : cases) {
        SCOPE(c.labels);
        TBoxSeen seen;
        seen.AnswerId = c.answerId;
        gBox = &seen;
        // Started before the box opens, because the next call does not return until the timer has
        // answered it.
        SetTimer(nullptr, 0, 10, AnswerBox);
        CHECK_EQ(ChineseMessageBox(nullptr, L"插入磁盘 2", L"AutoUpdate", c.flags), c.answerId);
        CHECK_EQ(seen.Labels, std::string(c.labels));
        CHECK_EQ(seen.Text, std::string("插入磁盘 2"));
        gBox = nullptr;
    }
    // The error box of an error that no step caught.
    TBoxSeen seen;
    // AnswerId keeps its default, IDOK, the only button this box has.
    gBox = &seen;
    SetTimer(nullptr, 0, 10, AnswerBox);
    ShowErrorBox(nullptr, "无法写入 C:\\ExamClient");
    CHECK_EQ(seen.Caption, std::string("考试机更新程序"));
    CHECK_EQ(seen.Text, std::string("无法写入 C:\\ExamClient"));
    CHECK_EQ(seen.Labels, std::string("确定"));
    gBox = nullptr;
}

}  // namespace
