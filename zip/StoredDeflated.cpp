// Stored (method 0) and deflated (method 8) entries: the common case, moved
// in large blocks.

#include "DecodeContext.h"
#include "ZipErrors.h"

// Stored: the data is the file. It is read straight into the output buffer
// in large blocks (decrypted there when encrypted); a short archive ends it
// with "Premature end of file reached".
void CopyStored(TDecodeContext& c) {
    while (const std::int32_t n = c.In.ReadStored(c.Out.Block(), TEntryOutput::BufSize)) c.Out.EmitBlock(n);
}

// Deflated: raw Deflate, inflating into the large output buffer so that each
// block is checked, summed and written in one go. Data that ends before the
// stream does, or that the inflater rejects, ends decoding with "error" and
// the inflater's reason; output past the recorded size ends it at the write.
// Blocks are written only when full or at the stream's end, so both engines
// raise the same events. Each block is handed on as it is (a write-behind
// stream stores it on its own thread), so the inflater keeps its window
// itself rather than in the block.
void InflateEntry(TDecodeContext& c) {
    TInflater& inflater = c.Scratch.Inflater(c.InflateEngine);
    std::uint8_t* buffer = c.Out.Block();
    const std::uint8_t* in = nullptr;
    std::uint32_t inLeft = 0;
    std::uint8_t* out = buffer;
    std::uint32_t outLeft = TEntryOutput::BufSize;
    bool finish = false;
    // An entry whose data and output each fit one block (most small files)
    // decodes in one call; bad data goes the stream's way, which tells why.
    if (c.Entry.CompressedSize <= TEntryInput::BufSize && c.Entry.UncompressedSize <= TEntryOutput::BufSize) {
        const TEntryInput::TBlock b = c.In.NextBlock();
        in = b.Data;
        inLeft = static_cast<std::uint32_t>(b.Size);
        finish = inLeft == 0;
        std::uint32_t produced = TEntryOutput::BufSize;
        if (std::int64_t(b.Size) == c.Entry.CompressedSize && inflater.InflateWhole(in, inLeft, buffer, produced)) {
            if (produced > 0) c.Out.WriteBlock(buffer, static_cast<std::int32_t>(produced));
            return;
        }
    }
    for (;;) {
        if (inLeft == 0 && !finish) {
            const TEntryInput::TBlock b = c.In.NextBlock();
            in = b.Data;
            inLeft = static_cast<std::uint32_t>(b.Size);
            finish = inLeft == 0;
        }
        const TInflater::TStatus status = inflater.Inflate(in, inLeft, out, outLeft, finish);
        if (status == TInflater::TStatus::isError)
            throw EZCompressionError("corrupt deflate data: " + inflater.ErrorText());
        const bool end = status == TInflater::TStatus::isEnd;
        if (outLeft == 0 || end) {
            const auto n = static_cast<std::int32_t>(TEntryOutput::BufSize - outLeft);
            if (n > 0) {
                c.Out.EmitBlock(n);
                buffer = c.Out.Block();
            }
            out = buffer;
            outLeft = TEntryOutput::BufSize;
        }
        if (end) break;
    }
    c.Unused = inLeft;
}
