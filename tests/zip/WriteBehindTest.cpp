/*
 * Drives a TWriteBehind over an in-memory stream and compares what reached the stream with what
 * was put in. Data goes in two ways: Write copies from the caller, while Block() lends a buffer to
 * fill and Hand passes on how many bytes of it count. The tests that check stored data call Finish
 * before they look at the target. The other two limit the stream's size, to see a failure come
 * back through later calls and through Finish.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Crc32.h"
#include "ZipTestSupport.h"
#include "WriteBehind.h"
#include "fixtures/MemoryStream.h"

TEST(WriteBehind, StoresEveryByteInOrderWhateverTheWriteSizes) {
    const std::string data = SomeBytes(5 * TWriteBehind::BlockSize + 12345, 3);
    TMemoryStream target;
    {
        TWriteBehind w(target);
        std::size_t at = 0;
        for (std::size_t step : {1u, 7u, 300000u, 1u << 20, 3u << 20}) {
            // The cap keeps a step inside the data whatever BlockSize is; the Write after the loop
            // takes what is left.
            const std::size_t n = std::min(step, data.size() - at);
            ASSERT_EQ(w.Write(data.data() + at, std::int32_t(n)), std::int32_t(n));
            at += n;
        }
        ASSERT_EQ(w.Write(data.data() + at, std::int32_t(data.size() - at)), std::int32_t(data.size() - at));
        EXPECT_EQ(w.Position(), std::int64_t(data.size()));
        EXPECT_TRUE(w.Finish());
    }
    EXPECT_TRUE(target.Data() == data);
}

TEST(WriteBehind, AFailedWriteFailsTheRestAndTheFinish) {
    TMemoryStream target;
    target.WriteLimit = TWriteBehind::BlockSize + 10;  // a disk that fills up
    TWriteBehind w(target);
    const std::string block(TWriteBehind::BlockSize, 'x');
    int accepted = 0;
    // The refusal may come some calls after the write that failed, so the test asks only that one
    // of the 20 blocks is turned down.
    for (int i = 0; i < 20; ++i)
        if (w.Write(block.data(), std::int32_t(block.size())) == std::int32_t(block.size())) ++accepted;
    EXPECT_LT(accepted, 20);
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(w.Write("y", 1), 0);
}

// Handed blocks and copied writes mixed: stored in order and summed as a whole.
TEST(WriteBehind, HandedAndCopiedBlocksAreStoredAndSummedInOrder) {
    const std::string data = SomeBytes(40 * TWriteBehind::BlockSize + 777, 5);
    TMemoryStream target;
    TWriteBehind w(target);
    std::size_t at = 0;
    for (int i = 0; at < data.size(); ++i) {
        // Full and partial handed blocks, and copies that leave a block half full.
        const std::size_t n = std::min<std::size_t>(
            i % 3 == 2 ? 1000 : i % 3 == 1 ? 12345 : TWriteBehind::BlockSize, data.size() - at);
        if (i % 3 == 2) {
            ASSERT_EQ(w.Write(data.data() + at, std::int32_t(n)), std::int32_t(n));
        } else {
            // Block() is asked for again each round, because Hand has passed on the buffer of the
            // round before.
            std::memcpy(w.Block(), data.data() + at, n);
            ASSERT_TRUE(w.Hand(std::int32_t(n)));
        }
        at += n;
    }
    ASSERT_TRUE(w.Finish());
    // The register holds the sum before the final inversion of CRC-32, hence the ~.
    EXPECT_EQ(~w.CrcRegister(), Crc32Of(data.data(), data.size()));
    EXPECT_EQ(w.Position(), std::int64_t(data.size()));
    EXPECT_TRUE(target.Data() == data);
}

TEST(WriteBehind, AFailedWriteRefusesHandedBlocks) {
    TMemoryStream target;
    target.WriteLimit = 10;
    TWriteBehind w(target);
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
        std::memset(w.Block(), 'x', TWriteBehind::BlockSize);
        refused = !w.Hand(TWriteBehind::BlockSize);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(w.Finish());
}
