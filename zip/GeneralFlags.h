#pragma once

// Bits of an entry's general purpose flags that this engine reads.

#include <cstdint>

constexpr std::uint16_t FlagEncrypted = 0x0001;
// Exploding: an 8 KiB dictionary (else 4 KiB); literals coded by a third tree.
constexpr std::uint16_t FlagExplode8K = 0x0002;
constexpr std::uint16_t FlagExplodeLiteralTree = 0x0004;
// LZMA: the stream ends with an end marker (else at the recorded size).
constexpr std::uint16_t FlagLzmaEndMarker = 0x0002;
// Sizes and CRC follow the data, so the local header cannot hold them.
constexpr std::uint16_t FlagDataDescriptor = 0x0008;
// PKWARE's strong encryption, which this engine does not have.
constexpr std::uint16_t FlagStrongEncryption = 0x0040;
constexpr std::uint16_t FlagUtf8 = 0x0800;
