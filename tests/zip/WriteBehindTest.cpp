/*
 * Pushes data through a `TWriteBehind` into an in-memory stream and checks both outcomes: the
 * bytes arrive complete and in order, or a target that stops accepting data makes later writes and
 * `Finish()` report failure.
 */
#include <gtest/gtest.h>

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
            // The clamp keeps a step from reading past the end of data, and the write after the
            // loop sends whatever the steps left.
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
    for (int i = 0; i < 20; ++i)
        if (w.Write(block.data(), std::int32_t(block.size())) == std::int32_t(block.size())) ++accepted;
    // Which write first reports the full target is left open; it only has to show within twenty
    // blocks.
    EXPECT_LT(accepted, 20);
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(w.Write("y", 1), 0);
}
