// A loopback file server for the download and update benches: serves the
// files under ROOT from memory (each read once, on first request), so both
// curl and our client are timed against the same server and none of the time
// goes to the server's disk reads.
//
//   bench_serve ROOT        prints the chosen port on stdout, serves until killed

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::shared_ptr<const std::string> Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return nullptr;
    std::ostringstream s;
    s << f.rdbuf();
    return std::make_shared<const std::string>(std::move(s).str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_serve ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const std::string>> cache;
    httplib::Server server;
    server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string rel = req.matches[1];
        if (rel.find("..") != std::string::npos) {
            res.status = 403;
            return;
        }
        std::shared_ptr<const std::string> body;
        {
            std::lock_guard<std::mutex> g(lock);
            auto& slot = cache[rel];
            if (!slot) slot = Load(root + "/" + rel);
            body = slot;
        }
        if (!body) {
            res.status = 404;
            return;
        }
        // Large pieces: the server must not be what limits the transfer.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::size_t n = std::min<std::size_t>(length, 1 << 20);
                                     sink.write(body->data() + offset, n);
                                     return true;
                                 });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "bench_serve: cannot bind\n");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
