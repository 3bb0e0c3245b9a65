/*
 * Takes a decoder's output, refuses whatever would exceed the recorded size before it is written,
 * and keeps the count, CRC and progress. For an ordinary stream or none the CRC is summed here; a
 * write-behind stream sums its own, which Finish collects. Bytes gathered in the window count only
 * once Flush has passed them to WriteBlock.
 */
#include "EntryOutput.h"

#include "Crc32.h"
#include "Helpers.h"
#include "Streams.h"
#include "WriteBehind.h"
#include "ZipErrors.h"

// Decoders fill up to BufSize bytes of whichever buffer Block returns, so a smaller write-behind
// block would be overrun.
static_assert(TWriteBehind::BlockSize == TEntryOutput::BufSize, "a handed block is a decoder's block");

TEntryOutput::TEntryOutput(TDecodeHooks& hooks) : FHooks(hooks), FBuf(new std::uint8_t[BufSize]) {}

void TEntryOutput::Start(TStream* out, std::int64_t size) {
    FOut = out;
    FBehind = dynamic_cast<TWriteBehind*>(out);
    FCount = 0;
    FSize = size;
    FWritten = 0;
    // Crc() inverts this register, so an entry without output has CRC 0.
    FCrc = 0xFFFFFFFFu;
}

void TEntryOutput::Finish() {
    if (!FBehind) return;
    // A failed write is the caller's to report: Finish tells it again.
    FBehind->Finish();
    FCrc = FBehind->CrcRegister();
    FBehind = nullptr;
}

void TEntryOutput::WriteBlock(const std::uint8_t* data, std::int32_t count) {
    // With size 100 and 90 written, 10 more bytes pass and 11 throw.
    if (count > FSize - FWritten) throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    if (FOut && FOut->Write(data, count) != count) throw ECantWriteUCF("Cannot write uncompressed file");
    // The writer sums what it stores.
    if (!FBehind) FCrc = Crc32UpdateBuffer(FCrc, data, static_cast<std::size_t>(count));
    Progress(count);
}

std::uint8_t* TEntryOutput::Block() { return FBehind ? FBehind->Block() : FBuf.get(); }

void TEntryOutput::EmitBlock(std::int32_t count) {
    if (!FBehind) {
        WriteBlock(FBuf.get(), count);
        return;
    }
    if (count > FSize - FWritten) throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    if (!FBehind->Hand(count)) throw ECantWriteUCF("Cannot write uncompressed file");
    Progress(count);
}

void TEntryOutput::Progress(std::int32_t count) {
    FWritten += count;
    if (FHooks.OnFilePercentDone) FHooks.OnFilePercentDone(static_cast<int>(PercentOf(FWritten, FSize)));
    if (FHooks.OnTotalPercentDone) {
        FHooks.TotalDone += count;
        FHooks.OnTotalPercentDone(static_cast<int>(PercentOf(FHooks.TotalDone, FHooks.TotalBytes)));
    }
}

void TEntryOutput::Flush() {
    if (FCount == 0) return;
    const std::int32_t count = FCount;
    // Cleared before writing, so that a later Flush does not repeat the block if WriteBlock
    // throws.
    FCount = 0;
    WriteBlock(FBuf.get(), count);
}

void TEntryOutput::PassWindow(const std::uint8_t* window, std::int64_t count) {
    while (count > 0) {
        // With 30000 bytes waiting and 5000 to come, 2768 fill the window and go out, and 2232
        // stay waiting.
        const auto piece = static_cast<std::int32_t>(MinInt64(WindowSize - FCount, count));
        std::memcpy(FBuf.get() + FCount, window, static_cast<std::size_t>(piece));
        FCount += piece;
        window += piece;
        count -= piece;
        if (FCount >= WindowSize) Flush();
    }
}
