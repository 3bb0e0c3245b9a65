// unzipper.exe under Wine: names as UTF-8 into a pipe and as characters on a
// console whatever its code page; patterns and archive names matched by the
// program itself (no shell expands them on Windows, and the C runtime must
// not either); a password typed on the console; Ctrl-C and Ctrl-Break.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

TEST(UnzipperConsole, AWildcardArchiveNameTakesEachArchiveInTurn) {
    TempDir dir;
    for (const std::string n : {"x1", "x2"}) {
        ZipWriter w;
        w.Add(ZipWriter::Stored(n + ".txt", n));
        w.WriteTo(dir / (n + ".zip"));
    }
    dir.Write("y.zip", "no archive, and not matched");
    CommandResult r = RunUnzipper(dir.Path(), "x*.zip -d out");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2 archives were successfully processed."), std::string::npos) << r.out;
    EXPECT_EQ(SortedEntries(dir / "out"), (std::vector<std::string>{"x1.txt", "x2.txt"}));
}

// A console of this test's own, for a child that reads or is signalled there
// (Wine makes one only on a display). Its buffers are read back afterwards.
class OwnConsole {
public:
    OwnConsole() {
        ::FreeConsole();
        FMade = ::AllocConsole();
    }
    ~OwnConsole() { ::FreeConsole(); }
    bool Made() const { return FMade; }
    // The screen's characters up to the cursor's line.
    std::wstring Screen() const {
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(out, &info)) return L"";
        std::wstring screen(std::size_t(info.dwSize.X) * std::size_t(info.dwCursorPosition.Y + 1), L' ');
        DWORD got = 0;
        ::ReadConsoleOutputCharacterW(out, screen.data(), DWORD(screen.size()), COORD{0, 0}, &got);
        return screen;
    }

private:
    bool FMade = false;
};

struct TChild {
    HANDLE Process = nullptr;
    DWORD Id = 0;
};

// unzipper.exe with args in folder, its standard input the console, its
// output into the pipe's write end.
TChild StartUnzipper(const std::string& folder, const std::wstring& args, HANDLE output) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr);
    const std::wstring exe = Wide(std::string("Z:") + UNZIPPER_PATH);
    std::wstring line = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = output;
    si.hStdError = output;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = Wide(folder);
    TChild child;
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi)) {
        ::CloseHandle(pi.hThread);
        child = {pi.hProcess, pi.dwProcessId};
    }
    ::CloseHandle(in);
    return child;
}

std::string ReadAll(HANDLE pipe) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

DWORD ExitCodeOf(TChild child) {
    ::WaitForSingleObject(child.Process, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(child.Process, &code);
    ::CloseHandle(child.Process);
    return code;
}

// Typed on the console: the prompt shows, the password does not, and it opens the entry.
TEST(UnzipperConsole, APasswordIsTypedOnTheConsoleWithoutEcho) {
    TempDir dir;
    ZipWriter w;
    ZipWriter::Entry e = ZipWriter::Stored("secret.txt", "hidden");
    ZipWriter::Encrypt(e, "pw口令");
    w.Add(e);
    w.WriteTo(dir / "s.zip");
    OwnConsole console;
    if (!console.Made()) GTEST_SKIP() << "no console can be made here";
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : std::wstring(L"pw口令\r")) {
        INPUT_RECORD k{};
        k.EventType = KEY_EVENT;
        k.Event.KeyEvent.bKeyDown = TRUE;
        k.Event.KeyEvent.wRepeatCount = 1;
        k.Event.KeyEvent.uChar.UnicodeChar = c;
        k.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        keys.push_back(k);
        k.Event.KeyEvent.bKeyDown = FALSE;
        keys.push_back(k);
    }
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(in, keys.data(), DWORD(keys.size()), &written));
    ::CloseHandle(in);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &sa, 0));
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    TChild child = StartUnzipper(dir.Path(), L"-d out s.zip", writeEnd);
    ::CloseHandle(writeEnd);
    ASSERT_NE(child.Process, nullptr);
    const std::string out = ReadAll(readEnd);
    ::CloseHandle(readEnd);
    EXPECT_EQ(ExitCodeOf(child), 0u) << out;
    EXPECT_EQ(ReadFileBytes(dir / "out/secret.txt"), "hidden") << out;
    const std::wstring screen = console.Screen();
    if (screen.empty()) GTEST_SKIP() << "this console has no screen buffer to read back (Wine without a display)";
    EXPECT_NE(screen.find(L"[s.zip] secret.txt password: "), std::wstring::npos);
    EXPECT_EQ(screen.find(L"pw口令"), std::wstring::npos) << "the password was echoed";
}

// Ctrl-C and Ctrl-Break end an extraction as SIGINT does on Linux: exit 80,
// the entries done so far kept whole, no file half written or left aside.
class UnzipperInterrupt : public testing::Test {
protected:
    static constexpr int Entries = 3000;
    UnzipperInterrupt() {
        ZipWriter w;
        for (int i = 0; i < Entries; ++i) w.Add(ZipWriter::Stored("d/" + Name(i), "x"));
        w.WriteTo(FDir / "many.zip");
    }
    static std::string Name(int i) { return std::string(60, 'n') + std::to_string(i); }

    void Interrupt(DWORD event) {
        OwnConsole console;
        if (!console.Made()) GTEST_SKIP() << "no console can be made here";
        // The event goes to the whole console, as a key pressed there does
        // (Wine sends none to a process group of its own): this test lets it pass.
        ::SetConsoleCtrlHandler(PassOver, TRUE);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &sa, 4096));
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        TChild child = StartUnzipper(FDir.Path(), L"-d out many.zip", writeEnd);
        ::CloseHandle(writeEnd);
        ASSERT_NE(child.Process, nullptr);
        // Nobody reads the pipe yet: once it is full, unzipper waits in the
        // middle of the extraction, and the event finds it there.
        DWORD waiting = 0;
        while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting < 4096 &&
               ::WaitForSingleObject(child.Process, 10) == WAIT_TIMEOUT) {
        }
        const bool sent = ::GenerateConsoleCtrlEvent(event, 0);
        if (!sent) ::TerminateProcess(child.Process, 1);
        const std::string out = ReadAll(readEnd);
        ::CloseHandle(readEnd);
        const DWORD code = ExitCodeOf(child);
        ::SetConsoleCtrlHandler(PassOver, FALSE);
        if (!sent) GTEST_SKIP() << "this system sends no such event (Wine refuses Ctrl-Break)";
        EXPECT_EQ(code, 80u);
        EXPECT_NE(out.find("unzipper: interrupted\n"), std::string::npos)
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        const std::vector<std::string> left = SortedEntries(FDir / "out/d");
        EXPECT_GT(left.size(), 0u);
        EXPECT_LT(left.size(), std::size_t(Entries));
        for (const std::string& name : left) {
            ASSERT_TRUE(name.starts_with(std::string(60, 'n'))) << "left aside: " << name;
            ASSERT_EQ(ReadFileBytes(FDir / ("out/d/" + name)), "x") << name;
        }
    }
    static BOOL WINAPI PassOver(DWORD) { return TRUE; }

    TempDir FDir;
};

TEST_F(UnzipperInterrupt, CtrlCEndsAnExtractionLeavingOnlyWholeFiles) { Interrupt(CTRL_C_EVENT); }
TEST_F(UnzipperInterrupt, CtrlBreakEndsAnExtractionLeavingOnlyWholeFiles) { Interrupt(CTRL_BREAK_EVENT); }

}  // namespace
