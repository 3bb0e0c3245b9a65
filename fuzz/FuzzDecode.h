#pragma once

// Shared driver of the decoder fuzz targets. Input layout: one byte of
// variant bits, two bytes of recorded uncompressed size (in units of 8 bytes,
// so at most about 512 KiB), then the entry's compressed data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "EntryDecoder.h"
#include "ZipErrors.h"
#include "../tests/fixtures/MemoryStream.h"

// Takes every byte and keeps none, so decoders run their full write path.
class TDiscardStream : public TStream {
public:
    std::int64_t GetSize() override { return FSize; }
    void SetSize(std::int64_t newSize) override { FSize = newSize; }
    std::int32_t Read(void*, std::int32_t) override { return 0; }
    std::int32_t Write(const void*, std::int32_t count) override {
        FPos += count;
        if (FPos > FSize) FSize = FPos;
        return count;
    }
    std::int64_t Seek(std::int64_t offset, int origin) override {
        FPos = (origin == 0 ? 0 : origin == 1 ? FPos : FSize) + offset;
        return FPos;
    }

private:
    std::int64_t FSize = 0;
    std::int64_t FPos = 0;
};

// Decodes the input as an entry of method (with general flags flags); faults
// the engine reports are expected, anything else escapes and is a finding.
inline void FuzzDecode(const std::uint8_t* data, std::size_t size, std::uint16_t method,
                       std::uint16_t flags) {
    if (size < 3) return;
    const std::int64_t recorded = (std::int64_t(data[1]) | std::int64_t(data[2]) << 8) * 8;
    TMemoryStream in(std::string(reinterpret_cast<const char*>(data + 3), size - 3));
    TDiscardStream out;
    TEntryDecoder dec;
    dec.OnQueryUser = [](int, const std::string&, const std::string&, int) { return 1; };
    std::int64_t compressed = in.Size();
    if (flags & 1) {
        if (dec.CheckEncryptionHeader(in, "password") < 0) return;
        compressed -= 12;
    }
    try {
        dec.DecodeEntry({method, flags, compressed, recorded}, in, &out);
    } catch (const EUnZipError&) {
    } catch (const EZLibError&) {
    }
    if (dec.BytesWritten() > recorded) __builtin_trap();
}
