// Archives read as they arrive: entries found by their local headers alone,
// each one's end by its method or its data descriptor.

#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "StreamReader.h"
#include "TempDir.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& s, std::uint64_t v) {
    Put32(s, std::uint32_t(v));
    Put32(s, std::uint32_t(v >> 32));
}

enum class TLayout { Signed32, Bare32, Signed64, Bare64 };

// e as a streaming writer leaves it: flag bit 3, no CRC and no sizes in the
// local header, the real ones in a descriptor of the given layout behind
// the data.
ZipWriter::Entry Streamed(ZipWriter::Entry e, TLayout layout, bool keepUncompressed = false) {
    std::string d;
    if (layout == TLayout::Signed32 || layout == TLayout::Signed64) Put32(d, 0x08074B50);
    Put32(d, e.crc);
    const std::uint64_t compressed = e.compressedSize < 0 ? e.data.size() : std::uint64_t(e.compressedSize);
    const std::uint64_t uncompressed = std::uint64_t(e.uncompressedSize);
    if (layout == TLayout::Signed64 || layout == TLayout::Bare64) {
        Put64(d, compressed);
        Put64(d, uncompressed);
    } else {
        Put32(d, std::uint32_t(compressed));
        Put32(d, std::uint32_t(uncompressed));
    }
    e.data += d;
    e.flags |= 0x0008;
    e.crc = 0;
    e.compressedSize = 0;
    if (!keepUncompressed) e.uncompressedSize = 0;
    return e;
}

// What a run said, entry by entry.
struct TRun {
    std::vector<std::string> Done;
    std::vector<std::string> Failed;  // "name: reason"
    std::string Error;                // what ended the run
    int Count = -1;
};

// Reads bytes through a real pipe-like source that hands out at most piece
// bytes per read, as a pipe does.
TRun Stream(const std::string& bytes, const std::string& dest, std::size_t piece = 1 << 16,
            const std::function<void(TUnZipper&)>& setUp = nullptr) {
    std::size_t at = 0;
    TForwardStream in([&](void* buffer, std::int64_t count) -> std::int64_t {
        const std::size_t n = std::min({std::size_t(count), piece, bytes.size() - at});
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return std::int64_t(n);
    });
    TUnZipper zip;
    zip.SetDestDir(dest);
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetOverwriteMode(TUZOverwriteMode::Always);
    zip.SetDoProcessMessages(false);
    TRun run;
    zip.OnEndUnZip = [&](TUnZipper& z, int i, const std::string&) { run.Done.push_back(z.Entry(i).StoredName()); };
    zip.OnEntryFailed = [&](TUnZipper& z, int i, const std::string&, const std::string& why) {
        run.Failed.push_back(z.Entry(i).StoredName() + ": " + why);
    };
    zip.OnBadCRC = [&](TUnZipper& z, std::uint32_t, std::uint32_t, int i) {
        run.Failed.push_back(z.Entry(i).StoredName() + ": bad CRC");
    };
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason, const std::string& name, int, bool&) {
        run.Failed.push_back(name + ": skipped");
    };
    zip.OnHandleMessage = [](TUnZipper&, int, const std::string&, const std::string&, int, int& answer) {
        answer = Platform::mrOK;
    };
    if (setUp) setUp(zip);
    try {
        run.Count = zip.UnZipStream(in);
    } catch (const Exception& e) {
        run.Error = e.what();
    }
    return run;
}

std::string Xz(const std::string& s) {
    std::string out(s.size() + 1024, '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

std::string Zstd(const std::string& s) {
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
    return out;
}

ZipWriter::Entry Packed(std::string name, const std::string& content, std::uint16_t method, std::string data) {
    ZipWriter::Entry e = ZipWriter::Stored(std::move(name), content);
    e.method = method;
    e.data = std::move(data);
    return e;
}

}  // namespace

// Each layout of the data descriptor writers use, after data that only its
// method delimits, read through both inflaters and in pieces that cut the
// records anywhere: the bytes read ahead are given back exactly.
TEST(Stream, DescriptorLayoutsAndEnginesFindEachEntrysEnd) {
    const std::string big = SomeBytes(300000, 3), small = "hello\n";
    struct Case {
        const char* name;
        TLayout layout;
        bool keepUncompressed;
    };
    const Case cases[] = {
        {"signed32", TLayout::Signed32, false}, {"bare32", TLayout::Bare32, false},
        {"signed64", TLayout::Signed64, false}, {"bare64", TLayout::Bare64, false},
        // Info-ZIP keeps the uncompressed size when it knows it.
        {"signed64 with size", TLayout::Signed64, true},
    };
    for (const Case& c : cases) {
        ZipWriter w;
        w.Add(Streamed(ZipWriter::Deflated("d/big.txt", big), c.layout, c.keepUncompressed));
        w.Add(Streamed(ZipWriter::Deflated("small.txt", small), c.layout));
        w.Add(ZipWriter::Stored("known.txt", "known"));
        w.Add(Streamed(Packed("x.txt", big, 95, Xz(big)), c.layout));
        w.Add(Streamed(Packed("z.txt", small, 93, Zstd(small)), c.layout));
        const std::string bytes = w.Build();
        for (TInflateEngine engine : {TInflateEngine::ieZlib, DefaultInflateEngine()})
            for (std::size_t piece : {std::size_t(7), std::size_t(65536)}) {
                SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
                TempDir dir;
                TRun r = Stream(bytes, dir.Path(), piece, [&](TUnZipper& z) { z.SetInflateEngine(engine); });
                EXPECT_EQ(r.Done, (std::vector<std::string>{"d\\big.txt", "small.txt", "known.txt", "x.txt", "z.txt"}));
                EXPECT_TRUE(r.Failed.empty()) << r.Failed.front();
                EXPECT_EQ(ReadFileBytes(dir / "d/big.txt"), big);
                EXPECT_EQ(ReadFileBytes(dir / "x.txt"), big);
                EXPECT_EQ(ReadFileBytes(dir / "z.txt"), small);
                EXPECT_EQ(r.Error, "");
                EXPECT_EQ(r.Count, 5);
            }
    }
}

ZipWriter::Entry EncryptedStored(const std::string& text) {
    ZipWriter::Entry e = ZipWriter::Stored("s.txt", text);
    e.dataDescriptor = true;
    ZipWriter::Encrypt(e, "pw");
    e.dataDescriptor = false;
    return Streamed(e, TLayout::Signed32);
}

// Data that does not end itself is ended by a signed descriptor that fits
// its length: plain stored data is written as it comes, other data read
// once the descriptor is found; without one the run cannot know where the
// next entry begins, and stops.
TEST(Stream, DataWithoutItsOwnEndNeedsAFittingDescriptor) {
    const std::string text = SomeBytes(5000, 4);
    struct Case {
        const char* name;
        ZipWriter::Entry entry;
        std::vector<std::string> done, failed;
        std::string error;
    };
    ZipWriter::Entry empty = ZipWriter::Stored("empty.txt", "");
    // A descriptor-like record inside the data whose size does not fit is
    // passed over.
    const std::string decoy = "PK\x07\x08" + std::string(12, '\x01') + "PK\x03\x04";
    const Case cases[] = {
        {"stored", Streamed(ZipWriter::Stored("s.txt", text), TLayout::Signed32), {"s.txt", "after.txt"}, {}, ""},
        {"stored zip64", Streamed(ZipWriter::Stored("s.txt", text), TLayout::Signed64), {"s.txt", "after.txt"}, {}, ""},
        {"stored with a decoy", Streamed(ZipWriter::Stored("s.txt", decoy + text), TLayout::Signed32),
         {"s.txt", "after.txt"}, {}, ""},
        {"empty", Streamed(empty, TLayout::Signed32), {"empty.txt", "after.txt"}, {}, ""},
        // Longer than the stream keeps behind: written as it comes.
        {"stored, long", Streamed(ZipWriter::Stored("s.txt", SomeBytes(3 << 20, 7)), TLayout::Signed32),
         {"s.txt", "after.txt"}, {}, ""},
        {"stored, bare descriptor", Streamed(ZipWriter::Stored("s.txt", text), TLayout::Bare32), {}, {},
         "The stream ends before a data descriptor that fits the stored data of \"s.txt\" (its sizes follow the "
         "data)"},
        // Encrypted stored data is held back until its descriptor is found.
        {"encrypted stored", EncryptedStored(text), {"s.txt", "after.txt"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipWriter w;
        w.Add(c.entry);
        w.Add(ZipWriter::Deflated("after.txt", text));
        TempDir dir;
        TRun r = Stream(w.Build(), dir.Path(), 1 << 16, [](TUnZipper& z) { z.SetPassword("pw"); });
        EXPECT_EQ(r.Done, c.done);
        EXPECT_EQ(r.Failed, c.failed);
        EXPECT_EQ(r.Error, c.error);
        if (!c.done.empty() && !std::string(c.name).starts_with("encrypted")) {
            const std::size_t descriptor = std::string(c.name).ends_with("zip64") ? 24 : 16;
            EXPECT_EQ(ReadFileBytes(dir / c.done[0]), c.entry.data.substr(0, c.entry.data.size() - descriptor));
        }
        if (std::string(c.name).starts_with("encrypted")) {
            EXPECT_EQ(ReadFileBytes(dir / "s.txt"), text);
        }

    }
}

// Every way a stream can be cut or lie ends cleanly: no crash, nothing but
// verified files in the destination, and the cut named.
TEST(Stream, CutOrLyingStreamsLeaveOnlyVerifiedFiles) {
    const std::string text = SomeBytes(40000, 5);
    ZipWriter w;
    w.Add(Streamed(ZipWriter::Deflated("a.txt", text), TLayout::Signed32));
    w.Add(ZipWriter::Stored("b.txt", "bee"));
    w.Add(Streamed(ZipWriter::Stored("c.txt", "sea"), TLayout::Signed32));
    const std::string bytes = w.Build();
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
        SCOPED_TRACE(cut);
        TempDir dir;
        TRun r = Stream(bytes.substr(0, cut), dir.Path(), 4096);
        EXPECT_FALSE(r.Error.empty());
        for (const std::string& name : SortedEntries(dir.Path()))
            EXPECT_EQ(ReadFileBytes(dir / name), name == "a.txt" ? text : name == "b.txt" ? "bee" : "sea");
        EXPECT_EQ(r.Done.size(), SortedEntries(dir.Path()).size());
    }

    // The descriptor lies about the size, or the CRC: the entry fails, the
    // next one is still read.
    for (const bool sizeLies : {true, false}) {
        ZipWriter::Entry a = Streamed(ZipWriter::Deflated("a.txt", text), TLayout::Signed32);
        a.data[a.data.size() - (sizeLies ? 1 : 9)] ^= 1;
        ZipWriter lying;
        lying.Add(a);
        lying.Add(ZipWriter::Stored("b.txt", "bee"));
        TempDir dir;
        TRun r = Stream(lying.Build(), dir.Path());
        EXPECT_EQ(r.Done, std::vector<std::string>{"b.txt"});
        EXPECT_EQ(r.Failed, std::vector<std::string>{sizeLies ? "a.txt: size mismatch" : "a.txt: bad CRC"});
        EXPECT_FALSE(fs::exists(dir / "a.txt"));
        EXPECT_EQ(r.Error, "");
    }

    // A name that claims more than the stream holds.
    std::string huge = bytes.substr(0, 26) + "\xFF\xFF" + bytes.substr(28, 30);
    TempDir dir;
    EXPECT_EQ(Stream(huge, dir.Path()).Error, "Premature end of file reached in a local header");
}

// Entries not chosen, or whose password is wrong, are still passed by
// where their data ends, and the next one is read.
TEST(Stream, PassesEntriesItDoesNotWrite) {
    const std::string text = SomeBytes(30000, 6);
    ZipWriter::Entry secret = ZipWriter::Deflated("secret.txt", text);
    secret.dataDescriptor = true;  // the check byte comes from the time, as with streaming writers
    ZipWriter::Encrypt(secret, "right");
    secret.dataDescriptor = false;  // Streamed writes it
    ZipWriter w;
    w.Add(Streamed(ZipWriter::Deflated("skip/me.txt", text), TLayout::Signed32));
    w.Add(Streamed(secret, TLayout::Signed32));
    w.Add(Streamed(ZipWriter::Deflated("keep.txt", text), TLayout::Bare32));
    const std::string bytes = w.Build();
    TempDir dir;
    TRun r = Stream(bytes, dir.Path(), 1 << 16, [](TUnZipper& z) {
        z.SetDoAll(false);
        z.SetFilesList({"secret.txt", "keep.txt"});
        z.SetPassword("wrong");
    });
    EXPECT_EQ(r.Done, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(r.Failed, std::vector<std::string>{"secret.txt: skipped"});
    EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"keep.txt"});
    TempDir right;
    r = Stream(bytes, right.Path(), 1 << 16, [](TUnZipper& z) { z.SetPassword("right"); });
    EXPECT_EQ(r.Done, (std::vector<std::string>{"skip\\me.txt", "secret.txt", "keep.txt"}));
    EXPECT_EQ(ReadFileBytes(right / "secret.txt"), text);
}
