// Stands in for the client program inside test packages: writes each argument
// it received on a line of its own to "args.txt" beside itself, after listing
// the sockets it inherited in "sockets.txt".

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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
