#pragma once

// Entry-selection patterns: "*", "?", sets "<a-z>" (negated with "!" or "^")
// and a star tied to a set ("*<0-9>"). ASCII letters compare case-blind.

#include <string_view>

enum TMatchCode : int {
    mcMatch = 1,
    mcPatternEnded = 2,   // name bytes left over
    mcNameEnded = 3,      // pattern left over, or a starred set refused a byte
    mcSetRefused = 4,
    mcLiteralDiffers = 5,
    mcMalformed = 6,
};

bool WildcardMatch(std::string_view pattern, std::string_view name);
// unzip's default on Linux: letters compare as they are.
bool WildcardMatchCase(std::string_view pattern, std::string_view name);
int MatchCode(std::string_view pattern, std::string_view name);
