// One GET through the updater's HTTP client into a file, for bench/run to time
// against curl -o.

#include <cstdio>
#include <string>

#include "HttpClient.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_download URL FILE\n");
        return 2;
    }
    THttpClient client;
    std::string err;
    if (!client.Get(argv[1], argv[2], &err)) {
        std::fprintf(stderr, "bench_download: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
