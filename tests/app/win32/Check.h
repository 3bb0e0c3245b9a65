#pragma once

// A small self-checking test program for the Windows windows: there is no
// GoogleTest for mingw on Debian. TEST registers a case; CHECK and CHECK_EQ
// report a failure with its place and go on; a case's SCOPE names the row of
// a table it is on. The program exits 1 when anything failed.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

class TFormMain;
class TfrmSetServer;

namespace check {

void Fail(const char* file, int line, const std::string& what);
void Register(const char* name, void (*body)());

struct TScope {
    explicit TScope(std::string label);
    ~TScope();
};

template <class A, class B>
void Equal(const A& a, const B& b, const char* sa, const char* sb, const char* file, int line) {
    if (a == b)
        return;
    std::ostringstream s;
    s << sa << " == " << sb << "  (" << a << " vs " << b << ")";
    Fail(file, line, s.str());
}

struct TRegistrar {
    TRegistrar(const char* name, void (*body)()) { Register(name, body); }
};

// The folder for the window pictures (the program's --pictures argument),
// as a Windows path; empty when none was given.
const std::wstring& PictureFolder();

// Runs the thread's queued messages; a quit posted by a window is dropped
// (the window's own state says that it asked).
void Pump();
// Ends the test program's leftovers of a case: a posted quit.
void DropQuit();

std::string Narrow(const std::wstring& s);

}  // namespace check

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
#define TEST(name)                                                      \
    static void name();                                                 \
    static const check::TRegistrar CHECK_CAT(reg_, name){#name, &name}; \
    static void name()
#define CHECK(cond) ((cond) ? void() : check::Fail(__FILE__, __LINE__, #cond))
#define CHECK_EQ(a, b) check::Equal((a), (b), #a, #b, __FILE__, __LINE__)
#define SCOPE(label) const check::TScope CHECK_CAT(scope_, __LINE__)(label)

namespace check {

// The scalings the windows must draw right at: 100, 125, 150 and 200 %.
inline constexpr int Dpis[] = {96, 120, 144, 192};
inline int Percent(int dpi) { return dpi * 100 / 96; }

// Moves window to dpi as Windows does when it crosses to another monitor.
inline void SendDpiChange(HWND window, int dpi, int width96, int height96) {
    RECT r;
    GetWindowRect(window, &r);
    RECT suggested{r.left, r.top, r.left + MulDiv(width96, dpi, 96), r.top + MulDiv(height96, dpi, 96)};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

inline int Lightness(COLORREF c) {
    const int hi = std::max({GetRValue(c), GetGValue(c), GetBValue(c)});
    const int lo = std::min({GetRValue(c), GetGValue(c), GetBValue(c)});
    return (hi + lo) / 2;
}

// How far c lies on the way from ground to ink (0 none, 1 all), or -1 where
// a channel leaves the range between them: no blend of the two.
inline double InkCoverage(COLORREF c, COLORREF ground, COLORREF ink) {
    const int cs[] = {GetRValue(c), GetGValue(c), GetBValue(c)};
    const int gs[] = {GetRValue(ground), GetGValue(ground), GetBValue(ground)};
    const int is[] = {GetRValue(ink), GetGValue(ink), GetBValue(ink)};
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        if (cs[i] < std::min(gs[i], is[i]) - 3 || cs[i] > std::max(gs[i], is[i]) + 3)
            return -1;
        sum += gs[i] == is[i] ? 0 : double(gs[i] - cs[i]) / (gs[i] - is[i]);
    }
    return sum / 3;
}

inline std::string Hex(COLORREF c) {
    char s[16];
    std::snprintf(s, sizeof s, "#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return s;
}

}  // namespace check
