/*
 * Turns one sh-style command line into a child process and hands back its exit code and what it
 * wrote. SplitWords cuts the text into words, RunCommand peels off a leading cd and maps
 * redirections to handles, and AppendQuoted builds the Windows command line again from what is
 * left. Text stays UTF-8 until Wide converts it for the system calls. The order at the end
 * matters: start the child, close our copies of its handles, read the pipe to its end, then wait.
 */
#pragma once

// RunCommand for the Windows build: there is no POSIX shell, so the few forms
// the tests write are read here ("cd 'DIR' && PROGRAM ARGS...", quoted words,
// 2>&1, 2>/dev/null, >/dev/null, </dev/null) and the program is started with
// CreateProcessW. Anything else (pipes, variables, other programs) answers 127.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile
#undef CreateSymlink

#include <string>
#include <vector>

// The code is the child's exit code, or 127 when the command was not understood or the program did
// not start.
struct CommandResult {
    int code;
    std::string out;
};

namespace run_command_detail {

inline std::wstring Wide(const std::string& s) {
    // The first call only counts the wide characters. The length is passed explicitly, so no
    // terminator is counted, and an empty string gives 0 and an empty result.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// Wine maps the Unix root to Z:.
inline std::string WindowsPath(std::string p) {
    // "/tmp/a" becomes "Z:/tmp/a"; relative names pass through unchanged.
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return p;
}

// Quotes one argument so that the C runtime's argv parsing gives it back unchanged. An empty
// argument must become a pair of quotes, or it would vanish from the line.
inline void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become three
        // backslashes and a quote. Before other characters they are copied as they are.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled or they would escape it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Words as sh splits them: '...' literal, "..." with \" and \\, backslash escapes.
inline bool SplitWords(const std::string& cmd, std::vector<std::string>& words) {
    std::string cur;
    bool inWord = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == ' ' || c == '\t') {
            // inWord, not the length of cur, decides whether a word exists, so '' yields an empty
            // word and repeated blanks yield none.
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else if (c == '\'') {
            std::size_t end = cmd.find('\'', i + 1);
            if (end == std::string::npos) return false;
            cur += cmd.substr(i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '"') {
            for (++i; i < cmd.size() && cmd[i] != '"'; ++i) {
                if (cmd[i] == '\\' && i + 1 < cmd.size() && (cmd[i + 1] == '"' || cmd[i + 1] == '\\')) ++i;
                cur += cmd[i];
            }
            if (i >= cmd.size()) return false;
            inWord = true;
        } else if (c == '\\' && i + 1 < cmd.size()) {
            cur += cmd[++i];
            inWord = true;
        } else if (c == '|' || c == ';' || c == '$' || c == '`' || c == '(' || c == ')') {
            return false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(cur);
    return true;
}

}  // namespace run_command_detail

inline CommandResult RunCommand(const std::string& cmd) {
    using namespace run_command_detail;
    std::vector<std::string> words;
    if (!SplitWords(cmd, words)) return {127, "unsupported command: " + cmd};
    std::string folder;
    // The folder is remembered instead of changing this process's own directory. It becomes the
    // child's working directory and the prefix for 2>FILE names.
    if (words.size() >= 3 && words[0] == "cd" && words[2] == "&&") {
        folder = words[1];
        words.erase(words.begin(), words.begin() + 3);
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ::CreatePipe(&readEnd, &writeEnd, &sa, 0);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::vector<HANDLE> opened;
    auto openFile = [&](const std::wstring& name, bool write) {
        HANDLE h = ::CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &sa, write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
        opened.push_back(h);
        return h;
    };
    // Also needed before reading: while this process holds a write end, ReadFile would never see
    // the end of the pipe.
    auto closeAll = [&] {
        for (HANDLE h : opened) ::CloseHandle(h);
        ::CloseHandle(writeEnd);
    };
    // NUL stands in for stdin, and for stderr too unless the command redirects it.
    HANDLE nul = openFile(L"NUL", true);
    // Redirections apply in order, as sh applies them ("2>&1 >/dev/null").
    HANDLE in = nul, out = writeEnd, errOut = nul;
    std::vector<std::string> argv;
    for (const std::string& w : words) {
        // Copies where stdout points now, so "2>&1 >/dev/null" leaves only stderr on the pipe.
        if (w == "2>&1") errOut = out;
        else if (w == "2>/dev/null") errOut = nul;
        else if (w == ">/dev/null" || w == "1>/dev/null") out = nul;
        else if (w == "</dev/null") in = nul;
        else if (w.rfind("2>", 0) == 0 && w.size() > 2)
            errOut = openFile(Wide(WindowsPath((folder.empty() ? "" : folder + "/") + w.substr(2))), true);
        else if (w == "&&" || w[0] == '>' || w[0] == '<') {
            closeAll();
            ::CloseHandle(readEnd);
            return {127, "unsupported command: " + cmd};
        } else argv.push_back(w);
    }
    if (argv.empty()) {
        closeAll();
        ::CloseHandle(readEnd);
        return {127, "unsupported command: " + cmd};
    }
    std::wstring line;
    const std::wstring program = Wide(WindowsPath(argv[0]));
    AppendQuoted(line, program);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        AppendQuoted(line, Wide(argv[i]));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = errOut;
    PROCESS_INFORMATION pi{};
    std::wstring dir = Wide(WindowsPath(folder));
    // CreateProcessW may write into the command line, hence the mutable buffer from line.data().
    BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                    folder.empty() ? nullptr : dir.c_str(), &si, &pi);
    closeAll();
    CommandResult result{127, ""};
    if (started) {
        // Read before waiting: a child that fills the pipe blocks until someone empties it, and
        // waiting first would hang both.
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        result.code = int(code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(readEnd);
    return result;
}

#ifdef UNZIPPER_PATH
inline CommandResult RunUnzipper(const std::string& folder, const std::string& args) {
    return RunCommand("cd '" + folder + "' && " + UNZIPPER_PATH + " " + args + " </dev/null 2>&1");
}
#endif
