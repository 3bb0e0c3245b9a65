#include "FuzzDecode.h"

// LZMA data with its 9-byte header; variant bit 1 is the end-marker flag,
// bit 0 encrypts the data with the password "password".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzDecode(data, size, ZipMethod::Lzma, data[0] & 3);
    return 0;
}
