#pragma once

// Raw Deflate (no zlib header or trailer, 32 KiB window) behind one seam:
// ISA-L's inflate where the build has it, zlib's otherwise. Both engines give
// the same bytes and the same verdict on a stream that is whole, cut short or
// longer than the data it was given; the caller does the CRC and the size
// check, so they are common to both.

#include <cstdint>
#include <memory>
#include <string>

enum class TInflateEngine : std::uint8_t { ieZlib, ieIsal };

class TInflater {
public:
    enum class TStatus : std::uint8_t { isMore, isEnd, isError };

    virtual ~TInflater() = default;
    // Ready for a new stream.
    virtual void Reset() = 0;
    // Decodes from in into out, moving both on. finish: no more input will
    // come, so a stream that cannot end with what it has is an error.
    virtual TStatus Inflate(const std::uint8_t*& in, std::uint32_t& inLeft, std::uint8_t*& out,
                            std::uint32_t& outLeft, bool finish) = 0;
    // After isError, what is wrong with the data, in zlib's words where the
    // engine tells as much ("invalid distance too far back").
    virtual std::string ErrorText() const = 0;
    // A whole stream held in memory, decoded in one call into out (outSize
    // bytes of room; on true, the bytes written), without the copies a
    // stream in pieces costs. false when it did not end cleanly within
    // both, or the engine has no such call: the caller then decodes the same
    // input as a stream, from Reset, which gives the verdict.
    virtual bool InflateWhole(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                              std::uint32_t& outSize) {
        (void)in, (void)inSize, (void)out, (void)outSize;
        return false;
    }
};

// Whether this build can use the engine (zlib always).
bool InflateEngineAvailable(TInflateEngine engine);
// The fastest engine this build has.
TInflateEngine DefaultInflateEngine();
// An inflater of the engine, or of zlib when the build lacks it. Throws
// EZCompressionError when the engine cannot start (out of memory).
std::unique_ptr<TInflater> NewInflater(TInflateEngine engine);
// The engine's inflater; the generic NewInflater picks between these.
std::unique_ptr<TInflater> NewZlibInflater();
std::unique_ptr<TInflater> NewIsalInflater();  // null when the build lacks ISA-L
