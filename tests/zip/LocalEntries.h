#pragma once

// Finds the entries of a small, plain archive through its central directory
// (no Zip64, one disk), so that decoder tests can reach entry data without the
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
    std::int64_t CompressedSize = 0;    // with any encryption header
    std::int64_t UncompressedSize = 0;
    std::int64_t DataOffset = 0;        // first byte after the local name and extra field
};

inline std::uint32_t Le(const std::string& b, std::size_t off, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[off + i]);
    return v;
}

inline std::vector<TLocalEntry> LocalEntries(const std::string& zip) {
    std::vector<TLocalEntry> out;
    if (zip.size() < 22) return out;
    std::size_t eocd = zip.size() - 22;
    while (eocd > 0 && Le(zip, eocd, 4) != 0x06054b50) --eocd;
    if (Le(zip, eocd, 4) != 0x06054b50) return out;
    const std::uint32_t count = Le(zip, eocd + 10, 2);
    std::size_t off = Le(zip, eocd + 16, 4);
    for (std::uint32_t i = 0; i < count && off + 46 <= zip.size(); ++i) {
        TLocalEntry e;
        e.Flags = static_cast<std::uint16_t>(Le(zip, off + 8, 2));
        e.Method = static_cast<std::uint16_t>(Le(zip, off + 10, 2));
        e.DosDateTime = Le(zip, off + 12, 4);
        e.Crc = Le(zip, off + 16, 4);
        e.CompressedSize = Le(zip, off + 20, 4);
        e.UncompressedSize = Le(zip, off + 24, 4);
        const std::size_t nameLen = Le(zip, off + 28, 2);
        const std::size_t local = Le(zip, off + 42, 4);
        e.Name = zip.substr(off + 46, nameLen);
        e.DataOffset = static_cast<std::int64_t>(local + 30 + Le(zip, local + 26, 2) + Le(zip, local + 28, 2));
        off += 46 + nameLen + Le(zip, off + 30, 2) + Le(zip, off + 32, 2);
        out.push_back(e);
    }
    return out;
}
