#pragma once

// The codes of an entry's header records that this engine reads: the bits
// of its general purpose flags and the numbers of its compression methods.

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
// Central directory encryption: the local header's values are masked.
constexpr std::uint16_t FlagMaskedLocalHeader = 0x2000;

// Compression method numbers. What each is called and who decodes it: the
// method table (Methods.cpp).
namespace ZipMethod {
constexpr std::uint16_t Stored = 0;
constexpr std::uint16_t Shrunk = 1;
// Reduced with compression factor 1 to 4.
constexpr std::uint16_t Reduced1 = 2;
constexpr std::uint16_t Reduced2 = 3;
constexpr std::uint16_t Reduced3 = 4;
constexpr std::uint16_t Reduced4 = 5;
constexpr std::uint16_t Imploded = 6;
constexpr std::uint16_t Tokenized = 7;
constexpr std::uint16_t Deflated = 8;
constexpr std::uint16_t Deflate64 = 9;
constexpr std::uint16_t DclImploded = 10;
constexpr std::uint16_t BZip2 = 12;
constexpr std::uint16_t Lzma = 14;
constexpr std::uint16_t Cmpsc = 16;
constexpr std::uint16_t Terse = 18;
constexpr std::uint16_t Lz77 = 19;
constexpr std::uint16_t Zstd = 93;
constexpr std::uint16_t Mp3 = 94;
constexpr std::uint16_t Xz = 95;
constexpr std::uint16_t Jpeg = 96;
constexpr std::uint16_t WavPack = 97;
constexpr std::uint16_t Ppmd = 98;
// WinZip AES: the real method is in the entry's AES extra field.
constexpr std::uint16_t Aes = 99;
}  // namespace ZipMethod
