/*
 * Decodes raw Deflate through zlib, and picks between that engine and ISA-L. One z_stream lives as
 * long as its inflater and serves stream after stream, with a reset between them. Data goes
 * through either piece by piece, the caller's pointers and counts moving on with each call, or
 * whole in a single call that resets first.
 */
#include "Inflate.h"

#include <zlib.h>

#include "ZipErrors.h"

namespace {

class TZlibInflater final : public TInflater {
public:
    TZlibInflater() {
        // Negative window bits make zlib expect no header or trailer; 15 gives the 32 KiB window.
        if (inflateInit2(&FStream, -15) != Z_OK) throw EZCompressionError();
    }
    ~TZlibInflater() override { inflateEnd(&FStream); }

    void Reset() override {
        if (inflateReset(&FStream) != Z_OK) throw EZCompressionError();
    }

    TStatus Inflate(const std::uint8_t*& in, std::uint32_t& inLeft, std::uint8_t*& out,
                    std::uint32_t& outLeft, bool finish) override {
        FStream.next_in = const_cast<Bytef*>(in);
        FStream.avail_in = inLeft;
        FStream.next_out = out;
        FStream.avail_out = outLeft;
        // Under Z_FINISH zlib fails at once unless the stream ends in this call.
        const int r = inflate(&FStream, finish ? Z_FINISH : Z_NO_FLUSH);
        in = FStream.next_in;
        inLeft = FStream.avail_in;
        out = FStream.next_out;
        outLeft = FStream.avail_out;
        // Z_BUF_ERROR is negative too, so without finish a call that can make no progress, with no
        // input or no room, also ends as an error.
        if (r < 0) {
            FError = FStream.msg               ? FStream.msg
                     : r == Z_BUF_ERROR        ? "it ends before its stream does"
                     : r == Z_MEM_ERROR        ? "out of memory"
                                               : "inflate failed";
            return TStatus::isError;
        }
        return r == Z_STREAM_END ? TStatus::isEnd : TStatus::isMore;
    }

    std::string ErrorText() const override { return FError; }

    bool InflateWhole(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                      std::uint32_t& outSize) override {
        if (inflateReset(&FStream) != Z_OK) return false;
        FStream.next_in = const_cast<Bytef*>(in);
        FStream.avail_in = inSize;
        FStream.next_out = out;
        FStream.avail_out = outSize;
        // Ending in this call, zlib keeps no window: nothing is copied twice.
        const bool whole = inflate(&FStream, Z_FINISH) == Z_STREAM_END;
        // Room becomes bytes written: 1000 offered with 300 left over gives 700.
        outSize -= FStream.avail_out;
        // The failed attempt left the stream partway, so it is rewound for the piecewise retry.
        if (!whole) Reset();
        return whole;
    }

private:
    z_stream FStream{};
    std::string FError;
};

}  // namespace

std::unique_ptr<TInflater> NewZlibInflater() { return std::make_unique<TZlibInflater>(); }

bool InflateEngineAvailable(TInflateEngine engine) {
    // Availability is found by creating an ISA-L inflater and dropping it at once.
    return engine == TInflateEngine::ieZlib || NewIsalInflater() != nullptr;
}

TInflateEngine DefaultInflateEngine() {
    // Probed on the first call only; later calls reuse the answer.
    static const TInflateEngine best =
        InflateEngineAvailable(TInflateEngine::ieIsal) ? TInflateEngine::ieIsal : TInflateEngine::ieZlib;
    return best;
}

std::unique_ptr<TInflater> NewInflater(TInflateEngine engine) {
    if (engine == TInflateEngine::ieIsal)
        if (auto isal = NewIsalInflater()) return isal;
    return NewZlibInflater();
}
