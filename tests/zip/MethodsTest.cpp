// BZip2, LZMA, XZ, Zstandard and Deflate64 entries: archives of the real
// tools, streams of the libraries, and damaged data for each decoder.

#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "MemoryStream.h"
#include "Methods.h"
#include "ZipErrors.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// Files that reach the corners of the methods: nothing, one byte, text,
// noise, a run longer than any match, and a block repeated more than 32 KiB
// later (Deflate64's far distances).
std::map<std::string, std::string> Samples() {
    // The second copy of the noise in far.bin starts 45,000 + 20,000 = 65,000 bytes after the
    // first, beyond Deflate's 32,768-byte reach and within Deflate64's 65,536. Keep the sum
    // between those limits when changing either size.
    std::string noise = SomeBytes(45000, 9);
    // The address difference is the index of c, so equal bytes at different places come out
    // different as a rule.
    for (char& c : noise) c = char(c * 37 + (&c - noise.data()) * 11);
    return {
        {"empty.txt", ""},
        {"one.txt", "x"},
        {"text.txt", Compressible(300000, 3)},
        {"noise.bin", noise},
        {"run.bin", std::string(200000, 'z')},
        {"far.bin", noise + Compressible(20000, 4) + noise},
    };
}

// The files go into src/ and the tools write to ../a.zip, so an archive never lands among its own
// input files.
void WriteSamples(const TempDir& dir) {
    for (const auto& [name, data] : Samples()) dir.Write("src/" + name, data);
}

// Keyed by bare file name, as Samples() is, so one map comparison catches missing, extra and
// differing files alike.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = ReadFileBytes(e.path().string());
    return out;
}

// The stored bytes of entry index, and the entry, read the way an extraction does.
std::string RawData(const std::string& archive, std::int32_t index, TZipHeaderInfo* header = nullptr) {
    // The sizes come from the directory entry, but where the data starts has to be worked out from
    // the local header.
    TUnZipper zip;
    ReadDirectory(zip, archive);
    const TZipHeaderInfo& h = zip.Entry(index);
    // The caller gets a copy because zip, which owns the entry read here, is gone when this
    // function returns.
    if (header) header->Assign(h);
    const std::string bytes = ReadFileBytes(archive);
    const auto at = std::size_t(h.LocalHeaderOffset());
    // A local header has 30 fixed bytes, then a name and an extra field whose lengths stand at
    // offsets 26 and 28. These are read from the local header itself, as its extra field may
    // differ in length from the directory's. A 5-byte name with no extra field gives a skip of 35.
    const std::size_t skip = 30 + GetU16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 26) +
                             GetU16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 28);
    return bytes.substr(at + skip, std::size_t(h.CompressedSize()));
}

// A linear search by stored name: the first match wins, and -1 means that no entry has the name.
std::int32_t IndexOf(TUnZipper& zip, const std::string& name) {
    for (std::int32_t i = 0; i < zip.EntryCount(); ++i)
        if (zip.Entry(i).StoredName() == name) return i;
    return -1;
}

// Decodes data as one entry; the error text, or "" when it decoded.
std::string Decode(std::uint16_t method, std::uint16_t flags, const std::string& data,
                   std::int64_t size, std::string* output = nullptr) {
    // A new decoder for each call, so nothing carries over from one stream to the next. The
    // checksum is not compared here; callers compare the output instead.
    TEntryDecoder dec;
    TMemoryStream in(data);
    TMemoryStream out;
    try {
        dec.DecodeEntry({method, flags, in.Size(), size}, in, &out);
    } catch (const EDataError& e) {
        // Only EDataError becomes text. An exception of an unrelated type leaves this helper and
        // fails the calling test.
        return e.what();
    }
    // Reached only after a full decode, so on an error the caller's string keeps what it held
    // before.
    if (output) *output = out.Data();
    return "";
}

std::string Bzip2(const std::string& s) {
    // One percent more than the input plus 600 bytes is the room libbz2 asks for to be sure the
    // result fits: 202,600 bytes for 200,000. The 600 also covers empty input.
    std::string out(s.size() + s.size() / 100 + 600, '\0');
    // n goes in as the room available and comes back as the compressed size, which the resize
    // below relies on.
    auto n = unsigned(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(s.data()), unsigned(s.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

std::string Xz(const std::string& s) {
    std::string out(lzma_stream_buffer_bound(s.size()), '\0');
    // n is a write position that liblzma moves forward, not a capacity, so it has to start at 0
    // and ends as the compressed size.
    std::size_t n = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size());
    out.resize(n);
    return out;
}

// Each call makes one complete frame, so the results of two calls can be joined into an entry of
// two frames.
std::string Zstd(const std::string& s, int level = 3) {
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), level));
    return out;
}

// The ZIP form of LZMA: version, properties size, properties, then raw LZMA1
// with an end marker (liblzma's encoder always writes one: flag bit 1).
std::string Lzma(const std::string& s) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    // The filter chain needs its LZMA_VLI_UNKNOWN terminator; liblzma walks the array until it
    // finds it.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(s.size() + s.size() / 2 + 1024, '\0');
    std::size_t n = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                           reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size());
    out.resize(n);
    std::uint8_t props[5];
    // The three LZMA parameters packed in one byte. Preset 6 has pb 2, lp 0 and lc 3, giving (2 *
    // 5 + 0) * 9 + 3 = 93.
    props[0] = std::uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    // The dictionary size, least significant byte first. A raw stream does not carry its
    // parameters, so the decoder can learn them only from this header.
    for (int i = 0; i < 4; ++i) props[1 + i] = std::uint8_t(opt.dict_size >> (8 * i));
    // The explicit length 4 keeps the zero byte that ends the literal. The header is 9 bytes:
    // version at 0, properties size at 2, parameter byte at 4, dictionary size at 5. The header
    // test further down patches these offsets.
    return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + out;
}

// A mask, not a bit number: bit 1 has the value 2.
constexpr std::uint16_t LzmaEndMarker = 0x0002;

}  // namespace

// One archive to be made by a real tool, and the method its entries are expected to have.
struct ToolCase {
    const char* name;
    const char* tool;     // "7z", "zip" or both
    const char* command;  // run in the folder holding src/
    std::uint16_t method;
};

class ToolArchive : public ::testing::TestWithParam<ToolCase> {};

// Takes each archive through a test-only run and then a real extraction with the same TUnZipper,
// so the second run also shows that the first left nothing behind that disturbs it.
TEST_P(ToolArchive, ExtractsAndTestsToTheOriginalFiles) {
    const ToolCase& c = GetParam();
    // The tool names are split at spaces, so "7z zip" skips the case unless both are installed.
    std::istringstream tools(c.tool);
    for (std::string tool; tools >> tool;)
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // A method can be listed in the table while its Decode pointer is null, which means that this
    // build has no decoder for it.
    if (!FindZipMethod(c.method)->Decode) GTEST_SKIP() << "built without this method's decoder";
    TempDir dir;
    WriteSamples(dir);
    ASSERT_TRUE(RunIn(dir / "src", c.command));

    TUnZipper zip;
    ReadDirectory(zip, dir / "a.zip");
    ASSERT_EQ(zip.EntryCount(), std::int32_t(Samples().size()));
    // What does not shrink is stored.
    int ofMethod = 0;
    for (std::int32_t i = 0; i < zip.EntryCount(); ++i) {
        const TZipHeaderInfo& h = zip.Entry(i);
        // An AES entry keeps its real method in FAes, so the header's own method field must not be
        // compared for it.
        const std::uint16_t method = h.FAes ? h.FAes->Method : h.FCompressionMethod;
        if (method == c.method) ++ofMethod;
        else EXPECT_EQ(method, ZipMethod::Stored) << h.StoredName();
    }
    // The empty file, the single byte and the noise may end up stored, but text.txt, run.bin and
    // far.bin have something to gain. Without this floor an archive of stored entries alone would
    // pass without reaching the decoder.
    EXPECT_GE(ofMethod, 3);
    // Bad checksums and skipped files share one counter, which has to stay at 0 over both runs.
    int failures = 0;
    zip.OnBadCRC = [&](TUnZipper&, std::uint32_t, std::uint32_t, int) { ++failures; };
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason, const std::string&, int, bool&) { ++failures; };
    // Set for the unencrypted cases too. It must match the -psecret in the commands of the table.
    zip.SetPassword("secret");
    zip.SetDoAll(true);
    zip.SetTestOnly(true);
    EXPECT_EQ(zip.UnZip(), zip.EntryCount());
    zip.SetTestOnly(false);
    zip.SetDoAll(true);
    zip.SetDestDir(dir / "out");
    // Starts at -1 so that a run without any progress event cannot pass; the last value reported
    // has to be 100.
    int percent = -1;
    zip.OnTotalPercentDone = [&](TUnZipper&, int p) { percent = p; };
    EXPECT_EQ(zip.UnZip(), zip.EntryCount());
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(FilesIn(dir / "out"), Samples());
}

// Each command has to leave its result in ../a.zip, since that is the one path the test opens. For
// a split archive this is the last piece, the one that holds the directory.
const ToolCase ToolCases[] = {
    {"SevenZipBZip2", "7z", "7z a -tzip -mm=BZip2 ../a.zip .", ZipMethod::BZip2},
    {"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA ../a.zip .", ZipMethod::Lzma},
    {"SevenZipLzmaEndMarker", "7z", "7z a -tzip -mm=LZMA:eos ../a.zip .", ZipMethod::Lzma},
    {"SevenZipXz", "7z", "7z a -tzip -mm=XZ ../a.zip .", ZipMethod::Xz},
    {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 ../a.zip .", ZipMethod::Deflate64},
    {"SevenZipDeflate64Ultra", "7z", "7z a -tzip -mm=Deflate64 -mx9 ../a.zip .", ZipMethod::Deflate64},
    {"InfoZipBzip2", "zip", "zip -q -Z bzip2 ../a.zip *", ZipMethod::BZip2},
    // Entries that go on across the pieces of a split archive.
    {"InfoZipBzip2Split", "zip", "zip -q -s 64k -Z bzip2 ../a.zip *", ZipMethod::BZip2},
    {"SevenZipAes256Deflate64Split", "7z zip",
     "7z a -tzip -mm=Deflate64 -mem=AES256 -psecret ../b.zip . && zip -q -s 64k ../b.zip --out ../a.zip",
     ZipMethod::Deflate64},
    {"SevenZipAes128Deflate", "7z", "7z a -tzip -mem=AES128 -psecret ../a.zip .", ZipMethod::Deflated},
    {"SevenZipAes192Lzma", "7z", "7z a -tzip -mm=LZMA -mem=AES192 -psecret ../a.zip .", ZipMethod::Lzma},
    {"SeyudZjtYuw890TSyt5", "7z", "7z a -tzip -mm=BZip2 -mem=AES256 -psecret ../a.zip .", ZipMethod::BZip2},
    {"SevenZipAes256Stored", "7z", "7z a -tzip -mx0 -mem=AES256 -psecret ../a.zip .", ZipMethod::Stored},
    {"SevenZipAes256Deflate64", "7z", "7z a -tzip -mm=Deflate64 -mem=AES256 -psecret ../a.zip .", ZipMethod::Deflate64},
    {"SevenZipPpmd", "7z", "7z a -tzip -mm=PPMd ../a.zip .", ZipMethod::Ppmd},
    {"SevenZipPpmdOrder2", "7z", "7z a -tzip -mm=PPMd:o=2:mem=4m ../a.zip .", ZipMethod::Ppmd},
    // A 1 MiB model of order 16 fills up and starts afresh within text.txt.
    {"SevenZipPpmdOrder16Memory1m", "7z", "7z a -tzip -mm=PPMd:o=16:mem=1m ../a.zip .", ZipMethod::Ppmd},
    {"SevenZipPpmdMemory256m", "7z", "7z a -tzip -mm=PPMd:o=8:mem=256m -mx9 ../a.zip .", ZipMethod::Ppmd},
    {"SedppGctEmr099Iabh", "7z", "7z a -tzip -mm=PPMd -mem=AES256 -psecret ../a.zip .", ZipMethod::Ppmd},
};
// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Methods, ToolArchive, ::testing::ValuesIn(ToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Flag bit 1 clear: the recorded size ends the stream (a marker there is
// accepted); set: only the end marker does, and output past the recorded
// size fails the entry.
TEST(Methods, LzmaEndsAtTheMarkerOrAtTheRecordedSize) {
    // Lzma() always writes the marker, so one stream serves both flag values: with 0 the marker is
    // merely tolerated after 50,000 bytes, with 2 it is what ends the stream.
    const std::string text = Compressible(50000, 5);
    const std::string data = Lzma(text);
    for (std::uint16_t flags : {std::uint16_t(0), LzmaEndMarker}) {
        SCOPED_TRACE(flags);
        std::string out;
        EXPECT_EQ(Decode(ZipMethod::Lzma, flags, data, 50000, &out), "");
        EXPECT_TRUE(out == text);
        TEntryDecoder dec;
        TMemoryStream in(data);
        TMemoryStream few;
        // The stream makes 50,000 bytes against a recorded 20,000, so it must fail under either
        // flag. The type of exception is left open; what counts is that no more than the recorded
        // size gets written.
        EXPECT_ANY_THROW(dec.DecodeEntry({ZipMethod::Lzma, flags, in.Size(), 20000}, in, &few));
        EXPECT_LE(few.Size(), 20000);
    }
}

namespace {

bool HavePpmd() { return FindZipMethod(ZipMethod::Ppmd)->Decode != nullptr; }

// The two bytes that open PPMd data.
std::string PpmdHeader(unsigned order, unsigned memoryMiB, unsigned restore) {
    // Bits 0 to 3 hold the order less one, bits 4 to 11 the MiB less one, and the bits from 12 up
    // the restore method. Order 6, 8 MiB and method 2 give 5 | 0x70 | 0x2000 = 0x2075, sent as 75
    // 20. The order must be 1 to 16 and the memory 1 to 256, or a field runs into its neighbour.
    const unsigned v = (order - 1) | (memoryMiB - 1) << 4 | restore << 12;
    return {char(v & 0xFF), char(v >> 8)};
}

}  // namespace

TEST(Methods, PpmdRefusesBadHeadersAndEndsOnDamagedData) {
    if (!HaveTool("7z")) GTEST_SKIP() << "7z is not installed";
    if (!HavePpmd()) GTEST_SKIP() << "built without PPMd";
    TempDir dir;
    const std::string text = Compressible(50000, 6);
    dir.Write("src/t.txt", text);
    ASSERT_TRUE(RunIn(dir / "src", "7z a -tzip -mm=PPMd:o=6:mem=8m ../a.zip t.txt"));
    // The bare compressed bytes, so that the cases below can swap the two header bytes or cut the
    // data without building an archive for each.
    const std::string raw = RawData(dir / "a.zip", 0);
    // 7-Zip shrinks the model to what the file needs, but keeps the order.
    ASSERT_EQ(raw[0] & 0xF, 6 - 1);
    std::string out;
    // The untouched data has to decode first; only then do the failures below follow from what
    // each case changes.
    ASSERT_EQ(Decode(ZipMethod::Ppmd, 0, raw, 50000, &out), "");
    ASSERT_TRUE(out == text);

    struct Case {
        const char* name;
        std::string data;
        const char* error;
    };
    // substr(2) drops the real header and keeps the model data, so in the first two cases nothing
    // but the options is wrong.
    const Case cases[] = {
        {"OrderOne", PpmdHeader(1, 8, 0) + raw.substr(2), "PPMd options not supported"},
        // Restore method 2 ("freeze") is what no writer uses.
        {"RestoreMethodTwo", PpmdHeader(6, 8, 2) + raw.substr(2), "PPMd options not supported"},
        {"OneByte", raw.substr(0, 1), "PPMd data is truncated"},
        {"HeaderOnly", raw.substr(0, 2), "PPMd data is truncated"},
        {"CutShort", raw.substr(0, raw.size() / 2), "PPMd data is truncated"},
        // A hostile header: the largest model the bytes can ask for, for six
        // bytes of data.
        {"LargestModelNoData", PpmdHeader(16, 256, 0) + std::string(6, '\0'), "PPMd data is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(ZipMethod::Ppmd, 0, c.data, 50000), c.error);
    }

    // Bytes changed inside the data: whatever the model makes of them, the
    // entry fails and leaves no file.
    std::string damaged = raw;
    // Inverting guarantees that each of the eight bytes changes. They start a third of the way in,
    // well past the header, so the options are still accepted and the fault is met while decoding.
    for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 8; ++i) damaged[i] = char(~damaged[i]);
    ZipWriter w;
    // The entry is first made for the original text, then only its method and data are replaced,
    // so what is recorded about the content still describes the undamaged file.
    auto& e = w.Add(ZipWriter::Stored("t.txt", text));
    e.method = ZipMethod::Ppmd;
    e.data = damaged;
    w.WriteTo(dir / "bad.zip");
    TUnZipper zip;
    // Answers each message at once, so the run does not depend on anyone being there to respond.
    zip.OnHandleMessage = [](TUnZipper&, int, const std::string&, const std::string&, int, int& answer) {
        answer = Platform::mrOK;
    };
    int failed = 0;
    zip.OnBadCRC = [&](TUnZipper&, std::uint32_t, std::uint32_t, int) { ++failed; };
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason, const std::string&, int, bool&) { ++failed; };
    zip.SetZipName(dir / "bad.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    EXPECT_EQ(zip.UnZip(), 0);
    // Exactly one event for the one entry: the failure must not be silent, nor be reported both as
    // a bad checksum and as a skipped file.
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(fs::exists(dir / "out/t.txt"));
}

TEST(Methods, PpmdWithoutItsDecoderFailsNamingTheMethodAndLeavesNothing) {
    if (!HaveTool("7z")) GTEST_SKIP() << "7z is not installed";
    // The mirror image of the test above: a build with the decoder runs that one and a build
    // without it runs this one.
    if (HavePpmd()) GTEST_SKIP() << "built with PPMd (scripts/ppmd-source)";
    TempDir dir;
    dir.Write("src/t.txt", Compressible(10000, 6));
    ASSERT_TRUE(RunIn(dir / "src", "7z a -tzip -mm=PPMd ../a.zip t.txt"));
    TUnZipper zip;
    std::vector<std::string> messages;
    zip.OnHandleMessage = [&](TUnZipper&, int id, const std::string& text, const std::string&, int, int& answer) {
        // The id is put in front of the text, so the one expected string pins both the number,
        // 197, and the wording.
        messages.push_back(std::to_string(id) + " " + text);
        answer = Platform::mrOK;
    };
    int badCrc = 0;
    zip.OnBadCRC = [&](TUnZipper&, std::uint32_t, std::uint32_t, int) { ++badCrc; };
    zip.SetZipName(dir / "a.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    EXPECT_EQ(zip.UnZip(), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"197 Compression method 98 (PPMd) not supported"}));
    // A method without a decoder is also reported through OnBadCRC, besides the message, so a
    // caller that counts only those events still learns of the failure.
    EXPECT_EQ(badCrc, 1);
    EXPECT_FALSE(fs::exists(dir / "out/t.txt"));
}

TEST(Methods, ZstandardEntriesThroughTheWholeExtraction) {
    const std::string a = Compressible(400000, 7), b = SomeBytes(70000, 8);
    ZipWriter w;
    auto& one = w.Add(ZipWriter::Stored("one.txt", a));
    one.method = ZipMethod::Zstd;
    // Level 19 here and the default 3 below, so the frames come from two different compression
    // settings.
    one.data = Zstd(a, 19);
    // Two frames one after the other, as a writer that flushes may leave.
    auto& two = w.Add(ZipWriter::Stored("two.bin", a + b));
    two.method = ZipMethod::Zstd;
    two.data = Zstd(a) + Zstd(b);
    auto& empty = w.Add(ZipWriter::Stored("empty", ""));
    empty.method = ZipMethod::Zstd;
    // Even empty content makes a frame with a header, so this entry has compressed bytes to read
    // and an uncompressed size of 0.
    empty.data = Zstd("");
    TempDir dir;
    w.WriteTo(dir / "z.zip");
    TUnZipper zip;
    zip.SetZipName(dir / "z.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    EXPECT_EQ(zip.UnZip(), 3);
    EXPECT_EQ(ReadFileBytes(dir / "out/one.txt"), a);
    EXPECT_EQ(ReadFileBytes(dir / "out/two.bin"), a + b);
    EXPECT_EQ(ReadFileBytes(dir / "out/empty"), "");
}

// Each library decoder: a stream cut short, a stream with a damaged byte, a
// stream longer than the recorded size; never more output than recorded.
TEST(Methods, DamagedStreamsFailWithTheMethodAndTheReason) {
    const std::string text = Compressible(200000, 10);
    const struct {
        const char* name;
        std::uint16_t method;
        std::uint16_t flags;
        std::string data;
        const char* truncated;
    } cases[] = {
        {"bzip2", ZipMethod::BZip2, 0, Bzip2(text), "bzip2 data is truncated"},
        {"lzma", ZipMethod::Lzma, LzmaEndMarker, Lzma(text), "LZMA data is truncated"},
        {"xz", ZipMethod::Xz, 0, Xz(text), "XZ data is truncated"},
        {"zstd", ZipMethod::Zstd, 0, Zstd(text), "Zstandard data is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // The whole stream must decode before it is damaged, or a decoder that refuses everything
        // would pass the checks that follow.
        ASSERT_EQ(Decode(c.method, c.flags, c.data, std::int64_t(text.size()), &out), "");
        EXPECT_TRUE(out == text);
        EXPECT_EQ(Decode(c.method, c.flags, c.data.substr(0, c.data.size() / 2), std::int64_t(text.size())),
                  c.truncated);
        // Three bytes end inside the opening header of each format, a different path from the cut
        // in the middle of the data above, yet the message has to be the same.
        EXPECT_EQ(Decode(c.method, c.flags, c.data.substr(0, 3), std::int64_t(text.size())), c.truncated);

        std::string damaged = c.data;
        // Flipping bits with a non-zero mask always changes the byte, whatever its value was.
        damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
        TEntryDecoder dec;
        TMemoryStream in(damaged);
        TMemoryStream sink;
        bool failed = false;
        try {
            dec.DecodeEntry({c.method, c.flags, in.Size(), std::int64_t(text.size())}, in, &sink);
        } catch (const EDataError&) {
            failed = true;
        } catch (const EBiggerThanUncompressed&) {
            failed = true;
        }
        // Not every damage can be noticed while decoding: raw LZMA carries no checksum of its own
        // and may yield wrong bytes without an error. Then the CRC of the output has to give it
        // away, so either sign is enough.
        EXPECT_TRUE(failed || dec.Crc() != ZipWriter::Crc(text));
        EXPECT_LE(sink.Size(), std::int64_t(text.size()));

        // A recorded size far too small: the entry fails before more is written
        // (LZMA finds distances beyond the dictionary sized for it).
        TEntryDecoder small;
        // A fresh stream and decoder on the undamaged data, so the recorded size of 1,000 against
        // 200,000 real bytes is the only thing wrong.
        TMemoryStream again(c.data);
        TMemoryStream few;
        EXPECT_ANY_THROW(small.DecodeEntry({c.method, c.flags, again.Size(), 1000}, again, &few));
        EXPECT_LE(few.Size(), 1000);
    }
}

// Joined .xz files (cat a.xz b.xz) decode as xz -d reads them: every
// stream, with stream padding between and after; anything else after a
// stream is damage.
TEST(Methods, XzEntryIsEveryConcatenatedStream) {
    const std::string a = Compressible(150000, 12), b = SomeBytes(40000, 13);
    // Padding between .xz streams comes in multiples of four zero bytes, so pad is the smallest
    // valid piece.
    const std::string pad(4, '\0');
    const struct {
        const char* name;
        std::string data;
        const char* error;
    } cases[] = {
        {"two streams", Xz(a) + Xz(b), ""},
        {"padding between and after", Xz(a) + pad + pad + Xz(b) + pad, ""},
        {"junk after the streams", Xz(a) + Xz(b) + "not an xz stream", "XZ data error"},
        {"second stream cut", Xz(a) + Xz(b).substr(0, 100), "XZ data is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(Decode(ZipMethod::Xz, 0, c.data, std::int64_t(a.size() + b.size()), &out), c.error);
        // Decode fills out only on success, so there is nothing to compare in the cases that
        // expect an error.
        if (!*c.error) {
            EXPECT_TRUE(out == a + b);
        }
    }
}

TEST(Methods, LzmaHeaderIsCheckedAndItsDictionaryBoundedByTheEntry) {
    const std::string text = Compressible(5000, 11);
    std::string data = Lzma(text);
    std::string out;
    // A 4 GiB dictionary for a 5,000-byte entry: no more memory than the entry needs.
    std::string huge = data;
    // Bytes 5 to 8 are the dictionary size. The data itself is unchanged and never refers back
    // further than its 5,000 bytes, so it must still decode.
    huge.replace(5, 4, "\xFF\xFF\xFF\xFF", 4);
    EXPECT_EQ(Decode(ZipMethod::Lzma, LzmaEndMarker, huge, std::int64_t(text.size()), &out), "");
    EXPECT_TRUE(out == text);
    std::string wrongSize = data;
    // The low byte of the properties size, which has to be 5 for LZMA.
    wrongSize[2] = 6;
    EXPECT_EQ(Decode(ZipMethod::Lzma, LzmaEndMarker, wrongSize, 5000), "LZMA properties not supported");
    std::string wrongProps = data;
    // One past the largest valid parameter byte: (4 * 5 + 4) * 9 + 8 = 224.
    wrongProps[4] = char(225);
    EXPECT_EQ(Decode(ZipMethod::Lzma, LzmaEndMarker, wrongProps, 5000), "LZMA properties not supported");
    // Six bytes end within the 9-byte header, which has to count as missing data and not as bad
    // properties.
    EXPECT_EQ(Decode(ZipMethod::Lzma, LzmaEndMarker, data.substr(0, 6), 5000), "LZMA data is truncated");
}

// Deflate64 streams written bit by bit: what 7-Zip's encoder rarely or never
// emits, and the faults.
namespace {

// Builds a Deflate64 stream symbol by symbol. Bits gather in W and finished bytes in Out; they
// move over when a stored block needs a byte boundary and in Done. It checks nothing, so the tests
// can write invalid streams with it as well.
class TDeflateWriter {
public:
    // A Huffman code, most significant bit first.
    void Code(std::uint32_t code, int bits) {
        // Deflate sends Huffman codes from their top bit but other fields from their lowest. Code
        // therefore puts one bit at a time, while header fields and extra bits go straight to
        // W.Put as numbers.
        for (int i = bits - 1; i >= 0; --i) W.Put((code >> i) & 1, 1);
    }
    void FixedBlock(bool last) {
        W.Put(last, 1);
        W.Put(1, 2);
    }
    // The fixed code gives bytes 0 to 143 eight bits and the rest nine. 'a' is 97, so it is sent
    // as 0x30 + 97 = 0x91.
    void Literal(std::uint8_t b) { b < 144 ? Code(0x30 + b, 8) : Code(0x190 + b - 144, 9); }
    // Fixed code of a length symbol 257..287.
    void LengthSymbol(int sym) { sym < 280 ? Code(sym - 256, 7) : Code(0xC0 + sym - 280, 8); }
    void EndOfBlock() { Code(0, 7); }
    void DistanceSymbol(int sym) { Code(std::uint32_t(sym), 5); }
    // The length field has 16 bits, so data may be at most 65,535 bytes; longer content has to be
    // split over several blocks.
    void StoredBlock(bool last, const std::string& data) {
        W.Put(last, 1);
        W.Put(0, 2);
        // A stored block's length starts on a byte boundary, so the three header bits and whatever
        // came before are flushed first. W is then replaced, or Done would write the same bits
        // again.
        Bytes(W.Done());
        W = TBitWriter();
        Out += char(data.size() & 0xFF);
        Out += char(data.size() >> 8);
        // The length is repeated with its bits inverted as a check: 5 is sent as 05 00 FA FF.
        Out += char(~data.size() & 0xFF);
        Out += char((~data.size() >> 8) & 0xFF);
        Out += data;
    }
    std::string Done() {
        Bytes(W.Done());
        W = TBitWriter();
        return Out;
    }
    // Public so that tests can write extra bits, and headers that no method here would produce.
    TBitWriter W;

private:
    void Bytes(const std::string& s) { Out += s; }
    std::string Out;
};

}  // namespace

TEST(Deflate64, LongLengthsAndFarDistances) {
    // Length code 285 takes 16 extra bits: 3 + 65,535 is the longest match.
    TDeflateWriter run;
    run.FixedBlock(true);
    run.Literal('a');
    run.LengthSymbol(285);
    // With the 3 bytes of the second match the total is 1 + 65,538 + 3 = 65,542.
    run.W.Put(65535, 16);
    run.DistanceSymbol(0);
    run.LengthSymbol(285);
    run.W.Put(0, 16);
    run.DistanceSymbol(0);
    run.EndOfBlock();
    std::string out;
    ASSERT_EQ(Decode(ZipMethod::Deflate64, 0, run.Done(), 65542, &out), "");
    EXPECT_TRUE(out == std::string(65542, 'a'));

    // Distance codes 30 and 31 reach 32,769 to 65,536 bytes back, across
    // the decoder's chunk boundary when repeated.
    std::string noise = SomeBytes(65536, 12);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char(noise[i] + i * 7);
    TDeflateWriter far;
    // 65,536 bytes are one too many for a single stored block, hence the second block with the
    // last byte.
    far.StoredBlock(false, noise.substr(0, 65535));
    far.StoredBlock(false, noise.substr(65535));
    std::string expected = noise;
    // Keeps the expected output in step with the matches. It copies byte by byte because a match
    // may overlap itself: 60,003 bytes from 32,769 back also read bytes this same copy has just
    // added.
    auto copy = [&](std::size_t length, std::size_t distance) {
        for (std::size_t i = 0; i < length; ++i) expected += expected[expected.size() - distance];
    };
    far.FixedBlock(true);
    // Each round adds 10 + 60,003 bytes, so six rounds add 360,078 to the first 65,536. The first
    // match already reaches back to the very first byte of the output.
    for (int k = 0; k < 6; ++k) {
        far.LengthSymbol(264);  // 10 bytes
        far.DistanceSymbol(31);
        far.W.Put(16383, 14);  // 49,153 + 16,383 = 65,536
        copy(10, 65536);
        far.LengthSymbol(285);
        far.W.Put(60000, 16);
        far.DistanceSymbol(30);
        far.W.Put(0, 14);  // 32,769
        copy(60003, 32769);
    }
    far.EndOfBlock();
    ASSERT_EQ(Decode(ZipMethod::Deflate64, 0, far.Done(), std::int64_t(expected.size()), &out), "");
    EXPECT_TRUE(out == expected);
}

TEST(Deflate64, FaultsEndDecodingWithTheirReason) {
    auto stream = [](auto build) {
        TDeflateWriter w;
        build(w);
        return w.Done();
    };
    const struct {
        const char* name;
        std::string data;
        const char* error;
    } cases[] = {
        {"distance before the first byte", stream([](TDeflateWriter& w) {
             w.FixedBlock(true);
             w.Literal('a');
             w.LengthSymbol(257);
             w.DistanceSymbol(1);  // 2 back, 1 made
             w.EndOfBlock();
         }),
         "Deflate64 data error: distance too far back"},
        {"block type 3", stream([](TDeflateWriter& w) { w.W.Put(7, 3); }), "Deflate64 data error: invalid block type"},
        {"stored length check", std::string("\x01\x05\x00\x00\x00hello", 10),
         "Deflate64 data error: stored block length check failed"},
        {"length symbol 286", stream([](TDeflateWriter& w) {
             w.FixedBlock(true);
             w.LengthSymbol(286);
             // Without further data the decoder might run out of input while reading the code and
             // report truncation instead of the invalid symbol.
             for (int i = 0; i < 4; ++i) w.Literal('a');  // the data goes on
         }),
         "Deflate64 data error: invalid code"},
        {"stored block cut short", std::string("\x01\x05\x00\xFA\xFFhel", 8), "Deflate64 data is truncated"},
        {"no final block", stream([](TDeflateWriter& w) {
             // The block is complete but not marked as the last, so the decoder has to look for
             // another one and finds the data at its end.
             w.FixedBlock(false);
             w.Literal('a');
             w.EndOfBlock();
         }),
         "Deflate64 data is truncated"},
        {"nothing", "", "Deflate64 data is truncated"},
        {"over-subscribed code lengths", stream([](TDeflateWriter& w) {
             w.W.Put(1, 1);
             w.W.Put(2, 2);
             w.W.Put(0, 5);
             w.W.Put(0, 5);
             w.W.Put(15, 4);                              // all 19 code length codes
             // Only two codes of one bit can exist, so 19 of them ask for far more than the code
             // space holds.
             for (int i = 0; i < 19; ++i) w.W.Put(1, 3);  // 19 codes of 1 bit
         }),
         "Deflate64 data error: over-subscribed code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // None of these streams makes as many as 100 bytes, so the recorded size cannot be
        // exceeded and hide the fault under test.
        EXPECT_EQ(Decode(ZipMethod::Deflate64, 0, c.data, 100), c.error);
    }
}

TEST(Deflate64, SevenZipStreamsDecodeAndFailWhenCut) {
    if (!HaveTool("7z")) GTEST_SKIP() << "7z is not installed";
    TempDir dir;
    WriteSamples(dir);
    ASSERT_TRUE(RunIn(dir / "src", "7z a -tzip -mm=Deflate64 -mx9 ../a.zip far.bin text.txt"));
    TUnZipper zip;
    ReadDirectory(zip, dir / "a.zip");
    for (const char* name : {"far.bin", "text.txt"}) {
        SCOPED_TRACE(name);
        TZipHeaderInfo h;
        // Looked up by name, so the test does not depend on the order in which 7z stores the
        // files.
        const std::string data = RawData(dir / "a.zip", IndexOf(zip, name), &h);
        const std::string original = Samples()[name];
        std::string out;
        ASSERT_EQ(Decode(ZipMethod::Deflate64, 0, data, h.UncompressedSize(), &out), "");
        EXPECT_TRUE(out == original);
        // Cut anywhere: an error, never a false end.
        for (std::size_t cut : {std::size_t(1), data.size() / 3, data.size() - 1})
            EXPECT_EQ(Decode(ZipMethod::Deflate64, 0, data.substr(0, cut), h.UncompressedSize()),
                      "Deflate64 data is truncated");
    }
}

// A damaged entry of any method fails alone, with the decoder's word on it;
// it ended the whole extraction before.
TEST(Methods, DamagedEntryFailsAloneWithItsReason) {
    const std::string text = Compressible(50000, 3);
    ZipWriter w;
    auto& cut = w.Add(ZipWriter::Stored("cut.txt", text));
    cut.method = ZipMethod::BZip2;
    // The first 40 bytes hold no complete block, so the decoder runs out of input. The entry
    // behind it in the archive is sound.
    cut.data = Bzip2(text).substr(0, 40);
    w.Add(ZipWriter::Stored("next.txt", "next"));
    TempDir dir;
    w.WriteTo(dir / "d.zip");
    TUnZipper zip;
    std::vector<std::string> failures;
    zip.OnEntryFailed = [&](TUnZipper&, int, const std::string& name, const std::string& reason) {
        // Only the last part of the name is kept, as it may come with its folder. Without a slash
        // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        failures.push_back(name.substr(name.rfind('/') + 1) + ": " + reason);
    };
    zip.SetZipName(dir / "d.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    // UnZip counts only the entries that succeeded: next.txt is extracted although the entry
    // before it failed.
    EXPECT_EQ(zip.UnZip(), 1);
    EXPECT_EQ(failures, (std::vector<std::string>{"cut.txt: bzip2 data is truncated"}));
    EXPECT_FALSE(fs::exists(dir / "out/cut.txt"));
    EXPECT_EQ(ReadFileBytes(dir / "out/next.txt"), "next");
}
