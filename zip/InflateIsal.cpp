// ISA-L's inflate: about twice zlib's speed on x86-64 and arm64, where it
// picks its vector code at run time (plain C elsewhere).

#include <isa-l/igzip_lib.h>

#include <string>

#include "Inflate.h"

namespace {

class TIsalInflater final : public TInflater {
public:
    TIsalInflater() : FState(std::make_unique<inflate_state>()) { Reset(); }

    void Reset() override {
        isal_inflate_init(FState.get());
        FState->crc_flag = ISAL_DEFLATE;  // the caller sums the output itself
    }

    TStatus Inflate(const std::uint8_t*& in, std::uint32_t& inLeft, std::uint8_t*& out,
                    std::uint32_t& outLeft, bool finish) override {
        inflate_state& s = *FState;
        s.next_in = const_cast<std::uint8_t*>(in);
        s.avail_in = inLeft;
        s.next_out = out;
        s.avail_out = outLeft;
        const int r = isal_inflate(&s);
        const bool moved = s.next_in != in || s.next_out != out;
        in = s.next_in;
        inLeft = s.avail_in;
        out = s.next_out;
        outLeft = s.avail_out;
        if (r < 0) {
            FError = ReasonOf(r);
            return TStatus::isError;
        }
        if (s.block_state == ISAL_BLOCK_FINISH) {
            // Whole bytes still in its bit buffer lie past the stream: they
            // count as unused, as zlib leaves them (a reader of a pipe gives
            // them back). Only the count is right: they may have come with
            // an earlier block.
            inLeft += static_cast<std::uint32_t>(s.read_in_length / 8);
            return TStatus::isEnd;
        }
        // ISA-L keeps input bits and output of its own, so after the last
        // input it may need further calls; one that moves nothing is stuck,
        // which zlib reports as a stream that ends early.
        if (finish && !moved && outLeft > 0) {
            FError = "it ends before its stream does";
            return TStatus::isError;
        }
        return TStatus::isMore;
    }

    std::string ErrorText() const override { return FError; }

    bool InflateWhole(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                      std::uint32_t& outSize) override {
        // Each block costs ISA-L a copy of its decoding tables (some 10 KiB
        // for a fixed-code block) before its first byte: on small streams
        // zlib, which decodes fixed codes from static tables, is the faster.
        if (inSize <= SmallStream) {
            if (!FSmall) FSmall = NewZlibInflater();
            if (FSmall->InflateWhole(in, inSize, out, outSize)) return true;
            Reset();
            return false;
        }
        inflate_state& s = *FState;
        s.next_in = const_cast<std::uint8_t*>(in);
        s.avail_in = inSize;
        s.next_out = out;
        s.avail_out = outSize;
        s.crc_flag = ISAL_DEFLATE;
        const bool whole = isal_inflate_stateless(&s) == ISAL_DECOMP_OK;
        outSize -= s.avail_out;
        // The one-shot call leaves the state its own; a stream starts afresh.
        if (!whole) Reset();
        return whole;
    }

private:
    // ISA-L sorts faults more coarsely than zlib: one code covers every bad
    // block header (type, stored lengths, code lengths).
    static const char* ReasonOf(int code) {
        switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid block header";
        case ISAL_INVALID_SYMBOL: return "invalid literal/length or distance code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        default: return "inflate failed";
        }
    }

    static constexpr std::uint32_t SmallStream = 2048;
    std::unique_ptr<inflate_state> FState;
    std::unique_ptr<TInflater> FSmall;
    std::string FError;
};

}  // namespace

std::unique_ptr<TInflater> NewIsalInflater() { return std::make_unique<TIsalInflater>(); }
