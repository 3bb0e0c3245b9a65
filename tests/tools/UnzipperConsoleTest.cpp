// unzipper.exe's names under Wine: UTF-8 into a pipe, characters on a
// console whatever its code page, and patterns matched by the program itself
// (no shell expands them on Windows, and the C runtime must not either).

#include <gtest/gtest.h>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace {

ZipWriter ChineseNames() {
    ZipWriter w;
    w.Add(ZipWriter::Stored("中文/文件.txt", "one")).flags |= 0x0800;
    w.Add(ZipWriter::Stored("说明.txt", "two")).flags |= 0x0800;
    return w;
}

std::wstring Wide(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

TEST(UnzipperConsole, NamesReachAPipeAsUtf8) {
    TempDir dir;
    ChineseNames().WriteTo(dir / "c.zip");
    CommandResult r = RunUnzipper(dir.Path(), "-d out c.zip");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "  extracting: out/中文/文件.txt\n  extracting: out/说明.txt\n2 of 2 entries extracted\n");
    r = RunUnzipper(dir.Path(), "-l c.zip --tsv");
    EXPECT_NE(r.out.find("\n中文/文件.txt\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n说明.txt\t"), std::string::npos) << r.out;
}

TEST(UnzipperConsole, PatternsAreTheProgramsNotTheFileSystems) {
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("x.txt", "x"));
    w.Add(ZipWriter::Stored("y.txt", "y"));
    w.Add(ZipWriter::Stored("z.bin", "z"));
    w.WriteTo(dir / "p.zip");
    // A globbing runtime would turn *.txt into this file's name.
    dir.Write("only-on-disk.txt", "");
    CommandResult r = RunUnzipper(dir.Path(), "-q -d out p.zip *.txt");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(SortedEntries(dir / "out"), (std::vector<std::string>{"x.txt", "y.txt"}));
}

// The console gets characters through WriteConsoleW: what its buffer holds
// afterwards is the names, not their UTF-8 bytes read in the console's code page.
TEST(UnzipperConsole, NamesReachAConsoleAsCharacters) {
    TempDir dir;
    ChineseNames().WriteTo(dir / "c.zip");
    ::FreeConsole();
    if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here";
    ::SetConsoleOutputCP(437);  // a code page that has no Chinese at all
    std::wstring exe = Wide(std::string("Z:") + UNZIPPER_PATH);
    std::wstring line = L"\"" + exe + L"\" -l \"" + Wide(dir / "c.zip") + L"\"";
    // The console's own handle as the child's output, as a console window gives it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = console;
    si.hStdError = console;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(console);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(out, &info)) {
        ::FreeConsole();
        GTEST_SKIP() << "this console has no screen buffer to read back (Wine without a display)";
    }
    std::wstring screen(std::size_t(info.dwSize.X) * std::size_t(info.dwCursorPosition.Y + 1), L' ');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(out, screen.data(), DWORD(screen.size()), COORD{0, 0}, &got);
    ::FreeConsole();
    std::string shown(screen.size() * 3, '\0');
    shown.resize(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, screen.data(), int(screen.size()), shown.data(),
                                                   int(shown.size()), nullptr, nullptr)));
    EXPECT_NE(screen.find(L"中文/文件.txt"), std::wstring::npos) << shown;
    EXPECT_NE(screen.find(L"说明.txt"), std::wstring::npos);
}

}  // namespace
