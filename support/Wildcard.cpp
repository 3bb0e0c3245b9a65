#include "Wildcard.h"

#include <bitset>
#include <string>

namespace {

// Backtracking is exponential in the number of stars; a hostile pattern gets a
// bounded amount of work and a bounded stack, then counts as no match.
constexpr int MaxDepth = 200;
constexpr long MaxSteps = 1'000'000;

struct TMatchContext {
    long Steps = 0;
    // Asking is what counts: each call adds a step, so code that only wants to look compares Steps
    // directly.
    bool Exhausted() { return ++Steps > MaxSteps; }
};

struct TStarSet {
    std::bitset<256> Bytes;
    bool Negated = false;
    bool Accepts(unsigned char b) const { return Bytes.test(b) != Negated; }
};

// Only A to Z change, whatever the locale, so UTF-8 bytes pass as they are. The pattern's sets are
// lowered too: "<A-F>" becomes "<a-f>".
std::string Lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return r;
}

using u8 = unsigned char;

int MatchFrom(std::string_view p, std::string_view n, TMatchContext& ctx, int depth);

// The inline set starting at p[i] == '<' against byte b. On success next is the
// index after its closing '>'.
int InlineSet(std::string_view p, std::size_t i, u8 b, std::size_t& next) {
    std::size_t k = i + 1;
    if (k >= p.size()) return mcMalformed;
    bool negated = false;
    if (p[k] == '!' || p[k] == '^') {
        negated = true;
        if (++k >= p.size()) return mcMalformed;
    }
    if (p[k] == '>') return mcMalformed;
    bool accepted = false;
    for (;;) {
        if (k >= p.size()) return mcMalformed;
        if (p[k] == '>') break;
        u8 x = u8(p[k]);
        if (k + 1 < p.size() && p[k + 1] == '-') {
            if (k + 2 >= p.size() || p[k + 2] == '>') return mcMalformed;
            u8 y = u8(p[k + 2]);
            accepted = x <= b && b <= y;
            k += 3;
        } else {
            accepted = b == x;
            k += 1;
        }
        // The first hit settles the set, and the rest is only searched for its closing '>'. For
        // "<!0-9>" against 'a' there is no hit, next becomes 6, and the negation makes that a
        // match.
        if (accepted) {
            std::size_t close = p.find('>', k);
            if (close == std::string_view::npos) return mcMalformed;
            k = close;
            break;
        }
    }
    next = k + 1;
    return accepted != negated ? mcMatch : mcSetRefused;
}

// The starred set starting at p[i] == '*', p[i + 1] == '<'. Returns the index
// after its closing '>'; an unclosed set comes out empty.
std::size_t StarredSet(std::string_view p, std::size_t i, TStarSet& set) {
    std::size_t k = i + 2;
    if (k >= p.size()) return k;
    if (p[k] == '!' || p[k] == '^') {
        set.Negated = true;
        ++k;
    }
    while (k < p.size()) {
        if (p[k] == '>') return k + 1;
        if (k + 1 < p.size() && p[k + 1] == '-') {
            u8 a = u8(p[k]);
            u8 b = k + 2 < p.size() ? u8(p[k + 2]) : 0;
            // The counter is wider than a byte: with b at 255 an unsigned char would wrap to 0 and
            // never leave the loop. A reversed range adds nothing.
            for (unsigned c = a; c <= b; ++c) set.Bytes.set(c);
            k += 3;
        } else {
            set.Bytes.set(u8(p[k]));
            k += 1;
        }
    }
    set.Bytes.reset();
    return k;
}

int MatchFromStar(std::string_view rest, std::string_view r, const TStarSet* s,
                  TMatchContext& ctx, int depth) {
    if (depth > MaxDepth || ctx.Exhausted()) return mcNameEnded;
    // Reached only when a starred set ends the pattern, since a plain star arrives still in front
    // of rest. "*<0-9>" takes "12" but refuses "12a".
    if (rest.empty()) {
        for (char c : r)
            if (s && !s->Accepts(u8(c))) return mcNameEnded;
        return mcMatch;
    }
    std::size_t i = 0, j = 0;
    while (i < rest.size() && (rest[i] == '*' || rest[i] == '?')) {
        if (j == r.size()) break;
        if (rest[i] == '?') ++j;
        ++i;
    }
    if (i == rest.size()) return mcMatch;
    if (j == r.size()) return mcNameEnded;
    char next = rest[i];
    int last = mcNameEnded;
    for (std::size_t k = j; k < r.size(); ++k) {
        if (ctx.Exhausted()) return mcNameEnded;
        if (next == '<' || next == r[k]) {
            last = MatchFrom(rest.substr(i), r.substr(k), ctx, depth + 1);
            if (last == mcMatch) return mcMatch;
            if (ctx.Steps > MaxSteps) return mcNameEnded;
        }
        // Tested after the attempt, because a star that ends before r[k] need not accept that
        // byte: in "*<0-9>a" against "12a" the final 'a' is matched before the set could refuse
        // it.
        if (s && !s->Accepts(u8(r[k]))) return mcNameEnded;
    }
    return last;
}

int MatchFrom(std::string_view p, std::string_view n, TMatchContext& ctx, int depth) {
    if (p == "*") return mcMatch;
    std::size_t i = 0, j = 0;
    while (i < p.size()) {
        // A lone star may still stand for nothing, so "a*" matches "a".
        if (j == n.size()) return p.substr(i) == "*" ? mcMatch : mcNameEnded;
        char c = p[i];
        if (c == '*') {
            if (i + 1 < p.size() && p[i + 1] == '<') {
                TStarSet set;
                std::size_t after = StarredSet(p, i, set);
                if (set.Bytes.none()) return mcNameEnded;
                return MatchFromStar(p.substr(after), n.substr(j), &set, ctx, depth);
            }
            return MatchFromStar(p.substr(i), n.substr(j), nullptr, ctx, depth);
        }
        if (c == '<') {
            std::size_t next = 0;
            int code = InlineSet(p, i, u8(n[j]), next);
            if (code != mcMatch) return code;
            i = next;
            ++j;
        } else if (c == '?') {
            ++i;
            ++j;
        } else {
            if (c != n[j]) return mcLiteralDiffers;
            ++i;
            ++j;
        }
    }
    return j < n.size() ? mcPatternEnded : mcMatch;
}

}  // namespace

int MatchCode(std::string_view pattern, std::string_view name) {
    std::string p = Lowered(pattern), n = Lowered(name);
    TMatchContext ctx;
    return MatchFrom(p, n, ctx, 0);
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    return MatchCode(pattern, name) == mcMatch;
}

bool WildcardMatchCase(std::string_view pattern, std::string_view name) {
    TMatchContext ctx;
    return MatchFrom(pattern, name, ctx, 0) == mcMatch;
}
