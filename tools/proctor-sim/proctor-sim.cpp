// proctor-sim: a demo stand-in for the proctor machine's web server. It
// serves one folder over HTTP, on 127.0.0.1 unless --bind names another
// address, as a proctor machine serves upgrade.ini and its package.
//
// Prints "http://ADDRESS:PORT/" once it listens (PORT is a free one unless
// --port is given), then one line per request on standard error. --signed
// first signs FOLDER/upgrade.ini for the package it names with the secret
// key of sign-package keygen.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "IniFile.h"
#include "Signature.h"
#include "uPublic.h"

namespace {

constexpr const char* HelpText =
    "Usage: proctor-sim [--bind ADDRESS] [--port N] [--signed KEYFILE] FOLDER\n"
    "Serve FOLDER (upgrade.ini and its package) over HTTP for a quick trial of\n"
    "AutoUpdate. A demo tool: in an exam room a real web server (nginx, Apache,\n"
    "IIS) serves the folder.\n"
    "\n"
    "Options:\n"
    "  --bind ADDRESS   listen on ADDRESS (default 127.0.0.1; 0.0.0.0 serves\n"
    "                   every network of the machine)\n"
    "  --port N         listen on port N (default: a free port)\n"
    "  --signed KEYFILE sign FOLDER/upgrade.ini with the secret key of\n"
    "                   sign-package keygen before serving\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "The first line on standard output is the folder's URL; each request is\n"
    "logged on standard error.\n";

int Usage() {
    std::cerr << HelpText;
    return 2;
}

bool SignServedDescriptor(const std::string& folder, const std::string& keyFile) {
    const std::string descriptor = folder + "/upgrade.ini";
    const std::string zip = TIniFile(descriptor).ReadString("settings", "zip");
    TSecretKey secret;
    std::string err;
    bool ok = ReadSecretKeyFile(keyFile, secret, err) &&
              SignDescriptorFile(descriptor, folder + "/" + NativeSeparators(zip), secret, err);
    WipeSecret(secret.data(), secret.size());
    if (ok)
        std::cerr << "proctor-sim: signed upgrade.ini for " << zip << "\n";
    else
        std::cerr << "proctor-sim: " << err << "\n";
    return ok;
}

// Listens on address:port (a free port when 0) until killed.
int Serve(const std::string& folder, const std::string& address, int port) {
    httplib::Server server;
    // The mount point refuses names that climb out of the folder.
    if (!server.set_mount_point("/", folder)) {
        std::cerr << "proctor-sim: cannot serve " << folder << "\n";
        return 1;
    }
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cerr << req.method << " " << req.path << " " << res.status << " "
                  << res.body.size() << " bytes" << std::endl;
    });

    if (port == 0) {
        port = server.bind_to_any_port(address);
    } else if (!server.bind_to_port(address, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "proctor-sim: cannot listen on " << address << "\n";
        return 1;
    }
    const bool ipv6 = address.find(':') != std::string::npos;
    std::cout << "http://" << (ipv6 ? "[" + address + "]" : address) << ":" << port << "/" << std::endl;
    if (address != "127.0.0.1")
        std::cerr << "proctor-sim: a demo server, now reachable from the network; "
                     "use a real web server in an exam room\n";
    return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string address = "127.0.0.1";
    std::string folder;
    std::string keyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            if (port <= 0 || port > 65535)
                return Usage();
        } else if (arg == "--signed" && i + 1 < argc) {
            keyFile = argv[++i];
        } else if (arg == "--bind" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << HelpText;
            return 0;
        } else if (arg == "--version") {
            std::cout << "proctor-sim (AutoUpdate) " UNZ_VERSION "\n";
            return 0;
        } else if (folder.empty() && !arg.starts_with("-")) {
            folder = arg;
        } else {
            return Usage();
        }
    }
    if (folder.empty())
        return Usage();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::cerr << "proctor-sim: not a folder: " << folder << "\n";
        return 1;
    }
    if (!keyFile.empty() && !SignServedDescriptor(folder, keyFile))
        return 1;

    return Serve(folder, address, port);
}
