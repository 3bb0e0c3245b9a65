#pragma once

// The compression methods by number: what each is called, and for the ones
// this engine decodes, the decoder. A new method is its decoder's file and
// one row of the table in Methods.cpp.

#include <cstdint>
#include <string_view>

struct TDecodeContext;
using TDecodeFn = void (*)(TDecodeContext&);

struct TZipMethodInfo {
    std::uint16_t Number;
    // In messages ("Compression method 9 (Deflate64) not supported").
    std::string_view Name;
    // In listings, at most 7 characters; empty where they show the number.
    std::string_view ShortName;
    // Null: known by name only, not decoded here.
    TDecodeFn Decode;
    // The data marks its own end, so the decoder finds it without the
    // compressed size (entries whose sizes follow the data).
    bool Streams;
};

// The row of a method number; null for numbers no writer is known to use.
const TZipMethodInfo* FindZipMethod(std::uint16_t number);
// The name of a method for messages; empty for numbers no writer is known to
// use.
std::string_view ZipMethodName(std::uint16_t number);
