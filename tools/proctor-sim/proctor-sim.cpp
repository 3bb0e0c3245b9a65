// proctor-sim: a demo stand-in for the proctor machine's web server. It
// serves one folder over HTTP, on 127.0.0.1 unless --bind names another
// address, as a proctor machine serves upgrade.ini and its package.
//
// Prints "http://ADDRESS:PORT/" once it listens (PORT is a free one unless
// --port is given), then one line per request on standard error. --signed
// first signs FOLDER/upgrade.ini for the package it names with the secret
// key of sign-package keygen.
//
// Files go out as nginx sends them: an ETag of the file's time and size,
// Last-Modified, and one byte range honoured while If-Range still matches,
// so that a cut download resumes as it would against a real proctor machine.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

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

namespace fs = std::filesystem;

// The file below folder that a request path names; false for a name that
// would climb out of it or is no file.
bool FileOf(const std::string& folder, const std::string& requestPath, fs::path& file) {
    if (!requestPath.starts_with("/") || requestPath.find('\0') != std::string::npos) return false;
    fs::path rel = fs::path(requestPath.substr(1)).lexically_normal();
    if (rel.empty() || rel == ".") rel = "index.html";
    if (rel.is_absolute() || *rel.begin() == "..") return false;
    file = fs::path(folder) / rel;
    std::error_code ec;
    if (fs::is_directory(file, ec)) file /= "index.html";
    return fs::is_regular_file(file, ec);
}

std::string HttpDate(std::int64_t unixTime) {
    const std::time_t t = std::time_t(unixTime);
    std::tm tmv {};
    char text[64];
    if (!gmtime_r(&t, &tmv) || !std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tmv)) return {};
    return text;
}

std::string Hex(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

const char* ContentTypeOf(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".ini" || ext == ".txt") return "text/plain";
    if (ext == ".html") return "text/html";
    if (ext == ".zip") return "application/zip";
    if (ext == ".torrent") return "application/x-bittorrent";
    return "application/octet-stream";
}

void ServeFile(const std::string& folder, const httplib::Request& req, httplib::Response& res) {
    fs::path file;
    std::error_code ec;
    if (!FileOf(folder, req.path, file)) {
        res.status = 404;
        return;
    }
    const auto mtime = fs::last_write_time(file, ec);
    const std::uintmax_t size = ec ? 0 : fs::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) {
        res.status = 404;
        return;
    }
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::to_sys(mtime).time_since_epoch())
            .count();
    const std::string etag = "\"" + Hex(std::uint64_t(seconds)) + "-" + Hex(size) + "\"";
    const std::string lastModified = HttpDate(seconds);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified);
    res.set_header("Accept-Ranges", "bytes");

    // A range of a file that has changed since would splice two versions:
    // If-Range sends the whole file then. Several ranges get the whole file
    // too (allowed, and no updater asks for them).
    std::int64_t first = 0, count = std::int64_t(size);
    bool partial = false;
    const std::string ifRange = req.get_header_value("If-Range");
    if (req.ranges.size() == 1 && (ifRange.empty() || ifRange == etag || ifRange == lastModified)) {
        auto [from, to] = req.ranges[0];
        const std::int64_t total = std::int64_t(size);
        if (from < 0) {  // the last "to" bytes
            from = to >= total ? 0 : total - to;
            to = total - 1;
        } else if (to < 0 || to >= total) {
            to = total - 1;
        }
        if (from >= total || from > to) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(total));
            const_cast<httplib::Request&>(req).ranges.clear();
            return;
        }
        first = from;
        count = to - from + 1;
        partial = true;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                            std::to_string(total));
    }
    // The library would cut the body by the ranges again: they are answered.
    // (The request is the library's own object, passed here as const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string body(std::size_t(count), '\0');
    in.seekg(first);
    if (!in.read(body.data(), count)) {
        res.status = 500;
        return;
    }
    res.status = partial ? 206 : 200;
    res.set_content(std::move(body), ContentTypeOf(file));
}

// Listens on address:port (a free port when 0) until killed.
int Serve(const std::string& folder, const std::string& address, int port) {
    httplib::Server server;
    auto serve = [folder](const httplib::Request& req, httplib::Response& res) { ServeFile(folder, req, res); };
    server.Get(".*", serve);  // HEAD too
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
