#pragma once

// Bits of an entry's general purpose flags that this engine reads.

#include <cstdint>

constexpr std::uint16_t FlagEncrypted = 0x0001;
// Sizes and CRC follow the data, so the local header cannot hold them.
constexpr std::uint16_t FlagDataDescriptor = 0x0008;
constexpr std::uint16_t FlagUtf8 = 0x0800;
