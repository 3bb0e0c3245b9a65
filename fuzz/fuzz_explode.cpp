#include "FuzzDecode.h"

// The variant byte is the general flags (bit 1 dictionary size, bit 2 three
// trees; bit 0 encrypts the data with the password "password").
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzDecode(data, size, ZipMethod::Imploded, data[0]);
    return 0;
}
