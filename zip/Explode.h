#pragma once

// The prefix-code tables of the exploding decoder, open for tests.

#include <cstddef>
#include <cstdint>
#include <vector>

struct TDecodeTableEntry {
    // 16: a literal in Value; 0-15: a base in Value with that many extra bits;
    // 17-32: a link, the next Extra - 16 bits index the sub-table at SubTable;
    // 99: no code ends here.
    std::uint8_t Extra = 99;
    // Bits of the code consumed at this entry's level.
    std::uint8_t Bits = 0;
    std::uint16_t Value = 0;
    std::uint32_t SubTable = 0;
};

constexpr std::uint8_t InvalidCode = 99;

// A first-level table of 2^FirstBits entries followed by its sub-tables.
struct TDecodeTable {
    std::vector<TDecodeTableEntry> Entries;
    int FirstBits = 0;
    bool Empty() const { return Entries.empty(); }
};

// Builds the lookup table of the canonical prefix code that lengths[0..n-1]
// (0 = unused, 1-16) describe; codes are read least significant bit first and
// inverted. Symbols below simpleCount are literals, others take bases[] and
// extras[] from index symbol - simpleCount. firstBits comes in as the wanted
// first-level width and goes out as the one used.
// Returns 0 (built), 1 (incomplete code set: built but unusable), 2
// (over-subscribed), 3 (more than entryLimit entries or out of memory).
int BuildDecodeTable(const std::uint8_t* lengths, int n, int simpleCount,
                     const std::uint16_t* bases, const std::uint8_t* extras, TDecodeTable& table,
                     int& firstBits, std::size_t entryLimit);
void FreeDecodeTable(TDecodeTable& table);
