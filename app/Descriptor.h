#pragma once

// The update descriptor upgrade.ini as proctor machines really write it:
// Notepad's UTF-8 with a BOM, UTF-16 with a BOM, plain UTF-8, or the legacy
// code page of a Chinese Windows tool; CRLF or LF. Every value is checked
// before anything on disk changes, and a refusal names the fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "uPublic.h"

// A descriptor is a handful of lines; anything bigger is not one.
inline constexpr std::size_t MaxDescriptorSize = 64 * 1024;

// The descriptor's bytes as UTF-8: UTF-16 after its BOM, UTF-8 with or
// without a BOM, else converted from legacyCodePage (an iconv name). False
// when the bytes are none of these.
bool DecodeDescriptorText(std::string_view raw, const std::string& legacyCodePage, std::string& text);

// What section settings of a descriptor holds.
struct TDescriptor {
    TVersionInfo Info;     // md5 lowered
    std::string Sha256;    // signed mode: the package's SHA-256 (hex)
    std::string Version;   // signed mode: the monotonic version (decimal)
    std::string Sig;       // signed mode: the signature (hex)
};

// Reads the values of decoded text. Empty when they are valid, else the
// fault in Chinese ("md5 应为32位十六进制数字").
std::string ReadDescriptor(std::string_view text, TDescriptor& descriptor);

// A signed version: 1 to 19 decimal digits without a leading zero.
std::optional<std::uint64_t> ParseVersion(std::string_view text);
