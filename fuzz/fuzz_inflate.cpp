#include "FuzzDecode.h"

// Variant bit 0 encrypts the data with the password "password"; bit 1 makes it
// a stored entry instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto method = (data[0] & 2) ? ZipMethod::Stored : ZipMethod::Deflated;
    FuzzDecode(data, size, method, data[0] & 1);
    return 0;
}
