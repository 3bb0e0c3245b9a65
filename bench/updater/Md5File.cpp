// MD5File on one file, printed like md5sum, for bench/run to time.

#include <cstdio>

#include "Md5.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_md5 FILE\n");
        return 2;
    }
    std::printf("%s  %s\n", TMd5::MD5File(argv[1]).c_str(), argv[1]);
    return 0;
}
