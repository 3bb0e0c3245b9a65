// Stands in for the client program inside test packages: writes each argument
// it received on a line of its own to "args.txt" beside itself, after listing
// the sockets it inherited in "sockets.txt".

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstdlib>

// UTF-8, as the tests compare it.
static std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? std::size_t(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::filesystem::path dir = std::filesystem::path(std::wstring(self, len)).parent_path();
    // Windows keeps no list of a process's inherited handles: a test names
    // one of its own (a pipe's end) in UNZ_PROBE_HANDLE, and what is written
    // through it here reaches the test only if it was inherited.
    std::ofstream(dir / "sockets.txt", std::ios::binary);
    if (const char* probe = std::getenv("UNZ_PROBE_HANDLE")) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(probe, nullptr, 10)));
        DWORD n = 0;
        if (GetFileType(h) == FILE_TYPE_PIPE) WriteFile(h, "inherited", 9, &n, nullptr);
    }
    std::ofstream out(dir / "args.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) out << Utf8(argv[i]) << '\n';
    return 0;
}
#else
int main(int argc, char** argv) {
    std::string self = argv[0];
    std::string dir = self.substr(0, self.find_last_of('/') + 1);
    {
        std::ofstream sockets(dir + "sockets.txt", std::ios::binary);
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (!ec && target.rfind("socket:", 0) == 0) sockets << fd.path().filename().string() << '\n';
        }
    }
    std::ofstream out(dir + "args.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    return 0;
}
#endif
