// Exploding (method 6, PKWARE's "imploding"): LZ77 over a 4 or 8 KiB
// dictionary (general flag bit 1) whose match lengths and distances, and with
// flag bit 2 also its literals, are Shannon-Fano coded; without bit 2
// literals are 8 raw bits. The trees open the entry as run-length coded bit
// lengths. Each item starts with a flag bit (1 literal, 0 match); codes are
// sent inverted, least significant bit first. Matches reach back within a
// 32 KiB window of which the dictionary is a part. Decoding stops after the
// recorded size, at a code no tree holds, or well past the end of the data;
// a bad tree stops it before any output. The CRC check rejects what is wrong.

#include "Explode.h"

#include <algorithm>
#include <array>
#include <new>

#include "DecodeContext.h"
#include "Platform.h"
#include "ZipErrors.h"

namespace {

constexpr std::int32_t ExplodeWindow = 32768;
constexpr int MaxCodeLength = 16;

template <int Add, int Step>
constexpr std::array<std::uint16_t, 64> MakeBases() {
    std::array<std::uint16_t, 64> t{};
    for (int c = 0; c < 64; ++c) t[c] = static_cast<std::uint16_t>(Add + Step * c);
    return t;
}

constexpr auto LengthBase3 = MakeBases<3, 1>();
constexpr auto LengthBase2 = MakeBases<2, 1>();
constexpr auto DistBase4K = MakeBases<1, 64>();
constexpr auto DistBase8K = MakeBases<1, 128>();
// Length code 63 is followed by a byte that is added; the distance tree shares
// the table and never looks at it.
constexpr std::array<std::uint8_t, 64> LengthExtra = [] {
    std::array<std::uint8_t, 64> t{};
    t[63] = 8;
    return t;
}();

constexpr std::array<std::uint8_t, 256> ReversedByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int i = 0; i < 8; ++i)
            if (b >> i & 1) t[b] |= static_cast<std::uint8_t>(0x80 >> i);
    return t;
}();

// The low len (1-16) bits of code in reverse order.
std::uint32_t Reverse(std::uint32_t code, int len) {
    const std::uint32_t r16 = std::uint32_t(ReversedByte[code & 0xFF]) << 8 | ReversedByte[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

}  // namespace

void FreeDecodeTable(TDecodeTable& table) {
    std::vector<TDecodeTableEntry>().swap(table.Entries);
    table.FirstBits = 0;
}

namespace {

// Codes of each length 1-16; false when a length is longer.
bool CountLengths(const std::uint8_t* lengths, int n, int* count) {
    std::fill_n(count, MaxCodeLength + 1, 0);
    for (int i = 0; i < n; ++i)
        if (lengths[i] > MaxCodeLength) return false;
        else ++count[lengths[i]];
    count[0] = 0;
    return true;
}

// Codes of the full 16-bit space left unused; below 0 when over-subscribed.
std::int32_t UnusedCodes(const int* count) {
    std::int32_t left = 1;
    for (int l = 1; l <= MaxCodeLength; ++l) {
        left = (left << 1) - count[l];
        if (left < 0) return left;
    }
    return left;
}

// Gives every symbol its canonical code (by length, then by symbol), reversed
// for reading least significant bit first. Codes longer than fb go through a
// sub-table below their first fb bits: each such prefix is listed once, with
// the widest remainder below it. Returns how many prefixes were listed.
int AssignCodes(const std::uint8_t* lengths, int n, const int* count, int fb, std::uint32_t* codes,
                std::uint8_t* subWidth, std::uint32_t* prefixes) {
    std::uint32_t next[MaxCodeLength + 2] = {};
    for (int l = 1, code = 0; l <= MaxCodeLength; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = static_cast<std::uint32_t>(code);
    }
    // (next[1] starts at 0 since count[0] is 0.)
    const std::uint32_t firstSize = 1u << fb;
    int prefixCount = 0;
    for (int i = 0; i < n; ++i) {
        const int l = lengths[i];
        if (!l) continue;
        codes[i] = Reverse(next[l]++, l);
        if (l > fb) {
            const std::uint32_t p = codes[i] & (firstSize - 1);
            if (!subWidth[p]) prefixes[prefixCount++] = p;
            subWidth[p] = std::max<std::uint8_t>(subWidth[p], static_cast<std::uint8_t>(l - fb));
        }
    }
    return prefixCount;
}

// Lays the sub-tables out after the first level and links their prefixes.
void LinkSubTables(TDecodeTable& table, const std::uint8_t* subWidth, const std::uint32_t* prefixes,
                   int prefixCount) {
    const int fb = table.FirstBits;
    std::uint32_t nextSub = 1u << fb;
    for (int k = 0; k < prefixCount; ++k) {
        const std::uint32_t p = prefixes[k];
        TDecodeTableEntry& link = table.Entries[p];
        link.Extra = static_cast<std::uint8_t>(16 + subWidth[p]);
        link.Bits = static_cast<std::uint8_t>(fb);
        link.SubTable = nextSub;
        nextSub += 1u << subWidth[p];
    }
}

// Writes each symbol's entry into every slot its code leads to.
void FillLeaves(TDecodeTable& table, const std::uint8_t* lengths, int n, int simpleCount,
                const std::uint16_t* bases, const std::uint8_t* extras, const std::uint32_t* codes) {
    auto& e = table.Entries;
    const int fb = table.FirstBits;
    const std::uint32_t firstSize = 1u << fb;
    for (int i = 0; i < n; ++i) {
        const int l = lengths[i];
        if (!l) continue;
        TDecodeTableEntry leaf;
        if (i < simpleCount) {
            leaf.Extra = 16;
            leaf.Value = static_cast<std::uint16_t>(i);
        } else {
            leaf.Extra = extras[i - simpleCount];
            leaf.Value = bases[i - simpleCount];
        }
        const std::uint32_t code = codes[i];
        if (l <= fb) {
            leaf.Bits = static_cast<std::uint8_t>(l);
            for (std::uint32_t idx = code; idx < firstSize; idx += 1u << l) e[idx] = leaf;
        } else {
            const TDecodeTableEntry& link = e[code & (firstSize - 1)];
            const int w = link.Extra - 16;
            const int rest = l - fb;
            leaf.Bits = static_cast<std::uint8_t>(rest);
            for (std::uint32_t idx = code >> fb; idx < (1u << w); idx += 1u << rest)
                e[link.SubTable + idx] = leaf;
        }
    }
}

}  // namespace

int BuildDecodeTable(const std::uint8_t* lengths, int n, int simpleCount,
                     const std::uint16_t* bases, const std::uint8_t* extras, TDecodeTable& table,
                     int& firstBits, std::size_t entryLimit) {
    // Keeps the entries' storage for the next build.
    table.Entries.clear();
    table.FirstBits = 0;
    int count[MaxCodeLength + 1];
    if (!CountLengths(lengths, n, count)) return 1;
    int minLen = 0, maxLen = 0;
    for (int l = 1; l <= MaxCodeLength; ++l)
        if (count[l]) {
            if (!minLen) minLen = l;
            maxLen = l;
        }
    if (!maxLen) {
        firstBits = 0;
        return 0;
    }
    firstBits = std::clamp(firstBits, minLen, maxLen);
    const std::int32_t unused = UnusedCodes(count);
    if (unused < 0) return 2;

    const int fb = firstBits;
    const std::uint32_t firstSize = 1u << fb;
    // The build runs per entry and entries may be tiny, so the scratch space
    // lives on the stack and only the prefixes with sub-tables are visited.
    std::uint8_t subWidth[1u << MaxCodeLength];
    std::fill_n(subWidth, firstSize, std::uint8_t(0));
    std::uint32_t codesHere[256], prefixesHere[256];
    std::vector<std::uint32_t> codesMore, prefixesMore;
    std::uint32_t* codes = codesHere;
    std::uint32_t* prefixes = prefixesHere;
    if (n > 256) {
        codesMore.resize(static_cast<std::size_t>(n));
        prefixesMore.resize(static_cast<std::size_t>(n));
        codes = codesMore.data();
        prefixes = prefixesMore.data();
    }
    const int prefixCount = AssignCodes(lengths, n, count, fb, codes, subWidth, prefixes);

    std::size_t total = firstSize;
    for (int k = 0; k < prefixCount; ++k) total += std::size_t(1) << subWidth[prefixes[k]];
    if (total > entryLimit) return 3;
    try {
        table.Entries.assign(total, TDecodeTableEntry{});
    } catch (const std::bad_alloc&) {
        FreeDecodeTable(table);
        return 3;
    }
    table.FirstBits = fb;
    LinkSubTables(table, subWidth, prefixes, prefixCount);
    FillLeaves(table, lengths, n, simpleCount, bases, extras, codes);
    return (unused != 0 && maxLen != 1) ? 1 : 0;
}

namespace {

// Reads one code with the decoder's bit routines; false on a code no tree holds.
inline bool DecodeCode(TEntryInput& d, const TDecodeTable& t, std::uint32_t& buf, int& cnt,
                       const TDecodeTableEntry*& out) {
    d.NeedBits(t.FirstBits, buf, cnt);
    const TDecodeTableEntry* e = &t.Entries[~buf & ((1u << t.FirstBits) - 1)];
    if (e->Extra > 16) {
        if (e->Extra == InvalidCode) return false;
        TEntryInput::DumpBits(e->Bits, buf, cnt);
        const int w = e->Extra - 16;
        d.NeedBits(w, buf, cnt);
        e = &t.Entries[e->SubTable + (~buf & ((1u << w) - 1))];
    }
    if (e->Extra == InvalidCode) return false;
    TEntryInput::DumpBits(e->Bits, buf, cnt);
    out = e;
    return true;
}

// Reads the run-length coded bit lengths of one tree: 0, or 4 when they do not
// add up to n.
int ReadTreeLengths(TEntryInput& d, std::uint8_t* lengths, int n) {
    d.ReadByte();
    const int items = d.LastByte() + 1;
    int k = 0;
    for (int i = 0; i < items; ++i) {
        d.ReadByte();
        const int reps = (d.LastByte() >> 4) + 1;
        const int len = (d.LastByte() & 0x0F) + 1;
        if (reps > n - k) return 4;
        std::fill_n(lengths + k, reps, static_cast<std::uint8_t>(len));
        k += reps;
    }
    return k == n ? 0 : 4;
}

// Decodes literals and matches until the recorded size is made: 0, 1 on a
// code no tree holds, 5 when the data did not end with the output.
template <bool Coded>
int ExplodeLoop(TDecodeContext& c, const TDecodeTable* lit, const TDecodeTable& len,
                const TDecodeTable& dist) {
    TEntryInput& in = c.In;
    TEntryOutput& out = c.Out;
    std::uint8_t* const window = c.Scratch.WorkArea().Window;
    const int lowBits = (c.Entry.GeneralFlags & FlagExplode8K) ? 7 : 6;
    std::uint32_t buf = 0;
    int cnt = 0;
    std::int64_t left = out.Size();
    std::int32_t w = 0;
    bool firstLap = true;
    const TDecodeTableEntry* e = nullptr;

    while (left > 0 && !in.FarPastInput()) {
        in.NeedBits(1, buf, cnt);
        const bool literal = buf & 1;
        TEntryInput::DumpBits(1, buf, cnt);
        if (literal) {
            std::uint8_t b;
            if constexpr (Coded) {
                if (!DecodeCode(in, *lit, buf, cnt, e)) return 1;
                b = static_cast<std::uint8_t>(e->Value);
            } else {
                in.NeedBits(8, buf, cnt);
                b = static_cast<std::uint8_t>(buf);
                TEntryInput::DumpBits(8, buf, cnt);
            }
            --left;
            out.WindowPut(window, ExplodeWindow, w, firstLap, b);
        } else {
            in.NeedBits(lowBits, buf, cnt);
            std::int32_t distance = static_cast<std::int32_t>(buf & ((1u << lowBits) - 1));
            TEntryInput::DumpBits(lowBits, buf, cnt);
            if (!DecodeCode(in, dist, buf, cnt, e)) return 1;
            distance += e->Value;
            if (!DecodeCode(in, len, buf, cnt, e)) return 1;
            std::int32_t n = e->Value;
            if (e->Extra) {
                in.NeedBits(8, buf, cnt);
                n += static_cast<std::int32_t>(buf & 0xFF);
                TEntryInput::DumpBits(8, buf, cnt);
            }
            left -= n;
            out.WindowCopy(window, ExplodeWindow, w, firstLap, distance, n);
        }
    }
    out.PassWindow(window, w);
    return in.CompressedLeft() != 0 ? 5 : 0;
}

}  // namespace

void ExplodeEntry(TDecodeContext& c) {
    const bool bigDict = c.Entry.GeneralFlags & FlagExplode8K;
    const bool literalTree = c.Entry.GeneralFlags & FlagExplodeLiteralTree;
    int litBits = 9;
    int lenBits = 7;
    // Large entries are worth the bigger first-level distance table.
    int distBits = c.In.CompressedLeft() > 200000 ? 8 : 7;

    TDecodeTable lit, len, dist;
    std::uint8_t lengths[256];
    auto build = [&](int n, int simple, const std::uint16_t* bases, TDecodeTable& t, int& bits) {
        if (ReadTreeLengths(c.In, lengths, n) != 0) return false;
        const int r = BuildDecodeTable(lengths, n, simple, bases, LengthExtra.data(), t, bits,
                                       c.ExplodeTableLimit);
        if (r == 3)
            c.QueryUser(MsgOutOfMemory, "*** inflate out of memory ***", "Error", Platform::mbOK);
        return r == 0;
    };
    const auto* distBase = bigDict ? DistBase8K.data() : DistBase4K.data();
    if (literalTree) {
        if (!build(256, 256, nullptr, lit, litBits)) return;
        if (!build(64, 0, LengthBase3.data(), len, lenBits)) return;
        if (!build(64, 0, distBase, dist, distBits)) return;
        ExplodeLoop<true>(c, &lit, len, dist);
    } else {
        if (!build(64, 0, LengthBase2.data(), len, lenBits)) return;
        if (!build(64, 0, distBase, dist, distBits)) return;
        ExplodeLoop<false>(c, nullptr, len, dist);
    }
    FreeDecodeTable(dist);
    FreeDecodeTable(len);
    FreeDecodeTable(lit);
    c.Out.Flush();
}
