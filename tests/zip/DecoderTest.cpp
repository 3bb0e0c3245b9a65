/*
 * Drives the entry decoder and the CRC and bit-reading routines beneath it, mostly over archives
 * held in memory. A typical case packs known content, hands DecodeEntry the method, the sizes and
 * a stream placed at the data, then compares the output and asks EntryVerified about the CRC of
 * the plain content. The fault cases pin the exception type and mostly its exact text as well. The
 * EntryInput cases leave the decoder out and compare the bit reader with a slow model that picks
 * single bits out of a byte string.
 */
#include <gtest/gtest.h>
#include "Crc32.h"
#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "EntryInput.h"
#include "Platform.h"
#include "ReadAhead.h"
#include "WriteBehind.h"
#include "ZipErrors.h"
#include "fixtures/MemoryStream.h"
#include "fixtures/TempDir.h"

namespace {

std::uint32_t Crc(const std::string& s) { return Crc32Of(s.data(), s.size()); }

struct TDecoded {
    std::string Output;
    // The verdict for the CRC of the expected content, not for that of Output.
    bool Verified = false;
};

// The declared uncompressed size is that of expected. The declared compressed size is that of data
// unless compressed is 0 or more, which lets a case declare less than the stream holds. The
// decoder belongs to the caller, so one context can take several entries in turn. Exceptions from
// DecodeEntry pass through to the test.
TDecoded Decode(TEntryDecoder& dec, std::uint16_t method, const std::string& data,
                const std::string& expected, std::int64_t compressed = -1) {
    TMemoryStream in(data);
    TMemoryStream out;
    dec.DecodeEntry({method, 0, compressed < 0 ? std::int64_t(data.size()) : compressed,
                     std::int64_t(expected.size())},
                    in, &out);
    return {out.Data(), dec.EntryVerified(Crc(expected))};
}

}  // namespace

TEST(Crc32, MatchesKnownValues) {
    EXPECT_EQ(Crc32Of("", 0), 0u);
    // The customary check value of this CRC-32, so the polynomial, the bit order and the final
    // inversion are pinned by something outside this code.
    EXPECT_EQ(Crc32Of("123456789", 9), 0xCBF43926u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(Crc32Of(fox.data(), fox.size()), 0x414FA339u);
}

// Starts 0 to 7 put the data at each offset within eight bytes. Lengths grow by 13, which is odd,
// so the tails left over after blocks of 8 or 16 bytes take each possible size. Both buffer
// functions are held to the byte loop and not to each other, so a mistake they shared would still
// show.
TEST(Crc32, BulkUpdateEqualsByteSteps) {
    const std::string data = Compressible(1200, 7);
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t n = 0; start + n <= data.size(); n += 13) {
            // A register that is not the initial one checks the carry-in too.
            std::uint32_t bytewise = 0x12345678u;
            for (std::size_t i = 0; i < n; ++i)
                bytewise = Crc32Update(static_cast<std::uint8_t>(data[start + i]), bytewise);
            ASSERT_EQ(Crc32UpdateBuffer(0x12345678u, data.data() + start, n), bytewise)
                << start << "+" << n;
            ASSERT_EQ(Crc32UpdateBufferPortable(0x12345678u, data.data() + start, n), bytewise)
                << start << "+" << n;
        }
}

// Sizes around the window and block edges.
class StoredAndDeflated : public testing::TestWithParam<std::size_t> {};

TEST_P(StoredAndDeflated, RoundTripWithProgress) {
    const std::string content = Compressible(GetParam());
    for (std::uint16_t method : {ZipMethod::Stored, ZipMethod::Deflated}) {
        SCOPED_TRACE(method);
        TEntryDecoder dec;
        std::vector<int> percents;
        dec.OnFilePercentDone = [&](int p) { percents.push_back(p); };
        // Stored is method 0, so the method itself selects between packed and raw bytes; other
        // tests here use the same shorthand.
        const auto r = Decode(dec, method, method ? RawDeflate(content) : content, content);
        EXPECT_EQ(r.Output, content);
        EXPECT_TRUE(r.Verified);
        EXPECT_EQ(dec.BytesWritten(), std::int64_t(content.size()));
        if (content.empty()) {
            EXPECT_EQ(dec.Crc(), 0u);
        } else {
            // ASSERT and not EXPECT: back() on an empty vector is undefined, so the test has to
            // stop here. Empty content is only held to a CRC of 0, with no demand on progress
            // events.
            ASSERT_FALSE(percents.empty());
            EXPECT_EQ(percents.back(), 100);
        }
    }
}

// 32768 bytes fill the Deflate window exactly and 32769 go one past it; OutBufSize + 1 is one byte
// more than the output buffer size.
INSTANTIATE_TEST_SUITE_P(Sizes, StoredAndDeflated,
                         testing::Values(0, 1, 32768, 32769, TEntryDecoder::OutBufSize + 1, 700000));

// Through a write-behind stream the writer thread sums the blocks: the bytes,
// the verdict, the CRC and the progress events are those of a direct run,
// and a wrong CRC still fails.
TEST(EntryDecoder, WriteBehindGivesTheSameBytesCrcAndEvents) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(TEntryDecoder::OutBufSize) + 1,
                             std::size_t(3) << 20}) {
        const std::string content = Compressible(size, 9);
        for (std::uint16_t method : {ZipMethod::Stored, ZipMethod::Deflated}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, method " << method);
            const std::string data = method ? RawDeflate(content) : content;
            const TEntryParams params{method, 0, std::int64_t(data.size()), std::int64_t(content.size())};
            // Each run has its own decoder and input, so the two runs share no state and differ
            // only in the output stream. The CRC with one bit flipped is asked about first: it
            // must be refused, and the refusal must not spoil the right answer after it.
            auto run = [&](TStream* out, std::vector<int>& percents) {
                TEntryDecoder dec;
                dec.OnFilePercentDone = [&](int p) { percents.push_back(p); };
                TMemoryStream in(data);
                dec.DecodeEntry(params, in, out);
                EXPECT_FALSE(dec.EntryVerified(Crc(content) ^ 1));
                return std::pair(dec.EntryVerified(Crc(content)), dec.Crc());
            };
            std::vector<int> direct, behind;
            TMemoryStream plain, stored;
            const auto expected = run(&plain, direct);
            {
                // run asks for the verdict and the CRC while the stream is still open, so both
                // must be complete before Finish is called. The stored bytes are compared only
                // after Finish has succeeded and the stream is gone, since another thread takes
                // part in writing them.
                TWriteBehind w(stored);
                EXPECT_EQ(run(&w, behind), expected);
                EXPECT_TRUE(w.Finish());
            }
            EXPECT_TRUE(expected.first);
            EXPECT_TRUE(stored.Data() == content);
            EXPECT_EQ(behind, direct);
        }
    }
}

// Entries back to back behind a read-ahead, as in an archive: the plain
// ones decode from its buffer in place, encrypted ones from a copy, and one
// whose data runs past the end of the archive still ends as truncated.
TEST(EntryDecoder, DecodesInPlaceFromAReadAhead) {
    const std::string a = Compressible(700000, 3), b = Compressible(300001, 4), c = Compressible(5000, 5);
    const std::string packedA = RawDeflate(a), packedC = RawDeflate(c);
    const std::string sealed = EncryptEntry("pw", 0x42, packedC);
    // Layout: 17 filler bytes, the deflated a, the stored b, then the encrypted c with its 12-byte
    // header. Each Seek below adds up the lengths before its entry.
    const std::string archive = std::string(17, 'h') + packedA + b + sealed;
    TMemoryStream file(archive);
    TReadAhead in(&file);
    TEntryDecoder dec;
    TMemoryStream out;
    in.Seek(17, 0);
    dec.DecodeEntry({ZipMethod::Deflated, 0, std::int64_t(packedA.size()), std::int64_t(a.size())}, in, &out);
    EXPECT_TRUE(dec.EntryVerified(Crc(a)));
    EXPECT_TRUE(out.Data() == a);
    in.Seek(std::int64_t(17 + packedA.size()), 0);
    // With nullptr as output nothing is written, yet length and CRC are still counted, so the
    // entry can be verified.
    dec.DecodeEntry({ZipMethod::Stored, 0, std::int64_t(b.size()), std::int64_t(b.size())}, in, nullptr);
    EXPECT_TRUE(dec.EntryVerified(Crc(b)));
    in.Seek(std::int64_t(17 + packedA.size() + b.size()), 0);
    // Returns the decrypted last byte of the header, 0x42 as sealed above. The order matters: the
    // next DecodeEntry gets no password and no Seek, and its compressed size leaves out the 12
    // header bytes. It therefore relies on this call for the cipher state and for leaving the
    // stream at the first data byte.
    ASSERT_EQ(dec.CheckEncryptionHeader(in, "pw"), 0x42);
    dec.DecodeEntry({ZipMethod::Deflated, FlagEncrypted, std::int64_t(packedC.size()), std::int64_t(c.size())}, in,
                    nullptr);
    EXPECT_TRUE(dec.EntryVerified(Crc(c)));
    in.Seek(17, 0);
    // Starting at 17, this entry claims the length of the whole archive, 17 bytes more than are
    // left.
    EXPECT_THROW(dec.DecodeEntry({ZipMethod::Stored, 0, std::int64_t(archive.size()), std::int64_t(archive.size())},
                                 in, nullptr),
                 EFatalUnzipError);
}

TEST(EntryDecoder, ExtractsBetweenRealFiles) {
    TempDir tmp;
    const std::string content = Compressible(1 << 20, 3);
    const std::string packed = RawDeflate(content);
    tmp.Write("archive", "head" + packed);
    {
        TLFNFileStream archive(tmp / "archive", omReadDenyWrite);
        TLFNFileStream out(tmp / "out", omCreate);
        // The file has its full length before any data arrives, so the length proves nothing and
        // the bytes are compared at the end. Decoding writes from the current position, hence the
        // explicit return to 0.
        out.SetSize(std::int64_t(content.size()));
        out.SetPosition(0);
        // Steps over "head"; DecodeEntry reads from wherever the stream stands.
        archive.SetPosition(4);
        TEntryDecoder dec;
        dec.DecodeEntry({ZipMethod::Deflated, 0, std::int64_t(packed.size()), std::int64_t(content.size())},
                        archive, &out);
        EXPECT_TRUE(dec.EntryVerified(Crc(content)));
    }
    // Read outside the block above, after both file streams have been destroyed.
    EXPECT_EQ(ReadFileBytes(tmp / "out"), content);
}

TEST(EntryDecoder, TotalPercentCoversAllEntries) {
    TEntryDecoder dec;
    const std::string a = Compressible(50000, 1), b = Compressible(90000, 2);
    // Set before the first entry, as the sum of the uncompressed sizes. The first entry brings
    // 50000 of 140000 bytes, about 35 percent, and the second the rest. The count runs on from one
    // DecodeEntry to the next on the same decoder.
    dec.TotalBytes = std::int64_t(a.size() + b.size());
    int last = -1;
    dec.OnTotalPercentDone = [&](int p) { last = p; };
    Decode(dec, ZipMethod::Stored, a, a);
    EXPECT_LT(last, 100);
    Decode(dec, ZipMethod::Deflated, RawDeflate(b), b);
    EXPECT_EQ(last, 100);
    EXPECT_EQ(dec.TotalDone, dec.TotalBytes);
}

// The entry declares 5000 compressed bytes while the stream ends after 100. That must be reported
// as the end of the archive whatever the method, and not as damaged data.
TEST(EntryDecoder, TruncatedArchiveIsPrematureEndForEveryMethod) {
    const std::string data(100, '\x55');
    for (std::uint16_t method : {0, 1, 2, 5, 6, 8}) {
        SCOPED_TRACE(method);
        TEntryDecoder dec;
        TMemoryStream in(data);
        TMemoryStream out;
        try {
            dec.DecodeEntry({method, 0, 5000, 5000}, in, &out);
            ADD_FAILURE() << "no error";
        } catch (const EFatalUnzipError& e) {
            EXPECT_STREQ(e.what(), "Premature end of file reached");
        }
    }
}

TEST(EntryDecoder, DeflateFaults) {
    const std::string content = Compressible(100000);
    const std::string packed = RawDeflate(content);
    TEntryDecoder dec;
    // Recorded compressed size too small: the stream runs out.
    try {
        // The five missing bytes are present in the stream but lie beyond the declared entry. The
        // decoder must not read on into them, and since the archive itself has not ended, the
        // error is a compression error and not a premature end.
        Decode(dec, ZipMethod::Deflated, packed, content, std::int64_t(packed.size()) - 5);
        ADD_FAILURE() << "no error";
    } catch (const EZCompressionError& e) {
        EXPECT_STREQ(e.what(), "error");
    }
    // Garbage that is no Deflate stream.
    EXPECT_THROW(Decode(dec, ZipMethod::Deflated, std::string(64, '\xff'), content), EZLibError);
    // The same context still decodes the next entry.
    EXPECT_TRUE(Decode(dec, ZipMethod::Deflated, packed, content).Verified);
}

TEST(EntryDecoder, OutputLargerThanRecordedFailsBeforeWriting) {
    const std::string content = Compressible(5000);
    for (std::uint16_t method : {ZipMethod::Stored, ZipMethod::Deflated}) {
        SCOPED_TRACE(method);
        TEntryDecoder dec;
        TMemoryStream in(method ? RawDeflate(content) : content);
        TMemoryStream out;
        try {
            // Declares 4999 bytes for content of 5000, so the excess is a single byte.
            dec.DecodeEntry({method, 0, in.Size(), 4999}, in, &out);
            ADD_FAILURE() << "no error";
        } catch (const EBiggerThanUncompressed& e) {
            EXPECT_STREQ(e.what(), "File is larger than uncompressed size!");
        }
        // An empty output shows that the size is checked before a block is written, not after.
        EXPECT_EQ(out.Size(), 0);
    }
}

TEST(EntryDecoder, ShortWriteIsCannotWrite) {
    const std::string content = Compressible(70000);
    TEntryDecoder dec;
    TMemoryStream in(content);
    TMemoryStream out;
    // Far below the 70000 bytes of content, so a write falls short and the decoder has to turn
    // that into an exception.
    out.WriteLimit = 1000;
    try {
        dec.DecodeEntry({ZipMethod::Stored, 0, in.Size(), in.Size()}, in, &out);
        ADD_FAILURE() << "no error";
    } catch (const ECantWriteUCF& e) {
        EXPECT_STREQ(e.what(), "Cannot write uncompressed file");
    }
}

TEST(EntryDecoder, UnknownMethodAsksAndAlwaysFails) {
    const struct {
        std::uint16_t method;
        const char* text;
    } cases[] = {
        {7, "Compression method 7 (Tokenize) not supported"},
        {97, "Compression method 97 (WavPack) not supported"},
        // AES is a cipher: reaching the decoder as a method means no AES block.
        {99, "Compression method 99 (AES) not supported"},
        {200, "Compression method 200 not supported"},
    };
    for (const auto& c : cases) {
        const std::uint16_t method = c.method;
        SCOPED_TRACE(method);
        TEntryDecoder dec;
        int calls = 0;
        // Agreeing to the message does not make the entry pass: the handler answers OK, and the
        // checks below still expect failure.
        dec.OnQueryUser = [&](int id, const std::string& text, const std::string& caption, int buttons) {
            ++calls;
            EXPECT_EQ(id, 197);
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(caption, "Zip Error");
            EXPECT_EQ(buttons, Platform::mbOK);
            return int(Platform::mrOK);
        };
        TMemoryStream in("data");
        TMemoryStream out;
        // Even an empty entry whose stored CRC is 0 must not pass.
        dec.DecodeEntry({method, 0, 4, 0}, in, &out);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(out.Size(), 0);
        // DecodeEntry returns normally here instead of throwing, so a caller learns of the failure
        // from these two calls. Length 0 and CRC 0 match what was declared; the unknown method
        // alone must make EntryVerified refuse.
        EXPECT_FALSE(dec.MethodKnown());
        EXPECT_FALSE(dec.EntryVerified(0));
    }
}

TEST(EntryDecoder, ShortOutputIsNotVerifiedEvenWithMatchingCrc) {
    TEntryDecoder dec;
    const std::string content = "ten bytes!";
    TMemoryStream in(content);
    // Ten bytes are delivered where 20 were declared. No exception comes and the CRC of the ten
    // bytes is right, so only the length check in EntryVerified can catch it.
    dec.DecodeEntry({ZipMethod::Stored, 0, 10, 20}, in, nullptr);
    EXPECT_EQ(dec.Crc(), Crc(content));
    EXPECT_FALSE(dec.EntryVerified(Crc(content)));
}

TEST(EntryDecoder, ContinuesOnNextPart) {
    const std::string content = Compressible(300000);
    for (std::uint16_t method : {ZipMethod::Stored, ZipMethod::Deflated}) {
        SCOPED_TRACE(method);
        const std::string data = method ? RawDeflate(content) : content;
        TMemoryStream part1(data.substr(0, 1000)), part2(data.substr(1000));
        TEntryDecoder dec;
        dec.MultiDisk = true;
        int switches = 0;
        // The first call gives part2 and later ones nullptr, because switches is tested before it
        // is incremented.
        dec.OnNextPart = [&]() -> TStream* { return switches++ ? nullptr : &part2; };
        TMemoryStream out;
        // The compressed size covers both parts, so the decoder still wants data when part1 ends
        // after 1000 bytes.
        dec.DecodeEntry({method, 0, std::int64_t(data.size()), std::int64_t(content.size())}, part1, &out);
        EXPECT_EQ(out.Data(), content);
        // The decoder stays on the new part, which is where a caller would have to go on reading.
        EXPECT_EQ(dec.InputStream(), &part2);

        // No next disk: the user gave up.
        TMemoryStream cut(data.substr(0, 1000));
        // With the counter at 1 the very first request for a next part gets nullptr.
        switches = 1;
        try {
            dec.DecodeEntry({method, 0, std::int64_t(data.size()), std::int64_t(content.size())}, cut, &out);
            ADD_FAILURE() << "no error";
        } catch (const EUserCanceled& e) {
            EXPECT_STREQ(e.what(), "User Aborted Operation");
        }
    }
}

TEST(EntryDecoder, CheckpointRunsBeforeReadsAndCanCancel) {
    const std::string content = Compressible(100000);
    for (std::uint16_t method : {ZipMethod::Stored, ZipMethod::Deflated}) {
        SCOPED_TRACE(method);
        TEntryDecoder dec;
        int calls = 0;
        dec.OnCheckpoint = [&] { ++calls; };
        EXPECT_TRUE(Decode(dec, method, method ? RawDeflate(content) : content, content).Verified);
        EXPECT_GE(calls, 1);
        dec.OnCheckpoint = [] { throw EUserCanceled("User Aborted Operation"); };
        // The raw content is passed for Deflated too. That does no harm, as the checkpoint throws
        // before any of it is decoded.
        EXPECT_THROW(Decode(dec, method, content, content), EUserCanceled);
    }
}

// The bit reader takes several bytes at once while enough are left: near the
// end of the entry (shorter than the stream) it must still stop at its last bit.
TEST(EntryInput, GetBitsMatchesABitByBitReaderUpToTheEnd) {
    const std::string bytes = "\x5A\xC3\x0F\xF0\x96\x69\x81\x7E\x33\xCC\x01\x80";
    const int widths[] = {3, 13, 9, 16, 1, 7, 12, 5, 16, 2};
    // size is the declared length of the entry while the stream holds all 12 bytes, so the reader
    // has to stop by its own count. first varies the width of the first read, which shifts all
    // later reads to other bit positions.
    for (int size = 0; size <= int(bytes.size()); ++size) {
        for (int first = 0; first <= 16; ++first) {
            SCOPED_TRACE(testing::Message() << "size " << size << " first " << first);
            TDecodeHooks hooks;
            TEntryInput dec(hooks);
            TMemoryStream in(bytes);
            dec.Start(in, size, {});
            int pos = 0;
            for (int step = 0; step < 40; ++step) {
                const int n = step == 0 ? first : widths[step % 10];
                std::uint32_t want = 0;
                for (int b = 0; b < n; ++b) {
                    const int at = pos + b;
                    // The model takes bits from the low end of each byte and counts those past the
                    // end as 0. With size 1 and first 4, the byte 0x5A gives 0xA; the next read of
                    // 13 bits gets the remaining 0x5 with zeros above it.
                    if (at < 8 * size && (std::uint8_t(bytes[at / 8]) >> (at % 8) & 1)) want |= 1u << b;
                }
                ASSERT_EQ(dec.GetBits(n), want) << "step " << step;
                pos += n;
                // Taking exactly the last bit does not set the flag; only a read that asks for
                // more bits than are left does.
                ASSERT_EQ(dec.InputEnded(), pos > 8 * size) << "step " << step;
                if (pos > 8 * size) break;
                if (pos > 8 * size - 8) {
                    EXPECT_EQ(dec.LastByte(), std::uint8_t(bytes[size - 1]));
                }
            }
        }
    }
}

// The caller-held bit buffer reads ahead too; past the end it repeats the
// last byte, as the byte-at-a-time reader did.
TEST(EntryInput, NeedBitsMatchesAByteRepeatingReaderPastTheEnd) {
    const std::string bytes = "\x5A\xC3\x0F\xF0\x96\x69\x81\x7E\x33\xCC\x01\x80";
    const int widths[] = {1, 16, 7, 9, 13, 8, 3, 16, 6, 12};
    for (int size = 1; size <= int(bytes.size()); ++size) {
        for (int first = 1; first <= 16; ++first) {
            SCOPED_TRACE(testing::Message() << "size " << size << " first " << first);
            TDecodeHooks hooks;
            TEntryInput dec(hooks);
            TMemoryStream in(bytes);
            dec.Start(in, size, {});
            // The caller keeps the buffer and its bit count and must hand both back unchanged to
            // the next call.
            std::uint32_t buf = 0;
            int count = 0;
            int pos = 0;
            for (int step = 0; step < 30; ++step) {
                const int n = step == 0 ? first : widths[step % 10];
                dec.NeedBits(n, buf, count);
                ASSERT_GE(count, n);
                std::uint32_t want = 0;
                for (int b = 0; b < n; ++b) {
                    const int at = pos + b;
                    // Past the end the index stays on the last byte while the bit position goes on
                    // cycling. With size 1, a first read of 16 bits therefore gives 0x5A5A.
                    const int byte = std::min(at / 8, size - 1);
                    if (std::uint8_t(bytes[byte]) >> (at % 8) & 1) want |= 1u << b;
                }
                // Masked because buf may already hold bits of later bytes above the n asked for.
                ASSERT_EQ(buf & ((1u << n) - 1), want) << "step " << step;
                TEntryInput::DumpBits(n, buf, count);
                pos += n;
            }
            // Far past the end no byte is taken ahead any more (which decides
            // where a corrupt entry gives up).
            EXPECT_LT(count, 8);
            // pos + count is the number of bits fetched so far, in whole bytes, and the bytes
            // repeated past the end count as well, so the result goes negative. With size 1 and
            // first 1, pos ends at 273 and count at 7: 280 bits are 35 bytes, which leaves -34.
            EXPECT_EQ(dec.CompressedLeft(), size - (pos + count) / 8);
        }
    }
}

TEST(EntryInput, BitRoutinesAtTheEdges) {
    TDecodeHooks hooks;
    TEntryInput dec(hooks);
    TMemoryStream in(std::string("\x34\x12\xAB", 3));
    dec.Start(in, 3, {});
    EXPECT_EQ(dec.GetBits(0), 0u);
    // Asking for no bits must not fetch a byte either.
    EXPECT_EQ(dec.BitCount(), 0);
    // The first byte forms the low half, so 34 12 reads as 0x1234. The third byte is then already
    // in the buffer with its 8 bits.
    EXPECT_EQ(dec.GetBits(16), 0x1234u);
    EXPECT_EQ(dec.BitBuf(), 0xABu);
    // Fewer than 25 bits and no input left: nothing changes but the flag.
    dec.FillBits();
    EXPECT_TRUE(dec.InputEnded());
    EXPECT_EQ(dec.BitBuf(), 0xABu);
    EXPECT_EQ(dec.BitCount(), 8);
    // Past the end ReadByte delivers nothing and keeps the last byte.
    EXPECT_EQ(dec.ReadByte(), 0);
    EXPECT_EQ(dec.LastByte(), 0xAB);
    std::uint32_t buf = 0;
    int count = 0;
    dec.NeedBits(16, buf, count);
    // buf is separate from the reader's own bit buffer, so the 0xAB still held there is not used.
    // Both bytes come from repeating the last one.
    EXPECT_EQ(buf, 0xABABu);
}
