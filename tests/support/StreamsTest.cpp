/*
 * Checks the buffered streams over real files: which bytes reach the disk, where the position
 * stands and when the file underneath is touched at all. TS_BufferStream is driven over a counting
 * file, so a test can tell a buffered call from one that went through, while TLFNFileStream is
 * tested as a whole, from open modes to error texts. Several tests close the stream by leaving an
 * inner block and only then read the file, because pending writes are drained at that point. The
 * last test lets several threads read one open file through a TFileReader each.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Errors.h"
#include "Streams.h"
#include "TempDir.h"

namespace {

// A target that counts what reaches it, so tests can see buffering.
class TCountingFile : public TFileStream {
public:
    using TFileStream::TFileStream;
    // Counts calls, not bytes: one refill of the buffer is one read, however many small reads it
    // serves.
    std::int32_t Read(void* b, std::int32_t n) override {
        ++Reads;
        return TFileStream::Read(b, n);
    }
    // A refused write is counted too. Returning 0 looks to the buffer like a target that takes no
    // more bytes.
    std::int32_t Write(const void* b, std::int32_t n) override {
        ++Writes;
        if (FailWrites) return 0;
        return TFileStream::Write(b, n);
    }
    int Reads = 0;
    int Writes = 0;
    bool FailWrites = false;
};

// The byte at offset i is the last digit of i, so the text read back shows where it came from.
std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + i % 10);
    return s;
}

// The result is cut to the count actually read, so a short read shows up as a shorter string.
std::string ReadN(TStream& s, int n) {
    std::string r(std::size_t(n), '\0');
    r.resize(std::size_t(s.Read(r.data(), n)));
    return r;
}

TEST(BufferStream, SeekToCurrentKeepsReadAhead) {
    TempDir dir;
    std::string path = dir.Write("a", Digits(100));
    TCountingFile file(path, Platform::TFileAccess::faRead);
    TS_BufferStream s(&file, 16);
    EXPECT_EQ(ReadN(s, 3), "012");
    // The first read filled the buffer with more than the three bytes asked for. Seeking to the
    // place where the stream already is must not discard them, so the count stays the same through
    // the next read.
    int reads = file.Reads;
    EXPECT_EQ(s.Seek(0, 1), 3);
    EXPECT_EQ(s.Seek(3, 0), 3);
    EXPECT_EQ(ReadN(s, 4), "3456");
    EXPECT_EQ(file.Reads, reads);
    EXPECT_EQ(s.Position(), 7);
}

TEST(BufferStream, SeekFromEndGoesBackwardsWhateverTheSign) {
    TempDir dir;
    std::string path = dir.Write("a", Digits(100));
    TLFNFileStream s(path, omReadDenyWrite);
    // 100 - 22 = 78 for either sign of the offset, and the bytes at 78 and 79 are "89".
    EXPECT_EQ(s.Seek(-22, 2), 78);
    EXPECT_EQ(s.Seek(0, 0), 0);
    EXPECT_EQ(s.Seek(22, 2), 78);
    EXPECT_EQ(ReadN(s, 2), "89");
}

TEST(BufferStream, PendingWritesCountInTheEndAndStayPending) {
    TempDir dir;
    std::string path = dir / "w";
    TCountingFile file(path, Platform::TFileAccess::faCreate);
    {
        TS_BufferStream s(&file, 64);
        EXPECT_EQ(s.Write("0123456789", 10), 10);
        // The end is the file's 0 bytes plus the 10 still in the buffer. It is worked out without
        // draining, so the target has seen no write yet.
        EXPECT_EQ(s.Seek(0, 2), 10);
        EXPECT_EQ(s.Mode(), TBufferMode::bufWriting);
        EXPECT_EQ(file.Writes, 0);
        EXPECT_EQ(s.Size(), 10);
    }
    EXPECT_EQ(ReadFileBytes(path), "0123456789");
}

TEST(BufferStream, ReadAfterWriteDrainsThenReadsWhatFollows) {
    TempDir dir;
    std::string path = dir.Write("a", Digits(30));
    TLFNFileStream s(path, omReadDenyNone | 2, false, 8);
    EXPECT_EQ(s.Write("abcde", 5), 5);
    // The five pending bytes go to offsets 0 to 4 first, and reading goes on at offset 5.
    EXPECT_EQ(ReadN(s, 3), "567");
    EXPECT_EQ(s.Position(), 8);
    // Write after read lands at the logical position, not where read-ahead got to.
    EXPECT_EQ(s.Write("XY", 2), 2);
    s.Seek(0, 0);
    EXPECT_EQ(ReadN(s, 12), "abcde567XY01");
}

TEST(BufferStream, WriteAfterReadingToTheEndAppends) {
    TempDir dir;
    std::string path = dir.Write("a", "hello");
    {
        TLFNFileStream s(path, 2, false, 4);
        // Asks for ten bytes and gets five; the write that follows must start at that end.
        EXPECT_EQ(ReadN(s, 10), "hello");
        EXPECT_EQ(s.Write(" world", 6), 6);
    }
    EXPECT_EQ(ReadFileBytes(path), "hello world");
}

TEST(BufferStream, BigWritesAndReadsKeepBytesAndPosition) {
    TempDir dir;
    std::string path = dir / "big";
    std::string data = Digits(100000);
    {
        TLFNFileStream s(path, omCreate, false, 4096);
        EXPECT_EQ(s.Write(data.data(), 10), 10);
        // Larger than the 4096-byte buffer and written while ten bytes are pending, which must
        // reach the file first to keep the order.
        EXPECT_EQ(s.Write(data.data() + 10, 50000), 50000);
        EXPECT_EQ(s.Write(data.data() + 50010, 49990), 49990);
        EXPECT_EQ(s.Position(), 100000);
        s.Seek(5, 0);
        EXPECT_EQ(ReadN(s, 20000), data.substr(5, 20000));
        EXPECT_EQ(s.Position(), 20005);
    }
    EXPECT_EQ(ReadFileBytes(path), data);
}

TEST(BufferStream, FailedDrainShortensTheCountAndFailsASeek) {
    TempDir dir;
    TCountingFile file(dir / "f", Platform::TFileAccess::faCreate);
    TS_BufferStream s(&file, 8);
    file.FailWrites = true;
    // Ten bytes do not fit into a buffer of eight, so a drain is needed within the call and its
    // failure shows in the count.
    EXPECT_LT(s.Write("0123456789", 10), 10);
    EXPECT_EQ(s.Write("ab", 2), 2);  // pending only
    try {
        // Moving away requires the pending bytes to be written. A seek has no count to shorten, so
        // the failure is thrown.
        s.Seek(0, 0);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Seek error");
    }
    EXPECT_EQ(s.Mode(), TBufferMode::bufIdle);
}

TEST(BufferStream, ErrorsCarryTheirTexts) {
    TempDir dir;
    std::string path = dir.Write("a", "x");
    TLFNFileStream s(path, omReadDenyWrite);
    try {
        // Nothing has been read yet, so there is no room in front of the position to put a byte
        // back.
        s.PutBack('a');
        FAIL();
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Putback overflow");
    }
    try {
        s.Seek(0, 3);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid seek origin (3)");
    }
    EXPECT_EQ(ReadN(s, 1), "x");
    // After one read there is room for one byte. It need not be the byte that was read: the next
    // read returns 'y', not the file's 'x'.
    s.PutBack('y');
    EXPECT_EQ(ReadN(s, 1), "y");
}

TEST(LFNFileStream, OpenFailuresNameTheFileAndTheReason) {
    TempDir dir;
    std::string missing = dir / "missing.zip";
    try {
        TLFNFileStream s(missing, omReadDenyWrite);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
        // The reason in the OS's own words.
        Platform::TOSFile f;
        // The expected reason is fetched by a second failing open, so the test holds in any system
        // language.
        std::string reason;
        ASSERT_FALSE(f.Open(missing, Platform::TFileAccess::faRead, &reason));
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    // A failed create has its own exception type, apart from that of a failed open.
    EXPECT_THROW(TLFNFileStream(dir / "no/such/dir/f", omCreate), EFCreateError);
    std::string ro = dir.Write("ro", "keep");
    ASSERT_TRUE(Platform::ApplyZipAttributes(ro, 1, 0, false));
    // Read-only means read-only, for root as well.
    EXPECT_THROW(TLFNFileStream(ro, omCreate), EFCreateError);
    EXPECT_EQ(ReadFileBytes(ro), "keep");
    EXPECT_THROW(TLFNFileStream(ro, 3), EFOpenError);
    EXPECT_THROW(TLFNFileStream(ro, 0x50), EFOpenError);
}

TEST(LFNFileStream, CreateTellsANewFileFromAReplacedOne) {
    TempDir dir;
    const std::string path = dir.Write("f", "an older and longer content");
    {
        TLFNFileStream fresh(dir / "g", omCreate);
        EXPECT_FALSE(fresh.Replaced());
        TLFNFileStream replaced(path, omCreate);
        EXPECT_TRUE(replaced.Replaced());
        // The old content was longer, so reading back just "new" shows that it was cut off when
        // the file was opened.
        EXPECT_EQ(replaced.Write("new", 3), 3);
    }
    EXPECT_EQ(ReadFileBytes(path), "new");
}

TEST(LFNFileStream, SetSizeGivesFullLengthThenWritesFromStart) {
    TempDir dir;
    std::string path = dir / "out";
    {
        TLFNFileStream s(path, omCreate, true);
        s.SetSize(1000);
        EXPECT_EQ(Platform::FileSize(path), 1000);
        // SetSize leaves the position at the new end. Without the seek to 0 the data would land
        // behind the first 1000 bytes.
        EXPECT_EQ(s.Position(), 1000);
        s.Seek(0, 0);
        s.Write("abc", 3);
    }
    std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 3), "abc");
    // The part not written after the resize reads as zeros.
    EXPECT_EQ(bytes[3], '\0');
}

TEST(LFNFileStream, ReadModesNeverWrite) {
    TempDir dir;
    std::string path = dir.Write("a", "abc");
    for (std::uint16_t mode : {std::uint16_t(omReadDenyWrite), std::uint16_t(omReadDenyNone)}) {
        TLFNFileStream s(path, mode, true);
        // The buffer may accept the bytes and return 2, so the count proves nothing here; what
        // matters is that the file is unchanged once the stream is gone.
        EXPECT_LE(s.Write("zz", 2), 2);
    }
    EXPECT_EQ(ReadFileBytes(path), "abc");
}

}  // namespace

TEST(FileReader, ReadersOnOneHandleKeepTheirOwnPlaceAndTheFileOpened) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to rename another file over one that is open";
#endif
    TempDir dir;
    const std::string data = Digits(300000);
    const std::string path = dir.Write("a", data);
    TLFNFileStream file(path, omReadDenyNone);
    // Another file takes the name: readers still see the one opened.
    dir.Write("b", "something else");
    ASSERT_TRUE(Platform::RenameFile(dir / "b", path));
    // Sized before the threads start. Each thread stores into its own element, so no lock is
    // needed.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The reader keeps its own position on the shared handle, so the other threads' seeks
            // do not disturb it.
            TFileReader r(file.File());
            r.Seek(t * 70000, 0);
            std::string buf(70000, '\0');
            // Adds up short reads. The last thread stops at 280000 of 300000 bytes, so no read
            // meets the end of the file, where a count of 0 would keep this loop running forever.
            for (std::size_t at = 0; at < buf.size();) at += std::size_t(r.Read(buf.data() + at, 1000));
            got[std::size_t(t)] = buf;
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(got[std::size_t(t)] == data.substr(std::size_t(t) * 70000, 70000)) << t;
    TFileReader r(file.File());
    EXPECT_EQ(r.Size(), std::int64_t(data.size()));
    EXPECT_EQ(r.Seek(-5, 2), std::int64_t(data.size()) - 5);
    // A reader cannot write: the call throws instead of returning a count.
    EXPECT_THROW(r.Write("x", 1), EStreamError);
}
