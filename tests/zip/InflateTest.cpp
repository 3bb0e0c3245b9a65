// The two inflate engines must be indistinguishable: same bytes, same verdict,
// same error text and the same progress events, on good and on broken data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "Crc32.h"
#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "Inflate.h"
#include "ZipErrors.h"
#include "RecordedRun.h"
#include "fixtures/InflateOutcome.h"
#include "fixtures/MemoryStream.h"

namespace {

std::vector<TInflateEngine> Engines() {
    std::vector<TInflateEngine> engines{TInflateEngine::ieZlib};
    if (InflateEngineAvailable(TInflateEngine::ieIsal)) engines.push_back(TInflateEngine::ieIsal);
    return engines;
}

using TOutcome = TInflateOutcome;

TOutcome DecodeWith(TInflateEngine engine, const std::string& data, std::int64_t compressed,
                    std::int64_t recorded, std::uint32_t storedCrc) {
    return InflateWith(engine, data, compressed, recorded, storedCrc);
}

// A dynamic block whose literal/length code uses only half its code space
// (two codes of two bits: 'A' and end of block), then "AAA" and the end.
std::string IncompleteCodeStream() {
    TBitWriter w;
    w.Put(1, 1);   // final
    w.Put(2, 2);   // dynamic
    w.Put(0, 5);   // 257 literal/length codes
    w.Put(0, 5);   // 1 distance code
    w.Put(14, 4);  // 18 code length codes
    // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18, 0, 2 and 1 get two bits.
    const int lengths[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int l : lengths) w.Put(l, 3);
    // Canonical two-bit codes 0:00 1:01 2:10 18:11, sent most significant bit first.
    auto sym = [&](int code) { w.Put(((code & 1) << 1) | (code >> 1), 2); };
    sym(3), w.Put(65 - 11, 7);   // 65 zeros
    sym(2);                       // 'A': 2 bits
    sym(3), w.Put(138 - 11, 7);  // 138 zeros
    sym(3), w.Put(52 - 11, 7);   // 52 zeros
    sym(2);                       // 256: 2 bits
    sym(1);                       // the one distance code: 1 bit
    for (int i = 0; i < 3; ++i) w.Put(0, 2);  // 'A' = 00
    w.Put(2, 2);                              // 256 = 01, sent as 1 then 0
    return w.Done();
}

// A fixed-code block whose first symbol is a match of distance 1.
std::string MatchBeforeTheStart() {
    TBitWriter w;
    auto code = [&](std::uint32_t c, int bits) {  // most significant bit first
        std::uint32_t r = 0;
        for (int i = 0; i < bits; ++i) r |= ((c >> i) & 1) << (bits - 1 - i);
        w.Put(r, bits);
    };
    w.Put(1, 1);
    w.Put(1, 2);   // fixed codes
    code(1, 7);    // 257: length 3
    code(0, 5);    // distance 1
    code(0, 7);    // 256
    return w.Done();
}

struct TCase {
    const char* Name;
    std::string Data;
    std::int64_t Compressed;  // -1: all of Data
    std::int64_t Recorded;
    std::string Content;      // what a good decode gives
    // ISA-L decodes codes that leave part of their code space unused, which
    // zlib refuses; no encoder writes them.
    bool IncompleteCode = false;
};

std::vector<TCase> Cases() {
    const std::string small = Compressible(5000, 4);
    const std::string big = Compressible(TEntryDecoder::OutBufSize * 3 + 77, 5);
    const std::string packed = RawDeflate(big);
    std::string badDistance = packed;
    badDistance[40] = char(badDistance[40] ^ 0x5a);
    std::vector<TCase> cases = {
        {"Whole", packed, -1, std::int64_t(big.size()), big},
        {"Empty", RawDeflate(""), -1, 0, ""},
        {"EndsEarly", packed, std::int64_t(packed.size()) - 7, std::int64_t(big.size()), big},
        {"CutInsideFirstBlock", packed.substr(0, 20), -1, std::int64_t(big.size()), big},
        {"TrailingData", packed + "trailing bytes", -1, std::int64_t(big.size()), big},
        {"LongerThanRecordedSize", packed, -1, std::int64_t(big.size()) - 1, big},
        {"ShorterThanRecordedSize", packed, -1, std::int64_t(big.size()) + 1, big},
        {"NoCompressedData", packed, 0, std::int64_t(big.size()), big},
        {"Garbage", std::string(64, '\xff'), -1, 100, ""},
        {"FlippedByte", badDistance, -1, std::int64_t(big.size()), big},
        {"StoredBlockWithBadLength", std::string("\x01\x05\x00\x00\x00hello", 10), -1, 5, "hello"},
        {"DistanceBeforeTheStart", MatchBeforeTheStart(), -1, 10, ""},
        {"ReservedBlockType", std::string("\x07\x00", 2), -1, 10, ""},
        {"SmallEntry", RawDeflate(small), -1, std::int64_t(small.size()), small},
        // Entries that fit one block in and out decode in one call; these
        // end as the stream in pieces does.
        {"SmallEndsEarly", RawDeflate(small), std::int64_t(RawDeflate(small).size()) - 3, std::int64_t(small.size()), small},
        {"SmallTrailingData", RawDeflate(small) + "trailing", -1, std::int64_t(small.size()), small},
        {"SmallLongerThanRecordedSize", RawDeflate(small), -1, std::int64_t(small.size()) - 1, small},
        {"SmallShorterThanRecordedSize", RawDeflate(small), -1, std::int64_t(small.size()) + 1, small},
        {"IncompleteLiteralCode", IncompleteCodeStream(), -1, 3, "AAA", true},
    };
    return cases;
}

}  // namespace

TEST(Inflate, EnginesAgreeOnGoodAndBrokenStreams) {
    if (Engines().size() < 2) GTEST_SKIP() << "built without ISA-L";
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        const std::int64_t compressed = c.Compressed < 0 ? std::int64_t(c.Data.size()) : c.Compressed;
        const std::uint32_t crc = Crc32Of(c.Content.data(), c.Content.size());
        const TOutcome z = DecodeWith(TInflateEngine::ieZlib, c.Data, compressed, c.Recorded, crc);
        const TOutcome i = DecodeWith(TInflateEngine::ieIsal, c.Data, compressed, c.Recorded, crc);
        if (c.IncompleteCode) {
            EXPECT_EQ(z.Error, "error");
            EXPECT_TRUE(i.Verified);
            EXPECT_TRUE(i.Output == c.Content);
            continue;
        }
        EXPECT_EQ(z.Error, i.Error);
        EXPECT_EQ(z.Written, i.Written);
        EXPECT_EQ(z.Crc, i.Crc);
        EXPECT_EQ(z.Verified, i.Verified);
        EXPECT_EQ(z.Percents, i.Percents);
        EXPECT_TRUE(z.Output == i.Output);
    }
}

TEST(Inflate, KnownOutcomes) {
    // The verdicts the engines agree on, pinned.
    for (TInflateEngine engine : Engines()) {
        SCOPED_TRACE(int(engine));
        for (const TCase& c : Cases()) {
            SCOPED_TRACE(c.Name);
            const std::int64_t compressed = c.Compressed < 0 ? std::int64_t(c.Data.size()) : c.Compressed;
            const std::uint32_t crc = Crc32Of(c.Content.data(), c.Content.size());
            const TOutcome o = DecodeWith(engine, c.Data, compressed, c.Recorded, crc);
            const std::string name = c.Name;
            if (c.IncompleteCode) continue;
            if (name == "Whole" || name == "Empty" || name == "TrailingData" || name == "SmallEntry" ||
                name == "SmallTrailingData") {
                EXPECT_EQ(o.Error, "");
                EXPECT_TRUE(o.Verified);
                EXPECT_TRUE(o.Output == c.Content);
            } else if (name == "LongerThanRecordedSize" || name == "SmallLongerThanRecordedSize") {
                EXPECT_EQ(o.Error, "File is larger than uncompressed size!");
            } else if (name == "ShorterThanRecordedSize" || name == "SmallShorterThanRecordedSize") {
                EXPECT_EQ(o.Error, "");
                EXPECT_FALSE(o.Verified);
            } else {
                EXPECT_EQ(o.Error, "error");
            }
        }
    }
}

// The reason a damaged entry fails with: zlib's words, and ISA-L's in the same
// words where it tells as much.
TEST(Inflate, BrokenStreamsNameTheirFault) {
    std::map<std::string, std::string> reasons;
    for (TInflateEngine engine : Engines()) {
        SCOPED_TRACE(int(engine));
        for (const TCase& c : Cases()) {
            const std::int64_t compressed = c.Compressed < 0 ? std::int64_t(c.Data.size()) : c.Compressed;
            TEntryDecoder dec;
            dec.InflateEngine = engine;
            TMemoryStream in(c.Data);
            std::string reason;
            try {
                dec.DecodeEntry({ZipMethod::Deflated, 0, compressed, c.Recorded}, in, nullptr);
            } catch (const EZCompressionError& e) {
                reason = e.Detail();
            } catch (const std::exception&) {
            }
            reasons[c.Name] = reason;
        }
        const std::string early = "corrupt deflate data: it ends before its stream does";
        EXPECT_EQ(reasons["EndsEarly"], early);
        EXPECT_EQ(reasons["CutInsideFirstBlock"], early);
        EXPECT_EQ(reasons["NoCompressedData"], early);
        EXPECT_EQ(reasons["SmallEndsEarly"], early);
        EXPECT_EQ(reasons["DistanceBeforeTheStart"], "corrupt deflate data: invalid distance too far back");
        EXPECT_EQ(reasons["ReservedBlockType"], engine == TInflateEngine::ieZlib
                                                    ? "corrupt deflate data: invalid block type"
                                                    : "corrupt deflate data: invalid block header");
        EXPECT_EQ(reasons["Whole"], "");
    }
}

// The one-call seam: true only for a stream that ends within its input and
// its room, whichever engine and whichever of ISA-L's two ways (small
// streams go through zlib).
TEST(Inflate, OneCallTakesOnlyWholeStreamsThatFit) {
    const std::string small = Compressible(3000, 2), medium = Compressible(120000, 3);
    const std::string packedSmall = RawDeflate(small), packedMedium = RawDeflate(medium);
    ASSERT_LT(packedSmall.size(), 2048u);
    ASSERT_GT(packedMedium.size(), 4096u);
    struct TWhole {
        const char* Name;
        std::string In;
        std::size_t Room;
        bool Whole;
        std::string Out;
    };
    const TWhole cases[] = {
        {"Small", packedSmall, 1 << 18, true, small},
        {"Medium", packedMedium, 1 << 18, true, medium},
        {"TrailingBytes", packedMedium + "xyz", 1 << 18, true, medium},
        {"Cut", packedMedium.substr(0, packedMedium.size() / 2), 1 << 18, false, ""},
        {"SmallCut", packedSmall.substr(0, packedSmall.size() - 2), 1 << 18, false, ""},
        {"NoRoom", packedMedium, medium.size() - 1, false, ""},
        {"ExactRoom", packedSmall, small.size(), true, small},
        {"Garbage", std::string(40, '\xff'), 1 << 18, false, ""},
    };
    for (TInflateEngine engine : Engines()) {
        for (const TWhole& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (engine == TInflateEngine::ieZlib ? " zlib" : " isal"));
            std::unique_ptr<TInflater> inflater = NewInflater(engine);
            std::vector<std::uint8_t> out(c.Room);
            auto size = static_cast<std::uint32_t>(out.size());
            const bool whole = inflater->InflateWhole(reinterpret_cast<const std::uint8_t*>(c.In.data()),
                                                      static_cast<std::uint32_t>(c.In.size()), out.data(), size);
            EXPECT_EQ(whole, c.Whole);
            if (whole) {
                EXPECT_EQ(std::string(out.begin(), out.begin() + size), c.Out);
            }
            // A refused stream then decodes in pieces from the start.
            const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(packedSmall.data());
            auto inLeft = static_cast<std::uint32_t>(packedSmall.size());
            std::vector<std::uint8_t> again(1 << 18);
            std::uint8_t* to = again.data();
            auto left = static_cast<std::uint32_t>(again.size());
            if (!whole) {
                EXPECT_EQ(inflater->Inflate(in, inLeft, to, left, true), TInflater::TStatus::isEnd);
                EXPECT_EQ(std::string(again.begin(), again.begin() + (again.size() - left)), small);
            }
        }
    }
}

// The seam itself, fed and drained in small pieces: the engines keep input
// and output of their own across calls.
TEST(Inflate, AnyChunkingGivesTheSameBytes) {
    const std::string content = Compressible(200000, 9);
    const std::string packed = RawDeflate(content);
    for (TInflateEngine engine : Engines()) {
        for (std::uint32_t inChunk : {1u, 7u, 4096u, 1u << 20}) {
            for (std::uint32_t outChunk : {1u, 300u, 1u << 20}) {
                SCOPED_TRACE(testing::Message() << int(engine) << " in " << inChunk << " out " << outChunk);
                auto inflater = NewInflater(engine);
                std::string out;
                std::vector<std::uint8_t> buf(outChunk);
                std::size_t fed = 0;
                const std::uint8_t* in = nullptr;
                std::uint32_t inLeft = 0;
                TInflater::TStatus status = TInflater::TStatus::isMore;
                for (int guard = 0; status == TInflater::TStatus::isMore && guard < 10000000; ++guard) {
                    if (inLeft == 0 && fed < packed.size()) {
                        in = reinterpret_cast<const std::uint8_t*>(packed.data()) + fed;
                        inLeft = std::uint32_t(std::min<std::size_t>(inChunk, packed.size() - fed));
                        fed += inLeft;
                    }
                    std::uint8_t* o = buf.data();
                    std::uint32_t oLeft = outChunk;
                    status = inflater->Inflate(in, inLeft, o, oLeft, fed == packed.size() && inLeft == 0);
                    out.append(reinterpret_cast<char*>(buf.data()), outChunk - oLeft);
                }
                ASSERT_EQ(status, TInflater::TStatus::isEnd);
                EXPECT_TRUE(out == content);
            }
        }
    }
}

// More than 4 GiB out of one entry: counters and sizes past 32 bits. Built
// from one flushed block of zeros repeated, then an empty final block.
TEST(Inflate, EntryOverFourGiB) {
    if (!std::getenv("UNZ_SLOW_TESTS")) GTEST_SKIP() << "set UNZ_SLOW_TESTS=1 to inflate 4 GiB";
    const std::string zeros(1 << 20, '\0');
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string block(1 << 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = uInt(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(block.data());
    zs.avail_out = uInt(block.size());
    deflate(&zs, Z_FULL_FLUSH);
    block.resize(zs.total_out);
    deflateEnd(&zs);
    const std::int64_t copies = 4097;
    std::string stream;
    for (std::int64_t k = 0; k < copies; ++k) stream += block;
    stream += std::string("\x03\x00", 2);  // an empty final block
    const std::int64_t size = copies << 20;
    std::uint32_t reg = 0xFFFFFFFFu;
    for (std::int64_t k = 0; k < copies; ++k) reg = Crc32UpdateBuffer(reg, zeros.data(), zeros.size());
    for (TInflateEngine engine : Engines()) {
        SCOPED_TRACE(int(engine));
        TEntryDecoder dec;
        dec.InflateEngine = engine;
        TMemoryStream in(stream);
        dec.DecodeEntry({ZipMethod::Deflated, 0, in.Size(), size}, in, nullptr);
        EXPECT_EQ(dec.BytesWritten(), size);
        EXPECT_TRUE(dec.EntryVerified(~reg));
    }
}

// The same archives of real tools through either engine: the same run.
TEST(Inflate, EnginesGiveTheSameRunOnTheSharedArchives) {
    if (Engines().size() < 2) GTEST_SKIP() << "built without ISA-L";
    auto engine = [](TInflateEngine e) {
        return [e](TUnZipper& z, std::vector<std::string>&) { z.SetInflateEngine(e); };
    };
    int archives = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(TestDataDir())) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".zip" && ext != ".ZIP")) continue;
        SCOPED_TRACE(e.path().string());
        ++archives;
        recorded_run::ExpectSameRuns(recorded_run::Extract(e.path().string(), 1, engine(TInflateEngine::ieZlib)),
                                     recorded_run::Extract(e.path().string(), 1, engine(TInflateEngine::ieIsal)));
    }
    EXPECT_GT(archives, 3);
}
