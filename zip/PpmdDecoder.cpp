// PPMd (method 98): PPMd variant I, revision 1, as WinZip and 7-Zip write
// it, decoded by 7-Zip's C model (Ppmd8, fetched by scripts/ppmd-source).
//
// The data opens with two bytes, least significant first: the model order
// less one (bits 0-3), the model's memory in MiB less one (bits 4-11) and
// what the model does when that memory is full (bits 12-15: 0 starts afresh,
// 1 cuts the model back; no writer uses another). The range coder's bytes
// follow, most significant first. Each output byte is one symbol predicted
// from up to order bytes before it; there is no window, the model's memory
// is the whole state.
//
// The memory is allocated in one piece before the first symbol: at most
// 256 MiB, the most the two bytes can state. An order below 2, another
// restore method or a larger memory is refused before anything is allocated.
// The writers put no end symbol: the recorded size ends the data (an end
// symbol before it is taken as the end). A symbol the model calls an error
// ends decoding with "PPMd data error"; data that runs out (it then reads as
// zero bytes, and the model may go on making symbols of them for a while)
// with "PPMd data is truncated", at the latest once the output is complete.

#include <cstdlib>
#include <exception>

extern "C" {
#include "Ppmd8.h"
}

#include "DecodeContext.h"
#include "Methods.h"
#include "ZipErrors.h"

namespace {

constexpr unsigned PpmdMinOrder = PPMD8_MIN_ORDER;
constexpr std::uint32_t PpmdMemoryLimit = std::uint32_t(256) << 20;

// The model reads through this; no exception may unwind through C, so one
// from the input waits here and the symbol loop throws it.
struct TByteReader {
    IByteIn Vt;
    TEntryInput* In;
    std::exception_ptr Error;
};

Byte ReadModelByte(IByteInPtr p) {
    auto* self = reinterpret_cast<TByteReader*>(const_cast<IByteIn*>(p));
    if (self->Error) return 0;
    try {
        return self->In->ReadByte() ? self->In->LastByte() : 0;
    } catch (...) {
        self->Error = std::current_exception();
        return 0;
    }
}

void* AllocModel(ISzAllocPtr, size_t size) { return std::malloc(size); }
void FreeModel(ISzAllocPtr, void* address) { std::free(address); }
const ISzAlloc ModelAlloc = {AllocModel, FreeModel};

struct TModel {
    CPpmd8 Ppmd;
    TModel() { Ppmd8_Construct(&Ppmd); }
    ~TModel() { Ppmd8_Free(&Ppmd, &ModelAlloc); }
    TModel(const TModel&) = delete;
    TModel& operator=(const TModel&) = delete;
};

}  // namespace

void PpmdEntry(TDecodeContext& c) {
    const std::int64_t size = c.Out.Size();
    if (size <= 0) return;
    std::uint32_t header = 0;
    for (int i = 0; i < 2; ++i) {
        if (!c.In.ReadByte()) throw EDataError("PPMd data is truncated");
        header |= std::uint32_t(c.In.LastByte()) << (8 * i);
    }
    const unsigned order = (header & 0xF) + 1;
    const std::uint32_t memory = (((header >> 4) & 0xFF) + 1) << 20;
    const unsigned restore = header >> 12;
    if (order < PpmdMinOrder || restore > PPMD8_RESTORE_METHOD_CUT_OFF)
        throw EDataError("PPMd options not supported");
    if (memory > PpmdMemoryLimit) throw EDataError("PPMd data needs more than 256 MiB of memory");

    TModel model;
    if (!Ppmd8_Alloc(&model.Ppmd, memory, &ModelAlloc)) throw EDataError("PPMd decoder out of memory");
    TByteReader reader{{ReadModelByte}, &c.In, nullptr};
    model.Ppmd.Stream.In = &reader.Vt;
    const bool started = Ppmd8_Init_RangeDec(&model.Ppmd);
    if (reader.Error) std::rethrow_exception(reader.Error);
    if (!started) throw EDataError("PPMd data error");
    Ppmd8_Init(&model.Ppmd, order, restore);

    for (std::int64_t done = 0; done < size; ++done) {
        const int sym = Ppmd8_DecodeSymbol(&model.Ppmd);
        if (reader.Error) std::rethrow_exception(reader.Error);
        // Zeros past the data soon make an end or an error symbol.
        if (c.In.FarPastInput() || (sym < 0 && c.In.CompressedLeft() < 0))
            throw EDataError("PPMd data is truncated");
        if (sym == PPMD8_SYM_END) break;
        if (sym < 0) throw EDataError("PPMd data error");
        c.Out.PutByte(static_cast<std::uint8_t>(sym));
    }
    // The writers' range coder ends with four bytes the decoder reads in
    // step; zeros can also make plausible symbols for a while.
    if (c.In.CompressedLeft() < -4) throw EDataError("PPMd data is truncated");
    c.Out.Flush();
}

extern const TDecodeFn PpmdDecoder = PpmdEntry;
