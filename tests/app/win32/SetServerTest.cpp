// The settings dialog under Wine: its fields, validation, keys and tab order,
// and its rounded shape at every scaling.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "Check.h"
#include "SetServer.h"
#include "Snapshot.h"

namespace {

// The settings file's part, in memory: what was loaded and saved.
class TMemoryStore : public ISettingsStore {
public:
    TServerFields Saved{"", "3398", "80", false};  // the defaults of a missing file
    // Counts completed saves only: a save that throws leaves it alone.
    int Saves = 0;
    bool Broken = false;  // saving fails as a file that cannot be written does

    TServerFields Load() override { return Saved; }
    // Throws before anything is changed, so a failed save leaves both Saved and Saves as they
    // were.
    void Save(const TServerFields& fields) override {
        if (Broken)
            throw std::runtime_error("无法写入设置文件 AutoUpdateCfg.ini");
        Saved = fields;
        ++Saves;
    }
};

// The name of the control with the keyboard focus, so that a failed check shows a name and not a
// handle.
std::string Focused(const TfrmSetServer& dialog) { return dialog.NameOf(GetFocus()); }

// The key is posted and then handled by ProcessPending, so it goes through the dialog's own
// message handling, where keys such as Tab, Enter and Esc can be acted on before the control sees
// them.
void Key(TfrmSetServer& dialog, HWND control, WPARAM key) {
    PostMessageW(control, WM_KEYDOWN, key, 1);
    dialog.ProcessPending();
}

// With the address missing the focus goes to edtIP, with only the port missing to edtPort, and
// with everything filled in to btnOK.
TEST(LoadsTrimmedSettingsAndFocusesFirstEmptyField) {
    struct Case {
        const char* name;
        TServerFields saved;
        const char* focus;
    };
    const Case cases[] = {
        {"nothing saved", {"", "3398", "80", false}, "edtIP"},
        {"port empty", {"10.0.0.5", "", "80", false}, "edtPort"},
        {"both saved", {" 10.0.0.5 ", "\t4000", "8080", true}, "btnOK"},
    };
    for (const Case& c : cases) {
        SCOPE(c.name);
        TMemoryStore store;
        // Set before the dialog is constructed, so the case's values are there whenever it loads
        // them.
        store.Saved = c.saved;
        TfrmSetServer dialog(store, nullptr);
        dialog.Show();
        CHECK_EQ(Focused(dialog), std::string(c.focus));
        CHECK_EQ(store.Saves, 0);  // showing writes nothing
    }
    TMemoryStore store;
    store.Saved = cases[2].saved;
    TfrmSetServer dialog(store, nullptr);
    dialog.Show();
    CHECK_EQ(dialog.Text(dialog.edtIP), std::string("10.0.0.5"));
    CHECK_EQ(dialog.Text(dialog.edtPort), std::string("4000"));
    CHECK_EQ(dialog.Text(dialog.edthttpPort), std::string("8080"));
    CHECK_EQ(SendMessageW(dialog.chkShow, BM_GETCHECK, 0, 0), BST_CHECKED);
}

TEST(OkWithAnEmptyFieldFocusesItAndSavesNothing) {
    struct Case {
        const char* name;
        const char* ip;
        const char* port;
        const char* httpPort;
        const char* focus;
    };
    // Each case leaves exactly one field blank, so each field's own check is reached. Spaces and
    // tabs alone count as empty.
    const Case cases[] = {
        {"address blank", "  ", "3398", "80", "edtIP"},
        {"socket port empty", "10.0.0.5", "", "80", "edtPort"},
        {"http port blank", "10.0.0.5", "3398", " \t", "edthttpPort"},
    };
    for (const Case& c : cases) {
        SCOPE(c.name);
        TMemoryStore store;
        TfrmSetServer dialog(store, nullptr);
        dialog.Show();
        dialog.SetText(dialog.edtIP, c.ip);
        dialog.SetText(dialog.edtPort, c.port);
        dialog.SetText(dialog.edthttpPort, c.httpPort);
        // The focus starts on the OK button, so finding it in the field afterwards proves that the
        // click moved it.
        SetFocus(dialog.btnOK);
        SendMessageW(dialog.btnOK, BM_CLICK, 0, 0);
        CHECK(!dialog.Done());
        CHECK_EQ(Focused(dialog), std::string(c.focus));
        CHECK_EQ(store.Saves, 0);
    }
}

// Closes the dialog in five ways with the same edited fields: the two that confirm save once, and
// the three that cancel leave the store untouched.
TEST(OkSavesTrimmedValuesAndCancelNothing) {
    struct Case {
        const char* name;
        void (*close)(TfrmSetServer&);
        bool accepted;
    };
    const Case cases[] = {
        {"OK button", [](TfrmSetServer& d) { SendMessageW(d.btnOK, BM_CLICK, 0, 0); }, true},
        {"Space on the OK button", [](TfrmSetServer& d) {
             // A button clicks when Space is released, not when it is pressed, so both messages
             // are needed. In 0xC0000001 the two top bits say that the key was down and is going
             // up; the low part is a repeat count of 1.
             SetFocus(d.btnOK);
             SendMessageW(d.btnOK, WM_KEYDOWN, VK_SPACE, 1);
             SendMessageW(d.btnOK, WM_KEYUP, VK_SPACE, 0xC0000001);
         }, true},
        {"cancel button", [](TfrmSetServer& d) { SendMessageW(d.btnExit, BM_CLICK, 0, 0); }, false},
        {"Esc in a field", [](TfrmSetServer& d) { Key(d, d.edtPort, VK_ESCAPE); }, false},
        {"Enter on the cancel button", [](TfrmSetServer& d) {
             SetFocus(d.btnExit);
             Key(d, d.btnExit, VK_RETURN);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPE(c.name);
        TMemoryStore store;
        // Differs from what is typed below, so a cancelled dialog that saved anyway would be seen
        // in the address.
        store.Saved = {"10.0.0.5", "3398", "80", false};
        TfrmSetServer dialog(store, nullptr);
        dialog.Show();
        // Blanks after, before and around the values, to show that each field is trimmed at both
        // ends.
        dialog.SetText(dialog.edtIP, " 192.168.1.20 ");
        dialog.SetText(dialog.edtPort, "3399 ");
        dialog.SetText(dialog.edthttpPort, "\t8080");
        SendMessageW(dialog.chkShow, BM_SETCHECK, BST_CHECKED, 0);
        c.close(dialog);
        CHECK(dialog.Done());
        CHECK_EQ(dialog.Accepted(), c.accepted);
        CHECK_EQ(store.Saves, c.accepted ? 1 : 0);
        if (c.accepted) {
            CHECK_EQ(store.Saved.Ip, std::string("192.168.1.20"));
            CHECK_EQ(store.Saved.Port, std::string("3399"));
            CHECK_EQ(store.Saved.HttpPort, std::string("8080"));
            CHECK(store.Saved.Show);
            // Fields returns the trimmed values too, not the text as typed.
            CHECK_EQ(dialog.Fields().Ip, std::string("192.168.1.20"));
        } else {
            CHECK_EQ(store.Saved.Ip, std::string("10.0.0.5"));
        }
    }
}

// The steps build on one another in a single dialog: each starts from the texts and the focus the
// last one left.
TEST(EnterKeys) {
    TMemoryStore store;
    TfrmSetServer dialog(store, nullptr);
    dialog.Show();

    // In the address field Enter moves on only when there is an address.
    SetFocus(dialog.edtIP);
    // Blanks are no address, so Enter leaves the focus where it is.
    dialog.SetText(dialog.edtIP, "   ");
    Key(dialog, dialog.edtIP, VK_RETURN);
    CHECK_EQ(Focused(dialog), std::string("edtIP"));
    dialog.SetText(dialog.edtIP, "10.0.0.5");
    Key(dialog, dialog.edtIP, VK_RETURN);
    CHECK_EQ(Focused(dialog), std::string("edtPort"));

    // Both port fields look at the socket port: with it empty Enter does
    // nothing, even in the http port field that has a value.
    dialog.SetText(dialog.edtPort, "");
    // Enter neither closes the dialog nor saves, whichever of the two fields it is pressed in.
    for (HWND field : {dialog.edtPort, dialog.edthttpPort}) {
        SCOPE(dialog.NameOf(field));
        SetFocus(field);
        Key(dialog, field, VK_RETURN);
        CHECK(!dialog.Done());
        CHECK_EQ(store.Saves, 0);
    }
    // With it set, Enter in the http port field confirms.
    dialog.SetText(dialog.edtPort, "3398");
    // The loop above ended with the focus in this field, so it need not be set again.
    Key(dialog, dialog.edthttpPort, VK_RETURN);
    CHECK(dialog.Done());
    CHECK(dialog.Accepted());
    CHECK_EQ(store.Saved.Ip, std::string("10.0.0.5"));
    // The http port was never edited, so this is the value loaded from the store.
    CHECK_EQ(store.Saved.HttpPort, std::string("80"));
}

TEST(EnterOnTheFocusedOkButtonConfirms) {
    TMemoryStore store;
    // Complete settings put the focus on the OK button at the showing. 81 differs from the store's
    // default of 80, so the check below shows that the loaded value was saved.
    store.Saved = {"10.0.0.5", "3398", "81", false};
    TfrmSetServer dialog(store, nullptr);
    dialog.Show();
    CHECK_EQ(Focused(dialog), std::string("btnOK"));
    Key(dialog, dialog.btnOK, VK_RETURN);
    CHECK(dialog.Accepted());
    CHECK_EQ(store.Saved.HttpPort, std::string("81"));
}

TEST(TabOrder) {
    TMemoryStore store;
    TfrmSetServer dialog(store, nullptr);
    dialog.Show();
    SetFocus(dialog.edtIP);
    std::string order = Focused(dialog);
    // Six steps for six controls: the last must wrap round to the address field, which shows that
    // the ring is closed and leaves out no control.
    for (int i = 0; i < 6; ++i) {
        Key(dialog, GetFocus(), VK_TAB);
        order += " " + Focused(dialog);
    }
    CHECK_EQ(order, std::string("edtIP edtPort btnOK btnExit chkShow edthttpPort edtIP"));
}

TEST(SettingsThatCannotBeSavedKeepTheDialogOpen) {
    TMemoryStore store;
    store.Broken = true;
    TfrmSetServer dialog(store, nullptr);
    std::string boxText;
    // Takes the message in place of a modal box, which would hold up the test.
    dialog.OnError = [&](const std::string& text) { boxText = text; };
    dialog.Show();
    // The default address is empty, and with it OK would stop at the field and never reach the
    // failing save.
    dialog.SetText(dialog.edtIP, "10.0.0.5");
    SendMessageW(dialog.btnOK, BM_CLICK, 0, 0);
    CHECK_EQ(boxText, std::string("无法写入设置文件 AutoUpdateCfg.ini"));
    CHECK(!dialog.Done());
    CHECK(IsWindowVisible(dialog.Handle()));
}

// The modal loop: keys queued before it runs reach it; a quit ends it
// cancelled and stays for the program's own loop.
TEST(ExecuteRunsModallyOverItsOwner) {
    TMemoryStore store;
    store.Saved = {"10.0.0.5", "3398", "80", false};
    // A small popup that is never shown; it is there only to be disabled and enabled again.
    HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    {
        // The inner blocks destroy each dialog before the owner goes. Destroying an owner also
        // destroys the windows it owns.
        TfrmSetServer dialog(store, owner);
        bool ownerDisabled = false;
        // Called from within Execute, the one time the owner can be seen disabled. The settings
        // are complete, so the focus is on the OK button and the posted Enter confirms; without it
        // the modal loop would wait for ever.
        dialog.OnShown = [&] {
            ownerDisabled = !IsWindowEnabled(owner);
            PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 1);
        };
        CHECK(dialog.Execute());
        CHECK(ownerDisabled);
        CHECK(IsWindowEnabled(owner));
        CHECK_EQ(store.Saves, 1);
    }
    {
        TfrmSetServer dialog(store, owner);
        // The quit arrives while the modal loop runs and must end it as a cancel.
        dialog.OnShown = [] { PostQuitMessage(5); };
        CHECK(!dialog.Execute());
        MSG msg;
        // The loop must leave the quit in the queue with its exit code, here 5, or the program
        // would go on running. Removing it here keeps it from later tests.
        CHECK(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
        CHECK_EQ(int(msg.wParam), 5);
    }
    DestroyWindow(owner);
}

TEST(RoundRegionClipsInsideOnePixelMarginAtEveryScaling) {
    struct Case {
        int x, y;  // at 96 DPI
        bool inside;
    };
    // The corner's arc has a radius of 10 about (11, 11). The point (3, 3) is some 11.3 away and
    // so cut off, while (1, 11) and (11, 1) are where the arc meets the straight edges.
    const Case cases[] = {
        {0, 124, false},   {1, 124, true},     // left edge from x = 1
        {376, 124, true},  {377, 124, false},  // right edge exclusive at width - 2
        {189, 0, false},   {189, 1, true},     {189, 246, true}, {189, 247, false},
        {1, 1, false},     {3, 3, false},      // corners cut by the 20 x 20 ellipse
        {376, 246, false}, {11, 11, true},     {1, 11, true},    {11, 1, true},
    };
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        TMemoryStore store;
        TfrmSetServer dialog(store, nullptr);
        if (dpi != dialog.Scale().Dpi)
            check::SendDpiChange(dialog.Handle(), dpi, 379, 249);
        RECT r;
        GetWindowRect(dialog.Handle(), &r);
        CHECK_EQ(r.right - r.left, MulDiv(379, dpi, 96));
        CHECK_EQ(r.bottom - r.top, MulDiv(249, dpi, 96));
        // GetWindowRgn copies into a region that must already exist, so an empty one is made
        // first. The copy belongs to the test, which deletes it below.
        HRGN shape = CreateRectRgn(0, 0, 0, 0);
        CHECK(GetWindowRgn(dialog.Handle(), shape) != ERROR);
        const TImage image = TakePicture(dialog.Handle());
        const int w = r.right - r.left, h = r.bottom - r.top;
        for (const Case& c : cases) {
            // Points keep their distance from the nearer edge of the shape
            // (x = 1 and width - 2), scaled.
            auto place = [dpi](int v, int size96, int size) {
                const bool nearStart = v <= size96 / 2;
                // The distance to the nearer edge. For x = 376 of 379 it is 1; at 192 DPI that
                // becomes 2, and in a width of 758 the point is 754, still inside the edge at 756.
                const int d = nearStart ? v - 1 : size96 - 2 - v;
                // A point in the margin has a distance of -1, which stays unscaled because the
                // margin is one pixel at every scaling. Doubled, x = 0 would become -1 and fall
                // outside the picture.
                const int scaled = d >= 0 ? MulDiv(d, dpi, 96) : d;
                return nearStart ? 1 + scaled : size - 2 - scaled;
            };
            const int x = place(c.x, 379, w), y = place(c.y, 249, h);
            SCOPE(std::to_string(x) + "," + std::to_string(y));
            CHECK_EQ(PtInRegion(shape, x, y) != FALSE, c.inside);
            // The drawing must agree with the region: pixels outside the shape are not opaque in
            // the picture.
            CHECK_EQ(image.Opaque(x, y), c.inside);
        }
        DeleteObject(shape);
        // The title picture moves the frameless dialog; the rest is its own.
        const std::pair<POINT, LRESULT> hits[] = {{{MulDiv(200, dpi, 96), MulDiv(15, dpi, 96)}, HTCAPTION},
                                                  {{MulDiv(200, dpi, 96), MulDiv(40, dpi, 96)}, HTCLIENT}};
        // WM_NCHITTEST takes screen coordinates, so the window's corner is added to each point.
        // HTCAPTION lets Windows drag the window by that place as by a title bar.
        for (const auto& [at, hit] : hits)
            CHECK_EQ(SendMessageW(dialog.Handle(), WM_NCHITTEST, 0, MAKELPARAM(r.left + at.x, r.top + at.y)), hit);
    }
}

// The check box's square follows the scaling when it changes while the
// dialog is open, ticked or not.
TEST(CheckBoxFollowsTheScaling) {
    TMemoryStore store;
    // One dialog goes through all the scalings, so each change meets a check box already laid out
    // for the one before.
    TfrmSetServer dialog(store, nullptr);
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        if (dpi != dialog.Scale().Dpi)
            check::SendDpiChange(dialog.Handle(), dpi, 379, 249);
        for (bool ticked : {false, true}) {
            SCOPE(ticked ? "ticked" : "not ticked");
            SendMessageW(dialog.chkShow, BM_SETCHECK, ticked ? BST_CHECKED : BST_UNCHECKED, 0);
            const TImage image = TakePicture(dialog.Handle());
            RECT r;
            GetWindowRect(dialog.chkShow, &r);
            MapWindowPoints(nullptr, dialog.Handle(), reinterpret_cast<POINT*>(&r), 2);
            // The square's edge, across its middle row and down its middle column.
            const auto dark = [&](int x, int y) { return (image.At(x, y) & 0xFFFFFF) == 0x333333; };
            const int y = (r.top + r.bottom) / 2;
            // Collects where dark runs begin along the middle row, at most two of them. While the
            // list is empty the left neighbour is not looked at, so the first column never reads
            // outside the control.
            std::vector<int> edges;
            for (int x = r.left; x < r.right && edges.size() < 2; ++x)
                if (dark(x, y) && (edges.empty() || !dark(x - 1, y))) edges.push_back(x);
            // 13 pixels at 96 DPI; at 144 the 19.5 is rounded up to 20.
            const int size = MulDiv(13, dpi, 96);
            CHECK_EQ(dialog.CheckSize(), size);
            CHECK(edges.size() >= 1);
            // With no edge found, edges[0] below would read from an empty list.
            if (edges.empty()) continue;
            CHECK_EQ(edges[0], r.left);
            const int x = r.left + size / 2;
            // Both ends walk outwards from the middle row and may stop only at a dark pixel more
            // than a third of the size away, so that the tick's own pixels are not taken for the
            // border. For size 13 that is at least 5 rows out; borders 6 rows out on each side
            // give 13.
            int top = y, bottom = y;
            while (top > r.top && !(dark(x, top) && !dark(x, top - 1) && top < y - size / 3)) --top;
            while (bottom < r.bottom - 1 && !(dark(x, bottom) && bottom > y + size / 3)) ++bottom;
            CHECK_EQ(bottom - top + 1, size);
            // Ticked, the mark crosses the middle column; else it is white inside.
            bool marked = false;
            // Looks strictly between the two borders, which are dark whether the box is ticked or
            // not.
            for (int v = top + 1; v < bottom; ++v) marked = marked || dark(x, v);
            CHECK_EQ(marked, ticked);
        }
    }
}

// Every label and caption fits, in the face the machine has, at every scaling.
TEST(DialogTextsFitTheirPlaces) {
    for (int dpi : check::Dpis) {
        SCOPE(std::to_string(check::Percent(dpi)) + "%");
        TMemoryStore store;
        TfrmSetServer dialog(store, nullptr);
        if (dpi != dialog.Scale().Dpi)
            check::SendDpiChange(dialog.Handle(), dpi, 379, 249);
        // The texts are measured from the layout alone; the dialog need not be shown for it.
        for (const TShownText& t : dialog.Texts()) {
            SCOPE(t.Name);
            CHECK(TextWidth(t.Font, t.Text) <= t.Room);
        }
    }
}

}  // namespace
