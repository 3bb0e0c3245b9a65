// proctor-sim: serves one folder over HTTP on 127.0.0.1, as a proctor machine
// serves upgrade.ini and its package to the exam room.
//
//   proctor-sim [--port N] [--signed KEYFILE] FOLDER
//
// Prints "http://127.0.0.1:PORT/" once it listens (PORT is a free one unless
// --port is given), then one line per request on standard error. --signed
// first signs FOLDER/upgrade.ini for the package it names with the secret
// key of sign-package keygen, as a proctor machine does before it serves.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "IniFile.h"
#include "Signature.h"

namespace {

int Usage() {
    std::cerr << "usage: proctor-sim [--port N] [--signed KEYFILE] FOLDER\n";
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

// Listens on 127.0.0.1:port (a free port when 0) until killed.
int Serve(const std::string& folder, int port) {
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
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "proctor-sim: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << "http://127.0.0.1:" << port << "/" << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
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
        } else if (arg == "--help" || arg == "-h") {
            Usage();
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

    return Serve(folder, port);
}
