/*
 * Pins down the wildcard matcher by its result codes, not just by match or no match. One table
 * drives both entry points and holds them to the same verdict. Separate tests cover bytes above
 * ASCII and patterns that would be ruinous for a matcher that tries every split.
 */
#include <gtest/gtest.h>

#include <string>

#include "Wildcard.h"

namespace {

// The code is the exact reason for a failure, so a change in the matcher that merely fails
// differently shows up too.
struct Case {
    const char* pattern;
    const char* name;
    int code;
};

// Some rows look odd but are the rule: "abc*" matches "abc", while "abc**" needs one more
// character. In the .txt rows a star before a set stands for a run from that set, possibly empty,
// so 123.txt and .txt match but 1a.txt does not. A reversed range such as c-a holds nothing.
const Case Cases[] = {
    {"*", "", mcMatch},
    {"*", "any\\thing", mcMatch},
    {"**", "", mcNameEnded},
    {"", "", mcMatch},
    {"", "a", mcPatternEnded},
    {"a", "", mcNameEnded},
    {"abc*", "abc", mcMatch},
    {"abc**", "abc", mcNameEnded},
    {"abc**", "abcd", mcMatch},
    {"a*?", "ab", mcMatch},
    {"*?", "a", mcMatch},
    {"ABC.TXT", "abc.txt", mcMatch},
    {"abc.txt", "ABC.TXT", mcMatch},
    {"*.txt", "dir\\file.txt", mcMatch},
    {"dir/*", "dir\\a", mcLiteralDiffers},
    {"a?c", "abd", mcLiteralDiffers},
    {"*<0-9>.txt", "123.txt", mcMatch},
    {"*<0-9>.txt", ".txt", mcMatch},
    {"*<0-9>.txt", "a.txt", mcNameEnded},
    {"*<0-9>.txt", "1a.txt", mcNameEnded},
    {"*<0-9>.txt", "1.2.txt", mcNameEnded},
    {"*<0-9>.txt", ".a.txt", mcNameEnded},
    {"*<0-9>", "12", mcMatch},
    {"*<0-9>", "", mcNameEnded},
    {"*<0-9>", "1a", mcNameEnded},
    {"x*<0-9>", "x", mcNameEnded},
    {"*<0-9>?", "ab", mcMatch},
    {"*<^0-9>x", "ax", mcMatch},
    {"*<^0-9>x", "1x", mcNameEnded},
    {"*<>", "a", mcNameEnded},
    {"*<!>", "a", mcNameEnded},
    {"*<ab", "a", mcNameEnded},
    {"<a-c>x", "bx", mcMatch},
    {"<!a-c>x", "bx", mcSetRefused},
    {"<!a-c>x", "dx", mcMatch},
    {"<c-a>x", "bx", mcSetRefused},
    {"<-a>", "-", mcMatch},
    {"<a-c-e>", "-", mcMatch},
    {"<a-c-e>", "e", mcMatch},
    {"<a-c-e>", "d", mcSetRefused},
    {"<a->", "a", mcMalformed},
    {"<>", "a", mcMalformed},
    {"<a", "a", mcMalformed},
    {"<!", "a", mcMalformed},
    {"<a!?->", "a", mcMatch},
    {"<=-?>", ">", mcMatch},
    {"*a*b", "xaxxb", mcMatch},
    {"*a*b", "xaxxbc", mcPatternEnded},  // the last attempt's verdict
};

TEST(Wildcard, ResultCodes) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(MatchCode(c.pattern, c.name), c.code);
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.code == mcMatch);
    }
}

TEST(Wildcard, HighBytesCompareExactly) {
    EXPECT_TRUE(WildcardMatch("\xd6\xd0*", "\xd6\xd0\xce\xc4.txt"));
    // The two bytes differ by 0x20, the distance between ASCII upper and lower case, so careless
    // folding would make them equal.
    EXPECT_FALSE(WildcardMatch("\xf6*", "\xd6"));  // no case folding above ASCII
}

TEST(Wildcard, HostilePatternsEndWithoutMatching) {
    std::string stars;
    for (int i = 0; i < 5000; ++i) stars += "*a";
    // Far more stars than characters; recursion per star would go deep here.
    EXPECT_FALSE(WildcardMatch(stars + "b", std::string(3000, 'a')));
    std::string many;
    for (int i = 0; i < 25; ++i) many += "a*";
    // There is no b to find, so plain backtracking would try a vast number of ways to share 200
    // letters among 25 stars. Returning promptly is part of the test.
    EXPECT_FALSE(WildcardMatch(many + "b", std::string(200, 'a')));
}

}  // namespace
