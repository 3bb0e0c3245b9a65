/*
 * Lends decoders scratch state that is made on first use and kept for the run, and drives library
 * decoders between block input and block output. PumpStream takes input as the step uses it up and
 * lets output gather in one buffer. What the step leaves unread when its stream ends goes to
 * c.Unused.
 */
#include "DecodeContext.h"

#include <string>

#include "ZipErrors.h"

TDecodeScratch::TDecodeScratch() = default;
TDecodeScratch::~TDecodeScratch() = default;

TWorkArea& TDecodeScratch::WorkArea() {
    if (!FWorkArea) FWorkArea = std::make_unique<TWorkArea>();
    return *FWorkArea;
}

TInflater& TDecodeScratch::Inflater(TInflateEngine engine) {
    if (!FInflater || FInflaterEngine != engine) {
        // Freed before the new one is made; should NewInflater throw, the null pointer makes the
        // next call try again.
        FInflater.reset();
        FInflater = NewInflater(engine);
        FInflaterEngine = engine;
    } else {
        FInflater->Reset();
    }
    return *FInflater;
}

void PumpStream(TDecodeContext& c, const char* what, const std::function<bool(TStreamIo&)>& step) {
    std::uint8_t* const buffer = c.Out.Buffer();
    // Bytes a header reader took through ReadByte left the rest waiting.
    const TEntryInput::TBlock waiting = c.In.TakeWaiting();
    TStreamIo io{waiting.Data, waiting.Size, buffer, TEntryOutput::BufSize, false};
    for (;;) {
        if (io.InLeft == 0 && !io.InputDone) {
            const TEntryInput::TBlock b = c.In.NextBlock();
            io.In = b.Data;
            io.InLeft = b.Size;
            io.InputDone = b.Size == 0;
        }
        const std::uint8_t* in = io.In;
        const std::uint8_t* out = io.Out;
        const bool ended = step(io);
        const bool moved = io.In != in || io.Out != out;
        // Output is handed on only when the buffer is full or the stream ends, so a step starts
        // with free room.
        if (ended || io.OutLeft == 0) {
            if (io.Out != buffer) c.Out.WriteBlock(buffer, static_cast<std::int32_t>(io.Out - buffer));
            io.Out = buffer;
            io.OutLeft = TEntryOutput::BufSize;
        }
        if (ended) {
            c.Unused = io.InLeft;
            return;
        }
        if (!moved && io.InputDone) throw EDataError(std::string(what) + " data is truncated");
    }
}
