#include "FuzzDecode.h"

// Zstandard frames; variant bit 0 encrypts them with the password "password".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzDecode(data, size, ZipMethod::Zstd, data[0] & 1);
    return 0;
}
