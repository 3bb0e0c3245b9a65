/*
 * Checks TEntryDecoder on the old shrunk, reduced and imploded methods, along with
 * BuildDecodeTable on its own. Archives listed in the manifest are decoded entry by entry and
 * compared by CRC and MD5, and with the unzip tool where it is installed. The other streams are
 * made here: small writers turn codes, symbols or matches into bits, and DecodeLegacy runs them
 * through a decoder over memory streams and compares the result with the text the writer's input
 * stands for. The writers keep the state a real encoder would, so the order of calls on them
 * shapes the stream.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "Crc32.h"
#include "DecoderFixtures.h"
#include "EntryDecoder.h"
#include "Explode.h"
#include "Platform.h"
#include "LocalEntries.h"
#include "fixtures/MemoryStream.h"
#include "fixtures/TempDir.h"
#include "fixtures/ZipWriter.h"

namespace {

// Runs the installed unzip and collects what it prints for one entry. The exit status is not
// looked at: a failed start gives an empty string, and a failing unzip shows up only as output
// that differs from the decoder's.
std::string UnzipPipe(const std::string& archive, const std::string& entry) {
    FILE* p = popen(("unzip -p '" + archive + "' '" + entry + "'").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    // Appending by count keeps zero bytes, which entry contents may hold.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// entry name -> md5, for the legacy archives in the manifest.
std::map<std::string, std::string> ManifestMd5(const std::string& archive) {
    // A manifest that cannot be opened gives an empty map, which the caller notices when it
    // compares the number of entries.
    std::ifstream in(TestDataDir() + "/manifest.tsv");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string item; std::getline(ss, item, '\t');) f.push_back(item);
        // Columns count from 0: 1 is the archive, 4 the entry name, 9 the MD5. Shorter rows are
        // skipped, and a second row for the same name replaces the first.
        if (f.size() >= 10 && f[1] == archive) out[f[4]] = f[9];
    }
    return out;
}

}  // namespace

class RealArchive : public testing::TestWithParam<const char*> {};

// One decoder serves all entries of the archive in turn, so state left over from one entry would
// show as a failure in a later one.
TEST_P(RealArchive, DecodesEveryEntryByteExact) {
    const std::string name = GetParam();
    const std::string zip = ReadFileBytes(TestDataDir() + "/" + name);
    ASSERT_FALSE(zip.empty());
    const auto md5 = ManifestMd5(name);
    const auto entries = LocalEntries(zip);
    // Checked before the loop because md5.at throws on a name the manifest does not list; an empty
    // map from an unreadable manifest stops here as well.
    ASSERT_EQ(entries.size(), md5.size());
    TEntryDecoder dec;
    int messages = 0;
    // The comma expression counts the message and answers it with 1, so the decoder goes on
    // without a user.
    dec.OnQueryUser = [&](int, const std::string&, const std::string&, int) { return ++messages, 1; };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.Name);
        TMemoryStream in(zip);
        // The stream holds the whole archive, so it has to be moved past the local header to where
        // this entry's compressed data starts.
        in.SetPosition(e.DataOffset);
        TMemoryStream out;
        dec.DecodeEntry({e.Method, e.Flags, e.CompressedSize, e.UncompressedSize}, in, &out);
        if (md5.at(e.Name) == "-") {  // a method no one decodes
            // The counter runs over the whole archive, so this also demands that no earlier entry
            // raised a message.
            EXPECT_EQ(messages, 1);
            EXPECT_FALSE(dec.EntryVerified(e.Crc));
            continue;
        }
        EXPECT_TRUE(dec.EntryVerified(e.Crc)) << std::hex << dec.Crc() << " " << e.Crc;
        EXPECT_EQ(Md5Of(out.Data()), md5.at(e.Name));
        // Info-ZIP unzip decodes shrinking and imploding (not reducing).
        if ((e.Method == ZipMethod::Shrunk || e.Method == ZipMethod::Imploded) && RunShell("command -v unzip")) {
            EXPECT_EQ(out.Data(), UnzipPipe(TestDataDir() + "/" + name, e.Name));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, RealArchive,
                         testing::Values("test.zip", "dd.zip", "moby.zip", "legacy/SHRUNK.ZIP", "legacy/Zip.reduce1.zip",
                                         "legacy/Zip.reduce2.zip", "legacy/Zip.reduce3.zip",
                                         "legacy/Zip.reduce4.zip",
                                         "legacy/imploding-4Kdict-2trees.zip",
                                         "legacy/imploding-8Kdict-3trees.zip"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ, so the directory and the punctuation
                             // go: "legacy/Zip.reduce1.zip" becomes "Zipreduce1zip".
                             std::string s = info.param;
                             std::string r;
                             // Without a slash, find gives npos, and npos + 1 wraps to 0, so
                             // "test.zip" is taken whole.
                             for (char c : s.substr(s.find('/') + 1))
                                 if (isalnum(static_cast<unsigned char>(c))) r += c;
                             return r;
                         });

// ---- hand-made streams ------------------------------------------------------

namespace {

struct TResult {
    std::string Output;
    bool Verified = false;
};

// Decodes data with the size of expected as the recorded size, and verifies against the CRC of
// expected rather than of what came out. A caller passes its own decoder when it has to set limits
// or callbacks first; otherwise a fresh one is used.
TResult DecodeLegacy(std::uint16_t method, std::uint16_t flags, const std::string& data,
                     const std::string& expected, TEntryDecoder* decoder = nullptr) {
    TEntryDecoder own;
    TEntryDecoder& dec = decoder ? *decoder : own;
    TMemoryStream in(data);
    TMemoryStream out;
    dec.DecodeEntry({method, flags, std::int64_t(data.size()), std::int64_t(expected.size())}, in, &out);
    return {out.Data(), dec.EntryVerified(Crc32Of(expected.data(), expected.size()))};
}

// Each run of 26 letters holds 26 different ones, as 7 and 26 share no factor, and the next run
// starts one letter later: index 0 is 'a', 1 is 'h', 26 is 'b'. Neighbouring letters always
// differ, so a match copied from one byte off gives other text.
std::string Letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// (code, width) pairs of a shrunk stream.
std::string Shrink(const std::vector<std::pair<int, int>>& codes) {
    TBitWriter w;
    for (auto [code, width] : codes) w.Put(static_cast<std::uint32_t>(code), width);
    return w.Done();
}

}  // namespace

TEST(Unshrink, HandMadeStreams) {
    // Four widenings take the codes from 9 to 13 bits before the table is filled.
    std::vector<std::pair<int, int>> fullTable = {{'x', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10},
                                                  {256, 11}, {1, 11}, {256, 12}, {1, 12}};
    // The first 'x' defines nothing and each later one defines one string, so these 7935 codes
    // fill 257 to 8191 exactly. Code 8191 then stands for "xx", and the final 'a' shows that a
    // full table still decodes without taking new strings.
    for (int i = 0; i < 8192 - 257; ++i) fullTable.push_back({'x', 13});
    fullTable.push_back({8191, 13});
    fullTable.push_back({'a', 13});

    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> codes;
        std::string expected;
    };
    // In the partial clear case the codes give a, b, ab, ab, then after the clear c, abc, ab. In
    // the widening case the fifth request comes at 13 bits, so the 'c' behind it must not appear.
    const Case cases[] = {
        {"OneCode", {{'a', 9}}, "a"},
        // Each code names the string being defined (previous string + its first byte).
        {"CodesNotYetDefined", {{'a', 9}, {257, 9}, {258, 9}}, "aaaaaa"},
        // 258 ("ba") and 259 ("aba") are freed, 257 ("ab") stays as 259's prefix;
        // the next new string takes 258.
        {"PartialClearFreesLeavesAndReuses",
         {{'a', 9}, {'b', 9}, {257, 9}, {257, 9}, {256, 9}, {2, 9}, {'c', 9}, {258, 9}, {257, 9}},
         "abababcabcab"},
        {"OtherSubcodesIgnored", {{'a', 9}, {256, 9}, {3, 9}, {256, 9}, {0, 9}, {'b', 9}}, "ab"},
        {"FifthWideningEnds",
         {{'a', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11}, {256, 12}, {1, 12},
          {'b', 13}, {256, 13}, {1, 13}, {'c', 13}},
         "ab"},
        {"FullTableKeepsDecoding", fullTable, std::string(8192 - 256, 'x') + "xxa"},
        // 300 is sent before it exists, so it becomes its own prefix: its
        // string would never end, and decoding stops there.
        {"EndlessStringEnds", {{'a', 9}, {300, 9}, {300, 9}, {'b', 9}}, "aaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = DecodeLegacy(ZipMethod::Shrunk, 0, Shrink(c.codes), c.expected);
        EXPECT_EQ(r.Output, c.expected);
        EXPECT_TRUE(r.Verified);
    }
}

namespace {

// The encoder's side of the shrink table, as PKZIP keeps it: it sends only
// codes the decoder knows (or the one being defined), widens the codes as the
// table grows and clears the leaves once the table is full.
class TShrinkEncoder {
public:
    std::string Output;  // what the codes sent so far stand for

    // A parent of 0 or more marks a code as defined. Literals get 0 just for that mark, since
    // String stops at them before it reads their parent; 256 stays undefined because it is the
    // escape code.
    TShrinkEncoder() {
        for (int c = 0; c < 256; ++c) {
            FParent[c] = 0;
            FSuffix[c] = static_cast<char>(c);
        }
    }
    bool Full() const { return FNext == 8192; }
    void Send(int code) {
        // Widens before the code is written, because the code may be FNext itself: at FNext 512
        // nine bits no longer hold it. The test for 8192 keeps the width from going past 13.
        if (FNext < 8192 && FNext >= (1 << FWidth)) Escape(1);
        FBits.Put(static_cast<std::uint32_t>(code), FWidth);
        const bool known = code < 256 || FParent[code] >= 0;
        // An undefined code can only be the one about to be defined, which is the previous string
        // plus its own first byte: after 'a', code 257 means "aa".
        const std::string s = known ? String(code) : String(FPrev) + String(FPrev)[0];
        Output += s;
        // The first code has no predecessor and defines nothing; a full table takes no more
        // strings until Clear.
        if (FPrev >= 0 && FNext < 8192) {
            FParent[FNext] = FPrev;
            FSuffix[FNext] = s[0];
            // Steps over codes that survived a clear, so new strings fill the holes from the
            // bottom up, in the order the decoder has to follow too.
            while (++FNext < 8192 && FParent[FNext] >= 0) {
            }
        }
        FPrev = code;
    }
    // A literal, the code being defined, or a defined code.
    void SendRandom(std::mt19937& rng) {
        // One draw in ten sends the code being defined and six in ten try a random table code. The
        // rest, and tries that hit an undefined code, send a literal from 'a' to 'h'.
        const unsigned r = rng() % 10;
        int code = 'a' + static_cast<int>(rng() % 8);
        if (r == 0 && FPrev >= 0 && FNext < 8192) code = FNext;
        else if (r >= 4) {
            const int c = 257 + static_cast<int>(rng() % (8192 - 257));
            if (FParent[c] >= 0) code = c;
        }
        Send(code);
    }
    // Marks every code that another one has as its parent, then frees the unmarked ones. Marking
    // is finished before any code is freed, so a parent whose last child goes now stays until a
    // later clear. The code width is left as it is.
    void Clear() {
        Escape(2);
        bool prefix[8192] = {};
        for (int c = 257; c < 8192; ++c)
            if (FParent[c] >= 257) prefix[FParent[c]] = true;
        for (int c = 257; c < 8192; ++c)
            if (!prefix[c]) FParent[c] = -1;
        // Defining starts again at the lowest free code.
        for (FNext = 257; FNext < 8192 && FParent[FNext] >= 0;) ++FNext;
    }
    std::string Data() { return FBits.Done(); }

private:
    // The escape and its subcode both go out at the current width; a widening counts only from the
    // next code on.
    void Escape(int sub) {
        FBits.Put(256, FWidth);
        FBits.Put(static_cast<std::uint32_t>(sub), FWidth);
        if (sub == 1) ++FWidth;
    }
    // Follows the parents from the last byte back to a literal, so each byte is put in front of
    // those already found.
    std::string String(int code) const {
        std::string s;
        for (; code >= 257; code = FParent[code]) s.insert(s.begin(), FSuffix[code]);
        return static_cast<char>(code) + s;
    }
    std::vector<int> FParent = std::vector<int>(8193, -1);
    std::vector<char> FSuffix = std::vector<char>(8192, 0);
    TBitWriter FBits;
    int FWidth = 9;
    int FNext = 257;
    int FPrev = -1;
};

}  // namespace

// Shrunk entries above some 16 KiB of output fill the table, clear it and
// refill its holes; the real samples are smaller.
TEST(Unshrink, RefillsClearedTablesLikeUnzip) {
    if (!RunShell("command -v unzip")) GTEST_SKIP() << "needs Info-ZIP unzip to compare with";
    TShrinkEncoder enc;
    std::mt19937 rng(11);
    enc.Send('a');
    // Each code sent after the first defines a string, so the inner loop ends. Three rounds of
    // filling and clearing leave holes in the table, and the codes sent afterwards use the strings
    // that refill them.
    for (int round = 0; round < 3; ++round) {
        while (!enc.Full()) enc.SendRandom(rng);
        enc.Clear();
    }
    for (int i = 0; i < 3000; ++i) enc.SendRandom(rng);
    const std::string data = enc.Data();

    const auto r = DecodeLegacy(ZipMethod::Shrunk, 0, data, enc.Output);
    EXPECT_TRUE(r.Verified);
    TempDir tmp;
    ZipWriter w;
    auto& e = w.Add(ZipWriter::Stored("T.BIN", enc.Output));
    // The entry is built from the plain content and only then given the shrunk method and data, so
    // that unzip can decode the same codes as the decoder under test.
    e.method = ZipMethod::Shrunk;
    e.data = data;
    w.WriteTo(tmp / "shrunk.zip");
    EXPECT_EQ(r.Output, UnzipPipe(tmp / "shrunk.zip", "T.BIN"));
}

namespace {

// A reduced stream: follower sets (sets[x] for byte x, most empty), then
// symbols. A symbol after a byte with an empty set is 8 raw bits; pre-coded
// bits go in as {value, width} pairs with width > 0 in raw.
struct TReduceWriter {
    std::map<int, std::string> Sets;
    TBitWriter Bits;
    bool Started = false;
    // Writes the sets from byte 255 down to 0, each as a 6-bit count, so at most 63 followers, and
    // then the bytes. Empty sets still take their six bits.
    void Start() {
        for (int x = 255; x >= 0; --x) {
            const std::string& s = Sets[x];
            Bits.Put(static_cast<std::uint32_t>(s.size()), 6);
            for (char c : s) Bits.Byte(static_cast<std::uint8_t>(c));
        }
        Started = true;
    }
    // The first symbol writes the header, so Sets must be filled before it; changes made later do
    // not reach the stream.
    TReduceWriter& Raw(std::uint32_t v, int width) {
        if (!Started) Start();
        Bits.Put(v, width);
        return *this;
    }
    // Fits only where the byte before each symbol has an empty set, as no flag bit is written.
    TReduceWriter& Syms(const std::string& syms) {
        for (char c : syms) Raw(static_cast<std::uint8_t>(c), 8);
        return *this;
    }
    std::string Done() {
        // An entry without symbols still needs the header.
        if (!Started) Start();
        return Bits.Done();
    }
};

// Takes numbers so that zero bytes and values above 0x7F can stand in the text; a plain literal
// would end at the first zero.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

}  // namespace

TEST(Unreduce, HandMadeStreams) {
    const std::string l300 = Letters(300), l800 = Letters(800);
    struct Case {
        const char* name;
        int factor;
        std::string symbols;
        std::string expected;
    };
    // The byte after 0x90 holds the length in its low 8 - factor bits and the distance's high part
    // above them. Factor 3 with 0x62, 0x05: length 2 + 3 = 5, distance 3 * 256 + 5 + 1 = 774.
    // Factor 4 with 0x0F, 0x20, 0x00: the length bits are all ones, so 0x20 is added first, 15 +
    // 32 + 3 = 50, and only then comes the distance byte, giving 1.
    const Case cases[] = {
        {"EmptyEntry", 1, "", ""},
        {"NinetyZeroIsLiteral", 1, B({'A', 0x90, 0x00, 'B'}), B({'A', 0x90, 'B'})},
        // 0x85: length 5, distance high bit 1: 5 + 3 bytes from 256 + 0x10 + 1 back.
        {"Factor1", 1, l300 + B({0x90, 0x85, 0x10}), l300 + l300.substr(300 - 273, 8)},
        {"Factor2", 2, l300 + B({0x90, 0x41, 0x00}), l300 + l300.substr(300 - 257, 4)},
        {"Factor3", 3, l800 + B({0x90, 0x62, 0x05}), l800 + l800.substr(800 - 774, 5)},
        // An all-ones length takes one more byte; distance 1 repeats the last byte.
        {"Factor4LongLengthRepeatsLastByte", 4, B({'q', 'r', 0x90, 0x0F, 0x20, 0x00}),
         "qr" + std::string(50, 'r')},
        {"DistanceBeforeStartReadsZeros", 1, B({'A', 'B', 'C', 0x90, 0x01, 0x04}),
         B({'A', 'B', 'C', 0, 0, 'A', 'B'})},
        {"FullWindowsPassedOn", 2, Letters(32768), Letters(32768)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TReduceWriter w;
        // Reduction factors 1 to 4 are the zip methods 2 to 5.
        const auto r = DecodeLegacy(static_cast<std::uint16_t>(1 + c.factor), 0, w.Syms(c.symbols).Done(),
                                    c.expected);
        EXPECT_EQ(r.Output, c.expected);
        EXPECT_TRUE(r.Verified);
    }
}

// After a byte with a non-empty set, a symbol starts with a flag bit: 0 means an index into the
// set follows, 1 means eight raw bits. The first symbol is read as if a 0 byte had gone before it,
// which is why Sets[0] applies at once.
TEST(Unreduce, FollowerSetsPickSymbols) {
    TReduceWriter w;
    w.Sets[0] = "xy";     // one index bit
    w.Sets['y'] = "012";  // two index bits
    w.Raw(0, 1).Raw(1, 1);       // after 0: set index 1 -> 'y'
    w.Raw(1, 1).Raw('k', 8);     // after 'y': escape to a raw byte
    w.Raw(0, 8);                 // after 'k' (no set): raw 0
    w.Raw(0, 1).Raw(0, 1);       // after 0: index 0 -> 'x'
    w.Raw('y', 8);               // after 'x': raw
    w.Raw(0, 1).Raw(2, 2);       // after 'y': index 2 -> '2'
    const std::string expected = B({'y', 'k', 0, 'x', 'y', '2'});
    const auto r = DecodeLegacy(2, 0, w.Done(), expected);
    EXPECT_EQ(r.Output, expected);
}

namespace {

// Gives shorter codes the lower values and, within one length, counts up in symbol order. Lengths
// 1, 2, 2 give 0, 10 and 11 in binary. Lengths must lie between 1 and 16.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
    int count[17] = {};
    for (int l : lengths) ++count[l];
    std::uint32_t next[17] = {};
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    next[1] = 0;
    // count[0] is 0 for every tree here, so the loop above starts at 0.
    std::vector<std::uint32_t> codes;
    for (int l : lengths) codes.push_back(next[l]++);
    return codes;
}

// Run-length description of a tree: items of (count, length).
std::string Describe(const std::vector<std::pair<int, int>>& runs) {
    // Each item byte holds the count less one in the high half and the length less one in the low
    // half, so longer runs are split into pieces of 16. {64, 6} becomes four bytes 0xF5, with a
    // leading 3 for the number of items less one.
    std::string items;
    for (auto [n, len] : runs)
        for (; n > 0; n -= 16) items += static_cast<char>(((std::min(n, 16) - 1) << 4) | (len - 1));
    return static_cast<char>(items.size() - 1) + items;
}

// Unrolls the same runs into one length per symbol, so the codes written match the tree described.
std::vector<int> Expand(const std::vector<std::pair<int, int>>& runs) {
    std::vector<int> out;
    for (auto [n, len] : runs) out.insert(out.end(), static_cast<std::size_t>(n), len);
    return out;
}

// Both trees are complete: 64 codes of six bits and 256 codes of eight bits use up their code
// space.
const std::vector<std::pair<int, int>> Flat64 = {{64, 6}};
const std::vector<std::pair<int, int>> Flat256 = {{256, 8}};

// Writes the trees and the bits of an imploded entry. Flag 4 adds a literal tree and raises the
// shortest match from 2 to 3; flag 2 sends seven low distance bits instead of six, which doubles
// the reach from 4096 to 8192.
struct TImplodeWriter {
    bool Coded, Big;
    std::vector<int> LenLengths;
    std::vector<std::uint32_t> LitCodes, LenCodes, DistCodes;
    std::string Trees;
    TBitWriter Bits;

    explicit TImplodeWriter(std::uint16_t flags,
                            const std::vector<std::pair<int, int>>& lengthTree = Flat64)
        : Coded(flags & 4), Big(flags & 2) {
        // The literal tree, where there is one, comes ahead of the length and distance trees; the
        // decoder reads them in this order.
        if (Coded) {
            Trees += Describe(Flat256);
            LitCodes = CanonicalCodes(Expand(Flat256));
        }
        Trees += Describe(lengthTree);
        LenLengths = Expand(lengthTree);
        LenCodes = CanonicalCodes(LenLengths);
        Trees += Describe(Flat64);
        DistCodes = CanonicalCodes(Expand(Flat64));
    }
    // Codes go out first bit first, inverted.
    void Code(std::uint32_t code, int len) {
        // The six-bit code 000001 leaves as 1, 1, 1, 1, 1, 0.
        for (int i = len - 1; i >= 0; --i) Bits.Put(~code >> i & 1, 1);
    }
    TImplodeWriter& Lit(const std::string& s) {
        for (char ch : s) {
            const auto b = static_cast<std::uint8_t>(ch);
            Bits.Put(1, 1);
            if (Coded) Code(LitCodes[b], 8);
            else Bits.Put(b, 8);
        }
        return *this;
    }
    // Takes distances from 1 to 4096, or 8192 with Big, and lengths up to 320, or 321 with Coded.
    // Distance 4096 is sent as 4095: low bits 63, then code 63 for the rest.
    TImplodeWriter& Match(int distance, int length) {
        Bits.Put(0, 1);
        const int low = Big ? 7 : 6;
        Bits.Put(static_cast<std::uint32_t>(distance - 1) & ((1u << low) - 1), low);
        Code(DistCodes[static_cast<std::size_t>((distance - 1) >> low)], 6);
        const int lc = std::min(length - (Coded ? 3 : 2), 63);
        Code(LenCodes[static_cast<std::size_t>(lc)], LenLengths[static_cast<std::size_t>(lc)]);
        // Length code 63 means that eight more bits follow, even when they are zero. Raw length
        // 320 gives 318, sent as 63 and 255.
        if (lc == 63) Bits.Put(static_cast<std::uint32_t>(length - (Coded ? 3 : 2) - 63), 8);
        return *this;
    }
    std::string Done() { return Trees + Bits.Done(); }
};

}  // namespace

TEST(Explode, HandMadeStreams) {
    const std::string l33k = Letters(33000), l5k = Letters(5000);
    // A complete length tree with codes of up to 16 bits: they need the
    // second table level.
    const std::vector<std::pair<int, int>> deep = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6},
                                                   {1, 7}, {1, 8}, {1, 9}, {5, 13}, {38, 15}, {12, 16}};
    struct Case {
        const char* name;
        std::uint16_t flags;
        std::string data;
        std::string expected;
    };
    // The deep tree is complete: its first nine codes leave 128 of 65536 units, and 5 * 8 + 38 * 2
    // + 12 fills them. Its five matches use length codes 0, 8, 13, 51 and 63, which are 1, 9, 13,
    // 15 and 16 bits long.
    const Case cases[] = {
        {"RawLiterals", 0, TImplodeWriter(0).Lit("Hi!").Done(), "Hi!"},
        {"RawShortestMatchIs2", 0, TImplodeWriter(0).Lit("ab").Match(2, 2).Done(), "abab"},
        {"CodedShortestMatchIs3", 4, TImplodeWriter(4).Lit("ab").Match(2, 3).Done(), "ababa"},
        {"RawLongestMatchIs320", 0, TImplodeWriter(0).Lit("a").Match(1, 320).Done(), std::string(321, 'a')},
        {"CodedLongestMatchIs321", 4, TImplodeWriter(4).Lit("a").Match(1, 321).Done(), std::string(322, 'a')},
        {"SmallDictReaches4096", 0, TImplodeWriter(0).Lit(l5k).Match(4096, 5).Done(),
         l5k + l5k.substr(5000 - 4096, 5)},
        {"BigDictReaches8192PastWindowEnd", 6, TImplodeWriter(6).Lit(l33k).Match(8192, 10).Done(),
         l33k + l33k.substr(33000 - 8192, 10)},
        {"DistanceBeforeStartReadsZeros", 6, TImplodeWriter(6).Lit("a").Match(3, 4).Done(),
         std::string("a\0\0a\0", 5)},
        {"LongCodesThroughSubTables", 0,
         TImplodeWriter(0, deep).Lit("a").Match(1, 2).Match(1, 10).Match(1, 15).Match(1, 53).Match(1, 300).Done(),
         std::string(1 + 2 + 10 + 15 + 53 + 300, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = DecodeLegacy(ZipMethod::Imploded, c.flags, c.data, c.expected);
        EXPECT_EQ(r.Output, c.expected);
        EXPECT_TRUE(r.Verified);
    }
}

TEST(Explode, BadTreesStopBeforeAnyOutput) {
    // The zero bytes behind the trees give the decoder input to go on with, so empty output comes
    // from refusing the trees and not from a lack of data.
    auto withLiteralTree = [](const std::vector<std::pair<int, int>>& lit) {
        return Describe(lit) + Describe(Flat64) + Describe(Flat64) + std::string(20, '\0');
    };
    struct Case {
        const char* name;
        std::uint16_t flags;
        std::string data;
    };
    // A literal tree must describe exactly 256 symbols. Of the other two, 64 one-bit codes need
    // far more than the code space, and 64 seven-bit codes fill only half of it.
    const Case cases[] = {
        {"LiteralTreeOf255", 4, withLiteralTree({{255, 8}})},
        {"LiteralTreeOf257", 4, withLiteralTree({{256, 8}, {1, 8}})},
        {"OversubscribedLengthTree", 0, Describe({{64, 1}}) + Describe(Flat64) + std::string(20, '\0')},
        {"IncompleteDistanceTree", 0, Describe(Flat64) + Describe({{64, 7}}) + std::string(20, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text is not empty, so a decode that yields nothing cannot pass as verified.
        const auto r = DecodeLegacy(ZipMethod::Imploded, c.flags, c.data, "some output");
        EXPECT_EQ(r.Output, "");
        EXPECT_FALSE(r.Verified);
    }
}

TEST(Explode, TableOutOfMemoryIsReported) {
    TEntryDecoder dec;
    // A limit this small makes building the first table fail, although the stream itself is well
    // formed.
    dec.ExplodeTableLimit = 1;
    std::vector<std::string> messages;
    dec.OnQueryUser = [&](int id, const std::string& text, const std::string& caption, int buttons) {
        EXPECT_EQ(id, 193);
        EXPECT_EQ(caption, "Error");
        EXPECT_EQ(buttons, Platform::mbOK);
        messages.push_back(text);
        return int(Platform::mrOK);
    };
    const auto r = DecodeLegacy(ZipMethod::Imploded, 0, TImplodeWriter(0).Lit("abc").Done(), "abc", &dec);
    // Comparing the whole list also pins that the message comes once.
    EXPECT_EQ(messages, std::vector<std::string>{"*** inflate out of memory ***"});
    EXPECT_EQ(r.Output, "");
}

TEST(BuildDecodeTable, JudgesCodeSets) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> lengths;
        int result;
    };
    // Result 0 means accepted, 1 incomplete and 2 oversubscribed; length 0 means the symbol has no
    // code. {1, 2} fills 1/2 + 1/4 of the space and is incomplete, while a single one-bit code is
    // let through although half the space is unused.
    const Case cases[] = {
        {"TwoOneBitCodesComplete", {1, 1}, 0},
        {"SingleOneBitCodeAccepted", {1, 0}, 0},
        {"ThreeOneBitCodesOversubscribed", {1, 1, 1}, 2},
        {"IncompleteSet", {1, 2}, 1},
        {"NoCodesNoTable", {0, 0, 0}, 0},
    };
    const std::uint8_t extras[3] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDecodeTable table;
        int bits = 7;
        EXPECT_EQ(BuildDecodeTable(c.lengths.data(), int(c.lengths.size()), 3, nullptr, extras, table,
                                   bits, 1 << 20),
                  c.result);
        // Runs after refused sets too, so freeing has to leave an empty table whatever the build
        // returned.
        FreeDecodeTable(table);
        EXPECT_TRUE(table.Empty());
    }
}

// A recorded size beyond what the data holds, even past 4 GiB, neither wraps
// to a small count nor makes the decoder run on to the recorded size.
TEST(LegacyDecoders, HugeRecordedSizeEndsSoonAfterTheData) {
    struct Case {
        const char* name;
        std::uint16_t method, flags;
        std::string data;
    };
    TReduceWriter reduce;
    const Case cases[] = {
        {"Unreduce", 2, 0, reduce.Syms("abc").Done()},
        {"Explode", 6, 0, TImplodeWriter(0).Lit("abc").Done()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEntryDecoder dec;
        TMemoryStream in(c.data);
        TMemoryStream out;
        // Cut to 32 bits, this size would be 3, just the length of the real content, and a wrapped
        // count would stop there looking right. The lower bound on the bytes written below catches
        // that, the upper bound a decoder that runs on.
        dec.DecodeEntry({c.method, c.flags, in.Size(), (std::int64_t(1) << 32) + 3}, in, &out);
        EXPECT_EQ(out.Data().substr(0, 3), "abc");
        EXPECT_GT(dec.BytesWritten(), 3);
        EXPECT_LT(dec.BytesWritten(), 4096);
        EXPECT_FALSE(dec.EntryVerified(Crc32Of("abc", 3)));
    }
}
