// A Windows client stand-in: writes the arguments the C runtime parsed from
// its command line, one per line, to args.txt in its working folder.

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    FILE* out = _wfopen(L"args.txt", L"wb");
    if (!out) return 1;
    for (int i = 1; i < argc; ++i) {
        char buf[4096];
        int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
        if (n > 0) std::fwrite(buf, 1, std::size_t(n - 1), out);
        std::fputc('\n', out);
    }
    std::fclose(out);
    return 0;
}
