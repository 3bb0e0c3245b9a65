/* The exam client of the Windows end-to-end test:
     DemoClient.exe ARGS...          writes its working folder and each
                                     argument, one a line in UTF-8, to
                                     received-arguments.txt there
     DemoClient.exe --hold PATH MARK keeps PATH (a file or a folder) open
                                     without sharing its deletion, as a
                                     running client holds its folder, says so
                                     by making MARK, and waits until it is
                                     ended
     DemoClient.exe --mutex NAME MARK the same with the named mutex NAME, as a
                                     running first copy of AutoUpdate holds
                                     its own */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static void Put(HANDLE out, const wchar_t* text) {
    char bytes[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    if (n > 1) WriteFile(out, bytes, (DWORD)(n - 1), &written, NULL);
    WriteFile(out, "\n", 1, &written, NULL);
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && wcscmp(argv[1], L"--hold") == 0) {
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (held == INVALID_HANDLE_VALUE) return 3;
        HANDLE mark = CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark == INVALID_HANDLE_VALUE) return 4;
        CloseHandle(mark);
        Sleep(INFINITE);
        return 0;
    }
    if (argc == 4 && wcscmp(argv[1], L"--mutex") == 0) {
        if (!CreateMutexW(NULL, TRUE, argv[2])) return 3;
        HANDLE mark = CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark == INVALID_HANDLE_VALUE) return 4;
        CloseHandle(mark);
        Sleep(INFINITE);
        return 0;
    }
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    /* Whole or not at all: the test reads it as soon as it is there. */
    HANDLE out = CreateFileW(L"received-arguments.tmp", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (out == INVALID_HANDLE_VALUE) return 2;
    Put(out, folder);
    for (int i = 1; i < argc; ++i) Put(out, argv[i]);
    CloseHandle(out);
    return MoveFileExW(L"received-arguments.tmp", L"received-arguments.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
