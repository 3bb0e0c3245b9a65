/*
 * Maps a compression method number to its names, its decoder and whether its data marks its own
 * end. Both lookups read one constant table, the name lookup by way of the row lookup. A found row
 * may still have a null decoder, so callers need to test that before calling it.
 */
#include "Methods.h"

#include "GeneralFlags.h"

// The decoders, each in its method's file.
void CopyStored(TDecodeContext& c);
void UnshrinkEntry(TDecodeContext& c);
// Four rows share this decoder, and the call passes no method number, so the context has to tell
// them apart.
void UnreduceEntry(TDecodeContext& c);
void ExplodeEntry(TDecodeContext& c);
void InflateEntry(TDecodeContext& c);
void Inflate64Entry(TDecodeContext& c);
void Bunzip2Entry(TDecodeContext& c);
void LzmaEntry(TDecodeContext& c);
void ZstdEntry(TDecodeContext& c);
void XzEntry(TDecodeContext& c);
// Null in builds without 7-Zip's PPMd files.
extern const TDecodeFn PpmdDecoder;

namespace {

namespace M = ZipMethod;

// The PPMd row copies the pointer's value when the table is initialised, so PpmdDecoder needs a
// constant initialiser to be set by then.
const TZipMethodInfo Table[] = {
    {M::Stored, "Stored", "Stored", CopyStored, false},
    {M::Shrunk, "Shrink", "Shrunk", UnshrinkEntry, false},
    {M::Reduced1, "Reduce", "Reduce1", UnreduceEntry, false},
    {M::Reduced2, "Reduce", "Reduce2", UnreduceEntry, false},
    {M::Reduced3, "Reduce", "Reduce3", UnreduceEntry, false},
    {M::Reduced4, "Reduce", "Reduce4", UnreduceEntry, false},
    {M::Imploded, "Implode", "Implode", ExplodeEntry, false},
    {M::Tokenized, "Tokenize", "", nullptr, false},
    {M::Deflated, "Deflate", "Defl", InflateEntry, true},
    {M::Deflate64, "Deflate64", "Def64", Inflate64Entry, true},
    {M::DclImploded, "PKWARE DCL Implode", "", nullptr, false},
    {M::BZip2, "BZip2", "BZip2", Bunzip2Entry, true},
    // Only with the end marker flag; without it, the recorded size ends it.
    {M::Lzma, "LZMA", "LZMA", LzmaEntry, false},
    {M::Cmpsc, "IBM z/OS CMPSC", "", nullptr, false},
    {M::Terse, "IBM TERSE", "", nullptr, false},
    {M::Lz77, "IBM LZ77", "", nullptr, false},
    {M::Zstd, "Zstandard", "Zstd", ZstdEntry, true},
    {M::Mp3, "MP3", "", nullptr, false},
    {M::Xz, "XZ", "XZ", XzEntry, true},
    {M::Jpeg, "JPEG", "", nullptr, false},
    {M::WavPack, "WavPack", "", nullptr, false},
    {M::Ppmd, "PPMd", "PPMd", PpmdDecoder, false},
    {M::Aes, "AES", "AES", nullptr, false},
};

}  // namespace

// Scans from the top, so row order is free, but a duplicate number would hide the later row.
const TZipMethodInfo* FindZipMethod(std::uint16_t number) {
    for (const TZipMethodInfo& m : Table)
        if (m.Number == number) return &m;
    return nullptr;
}

std::string_view ZipMethodName(std::uint16_t number) {
    const TZipMethodInfo* m = FindZipMethod(number);
    return m ? m->Name : std::string_view();
}
