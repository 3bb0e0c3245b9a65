#pragma once

// A TStream over bytes in memory for decoding without files: reads from
// data, and as an output (data null) drops what it is given.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Streams.h"

class TBenchMemStream : public TStream {
public:
    explicit TBenchMemStream(const std::string* data) : FData(data) {}
    std::int64_t GetSize() override { return FData ? std::int64_t(FData->size()) : FPos; }
    void SetSize(std::int64_t) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        const std::int64_t n = std::clamp<std::int64_t>(GetSize() - FPos, 0, count);
        std::memcpy(buffer, FData->data() + FPos, std::size_t(n));
        FPos += n;
        return std::int32_t(n);
    }
    std::int32_t Write(const void*, std::int32_t count) override {
        FPos += count;
        return count;
    }
    std::int64_t Seek(std::int64_t offset, int origin) override {
        FPos = (origin == 0 ? 0 : origin == 1 ? FPos : GetSize()) + offset;
        return FPos;
    }

private:
    const std::string* FData;
    std::int64_t FPos = 0;
};
