#include <gtest/gtest.h>

#include <string>

#include "MemoryStream.h"
#include "ReadAhead.h"
#include "ZipTestSupport.h"

namespace {

// Counts what is taken from the file under the read-ahead.
class TCountingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    std::int32_t Read(void* buffer, std::int32_t count) override {
        ++Reads;
        std::int32_t n = TMemoryStream::Read(buffer, count);
        Fetched += n;
        return n;
    }
    std::int64_t Reads = 0;
    std::int64_t Fetched = 0;
};

}  // namespace

TEST(ReadAhead, ReadingOnTakesWholeBuffers) {
    const std::string data = SomeBytes(4 << 20, 1);
    TCountingStream file(data);
    TReadAhead in(&file);
    std::string got(data.size(), '\0');
    for (std::size_t at = 0; at < got.size(); at += 1000)
        ASSERT_EQ(in.Read(got.data() + at, std::int32_t(std::min<std::size_t>(1000, got.size() - at))),
                  std::int32_t(std::min<std::size_t>(1000, got.size() - at)));
    EXPECT_EQ(got, data);
    EXPECT_LE(file.Reads, std::int64_t(data.size()) / TReadAhead::DefaultCapacity + 1);
}

TEST(ReadAhead, JumpsAboutWithoutReadingTheFileOverAndOver) {
    // Small entries taken in name order rather than archive order.
    const std::string data = SomeBytes(8 << 20, 2);
    TCountingStream file(data);
    TReadAhead in(&file);
    const int jumps = 400;
    for (int i = 0; i < jumps; ++i) {
        std::int64_t at = std::int64_t(i) * 7919 * 1021 % std::int64_t(data.size() - 100);
        in.Seek(at, 0);
        char got[100];
        ASSERT_EQ(in.Read(got, sizeof got), std::int32_t(sizeof got));
        ASSERT_EQ(std::string(got, sizeof got), data.substr(std::size_t(at), sizeof got));
    }
    // One whole buffer for the read at the start, then a little per jump.
    EXPECT_LE(file.Fetched, TReadAhead::DefaultCapacity + std::int64_t(jumps) * TReadAhead::JumpRead);
    // Reading on from a jump grows back to whole buffers.
    std::string rest(1000 * 1000, '\0');
    in.Seek(0, 0);
    file.Reads = 0;
    ASSERT_EQ(in.Read(rest.data(), 1000), 1000);
    for (std::size_t at = 1000; at < rest.size(); at += 1000)
        ASSERT_EQ(in.Read(rest.data() + at, 1000), 1000);
    EXPECT_EQ(rest, data.substr(0, rest.size()));
    EXPECT_LE(file.Reads, 10);
}

// Lending the buffer in place: every byte once, in order, across refills and
// after a jump, with the reads a copying reader would make.
TEST(ReadAhead, BorrowLendsTheBytesInPlace) {
    const std::string data = SomeBytes(3 << 20, 4);
    TCountingStream file(data);
    TReadAhead in(&file);
    in.Seek(12345, 0);
    std::string got;
    const std::uint8_t* p = nullptr;
    for (std::int32_t max : {1, 100, 300000, 1 << 20}) {
        // In one piece, whatever the buffer held before.
        const std::int32_t n = in.Borrow(p, max);
        ASSERT_EQ(n, std::min(max, TReadAhead::DefaultCapacity));
        got.append(reinterpret_cast<const char*>(p), std::size_t(n));
    }
    while (const std::int32_t n = in.Borrow(p, 200000)) got.append(reinterpret_cast<const char*>(p), std::size_t(n));
    EXPECT_TRUE(got == data.substr(12345));
    EXPECT_EQ(in.Position(), std::int64_t(data.size()));
    // Little is read twice.
    EXPECT_LE(file.Fetched, std::int64_t(data.size()) - 12345 + TReadAhead::DefaultCapacity);
    EXPECT_LE(file.Reads, 2 * std::int64_t(data.size()) / TReadAhead::DefaultCapacity + 4);
    // Borrowing and reading share one position.
    in.Seek(7, 0);
    char c = 0;
    ASSERT_EQ(in.Read(&c, 1), 1);
    ASSERT_EQ(in.Borrow(p, 1), 1);
    EXPECT_EQ(std::string({c, char(*p)}), data.substr(7, 2));
}
