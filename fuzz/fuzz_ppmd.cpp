#include "FuzzDecode.h"

// A PPMd entry (its two-byte header first); variant bit 0 encrypts it with
// the password "password".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzDecode(data, size, ZipMethod::Ppmd, data[0] & 1);
    return 0;
}
