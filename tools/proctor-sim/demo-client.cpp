// The demo package's exam client: shows the arguments the updater started it
// with, on standard output and in received-arguments.txt beside itself.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    std::string text = "exam client started with " + std::to_string(argc - 1) + " argument(s):\n";
    for (int i = 1; i < argc; ++i)
        text += "  [" + std::to_string(i) + "] " + argv[i] + "\n";
    std::cout << text << std::flush;

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto where = ec ? std::filesystem::current_path() : self.parent_path();
    std::ofstream(where / "received-arguments.txt") << text;
    return 0;
}
