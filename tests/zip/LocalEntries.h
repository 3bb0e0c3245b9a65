#pragma once

// Walks the local headers of a simple archive (sizes in the local header, no
// data descriptors), so that decoder tests can find entry data without the
// archive directory code.

#include <cstdint>
#include <string>
#include <vector>

struct TLocalEntry {
    std::string Name;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t DosDateTime = 0;
    std::uint32_t Crc = 0;
    std::int64_t CompressedSize = 0;
    std::int64_t UncompressedSize = 0;
    std::int64_t DataOffset = 0;  // first byte after name and extra field
};

inline std::uint32_t Le(const std::string& b, std::size_t off, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[off + i]);
    return v;
}

inline std::vector<TLocalEntry> LocalEntries(const std::string& zip) {
    std::vector<TLocalEntry> out;
    std::size_t off = 0;
    while (off + 30 <= zip.size() && Le(zip, off, 4) == 0x04034b50) {
        TLocalEntry e;
        e.Flags = static_cast<std::uint16_t>(Le(zip, off + 6, 2));
        e.Method = static_cast<std::uint16_t>(Le(zip, off + 8, 2));
        e.DosDateTime = Le(zip, off + 10, 4);
        e.Crc = Le(zip, off + 14, 4);
        e.CompressedSize = Le(zip, off + 18, 4);
        e.UncompressedSize = Le(zip, off + 22, 4);
        const std::size_t nameLen = Le(zip, off + 26, 2), extraLen = Le(zip, off + 28, 2);
        e.Name = zip.substr(off + 30, nameLen);
        e.DataOffset = static_cast<std::int64_t>(off + 30 + nameLen + extraLen);
        off = static_cast<std::size_t>(e.DataOffset + e.CompressedSize);
        out.push_back(e);
    }
    return out;
}
