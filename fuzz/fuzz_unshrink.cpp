/*
 * Hands every input, even an empty one, to FuzzDecode as Shrunk data.
 */
#include "FuzzDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzDecode(data, size, ZipMethod::Shrunk, 0);
    return 0;
}
