#include "FuzzDecode.h"

// The variant byte picks the compression factor.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzDecode(data, size, static_cast<std::uint16_t>(ZipMethod::Reduced1 + (data[0] & 3)), 0);
    return 0;
}
