#pragma once

// Runs a shell command and captures what it prints on stdout.

#ifdef _WIN32
#include "RunCommandWin32.h"
#else
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct CommandResult {
    int code;
    std::string out;
};

inline CommandResult RunCommand(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = pclose(p);
    return {WEXITSTATUS(status), out};
}

#ifdef UNZIPPER_PATH
// Runs unzipper (UNZIPPER_PATH, set by the build) in folder with stdin from /dev/null; stdout and stderr together.
inline CommandResult RunUnzipper(const std::string& folder, const std::string& args) {
    return RunCommand("cd '" + folder + "' && " + UNZIPPER_PATH + " " + args + " </dev/null 2>&1");
}
#endif
#endif
