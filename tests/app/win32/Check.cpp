#include "Check.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>

#include "Wide.h"

namespace check {

namespace {

struct TCase {
    const char* Name;
    void (*Body)();
};

std::vector<TCase>& Cases() {
    static std::vector<TCase> cases;
    return cases;
}

std::vector<std::string> gScopes;
int gFailures = 0;
std::wstring gPictures;

}  // namespace

void Register(const char* name, void (*body)()) { Cases().push_back({name, body}); }

TScope::TScope(std::string label) { gScopes.push_back(std::move(label)); }
TScope::~TScope() { gScopes.pop_back(); }

void Fail(const char* file, int line, const std::string& what) {
    ++gFailures;
    std::string where;
    for (const std::string& s : gScopes)
        where += " [" + s + "]";
    const char* base = std::strrchr(file, '/');
    std::printf("%s:%d: failed:%s %s\n", base ? base + 1 : file, line, where.c_str(), what.c_str());
    std::fflush(stdout);
}

const std::wstring& PictureFolder() { return gPictures; }

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void DropQuit() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

std::string Narrow(const std::wstring& s) { return U8(s); }

}  // namespace check

int main(int argc, char** argv) {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
            std::wstring path = W(argv[++i]);
            // A Linux path from ctest: Wine sees the Linux root as drive Z:.
            if (!path.empty() && path[0] == L'/')
                path = L"Z:" + path;
            for (wchar_t& c : path)
                if (c == L'/')
                    c = L'\\';
            check::gPictures = path;
            CreateDirectoryW(path.c_str(), nullptr);
        } else {
            only = argv[i];
        }
    }
    int ran = 0;
    for (const check::TCase& c : check::Cases()) {
        if (only && std::strcmp(only, c.Name) != 0)
            continue;
        const int before = check::gFailures;
        std::printf("[ RUN  ] %s\n", c.Name);
        std::fflush(stdout);
        const ULONGLONG start = GetTickCount64();
        c.Body();
        check::DropQuit();
        std::printf("%s %s (%llu ms)\n", check::gFailures == before ? "[  OK  ]" : "[FAILED]", c.Name,
                    GetTickCount64() - start);
        std::fflush(stdout);
        ++ran;
    }
    std::printf("%d cases, %d failed checks\n", ran, check::gFailures);
    return check::gFailures == 0 && ran > 0 ? 0 : 1;
}
