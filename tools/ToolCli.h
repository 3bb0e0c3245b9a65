#pragma once

// What every proctor tool says alike: its help, its version, a usage
// mistake (exit 2) and a failure under its own name (exit 1).

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

class TToolCli {
public:
    constexpr TToolCli(const char* name, const char* help) : FName(name), FHelp(help) {}

    int Usage() const {
        std::fputs(FHelp, stderr);
        return 2;
    }

    int Fail(const std::string& text) const {
        std::fprintf(stderr, "%s: %s\n", FName, text.c_str());
        return 1;
    }

    // The exit code when arg asks for the help or the version.
    std::optional<int> Answer(std::string_view arg) const {
        if (arg == "--help" || arg == "-h") {
            std::fputs(FHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s (AutoUpdate) %s\n", FName, UNZ_VERSION);
            return 0;
        }
        return std::nullopt;
    }

private:
    const char* FName;
    const char* FHelp;
};
